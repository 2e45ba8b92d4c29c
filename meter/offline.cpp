#include "offline.h"

#include "output.h"

namespace quenvar::meter {

void OfflineOutput::begin(unsigned rate) {
    metering_.reset();
    metering_.start(rate);
    ticks_ = 0;
}

void OfflineOutput::feed(std::span<const float> interleaved) {
    metering_.feed(interleaved, [this](double seconds) { line(seconds); });
}

void OfflineOutput::line(double seconds) {
    if (gone_ || o_.summary) return;
    if (o_.output == Output::json) gone_ = !printLine(jsonLine(metering_.snapshot(), seconds, false));
    else if (++ticks_ % 10 == 0) gone_ = !printLine(plainLine(metering_.snapshot(), seconds, false));
}

void OfflineOutput::finish() {
    if (gone_) return;
    const auto s = metering_.snapshot();
    gone_ = !printLine(o_.output == Output::json ? jsonLine(s, metering_.seconds(), false)
                                                 : "final: " + plainLine(s, metering_.seconds(), false));
}

}  // namespace quenvar::meter

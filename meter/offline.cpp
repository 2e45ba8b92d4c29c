/*
 * Turns one Metering's 100 ms ticks into output lines: begin resets the analysis for a new input,
 * feed passes frames on and each tick calls line, and finish prints the final figures. After a
 * failed print, gone_ stays set and nothing more is printed.
 */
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
    const LineOptions options{.ceiling = o_.ceiling};
    // Plain prints on every tenth tick: 2.35 s of audio gives lines at 1 s and 2 s.
    if (o_.output == Output::json) gone_ = !printLine(jsonLine(metering_.snapshot(), seconds, false, options));
    else if (++ticks_ % 10 == 0) gone_ = !printLine(plainLine(metering_.snapshot(), seconds, false, options));
}

void OfflineOutput::finish() {
    if (gone_) return;
    const auto s = metering_.snapshot();
    const LineOptions options{.final = true, .ceiling = o_.ceiling};
    gone_ = !printLine(o_.output == Output::json ? jsonLine(s, metering_.seconds(), false, options)
                                                 : "final: " + plainLine(s, metering_.seconds(), false, options));
}

}  // namespace quenvar::meter

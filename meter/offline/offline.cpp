/*
 * Turns one Metering's 100 ms ticks into output lines and, for --report, into a history of
 * momentary and short-term loudness. begin clears both for a new input, feed passes frames on,
 * finish prints the final figures and report draws them. After a failed print, gone_ stays set.
 */
#include "offline/offline.h"

#include <stdexcept>

#include "output.h"
#include "saved/report.h"

namespace quenvar::meter {

void OfflineOutput::begin(unsigned rate) {
    metering_.reset();
    metering_.start(rate);
    history_.clear();
    ticks_ = 0;
}

void OfflineOutput::feed(std::span<const float> interleaved) {
    metering_.feed(interleaved, [this](double seconds) { line(seconds); });
}

void OfflineOutput::line(double seconds) {
    // History is kept before the gone_ and summary checks, so the report covers the whole input
    // even when no lines are printed.
    if (!o_.report.empty()) {
        const auto s = metering_.snapshot();
        history_.add({seconds, s.momentary, s.shortTerm});
    }
    if (gone_ || o_.summary) return;
    const LineOptions options{.ceiling = o_.ceiling};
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

namespace quenvar::meter {

bool OfflineOutput::report(const std::string& source) {
    try {
        // A std::runtime_error thrown while writing is said and becomes false; other exceptions
        // pass through.
        writeReport(o_.report, history_, reportFigures(metering_.snapshot(), metering_.seconds(), source, o_.ceiling));
        return true;
    } catch (const std::runtime_error& e) {
        say(e.what());
        return false;
    }
}

}  // namespace quenvar::meter

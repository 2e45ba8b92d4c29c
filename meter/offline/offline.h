// The output of an analysis that is not live (--raw, audio files): a line
// for every 100 ms of audio (--json), one a second (--plain) or none
// (--summary), then the final line; in the input's own time.
#pragma once

#include <span>
#include <string>

#include "metering/history.h"
#include "metering/metering.h"
#include "options.h"

namespace quenvar::meter {

class OfflineOutput {
public:
    explicit OfflineOutput(const Options& o) : o_(o) {}

    // A new input at `rate`: its analysis starts afresh. Throws
    // std::invalid_argument for a rate the analysis does not take.
    void begin(unsigned rate);
    // Whole stereo frames, interleaved.
    void feed(std::span<const float> interleaved);
    // The final line of this input.
    void finish();
    // The report of this input (--report), named `source`; false (said) when it cannot be written.
    bool report(const std::string& source);
    // Standard output is gone: nothing more to do.
    bool gone() const { return gone_; }
    const Metering& metering() const { return metering_; }

private:
    void line(double seconds);

    const Options& o_;
    Metering metering_;
    History history_;
    int ticks_ = 0;
    bool gone_ = false;
};

}  // namespace quenvar::meter

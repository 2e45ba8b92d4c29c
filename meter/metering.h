// Feeds the analysis and says when each 100 ms of audio has been analysed.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "analysis/analysis.h"

namespace quenvar::meter {

class Metering {
public:
    static constexpr double kTickSeconds = 0.1;
    // Called after every 100 ms of audio with the seconds analysed so far;
    // snapshot() then holds the figures at that moment.
    using Tick = std::function<void(double seconds)>;

    // Starts (or starts again, at a new rate) the analysis. Frames fed
    // before the first start wait for it (a capture's first frames may be
    // read before its "format" event).
    void start(unsigned rate);
    // Forgets everything: a new capture.
    void reset();
    // Feeds whole stereo frames; `tick` after every 100 ms of audio.
    void feed(std::span<const float> interleaved, const Tick& tick);

    bool started() const { return analyzer_.has_value(); }
    unsigned rate() const { return analyzer_ ? analyzer_->rate() : 0; }
    double seconds() const { return seconds_; }  // audio analysed in all
    analysis::Snapshot snapshot() const { return analyzer_ ? analyzer_->snapshot() : analysis::Snapshot{}; }

private:
    void analyse(std::span<const float> interleaved, const Tick& tick);

    std::optional<analysis::Analyzer> analyzer_;
    std::vector<float> waiting_;
    std::size_t framesToTick_ = 0;
    std::size_t frames_ = 0;    // at the current rate
    double secondsBefore_ = 0;  // analysed at earlier rates
    double seconds_ = 0;
};

// One line of --json: exactly the keys "t", "peak", "rms", "truePeak",
// "momentary", "shortTerm", "integrated", "range", "correlation", "width",
// "bands", "muted"; silence is null.
std::string jsonLine(const analysis::Snapshot& s, double seconds, bool muted);
// One line of --plain.
std::string plainLine(const analysis::Snapshot& s, double seconds, bool muted);
// A level as text ("-23.0"), or "-" for silence.
std::string level(double value, int decimals = 1);

}  // namespace quenvar::meter

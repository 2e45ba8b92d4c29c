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

// The true-peak ceiling a programme is held to by default, dBTP.
inline constexpr double kDefaultCeiling = -1.0;

struct LineOptions {
    bool final = false;                // the last line: end of file, of input, a stop
    double ceiling = kDefaultCeiling;  // dBTP
};

// One line of --json: exactly the keys "t", "peak", "rms", "truePeak",
// "maxPeak", "maxTruePeak", "overs", "invalid", "overCeiling", "momentary",
// "shortTerm", "maxMomentary", "maxShortTerm", "integrated", "range",
// "correlation", "width", "bands", "muted", and "final": true on the last
// line only. Silence and figures not defined yet are null. Peaks (dBFS,
// dBTP) are rounded up, never down: a programme that reads -1.00 dBTP is
// not above -1.0. "overCeiling": the true peak so read is above the ceiling.
std::string jsonLine(const analysis::Snapshot& s, double seconds, bool muted, const LineOptions& options = {});
// One line of --plain (peaks rounded up as in the JSON).
std::string plainLine(const analysis::Snapshot& s, double seconds, bool muted, const LineOptions& options = {});
// A level as text ("-23.0"), or "-" for silence.
std::string level(double value, int decimals = 1);
// A peak level rounded up to `decimals` ("-0.96"), or "-" for silence.
std::string peakLevel(double value, int decimals = 2);
std::string peakLevel(const std::optional<double>& value, int decimals = 2);
// A peak level rounded up to `decimals`: what is printed never reads lower
// than what was measured.
double roundUp(double value, int decimals);
// Whether either channel's true peak, as printed, is above `ceiling`.
bool overCeiling(const analysis::Snapshot& s, double ceiling);

}  // namespace quenvar::meter

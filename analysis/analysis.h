// The meter's analysis of a stereo stream: levels, loudness, phase and tonal
// balance. Pure computation: no I/O, and nothing is allocated while audio is
// fed (only when an Analyzer is made or its rate changes).
//
//   quenvar::analysis::Analyzer analyzer(48000);
//   analyzer.add(frames, count);            // interleaved L R L R … floats
//   quenvar::analysis::Snapshot s = analyzer.snapshot();
//   if (quenvar::analysis::silent(s.momentary)) … // print null, not -inf
//
// Every level is a double; a level with nothing to measure (silence, or a
// window not filled yet) is NaN, which a caller writes as null. The
// programme figures (maxima since set-up or reset) are std::optional: empty
// until there is something to show (a maximum of silence is empty too).
// An Analyzer is used from one thread at a time.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace quenvar::analysis {

inline constexpr std::size_t kChannels = 2;
inline constexpr std::size_t kBandCount = 10;
// Nominal centres of the ten octave bands (the exact centres are 1000 × 2^k).
inline constexpr std::array<double, kBandCount> kBandCentres{31.5,   63.0,   125.0,  250.0,  500.0,
                                                             1000.0, 2000.0, 4000.0, 8000.0, 16000.0};

// Rates an Analyzer accepts, in Hz.
inline constexpr unsigned kMinRate = 8000;
inline constexpr unsigned kMaxRate = 768000;

// Window lengths and meter ballistics.
inline constexpr double kRmsSeconds = 0.3;                  // RMS, correlation and width
inline constexpr double kPeakHoldSeconds = 2.0;             // the held peak stays this long
inline constexpr double kPeakFallDbPerSecond = 20.0 / 1.7;  // the peak bar falls 20 dB in 1.7 s
inline constexpr double kBandSeconds = 3.0;                 // tonal balance: the short-term window
// A level under this is silence (NaN).
inline constexpr double kSilenceDb = -140.0;

inline bool silent(double level) { return std::isnan(level); }

struct Band {
    double hz;  // nominal centre
    double db;  // energy in the band relative to the ten bands' total, dB; NaN: silence
};

struct Snapshot {
    unsigned rate = 0;
    double seconds = 0;  // audio analysed since set-up, the last rate change or reset()

    // Per channel, [left, right].
    // dBFS: sample peak, instant rise, falls 20 dB in 1.7 s.
    std::array<double, kChannels> peak{NAN, NAN};
    // dBFS: the highest sample, held 2 s, then down to the peak.
    std::array<double, kChannels> peakHold{NAN, NAN};
    // dBFS over the last 300 ms (a full-scale sine: -3 dBFS).
    std::array<double, kChannels> rms{NAN, NAN};
    // dBTP: the highest since set-up or reset (the same figure as maxTruePeak).
    std::array<double, kChannels> truePeak{NAN, NAN};

    // The programme, since set-up or reset.
    // dBFS: the highest sample magnitude.
    std::array<std::optional<double>, kChannels> maxPeak{};
    // dBTP: the highest magnitude between samples too (oversampled 16x up to
    // 48 kHz, 8x to 96 kHz, 4x to 192 kHz, 2x to 384 kHz; see true_peak.h).
    std::array<std::optional<double>, kChannels> maxTruePeak{};
    // Samples beyond full scale (|x| > 1.0).
    std::array<std::uint64_t, kChannels> overs{};
    // Samples that are not numbers or infinite: counted, then taken as 0 by
    // every measure.
    std::array<std::uint64_t, kChannels> invalid{};

    // ITU-R BS.1770-4 / EBU R128 (EBU Tech 3341 and 3342), as of the last
    // whole 10 ms of audio. NaN until defined: momentary until 400 ms of
    // audio, short-term until 3 s, integrated and range until a block passes
    // their gates; NaN for silence too.
    double momentary = NAN;   // LUFS, last 400 ms
    double shortTerm = NAN;   // LUFS, last 3 s
    double integrated = NAN;  // LUFS, gated (-70 LUFS, then -10 LU), since set-up or reset
    double range = NAN;       // LU, loudness range (Tech 3342) since set-up or reset
    // The highest momentary and short-term loudness, each window evaluated
    // every 10 ms.
    std::optional<double> maxMomentary, maxShortTerm;

    // Phase, over the last 300 ms.
    double correlation = NAN;  // -1 … +1; 0 when one channel is silent, NaN when both are
    double width = NAN;        // side energy share: side / (mid + side), 0 mono … 0.5 unrelated … 1 inverted

    // Tonal balance over the last 3 s: ten octave bands, 31.5 Hz … 16 kHz.
    std::array<Band, kBandCount> bands = silentBands();

    // A snapshot made by default is silence throughout.
    static constexpr std::array<Band, kBandCount> silentBands() {
        std::array<Band, kBandCount> out{};
        for (std::size_t b = 0; b < kBandCount; ++b) out[b] = {kBandCentres[b], NAN};
        return out;
    }
};

class Analyzer {
public:
    // Throws std::invalid_argument for a rate outside kMinRate … kMaxRate.
    explicit Analyzer(unsigned rate);
    ~Analyzer();
    Analyzer(Analyzer&&) noexcept;
    Analyzer& operator=(Analyzer&&) noexcept;
    Analyzer(const Analyzer&) = delete;
    Analyzer& operator=(const Analyzer&) = delete;

    unsigned rate() const;
    // A new rate starts the analysis afresh (allocates); the same rate changes
    // nothing. Throws std::invalid_argument for a rate out of range, keeping the
    // old one.
    void setRate(unsigned rate);
    // Forgets everything analysed, the programme figures too; keeps the rate.
    // Allocates nothing.
    void reset();

    // Feeds `frames` interleaved stereo frames (2 × frames floats), any count.
    // Non-finite samples are counted (Snapshot::invalid) and taken as 0.
    void add(const float* interleaved, std::size_t frames);

    Snapshot snapshot() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quenvar::analysis

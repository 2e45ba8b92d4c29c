// True peak per channel after ITU-R BS.1770-4 Annex 2: the samples
// oversampled (4× below 96 kHz, 2× below 192 kHz) by a polyphase FIR, and the
// highest magnitude of the oversampled signal.
//
// libebur128 measures true peak too, but its interpolator costs several times
// what the rest of the analysis does (about 180 ns a stereo frame at 48 kHz).
// Here one phase of the filter is the samples themselves (its peak is the
// sample peak); the filter is symmetric, so the half-way phase needs half its
// products and the two others (mirror images of each other) share theirs; and
// all are computed eight outputs at a time: a loop the compiler keeps in
// vector registers, built for AVX2 as well where the processor has it. The
// tests hold it to the same references and to libebur128's figures.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace quenvar::analysis {

class TruePeak {
public:
    static constexpr std::size_t kTaps = 16;  // per phase
    // The taps folded on the filter's symmetry (see true_peak.cpp): the
    // half-way phase's first half; at 4×, the sums and the differences of
    // the quarter phases' mirrored taps.
    struct Coefficients {
        std::array<float, kTaps / 2> halfway{}, sums{}, differences{};
    };

    // Designs the filter for `rate`; forgets everything.
    void setRate(unsigned rate);
    void reset();
    // Interleaved stereo frames, finite samples.
    void add(const float* interleaved, std::size_t frames);
    // Highest magnitude since the last reset, per channel (linear).
    std::array<float, 2> peaks() const { return peak_; }
    unsigned factor() const { return factor_; }

private:
    static constexpr std::size_t kBlock = 1024;

    unsigned factor_ = 1;
    Coefficients coefficients_{};
    // Per channel: the last kTaps - 1 samples, then the current block.
    std::array<std::vector<float>, 2> history_;
    std::size_t filled_ = 0;  // samples in history_ after the kept taps
    std::array<float, 2> peak_{};
};

}  // namespace quenvar::analysis

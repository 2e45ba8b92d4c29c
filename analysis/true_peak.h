// True peak per channel after ITU-R BS.1770-4 Annex 2, closer than its 4×
// minimum: the samples oversampled by a polyphase windowed-sinc FIR, 16× up
// to 48 kHz (48 taps a phase), 8× to 96 kHz, 4× to 192 kHz, 2× to 384 kHz (32
// taps), and the highest magnitude of the oversampled signal. A sine's peak
// read on a grid of n × the rate can fall between two of its points: at
// 20 kHz and 44.1 kHz, 4× misses up to 0.58 dB, 8× 0.14 dB, 16× 0.03 dB; the
// filters are flat within 0.01 dB to 20 kHz (Kaiser window, β = 7).
//
// One phase of the filter is the samples themselves (its peak is the sample
// peak); the filter is symmetric, so the half-way phase needs half its
// products and the others, mirror images of each other in pairs (phase p and
// phase n - p), share theirs; and all are computed eight outputs at a time: a
// loop the compiler keeps in vector registers, built for AVX2 as well where
// the processor has it. The tests hold it to a 16× reference made by sox,
// and to EBU Tech 3341's cases.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace quenvar::analysis {

class TruePeak {
public:
    static constexpr std::size_t kMaxTaps = 48;    // per phase
    static constexpr std::size_t kMaxFactor = 16;  // oversampling
    // The taps folded on the filter's symmetry (see true_peak.cpp): the
    // half-way phase's first half; for each pair of mirrored phases, the
    // sums and the differences of the first phase's mirrored taps.
    struct Coefficients {
        std::array<float, kMaxTaps / 2> halfway{};
        std::array<std::array<float, kMaxTaps / 2>, kMaxFactor / 2 - 1> sums{}, differences{};
    };

    // Designs the filter for `rate`; forgets everything.
    void setRate(unsigned rate);
    void reset();
    // Interleaved stereo frames, finite samples.
    void add(const float* interleaved, std::size_t frames);
    // Highest magnitude since the last reset, per channel (linear).
    std::array<float, 2> peaks() const { return peak_; }
    unsigned factor() const { return factor_; }
    std::size_t taps() const { return taps_; }

private:
    static constexpr std::size_t kBlock = 1024;

    unsigned factor_ = 1;
    std::size_t taps_ = 2;
    Coefficients coefficients_{};
    // Per channel: the last taps_ - 1 samples, then the current block.
    std::array<std::vector<float>, 2> history_;
    std::size_t filled_ = 0;  // samples in history_ after the kept taps
    std::array<float, 2> peak_{};
};

}  // namespace quenvar::analysis

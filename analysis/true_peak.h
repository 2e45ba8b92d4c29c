// True peak per channel after ITU-R BS.1770-4 Annex 2: the samples
// oversampled (4× below 96 kHz, 2× below 192 kHz) by a polyphase FIR, and the
// highest magnitude of the oversampled signal.
//
// libebur128 measures true peak too, but its interpolator costs several times
// what the rest of the analysis does (about 180 ns a stereo frame at 48 kHz);
// this one keeps the coefficients phase by phase in the lanes of a vector, so
// that each tap is one vector multiply-add for all phases, eight samples at a
// time. The tests hold it to the same references and to libebur128's figures.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace quenvar::analysis {

class TruePeak {
public:
    static constexpr std::size_t kTaps = 16;   // per phase
    static constexpr std::size_t kPhases = 4;  // lanes; 2× uses two of them

    // Designs the filter for `rate`; forgets everything.
    void setRate(unsigned rate);
    void reset();
    // Interleaved stereo frames, finite samples.
    void add(const float* interleaved, std::size_t frames);
    // Highest magnitude since the last reset, per channel (linear).
    std::array<float, 2> peaks() const { return peak_; }
    unsigned factor() const { return factor_; }

private:
    static constexpr std::size_t kBlock = 1024;  // a multiple of kParallel
    static constexpr std::size_t kParallel = 8;  // frames of history kept beside the taps

    unsigned factor_ = 1;
    // Four floats that GCC and Clang map onto one SIMD register.
    using Lanes = float __attribute__((vector_size(16)));
    // coefficients_[t][p]: tap t of phase p (zero for unused phases).
    std::array<Lanes, kTaps> coefficients_{};
    // Per channel: the last kTaps - 1 samples, then the current block.
    std::array<std::vector<float>, 2> history_;
    std::size_t filled_ = 0;  // samples in history_ after the kept taps
    std::array<float, 2> peak_{};
};

}  // namespace quenvar::analysis

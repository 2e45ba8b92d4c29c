// Tonal balance: the energy of ten octave bands over the last 3 s, from
// Hann-windowed FFTs of both channels, half overlapping (FFTW, single
// precision).
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

#include "analysis.h"

struct fftwf_plan_s;

namespace quenvar::analysis {

class Bands {
public:
    Bands();
    ~Bands();
    Bands(Bands&&) noexcept;
    Bands& operator=(Bands&&) noexcept;

    // Allocates the FFT and windows for `rate`; forgets everything.
    void setRate(unsigned rate);
    void reset();
    // Interleaved stereo frames, finite samples.
    void add(const float* interleaved, std::size_t frames);
    // Each band in dB relative to the ten bands' total; NaN when silent, or
    // for a band above half the rate.
    std::array<Band, kBandCount> bands() const;

    std::size_t fftSize() const { return size_; }

private:
    void analyseWindow();

    struct PlanDeleter {
        void operator()(fftwf_plan_s* plan) const;
    };
    struct BufferDeleter {
        void operator()(float* buffer) const;
    };
    std::unique_ptr<fftwf_plan_s, PlanDeleter> plan_;
    // FFTW's own aligned buffers, so that the plan's vector code applies.
    std::unique_ptr<float, BufferDeleter> windowed_;  // size_ real samples
    std::unique_ptr<float, BufferDeleter> spectrum_;  // size_ / 2 + 1 complex values
    std::size_t size_ = 0;                            // FFT length; a hop is half of it
    std::vector<float> hann_;
    std::array<std::vector<float>, 2> input_;  // the last size_ frames of each channel
    std::size_t fill_ = 0;                     // frames in input_
    // Bins [first, last) of each band; empty above half the rate.
    std::array<std::size_t, kBandCount> firstBin_{}, lastBin_{};

    // Band energies of each hop over the last 3 s (a ring), and their sums.
    std::vector<std::array<double, kBandCount>> hops_;
    std::size_t nextHop_ = 0;
    std::size_t hopsSeen_ = 0;
    std::array<double, kBandCount> sums_{};
};

}  // namespace quenvar::analysis

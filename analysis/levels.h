// Sample peak, RMS, correlation and width of a stereo stream: the fast part of
// the meter, computed over fixed windows four frames at a time.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace quenvar::analysis {

class Levels {
public:
    // Allocates the 300 ms window for `rate`; forgets everything.
    void setRate(unsigned rate);
    void reset();
    // Interleaved stereo frames, finite samples.
    void add(const float* interleaved, std::size_t frames);

    struct Figures {
        std::array<double, 2> peak;      // linear
        std::array<double, 2> peakHold;  // linear
        std::array<double, 2> meanSquare;
        double sumLL, sumRR, sumLR;  // over the window
    };
    Figures figures() const;

private:
    // Frames handled at a time: the span of the peak's fall tables.
    static constexpr std::size_t kSpan = 1024;

    void addSpan(const float* interleaved, std::size_t frames);
    void recomputeSums();

    // The window's per-frame products l², r², l·r: rings, one entry a frame.
    std::vector<float> ll_, rr_, lr_;
    std::size_t next_ = 0;
    double sumLL_ = 0, sumRR_ = 0, sumLR_ = 0;

    std::array<double, 2> peak_{};  // double: falling frame by frame, float would drift
    std::array<float, 2> hold_{};
    std::array<std::size_t, 2> holdAge_{};
    std::size_t holdFrames_ = 0;
    // The peak falls by a constant factor f a frame: fall_[k] = f^k and
    // rise_[k] = f^-k, k = 0 … kSpan.
    std::vector<double> fall_;
    std::vector<float> rise_;
};

}  // namespace quenvar::analysis

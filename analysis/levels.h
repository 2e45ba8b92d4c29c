// Sample peak, RMS, correlation and width of a stereo stream: the fast part of
// the meter, computed frame by frame over fixed windows.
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
    void recomputeSums();

    struct Products {
        float ll, rr, lr;
    };
    std::vector<Products> window_;  // ring, one entry per frame
    std::size_t next_ = 0;
    std::size_t filled_ = 0;
    double sumLL_ = 0, sumRR_ = 0, sumLR_ = 0;

    std::array<float, 2> peak_{};
    std::array<float, 2> hold_{};
    std::array<std::size_t, 2> holdAge_{};
    std::size_t holdFrames_ = 0;
    float fall_ = 1.0f;  // the peak's factor per frame
};

}  // namespace quenvar::analysis

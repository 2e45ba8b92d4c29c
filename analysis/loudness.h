// Loudness after ITU-R BS.1770-4 / EBU R128, measured by libebur128:
// momentary, short-term, integrated and loudness range. (True peak: true_peak.h.)
#pragma once

#include <array>
#include <cstddef>
#include <memory>

#include <ebur128.h>

namespace quenvar::analysis {

class Loudness {
public:
    // Made in histogram mode: the gating blocks are counted in fixed
    // histograms, so feeding audio never allocates and a long run never grows.
    void setRate(unsigned rate);
    void reset();
    void add(const float* interleaved, std::size_t frames);

    struct Figures {
        double momentary, shortTerm, integrated;  // LUFS; -inf when silent
        double range;                             // LU
    };
    Figures figures() const;

private:
    struct Deleter {
        void operator()(ebur128_state* state) const;
    };
    std::unique_ptr<ebur128_state, Deleter> state_;
    unsigned rate_ = 0;
};

}  // namespace quenvar::analysis

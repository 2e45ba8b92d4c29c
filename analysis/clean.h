// The samples every measure is fed: those that are not numbers, infinite or
// below -600 dBFS become 0. (Denormal floats would slow every filter after
// them many times over.)
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>

#include "lanes.h"

namespace quenvar::analysis {

inline void cleanSamples(const float* in, float* out, std::size_t samples) {
    constexpr float kTiny = 1e-30f;
    constexpr float kHuge = std::numeric_limits<float>::max();
    const std::size_t whole = samples - samples % 4;
    for (std::size_t i = 0; i < whole; i += 4) {
        const lanes::Float4 v = lanes::load4(in + i), a = lanes::magnitude(v);
        // Comparisons with NaN are false.
        lanes::store4(out + i, a >= kTiny && a <= kHuge ? v : lanes::Float4{});
    }
    for (std::size_t i = whole; i < samples; ++i)
        out[i] = std::fabs(in[i]) >= kTiny && std::fabs(in[i]) <= kHuge ? in[i] : 0.0f;
}

}  // namespace quenvar::analysis

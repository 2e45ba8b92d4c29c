// The samples every measure is fed: those that are not numbers or infinite
// become 0 (and are counted), those below -600 dBFS become 0. (Denormal
// floats would slow every filter after them many times over.) The same pass
// keeps each channel's highest magnitude and counts the samples beyond full
// scale.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "lanes.h"

namespace quenvar::analysis {

// What cleaning saw, per channel of interleaved stereo.
struct SampleCounts {
    std::array<float, 2> highest{};  // highest finite magnitude
    std::array<std::uint64_t, 2> overs{}, invalid{};
};

// `samples` interleaved stereo samples (an even count); adds to `counts`.
inline void cleanSamples(const float* in, float* out, std::size_t samples, SampleCounts& counts) {
    constexpr float kTiny = 1e-30f;
    constexpr float kHuge = std::numeric_limits<float>::max();
    using Int4 = int __attribute__((vector_size(16)));
    const std::size_t whole = samples - samples % 4;
    // Lanes alternate left, right, left, right. The counts' lanes hold at
    // most a few million: sums of -1 per sample, taken at the end.
    lanes::Float4 top{};
    Int4 overs{}, invalid{};
    for (std::size_t i = 0; i < whole; i += 4) {
        const lanes::Float4 v = lanes::load4(in + i), a = lanes::magnitude(v);
        // Comparisons with NaN are false.
        const Int4 finite = a <= kHuge;
        lanes::store4(out + i, a >= kTiny && finite ? v : lanes::Float4{});
        top = lanes::highest(top, finite ? a : lanes::Float4{});
        overs += a > 1.0f && finite;
        invalid += !finite;
    }
    for (std::size_t c = 0; c < 2; ++c) {
        counts.highest[c] = std::max({counts.highest[c], top[c], top[c + 2]});
        counts.overs[c] += static_cast<std::uint64_t>(-(overs[c] + overs[c + 2]));
        counts.invalid[c] += static_cast<std::uint64_t>(-(invalid[c] + invalid[c + 2]));
    }
    for (std::size_t i = whole; i < samples; ++i) {
        const float a = std::fabs(in[i]);
        const bool finite = a <= kHuge;
        out[i] = a >= kTiny && finite ? in[i] : 0.0f;
        if (finite) counts.highest[i % 2] = std::max(counts.highest[i % 2], a);
        counts.overs[i % 2] += finite && a > 1.0f;
        counts.invalid[i % 2] += !finite;
    }
}

}  // namespace quenvar::analysis

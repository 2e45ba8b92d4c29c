#include "true_peak.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "lanes.h"

namespace quenvar::analysis {

namespace {

double sinc(double x) { return x == 0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x); }

// Kaiser window's I0.
double besselI0(double x) {
    double sum = 1, term = 1;
    for (int k = 1; k < 50; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
    }
    return sum;
}

constexpr double kBeta = 7.0;

using lanes::Float8;
using lanes::kWidth;

// The highest magnitude of the oversampled signal for outputs 0 … n - 1,
// where output i is made of x[i] … x[i + T - 1] (x: T - 1 samples of
// history, then n new ones) and lies between x[i + T/2 - 1] and x[i + T/2].
// With s_t = x[i + t] + x[i + T - 1 - t] and d_t = x[i + t] - x[i + T - 1 - t],
// t < T/2:
//   the sample itself:       x[i + T/2 - 1]
//   the half-way phase:      Σ halfway_t · s_t
//   phases p and F - p:      A + B and A - B, with A = Σ sums_t · s_t and
//                            B = Σ differences_t · d_t; the larger magnitude
//                            of the two is |A| + |B|.
// The highest magnitude, over eight outputs i … i + 7, of the half-way phase
// (kHalfway) and of the pairs of phases [first, first + count): s_t and d_t
// are formed once for all of them, their sums kept in registers.
template <std::size_t T, std::size_t kFirst, std::size_t kCount, bool kHalfway>
[[gnu::always_inline]] inline Float8 group(const float* x, const TruePeak::Coefficients& c) {
    Float8 half{}, a[kCount > 0 ? kCount : 1]{}, b[kCount > 0 ? kCount : 1]{};
    for (std::size_t t = 0; t < T / 2; ++t) {
        const Float8 early = lanes::load(x + t), late = lanes::load(x + T - 1 - t);
        const Float8 sum = early + late, difference = early - late;
        if constexpr (kHalfway) half += sum * c.halfway[t];
        for (std::size_t q = 0; q < kCount; ++q) {
            a[q] += sum * c.sums[kFirst + q][t];
            b[q] += difference * c.differences[kFirst + q][t];
        }
    }
    Float8 top = lanes::magnitude(half);
    for (std::size_t q = 0; q < kCount; ++q) top = lanes::highest(top, lanes::magnitude(a[q]) + lanes::magnitude(b[q]));
    return top;
}

// The highest magnitude of the oversampled signal for outputs 0 … n - 1,
// where output i is made of x[i] … x[i + T - 1] (x: T - 1 samples of
// history, then n new ones) and lies between x[i + T/2 - 1] and x[i + T/2].
// With s_t = x[i + t] + x[i + T - 1 - t] and d_t = x[i + t] - x[i + T - 1 - t],
// t < T/2:
//   the sample itself:       x[i + T/2 - 1]
//   the half-way phase:      Σ halfway_t · s_t
//   phases p and F - p:      A + B and A - B, with A = Σ sums_t · s_t and
//                            B = Σ differences_t · d_t; the larger magnitude
//                            of the two is |A| + |B|.
// At 16×, the seven pairs go in two groups: sixteen sums of eight lanes
// would not fit in registers.
template <std::size_t F, std::size_t T>
[[gnu::always_inline]] inline float highest(const float* x, std::size_t n, const TruePeak::Coefficients& c) {
    constexpr std::size_t kHalf = T / 2, kPairs = F / 2 - 1;
    constexpr std::size_t kFirstGroup = kPairs > 4 ? 3 : kPairs;
    Float8 top{};
    std::size_t i = 0;
    for (; i + kWidth <= n; i += kWidth) {
        top = lanes::highest(top, group<T, 0, kFirstGroup, true>(x + i, c));
        if constexpr (kPairs > kFirstGroup)
            top = lanes::highest(top, group<T, kFirstGroup, kPairs - kFirstGroup, false>(x + i, c));
        top = lanes::highest(top, lanes::magnitude(lanes::load(x + i + kHalf - 1)));
    }
    float peak = lanes::highestLane(top);
    // The last few outputs, one at a time.
    for (; i < n; ++i) {
        float half = 0;
        for (std::size_t t = 0; t < kHalf; ++t) half += (x[i + t] + x[i + T - 1 - t]) * c.halfway[t];
        peak = std::max({peak, std::fabs(half), std::fabs(x[i + kHalf - 1])});
        for (std::size_t q = 0; q < kPairs; ++q) {
            float a = 0, b = 0;
            for (std::size_t t = 0; t < kHalf; ++t) {
                const float early = x[i + t], late = x[i + T - 1 - t];
                a += (early + late) * c.sums[q][t];
                b += (early - late) * c.differences[q][t];
            }
            peak = std::max(peak, std::fabs(a) + std::fabs(b));
        }
    }
    return peak;
}

QUENVAR_VECTOR_CLONES float highestAt16x(const float* x, std::size_t n, const TruePeak::Coefficients& c) {
    return highest<16, 48>(x, n, c);
}
QUENVAR_VECTOR_CLONES float highestAt16xShort(const float* x, std::size_t n, const TruePeak::Coefficients& c) {
    return highest<16, 32>(x, n, c);
}
QUENVAR_VECTOR_CLONES float highestAt8x(const float* x, std::size_t n, const TruePeak::Coefficients& c) {
    return highest<8, 32>(x, n, c);
}
QUENVAR_VECTOR_CLONES float highestAt4x(const float* x, std::size_t n, const TruePeak::Coefficients& c) {
    return highest<4, 32>(x, n, c);
}
QUENVAR_VECTOR_CLONES float highestAt2x(const float* x, std::size_t n, const TruePeak::Coefficients& c) {
    return highest<2, 32>(x, n, c);
}

}  // namespace

void TruePeak::setRate(unsigned rate) {
    factor_ = rate <= 48000 ? 16 : rate <= 96000 ? 8 : rate <= 192000 ? 4 : rate <= 384000 ? 2 : 1;
    // 48 taps keep 20 kHz flat at 44.1 kHz; from 46 kHz on, 32 do.
    taps_ = factor_ == 16 && rate < 46000 ? 48 : factor_ > 1 ? 32 : 2;
    coefficients_ = {};
    const std::size_t taps = taps_, half = taps / 2;
    // Tap t of phase p (the point p / factor of the way from a sample to the
    // next) weighs the sample t - (taps/2 - 1) places from the first of the
    // two: g(p / factor - (t - taps/2 + 1)), g a Kaiser-windowed sinc taps/2
    // samples wide each side; each phase scaled to unit gain at 0 Hz.
    const auto phase = [&](std::size_t p) {
        std::array<double, kMaxTaps> c{};
        double gain = 0;
        for (std::size_t t = 0; t < taps; ++t) {
            const double u = double(p) / factor_ - (double(t) - double(half) + 1);
            const double r = u / double(half);
            c[t] = sinc(u) * besselI0(kBeta * std::sqrt(std::max(0.0, 1 - r * r))) / besselI0(kBeta);
            gain += c[t];
        }
        for (double& tap : c) tap /= gain;
        return c;
    };
    if (factor_ > 1) {
        // The half-way phase is symmetric; phase factor - p is phase p's
        // mirror image.
        const auto halfway = phase(factor_ / 2);
        for (std::size_t t = 0; t < half; ++t) coefficients_.halfway[t] = static_cast<float>(halfway[t]);
        for (std::size_t q = 0; q + 1 < factor_ / 2; ++q) {
            const auto c = phase(q + 1);
            for (std::size_t t = 0; t < half; ++t) {
                coefficients_.sums[q][t] = static_cast<float>((c[t] + c[taps - 1 - t]) / 2);
                coefficients_.differences[q][t] = static_cast<float>((c[t] - c[taps - 1 - t]) / 2);
            }
        }
    }
    for (auto& h : history_) h.assign(taps_ - 1 + kBlock, 0.0f);
    reset();
}

void TruePeak::reset() {
    for (auto& h : history_) std::fill(h.begin(), h.end(), 0.0f);
    filled_ = 0;
    peak_ = {};
}

void TruePeak::add(const float* in, std::size_t frames) {
    const std::size_t kept = taps_ - 1;
    while (frames > 0) {
        const std::size_t n = std::min(frames, kBlock - filled_);
        for (std::size_t c = 0; c < 2; ++c) {
            float* h = history_[c].data() + filled_;
            for (std::size_t i = 0; i < n; ++i) h[kept + i] = in[2 * i + c];
            float top = 0;
            switch (factor_) {
                case 16:
                    top = taps_ == 48 ? highestAt16x(h, n, coefficients_) : highestAt16xShort(h, n, coefficients_);
                    break;
                case 8: top = highestAt8x(h, n, coefficients_); break;
                case 4: top = highestAt4x(h, n, coefficients_); break;
                case 2: top = highestAt2x(h, n, coefficients_); break;
                default:
                    for (std::size_t i = 0; i < n; ++i) top = std::max(top, std::fabs(h[kept + i]));
            }
            peak_[c] = std::max(peak_[c], top);
        }
        in += 2 * n;
        frames -= n;
        filled_ += n;
        if (filled_ == kBlock) {
            for (auto& h : history_) std::copy(h.begin() + kBlock, h.begin() + kBlock + kept, h.begin());
            filled_ = 0;
        }
    }
}

}  // namespace quenvar::analysis

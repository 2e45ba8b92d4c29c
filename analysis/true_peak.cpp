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
    for (int k = 1; k < 40; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
    }
    return sum;
}

constexpr std::size_t kTaps = TruePeak::kTaps;
// The sample itself sits at this tap: the filter is centred on it.
constexpr std::size_t kCentreTap = kTaps / 2;

using lanes::Float8;
using lanes::kWidth;

// The highest magnitude of `interpolated` phases and of the samples
// themselves, for outputs 0 … n - 1, where output i is made of x[i] …
// x[i + kTaps - 1] (x: kTaps - 1 samples of history, then n new ones).
template <std::size_t kPhases>
[[gnu::always_inline]] inline float highest(const float* x, std::size_t n, const TruePeak::Coefficients& c) {
    Float8 top{};
    std::size_t i = 0;
    for (; i + kWidth <= n; i += kWidth) {
        std::array<Float8, kPhases> acc{};
        for (std::size_t t = 0; t < kTaps; ++t) {
            const Float8 v = lanes::load(x + i + t);
            for (std::size_t p = 0; p < kPhases; ++p) acc[p] += v * c[p][t];
        }
        for (std::size_t p = 0; p < kPhases; ++p) top = lanes::highest(top, lanes::magnitude(acc[p]));
        top = lanes::highest(top, lanes::magnitude(lanes::load(x + i + kCentreTap)));
    }
    float peak = lanes::highestLane(top);
    // The last few outputs, one at a time.
    for (; i < n; ++i) {
        for (std::size_t p = 0; p < kPhases; ++p) {
            float sum = 0;
            for (std::size_t t = 0; t < kTaps; ++t) sum += x[i + t] * c[p][t];
            peak = std::max(peak, std::fabs(sum));
        }
        peak = std::max(peak, std::fabs(x[i + kCentreTap]));
    }
    return peak;
}

// Built twice on x86-64 Linux: for any processor, and for those with AVX2 and
// FMA (x86-64-v3), picked when the program loads.
#if defined(__x86_64__) && defined(__ELF__) && defined(__GNUC__)
#define QUENVAR_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define QUENVAR_VECTOR_CLONES
#endif

QUENVAR_VECTOR_CLONES float highestAt4x(const float* x, std::size_t n, const TruePeak::Coefficients& c) {
    return highest<3>(x, n, c);
}
QUENVAR_VECTOR_CLONES float highestAt2x(const float* x, std::size_t n, const TruePeak::Coefficients& c) {
    return highest<1>(x, n, c);
}

}  // namespace

void TruePeak::setRate(unsigned rate) {
    factor_ = rate < 96000 ? 4 : rate < 192000 ? 2 : 1;
    coefficients_ = {};
    if (factor_ > 1) {
        // A windowed-sinc low-pass at the input's half rate, kTaps × factor
        // long, centred on a tap: its phase `factor - 1` gives back the
        // samples themselves (taken as they are), the others interpolate at
        // 1 / factor steps between them. Each phase is scaled to unit gain
        // at 0 Hz.
        const std::size_t length = kTaps * factor_;
        const double centre = static_cast<double>(length / 2);
        const double beta = 6.0;
        for (std::size_t p = 0; p + 1 < factor_; ++p) {
            double gain = 0;
            std::array<double, kTaps> taps{};
            for (std::size_t t = 0; t < kTaps; ++t) {
                const std::size_t n = t * factor_ + (factor_ - 1 - p);
                const double x = (static_cast<double>(n) - centre) / static_cast<double>(factor_);
                const double r = (static_cast<double>(n) - centre) / centre;
                taps[t] = sinc(x) * besselI0(beta * std::sqrt(std::max(0.0, 1 - r * r))) / besselI0(beta);
                gain += taps[t];
            }
            for (std::size_t t = 0; t < kTaps; ++t) coefficients_[p][t] = static_cast<float>(taps[t] / gain);
        }
    }
    for (auto& h : history_) h.assign(kTaps - 1 + kBlock, 0.0f);
    reset();
}

void TruePeak::reset() {
    for (auto& h : history_) std::fill(h.begin(), h.end(), 0.0f);
    filled_ = 0;
    peak_ = {};
}

void TruePeak::add(const float* in, std::size_t frames) {
    while (frames > 0) {
        const std::size_t n = std::min(frames, kBlock - filled_);
        for (std::size_t c = 0; c < 2; ++c) {
            float* h = history_[c].data() + filled_;
            for (std::size_t i = 0; i < n; ++i) h[kTaps - 1 + i] = in[2 * i + c];
            const float top = factor_ == 4   ? highestAt4x(h, n, coefficients_)
                              : factor_ == 2 ? highestAt2x(h, n, coefficients_)
                                             : highest<0>(h, n, coefficients_);
            peak_[c] = std::max(peak_[c], top);
        }
        in += 2 * n;
        frames -= n;
        filled_ += n;
        if (filled_ == kBlock) {
            for (auto& h : history_) std::copy(h.begin() + kBlock, h.begin() + kBlock + kTaps - 1, h.begin());
            filled_ = 0;
        }
    }
}

}  // namespace quenvar::analysis

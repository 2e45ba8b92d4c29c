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

using lanes::Float8;
using lanes::kWidth;

constexpr std::size_t kHalf = kTaps / 2;

// The highest magnitude of the oversampled signal for outputs 0 … n - 1,
// where output i is made of x[i] … x[i + kTaps - 1] (x: kTaps - 1 samples of
// history, then n new ones). With s_t = x[i + t] + x[i + kTaps - 1 - t] and
// d_t = x[i + t] - x[i + kTaps - 1 - t], t < kHalf:
//   the sample itself:       x[i + kHalf]
//   the half-way phase:      Σ halfway_t · s_t
//   the quarter phases:      A + B and A - B, with A = Σ sums_t · s_t and
//                            B = Σ differences_t · d_t; the larger magnitude
//                            of the two is |A| + |B|.
template <bool kQuarters>
[[gnu::always_inline]] inline float highest(const float* x, std::size_t n, const TruePeak::Coefficients& c) {
    Float8 top{};
    std::size_t i = 0;
    for (; i + kWidth <= n; i += kWidth) {
        Float8 half{}, a{}, b{};
        for (std::size_t t = 0; t < kHalf; ++t) {
            const Float8 early = lanes::load(x + i + t), late = lanes::load(x + i + kTaps - 1 - t);
            const Float8 sum = early + late;
            half += sum * c.halfway[t];
            if constexpr (kQuarters) {
                a += sum * c.sums[t];
                b += (early - late) * c.differences[t];
            }
        }
        top = lanes::highest(top, lanes::magnitude(half));
        if constexpr (kQuarters) top = lanes::highest(top, lanes::magnitude(a) + lanes::magnitude(b));
        top = lanes::highest(top, lanes::magnitude(lanes::load(x + i + kHalf)));
    }
    float peak = lanes::highestLane(top);
    // The last few outputs, one at a time.
    for (; i < n; ++i) {
        float half = 0, a = 0, b = 0;
        for (std::size_t t = 0; t < kHalf; ++t) {
            const float early = x[i + t], late = x[i + kTaps - 1 - t];
            half += (early + late) * c.halfway[t];
            a += (early + late) * c.sums[t];
            b += (early - late) * c.differences[t];
        }
        peak = std::max({peak, std::fabs(half), std::fabs(a) + std::fabs(b), std::fabs(x[i + kHalf])});
    }
    return peak;
}

QUENVAR_VECTOR_CLONES float highestAt4x(const float* x, std::size_t n, const TruePeak::Coefficients& c) {
    return highest<true>(x, n, c);
}
QUENVAR_VECTOR_CLONES float highestAt2x(const float* x, std::size_t n, const TruePeak::Coefficients& c) {
    return highest<false>(x, n, c);
}

}  // namespace

void TruePeak::setRate(unsigned rate) {
    factor_ = rate < 96000 ? 4 : rate < 192000 ? 2 : 1;
    coefficients_ = {};
    if (factor_ > 1) {
        // A windowed-sinc low-pass at the input's half rate, kTaps × factor
        // long, centred on a tap: its phase `factor - 1` gives back the
        // samples themselves, the others interpolate at 1 / factor steps
        // between them; each is scaled to unit gain at 0 Hz. phase[p][t]:
        // tap t of the phase (p + 1) / factor after a sample.
        const std::size_t length = kTaps * factor_;
        const double centre = static_cast<double>(length / 2);
        const double beta = 6.0;
        std::array<std::array<double, kTaps>, 3> phase{};
        for (std::size_t p = 0; p + 1 < factor_; ++p) {
            double gain = 0;
            for (std::size_t t = 0; t < kTaps; ++t) {
                const std::size_t n = t * factor_ + (factor_ - 1 - p);
                const double x = (static_cast<double>(n) - centre) / static_cast<double>(factor_);
                const double r = (static_cast<double>(n) - centre) / centre;
                phase[p][t] = sinc(x) * besselI0(beta * std::sqrt(std::max(0.0, 1 - r * r))) / besselI0(beta);
                gain += phase[p][t];
            }
            for (double& tap : phase[p]) tap /= gain;
        }
        // The half-way phase is symmetric; the quarter phases are each
        // other's mirror image (phase[2][t] = phase[0][kTaps - 1 - t]).
        const std::array<double, kTaps>& halfway = phase[factor_ / 2 - 1];
        for (std::size_t t = 0; t < kHalf; ++t) {
            coefficients_.halfway[t] = static_cast<float>(halfway[t]);
            if (factor_ == 4) {
                const double early = phase[0][t], late = phase[0][kTaps - 1 - t];
                coefficients_.sums[t] = static_cast<float>((early + late) / 2);
                coefficients_.differences[t] = static_cast<float>((early - late) / 2);
            }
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
            // At 1× (from 192 kHz on) the coefficients are zero: the samples alone.
            const float top = factor_ == 4 ? highestAt4x(h, n, coefficients_) : highestAt2x(h, n, coefficients_);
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

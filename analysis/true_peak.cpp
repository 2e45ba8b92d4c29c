#include "true_peak.h"

#include <algorithm>
#include <cmath>
#include <numbers>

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

}  // namespace

void TruePeak::setRate(unsigned rate) {
    factor_ = rate < 96000 ? 4 : rate < 192000 ? 2 : 1;
    coefficients_ = {};
    if (factor_ > 1) {
        // A windowed-sinc low-pass at the input's half rate, kTaps × factor
        // long, centred on a tap: one phase gives back the samples
        // themselves, the others interpolate at 1 / factor steps between
        // them. Each phase is scaled to unit gain at 0 Hz.
        const std::size_t length = kTaps * factor_;
        const double centre = static_cast<double>(length / 2);
        const double beta = 6.0;
        for (std::size_t p = 0; p < factor_; ++p) {
            double gain = 0;
            std::array<double, kTaps> taps{};
            for (std::size_t t = 0; t < kTaps; ++t) {
                const std::size_t n = t * factor_ + (factor_ - 1 - p);
                const double x = (static_cast<double>(n) - centre) / static_cast<double>(factor_);
                const double r = (static_cast<double>(n) - centre) / centre;
                taps[t] = sinc(x) * besselI0(beta * std::sqrt(std::max(0.0, 1 - r * r))) / besselI0(beta);
                gain += taps[t];
            }
            for (std::size_t t = 0; t < kTaps; ++t) coefficients_[t][p] = static_cast<float>(taps[t] / gain);
        }
    } else {
        coefficients_[kTaps - 1][0] = 1.0f;  // the samples themselves
    }
    for (auto& h : history_) h.assign(kTaps - 1 + kBlock + kParallel, 0.0f);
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
            // For each new sample, all phases at once: lanes[p] = Σ x[t] c[t][p],
            // kParallel samples side by side so that the sums do not wait on
            // each other. A last group that runs past the new samples reads
            // old history there, and its extra sums are not looked at.
            const Lanes zero{};
            Lanes top{};
            for (std::size_t i = 0; i < n; i += kParallel) {
                std::array<Lanes, kParallel> acc{};
                for (std::size_t t = 0; t < kTaps; ++t) {
                    const Lanes k = coefficients_[t];
                    for (std::size_t j = 0; j < kParallel; ++j) acc[j] += h[i + j + t] * k;
                }
                const std::size_t valid = std::min(kParallel, n - i);
                for (std::size_t j = 0; j < valid; ++j) {
                    const Lanes a = acc[j] < zero ? -acc[j] : acc[j];
                    top = a > top ? a : top;
                }
            }
            for (std::size_t p = 0; p < kPhases; ++p) peak_[c] = std::max(peak_[c], top[p]);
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

#include "levels.h"

#include <algorithm>
#include <cmath>

#include "analysis.h"
#include "lanes.h"

namespace quenvar::analysis {

namespace {

using lanes::Double4;
using lanes::Float4;
constexpr std::size_t kWidth = 4;

// What a span of n frames adds: the products of each frame stored over the
// ones they replace (ll, rr, lr), the change of their sums, each channel's
// highest magnitude and highest magnitude times f^-k (rise[k]).
struct Span {
    double ll, rr, lr;
    std::array<float, 2> highest, risen;
};

[[gnu::always_inline]] inline Span scanSpan(const float* in, std::size_t n, float* ll, float* rr, float* lr,
                                            const float* rise) {
    // The sums change by the new products less the ones they replace, in
    // double: a window gone silent sums to zero (or nearly so), not to the
    // rounding of a loud passage.
    Double4 dLL{}, dRR{}, dLR{};
    // The peak at the span's end: max(old peak · f^n, max_k |x_k| · f^(n-1-k)),
    // the second as max_k |x_k| · f^-k, times f^(n-1).
    Float4 maxL{}, maxR{}, fallenL{}, fallenR{};
    std::size_t i = 0;
    for (; i + kWidth <= n; i += kWidth) {
        const Float4 a = lanes::load4(in + 2 * i), b = lanes::load4(in + 2 * i + kWidth);
        const Float4 l = __builtin_shufflevector(a, b, 0, 2, 4, 6);
        const Float4 r = __builtin_shufflevector(a, b, 1, 3, 5, 7);
        const Float4 pll = l * l, prr = r * r, plr = l * r;
        dLL += lanes::widen(pll) - lanes::widen(lanes::load4(ll + i));
        dRR += lanes::widen(prr) - lanes::widen(lanes::load4(rr + i));
        dLR += lanes::widen(plr) - lanes::widen(lanes::load4(lr + i));
        lanes::store4(ll + i, pll);
        lanes::store4(rr + i, prr);
        lanes::store4(lr + i, plr);
        const Float4 al = lanes::magnitude(l), ar = lanes::magnitude(r), up = lanes::load4(rise + i);
        maxL = lanes::highest(maxL, al);
        maxR = lanes::highest(maxR, ar);
        fallenL = lanes::highest(fallenL, al * up);
        fallenR = lanes::highest(fallenR, ar * up);
    }
    float topL = lanes::highestLane(maxL), topR = lanes::highestLane(maxR);
    float riseL = lanes::highestLane(fallenL), riseR = lanes::highestLane(fallenR);
    double sLL = lanes::sumOfLanes(dLL), sRR = lanes::sumOfLanes(dRR), sLR = lanes::sumOfLanes(dLR);
    for (; i < n; ++i) {
        const float l = in[2 * i], r = in[2 * i + 1];
        sLL += static_cast<double>(l * l) - ll[i];
        sRR += static_cast<double>(r * r) - rr[i];
        sLR += static_cast<double>(l * r) - lr[i];
        ll[i] = l * l;
        rr[i] = r * r;
        lr[i] = l * r;
        topL = std::max(topL, std::fabs(l));
        topR = std::max(topR, std::fabs(r));
        riseL = std::max(riseL, std::fabs(l) * rise[i]);
        riseR = std::max(riseR, std::fabs(r) * rise[i]);
    }
    return {sLL, sRR, sLR, {topL, topR}, {riseL, riseR}};
}

// The loop is built for AVX2 as well (lanes.h); it is inlined into each
// build, whose vectors then never cross a call.
QUENVAR_VECTOR_CLONES Span scan(const float* in, std::size_t n, float* ll, float* rr, float* lr, const float* rise) {
    return scanSpan(in, n, ll, rr, lr, rise);
}

}  // namespace

void Levels::setRate(unsigned rate) {
    const auto window = std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(kRmsSeconds * rate)));
    ll_.assign(window, 0.0f);
    rr_.assign(window, 0.0f);
    lr_.assign(window, 0.0f);
    holdFrames_ = static_cast<std::size_t>(std::lround(kPeakHoldSeconds * rate));
    const double perFrame = -kPeakFallDbPerSecond / 20.0 / rate;
    fall_.resize(kSpan + 1);
    rise_.resize(kSpan + 1);
    for (std::size_t k = 0; k <= kSpan; ++k) {
        fall_[k] = std::pow(10.0, perFrame * static_cast<double>(k));
        rise_[k] = static_cast<float>(std::pow(10.0, -perFrame * static_cast<double>(k)));
    }
    reset();
}

void Levels::reset() {
    std::fill(ll_.begin(), ll_.end(), 0.0f);
    std::fill(rr_.begin(), rr_.end(), 0.0f);
    std::fill(lr_.begin(), lr_.end(), 0.0f);
    next_ = 0;
    sumLL_ = sumRR_ = sumLR_ = 0;
    peak_ = {};
    hold_ = {};
    holdAge_ = {};
}

void Levels::add(const float* in, std::size_t frames) {
    while (frames > 0) {
        // Up to the end of the ring, so that a span does not wrap.
        const std::size_t n = std::min({frames, ll_.size() - next_, kSpan});
        addSpan(in, n);
        in += 2 * n;
        frames -= n;
        next_ += n;
        if (next_ == ll_.size()) {
            next_ = 0;
            // Once per window, sums start afresh from the stored products, so that
            // rounding never accumulates.
            recomputeSums();
        }
    }
}

void Levels::addSpan(const float* in, std::size_t n) {
    const Span span = scan(in, n, ll_.data() + next_, rr_.data() + next_, lr_.data() + next_, rise_.data());
    sumLL_ += span.ll;
    sumRR_ += span.rr;
    sumLR_ += span.lr;
    for (std::size_t c = 0; c < 2; ++c) {
        const double peak = std::max(peak_[c] * fall_[n], span.risen[c] * fall_[n - 1]);
        // A peak fallen under -400 dBFS is silence: left to fall on, it would
        // become a denormal, slow to compute with.
        peak_[c] = peak < 1e-20 ? 0.0 : peak;
        if (span.highest[c] >= hold_[c]) {
            hold_[c] = span.highest[c];
            holdAge_[c] = 0;
        } else if ((holdAge_[c] += n) >= holdFrames_) {
            hold_[c] = static_cast<float>(peak_[c]);
            holdAge_[c] = 0;
        }
    }
}

void Levels::recomputeSums() {
    sumLL_ = lanes::sum(ll_.data(), ll_.size());
    sumRR_ = lanes::sum(rr_.data(), rr_.size());
    sumLR_ = lanes::sum(lr_.data(), lr_.size());
}

Levels::Figures Levels::figures() const {
    const double n = static_cast<double>(ll_.size());
    // Rounding can leave a hair below zero after a loud passage.
    const double ll = std::max(0.0, sumLL_), rr = std::max(0.0, sumRR_);
    return {{peak_[0], peak_[1]}, {hold_[0], hold_[1]}, {ll / n, rr / n}, ll, rr, sumLR_};
}

}  // namespace quenvar::analysis

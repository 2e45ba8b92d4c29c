#include "levels.h"

#include <algorithm>
#include <cmath>

#include "analysis.h"

namespace quenvar::analysis {

void Levels::setRate(unsigned rate) {
    window_.assign(std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(kRmsSeconds * rate))), Products{});
    holdFrames_ = static_cast<std::size_t>(std::lround(kPeakHoldSeconds * rate));
    fall_ = static_cast<float>(std::pow(10.0, -kPeakFallDbPerSecond / 20.0 / rate));
    reset();
}

void Levels::reset() {
    std::fill(window_.begin(), window_.end(), Products{});
    next_ = 0;
    filled_ = 0;
    sumLL_ = sumRR_ = sumLR_ = 0;
    peak_ = {};
    hold_ = {};
    holdAge_ = {};
}

void Levels::add(const float* in, std::size_t frames) {
    while (frames > 0) {
        // Up to the end of the ring, so that the loop below does not wrap.
        const std::size_t n = std::min(frames, window_.size() - next_);
        Products* slot = window_.data() + next_;
        float pl = peak_[0], pr = peak_[1];
        float maxL = 0, maxR = 0;
        double dLL = 0, dRR = 0, dLR = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const float l = in[2 * i], r = in[2 * i + 1];
            const float al = std::fabs(l), ar = std::fabs(r);
            maxL = std::max(maxL, al);
            maxR = std::max(maxR, ar);
            pl = std::max(al, pl * fall_);
            pr = std::max(ar, pr * fall_);
            const Products p{l * l, r * r, l * r};
            dLL += static_cast<double>(p.ll) - slot[i].ll;
            dRR += static_cast<double>(p.rr) - slot[i].rr;
            dLR += static_cast<double>(p.lr) - slot[i].lr;
            slot[i] = p;
        }
        // A peak fallen under -400 dBFS is silence: left to fall on, it would
        // become a denormal float, slow to compute with.
        peak_ = {pl < 1e-20f ? 0.0f : pl, pr < 1e-20f ? 0.0f : pr};
        sumLL_ += dLL;
        sumRR_ += dRR;
        sumLR_ += dLR;
        const std::array<float, 2> blockMax{maxL, maxR};
        for (std::size_t c = 0; c < 2; ++c) {
            if (blockMax[c] >= hold_[c]) {
                hold_[c] = blockMax[c];
                holdAge_[c] = 0;
            } else if ((holdAge_[c] += n) >= holdFrames_) {
                hold_[c] = peak_[c];
                holdAge_[c] = 0;
            }
        }
        in += 2 * n;
        frames -= n;
        filled_ = std::min(window_.size(), filled_ + n);
        next_ += n;
        if (next_ == window_.size()) {
            next_ = 0;
            // Once per window, sums start afresh from the stored products, so that
            // rounding never accumulates.
            recomputeSums();
        }
    }
}

void Levels::recomputeSums() {
    double ll = 0, rr = 0, lr = 0;
    for (const Products& p : window_) {
        ll += p.ll;
        rr += p.rr;
        lr += p.lr;
    }
    sumLL_ = ll;
    sumRR_ = rr;
    sumLR_ = lr;
}

Levels::Figures Levels::figures() const {
    const double n = static_cast<double>(window_.size());
    // Rounding can leave a hair below zero after a loud passage.
    const double ll = std::max(0.0, sumLL_), rr = std::max(0.0, sumRR_);
    return {{peak_[0], peak_[1]}, {hold_[0], hold_[1]}, {ll / n, rr / n}, ll, rr, sumLR_};
}

}  // namespace quenvar::analysis

#include "metering/history.h"

#include <algorithm>
#include <cmath>

namespace quenvar::meter {

void History::add(const Point& p) {
    recent_.push_back(p.shortTerm);
    if (recent_.size() > kRecent) recent_.erase(recent_.begin(), recent_.begin() + long(recent_.size() - kRecent));
    if (std::isfinite(p.shortTerm) && p.shortTerm > -70.0 && shortTerms_.size() < 8 * kMostPoints)
        shortTerms_.push_back(p.shortTerm);
    if (++skipped_ < step_) return;
    skipped_ = 0;
    points_.push_back(p);
    if (points_.size() >= kMostPoints) {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < points_.size(); i += 2) points_[kept++] = points_[i];
        points_.resize(kept);
        step_ *= 2;
    }
}

void History::clear() {
    points_.clear();
    recent_.clear();
    shortTerms_.clear();
    step_ = 1;
    skipped_ = 0;
}

bool History::rangeBand(double& low, double& high) const {
    if (shortTerms_.empty()) return false;
    double energy = 0;
    for (double l : shortTerms_) energy += std::pow(10.0, l / 10.0);
    const double gate = 10.0 * std::log10(energy / double(shortTerms_.size())) - 20.0;
    std::vector<double> gated;
    for (double l : shortTerms_)
        if (l > gate) gated.push_back(l);
    if (gated.empty()) return false;
    std::sort(gated.begin(), gated.end());
    const auto at = [&](double share) {
        return gated[std::min(gated.size() - 1, std::size_t(std::lround(share * double(gated.size() - 1))))];
    };
    low = at(0.10);
    high = at(0.95);
    return true;
}

}  // namespace quenvar::meter

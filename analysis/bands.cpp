#include "bands.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <new>
#include <numbers>

#include "lanes.h"

namespace quenvar::analysis {

namespace {
// FFTW's planner is not thread-safe: Analyzers set up on several threads
// take turns. Running a plan is.
std::mutex planner;
}  // namespace

void Bands::PlanDeleter::operator()(fftwf_plan_s* plan) const {
    const std::lock_guard lock(planner);
    fftwf_destroy_plan(plan);
}
void Bands::BufferDeleter::operator()(float* buffer) const { fftwf_free(buffer); }

Bands::Bands() = default;
Bands::~Bands() = default;
Bands::Bands(Bands&&) noexcept = default;
Bands& Bands::operator=(Bands&&) noexcept = default;

void Bands::setRate(unsigned rate) {
    // Bins of at most ~6 Hz, so that the 31.5 Hz band (22 to 44 Hz) holds a few.
    std::size_t size = 1024;
    while (static_cast<double>(rate) / static_cast<double>(size) > 6.0) size *= 2;
    plan_.reset();
    windowed_.reset(fftwf_alloc_real(size));
    spectrum_.reset(reinterpret_cast<float*>(fftwf_alloc_complex(size / 2 + 1)));
    if (!windowed_ || !spectrum_) throw std::bad_alloc();
    {
        const std::lock_guard lock(planner);
        // FFTW_ESTIMATE: planned at once, without timing trial runs.
        plan_.reset(fftwf_plan_dft_r2c_1d(static_cast<int>(size), windowed_.get(),
                                          reinterpret_cast<fftwf_complex*>(spectrum_.get()), FFTW_ESTIMATE));
    }
    if (!plan_) throw std::bad_alloc();
    size_ = size;

    hann_.resize(size);
    for (std::size_t i = 0; i < size; ++i)
        hann_[i] = static_cast<float>(
            0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(size)));
    for (auto& channel : input_) channel.assign(size, 0.0f);

    const double binHz = static_cast<double>(rate) / static_cast<double>(size);
    const std::size_t lastUsable = size / 2;  // the bin at half the rate
    for (std::size_t b = 0; b < kBandCount; ++b) {
        const double centre = 1000.0 * std::pow(2.0, static_cast<double>(b) - 5.0);
        const double lo = centre / std::numbers::sqrt2, hi = centre * std::numbers::sqrt2;
        // A bin belongs to the band its centre frequency falls in.
        const auto first = static_cast<std::size_t>(std::ceil(lo / binHz));
        const auto last = static_cast<std::size_t>(std::ceil(hi / binHz));
        firstBin_[b] = std::min(first, lastUsable + 1);
        lastBin_[b] = std::min(last, lastUsable + 1);
    }

    const double hopSeconds = static_cast<double>(size / 2) / rate;
    hops_.assign(std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(kBandSeconds / hopSeconds))), {});
    reset();
}

void Bands::reset() {
    for (auto& channel : input_) std::fill(channel.begin(), channel.end(), 0.0f);
    // The first window is half silence, so the first figures come after half a window.
    fill_ = size_ / 2;
    std::fill(hops_.begin(), hops_.end(), std::array<double, kBandCount>{});
    nextHop_ = 0;
    hopsSeen_ = 0;
    sums_ = {};
}

void Bands::add(const float* in, std::size_t frames) {
    while (frames > 0) {
        const std::size_t n = std::min(frames, size_ - fill_);
        float* left = input_[0].data() + fill_;
        float* right = input_[1].data() + fill_;
        for (std::size_t i = 0; i < n; ++i) {
            left[i] = in[2 * i];
            right[i] = in[2 * i + 1];
        }
        in += 2 * n;
        frames -= n;
        fill_ += n;
        if (fill_ == size_) {
            analyseWindow();
            const std::size_t hop = size_ / 2;
            for (auto& channel : input_)
                std::copy(channel.begin() + static_cast<std::ptrdiff_t>(hop), channel.end(), channel.begin());
            fill_ = size_ - hop;
        }
    }
}

void Bands::analyseWindow() {
    std::array<double, kBandCount> energy{};
    float* windowed = windowed_.get();
    const float* bins = spectrum_.get();  // re, im, re, im …
    const float* hann = hann_.data();
    for (const auto& channel : input_) {
        // size_ is a multiple of 1024: whole lanes.
        for (std::size_t i = 0; i < size_; i += lanes::kWidth)
            lanes::store(windowed + i, lanes::load(channel.data() + i) * lanes::load(hann + i));
        fftwf_execute(plan_.get());
        // A bin's energy is re² + im²: a band's is the sum of the squares of
        // its bins' floats.
        for (std::size_t b = 0; b < kBandCount; ++b)
            energy[b] += lanes::sumOfSquares(bins + 2 * firstBin_[b], 2 * (lastBin_[b] - firstBin_[b]));
    }
    hops_[nextHop_] = energy;
    nextHop_ = (nextHop_ + 1) % hops_.size();
    hopsSeen_ = std::min(hopsSeen_ + 1, hops_.size());
    // A few dozen hops: summed afresh each time, nothing accumulates.
    sums_ = {};
    for (const auto& hop : hops_)
        for (std::size_t b = 0; b < kBandCount; ++b) sums_[b] += hop[b];
}

std::array<Band, kBandCount> Bands::bands() const {
    std::array<Band, kBandCount> out{};
    double total = 0;
    for (double s : sums_) total += s;
    // A window of mean square m gives about size² × 3/16 × m over the half
    // spectrum (Parseval, Hann's mean square 3/8): under the silence level, NaN.
    const double floor = std::pow(10.0, kSilenceDb / 10.0) * 3.0 / 16.0 * static_cast<double>(size_) *
                         static_cast<double>(size_) * static_cast<double>(hopsSeen_ == 0 ? 1 : hopsSeen_);
    for (std::size_t b = 0; b < kBandCount; ++b) {
        out[b].hz = kBandCentres[b];
        const bool empty = firstBin_[b] >= lastBin_[b];
        out[b].db = (total <= floor || empty || sums_[b] <= 0) ? NAN : 10.0 * std::log10(sums_[b] / total);
    }
    return out;
}

}  // namespace quenvar::analysis

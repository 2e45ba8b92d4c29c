#include "loudness.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quenvar::analysis {

namespace {

constexpr std::uint64_t kPiecesPerSecond = 100;  // 10 ms pieces
constexpr std::size_t kMomentaryPieces = 40;     // 400 ms
constexpr std::size_t kShortTermPieces = 300;    // 3 s
constexpr std::uint64_t kBlockEvery = 10;        // a gating block every 100 ms

// BS.1770: loudness = -0.691 + 10 log10(sum over channels of the mean square).
double lufs(double meanSquare) { return meanSquare > 0 ? -0.691 + 10.0 * std::log10(meanSquare) : -HUGE_VAL; }

using Double2 = double __attribute__((vector_size(16)));

}  // namespace

void Loudness::Histogram::clear() {
    std::fill(bins.begin(), bins.end(), Bin{});
    count = 0;
    energy = 0;
}

void Loudness::Histogram::add(double meanSquare) {
    const double l = lufs(meanSquare);
    if (!(l > kLowest)) return;  // the absolute gate
    const auto bin = std::min(kBins - 1, static_cast<std::size_t>((l - kLowest) / kBinLu));
    ++bins[bin].count;
    bins[bin].energy += meanSquare;
    ++count;
    energy += meanSquare;
}

Loudness::Histogram::Gated Loudness::Histogram::gate(double gateLu) const {
    if (count == 0) return {0, 0, 0};
    const double gate = lufs(energy / static_cast<double>(count)) - gateLu;
    if (gate <= kLowest) return {count, energy, 0};
    const auto at = std::min(kBins - 1, static_cast<std::size_t>((gate - kLowest) / kBinLu));
    Gated out{0, 0, at + 1};
    // The bin the gate falls in: by the mean of its values.
    const Bin& edge = bins[at];
    if (edge.count > 0 && lufs(edge.energy / static_cast<double>(edge.count)) > gate) out.firstBin = at;
    for (std::size_t b = out.firstBin; b < kBins; ++b) {
        out.count += bins[b].count;
        out.energy += bins[b].energy;
    }
    return out;
}

void Loudness::setRate(unsigned rate) {
    rate_ = rate;
    // The K-weighting's two stages for this rate (BS.1770's 48 kHz
    // coefficients come out of the same analogue prototypes): a high shelf
    // of +4 dB around 1.7 kHz, then a high-pass at 38 Hz.
    const double fs = rate;
    {
        const double f0 = 1681.974450955533, gain = 3.999843853973347, q = 0.7071752369554196;
        const double k = std::tan(std::numbers::pi * f0 / fs);
        const double vh = std::pow(10.0, gain / 20.0), vb = std::pow(vh, 0.4996667741545416);
        const double a0 = 1.0 + k / q + k * k;
        stage_[0] = {(vh + vb * k / q + k * k) / a0, 2.0 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0,
                     2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
    }
    {
        const double f0 = 38.13547087602444, q = 0.5003270373238773;
        const double k = std::tan(std::numbers::pi * f0 / fs);
        const double a0 = 1.0 + k / q + k * k;
        stage_[1] = {1.0, -2.0, 1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
    }
    blocks_.bins.assign(kBins, Bin{});
    shortTerms_.bins.assign(kBins, Bin{});
    reset();
}

void Loudness::reset() {
    state_ = {};
    pieceEnergy_ = 0;
    pieceFrames_ = 0;
    piecesSeen_ = 0;
    pieceLength_ = static_cast<std::uint32_t>(rate_ / kPiecesPerSecond);
    ring_.fill(Piece{0, 0});
    newest_ = kRing - 1;
    maxMomentary_ = maxShortTerm_ = -1;
    blocks_.clear();
    shortTerms_.clear();
}

void Loudness::add(const float* in, std::size_t frames) {
    const Biquad& s = stage_[0];
    const Biquad& h = stage_[1];
    while (frames > 0) {
        const std::size_t n = std::min<std::size_t>(frames, pieceLength_ - pieceFrames_);
        // Both channels side by side; each stage in transposed direct form II.
        Double2 s1{state_[0][0], state_[1][0]}, s2{state_[0][1], state_[1][1]};
        Double2 h1{state_[0][2], state_[1][2]}, h2{state_[0][3], state_[1][3]};
        Double2 sum{};
        for (std::size_t i = 0; i < n; ++i) {
            const Double2 x{in[2 * i], in[2 * i + 1]};
            const Double2 y = s.b0 * x + s1;
            s1 = s.b1 * x - s.a1 * y + s2;
            s2 = s.b2 * x - s.a2 * y;
            const Double2 z = h.b0 * y + h1;
            h1 = h.b1 * y - h.a1 * z + h2;
            h2 = h.b2 * y - h.a2 * z;
            sum += z * z;
        }
        state_[0] = {s1[0], s2[0], h1[0], h2[0]};
        state_[1] = {s1[1], s2[1], h1[1], h2[1]};
        pieceEnergy_ += sum[0] + sum[1];
        pieceFrames_ += static_cast<std::uint32_t>(n);
        in += 2 * n;
        frames -= n;
        if (pieceFrames_ == pieceLength_) endPiece();
    }
}

void Loudness::endPiece() {
    newest_ = (newest_ + 1) % kRing;
    ring_[newest_] = {pieceEnergy_, pieceFrames_};
    ++piecesSeen_;
    pieceEnergy_ = 0;
    pieceFrames_ = 0;
    // Piece k ends at frame floor((k + 1) · rate / 100): whole windows last
    // exactly 400 ms and 3 s at any rate that has whole frames in them.
    const std::uint64_t r = rate_;
    pieceLength_ =
        static_cast<std::uint32_t>((piecesSeen_ + 1) * r / kPiecesPerSecond - piecesSeen_ * r / kPiecesPerSecond);
    // A filter left to ring down after the sound stops would reach denormal
    // numbers, slow to compute with.
    for (auto& channel : state_)
        for (double& v : channel)
            if (std::fabs(v) < 1e-20) v = 0;

    if (piecesSeen_ >= kMomentaryPieces) {
        const double momentary = window(kMomentaryPieces);
        maxMomentary_ = std::max(maxMomentary_, momentary);
        if (piecesSeen_ % kBlockEvery == 0) blocks_.add(momentary);
    }
    if (piecesSeen_ >= kShortTermPieces) {
        const double shortTerm = window(kShortTermPieces);
        maxShortTerm_ = std::max(maxShortTerm_, shortTerm);
        if (piecesSeen_ % kBlockEvery == 0) shortTerms_.add(shortTerm);
    }
}

double Loudness::window(std::size_t pieces) const {
    double energy = 0;
    std::uint64_t frames = 0;
    for (std::size_t i = 0; i < pieces; ++i) {
        const Piece& p = ring_[(newest_ + kRing - i) % kRing];
        energy += p.energy;
        frames += p.frames;
    }
    return frames > 0 ? energy / static_cast<double>(frames) : 0.0;
}

Loudness::Figures Loudness::figures() const {
    Figures f;
    if (piecesSeen_ >= kMomentaryPieces) {
        f.momentary = lufs(window(kMomentaryPieces));
        f.maxMomentary = lufs(maxMomentary_);
    }
    if (piecesSeen_ >= kShortTermPieces) {
        f.shortTerm = lufs(window(kShortTermPieces));
        f.maxShortTerm = lufs(maxShortTerm_);
    }
    // Integrated: the blocks over the relative gate, 10 LU under the mean of
    // those over the absolute gate.
    const Histogram::Gated loud = blocks_.gate(10.0);
    if (loud.count > 0) f.integrated = lufs(loud.energy / static_cast<double>(loud.count));
    // Range (Tech 3342): the short-term values over the relative gate, 20 LU
    // under their mean; from the 10th to the 95th percentile.
    const Histogram::Gated kept = shortTerms_.gate(20.0);
    if (kept.count > 0) {
        const auto rank = [&](double fraction) {
            return static_cast<std::uint64_t>(static_cast<double>(kept.count - 1) * fraction + 0.5);
        };
        const std::uint64_t lowRank = rank(0.10), highRank = rank(0.95);
        std::optional<double> low, high;
        std::uint64_t seen = 0;
        for (std::size_t b = kept.firstBin; b < kBins && !high; ++b) {
            const Bin& bin = shortTerms_.bins[b];
            if (bin.count == 0) continue;
            seen += bin.count;
            const double value = lufs(bin.energy / static_cast<double>(bin.count));
            if (!low && seen > lowRank) low = value;
            if (seen > highRank) high = value;
        }
        if (low && high) f.range = *high - *low;
    }
    return f;
}

}  // namespace quenvar::analysis

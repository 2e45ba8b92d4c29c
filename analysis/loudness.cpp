#include "loudness.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <new>

namespace quenvar::analysis {

namespace {
constexpr int kMode = EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_HISTOGRAM;
constexpr unsigned long kPieceMs = 100;

// BS.1770: loudness = -0.691 + 10 log10(sum over channels of the mean square).
double energy(double lufs) { return std::isfinite(lufs) ? std::pow(10.0, (lufs + 0.691) / 10.0) : 0.0; }
double lufs(double energy) { return energy > 0 ? -0.691 + 10.0 * std::log10(energy) : -HUGE_VAL; }
}  // namespace

void Loudness::Deleter::operator()(ebur128_state* state) const { ebur128_destroy(&state); }

void Loudness::setRate(unsigned rate) {
    ebur128_state* state = ebur128_init(2, rate, kMode);
    if (state == nullptr) throw std::bad_alloc();
    state_.reset(state);
    rate_ = rate;
    pieceLeft_ = pieceFrames();
    pieces_.fill(0.0);  // libebur128's window starts as silence too
    newest_ = kPieces - 1;
}

void Loudness::reset() {
    // libebur128 has no reset: a new state, made outside the audio path's steady
    // state (reset() is the caller's choice, not something a block does).
    setRate(rate_);
}

void Loudness::add(const float* interleaved, std::size_t frames) {
    while (frames > 0) {
        const std::size_t n = std::min(frames, pieceLeft_);
        ebur128_add_frames_float(state_.get(), interleaved, n);
        interleaved += 2 * n;
        frames -= n;
        pieceLeft_ -= n;
        if (pieceLeft_ == 0) {
            // The piece that just ended, summed once.
            double lufs = -HUGE_VAL;
            if (ebur128_loudness_window(state_.get(), kPieceMs, &lufs) != EBUR128_SUCCESS) lufs = -HUGE_VAL;
            newest_ = (newest_ + 1) % kPieces;
            pieces_[newest_] = energy(lufs);
            pieceLeft_ = pieceFrames();
        }
    }
}

// What libebur128 takes for 100 ms when asked for a window of 100 ms.
std::size_t Loudness::pieceFrames() const { return std::size_t(rate_) * kPieceMs / 1000; }

double Loudness::meanOfLast(std::size_t count) const {
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i) sum += pieces_[(newest_ + kPieces - i) % kPieces];
    return sum / double(count);
}

Loudness::Figures Loudness::figures() const {
    Figures f{};
    ebur128_state* st = state_.get();
    // As of the last whole 100 ms: 400 ms and 3 s.
    f.momentary = lufs(meanOfLast(kMomentaryPieces));
    f.shortTerm = lufs(meanOfLast(kPieces));
    if (ebur128_loudness_global(st, &f.integrated) != EBUR128_SUCCESS) f.integrated = -HUGE_VAL;
    if (ebur128_loudness_range(st, &f.range) != EBUR128_SUCCESS) f.range = NAN;
    return f;
}

}  // namespace quenvar::analysis

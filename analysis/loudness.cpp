#include "loudness.h"

#include <ebur128.h>

#include <cmath>
#include <new>

namespace quenvar::analysis {

namespace {
constexpr int kMode = EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_HISTOGRAM;
}

void Loudness::Deleter::operator()(ebur128_state* state) const { ebur128_destroy(&state); }

void Loudness::setRate(unsigned rate) {
    ebur128_state* state = ebur128_init(2, rate, kMode);
    if (state == nullptr) throw std::bad_alloc();
    state_.reset(state);
    rate_ = rate;
}

void Loudness::reset() {
    // libebur128 has no reset: a new state, made outside the audio path's steady
    // state (reset() is the caller's choice, not something a block does).
    setRate(rate_);
}

void Loudness::add(const float* interleaved, std::size_t frames) {
    ebur128_add_frames_float(state_.get(), interleaved, frames);
}

Loudness::Figures Loudness::figures() const {
    Figures f{};
    ebur128_state* st = state_.get();
    if (ebur128_loudness_momentary(st, &f.momentary) != EBUR128_SUCCESS) f.momentary = -HUGE_VAL;
    if (ebur128_loudness_shortterm(st, &f.shortTerm) != EBUR128_SUCCESS) f.shortTerm = -HUGE_VAL;
    if (ebur128_loudness_global(st, &f.integrated) != EBUR128_SUCCESS) f.integrated = -HUGE_VAL;
    if (ebur128_loudness_range(st, &f.range) != EBUR128_SUCCESS) f.range = NAN;
    return f;
}

}  // namespace quenvar::analysis

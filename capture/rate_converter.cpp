#include "capture/rate_converter.h"

#include <samplerate.h>

#include <cmath>

namespace quenvar {

namespace {
// libsamplerate's medium sinc converter: 121 dB of signal-to-noise ratio and
// 90 % of the band kept, far beyond what a meter shows, at a small fraction
// of the faster-than-real-time budget of one stereo stream.
constexpr int kQuality = SRC_SINC_MEDIUM_QUALITY;
}  // namespace

std::unique_ptr<RateConverter> RateConverter::make(double fromRate, double toRate) {
    if (!(fromRate > 0) || !(toRate > 0)) return nullptr;
    const double ratio = toRate / fromRate;
    if (!src_is_valid_ratio(ratio)) return nullptr;
    int error = 0;
    SRC_STATE* state = src_new(kQuality, 2, &error);
    if (!state) return nullptr;
    // A piece of input yields at most ratio × its frames, plus what the
    // converter held back from the piece before.
    const auto outFrames = std::size_t(std::ceil(double(kPieceFrames) * ratio)) + 256;
    return std::unique_ptr<RateConverter>(new RateConverter(state, ratio, outFrames));
}

RateConverter::RateConverter(SRC_STATE_tag* state, double ratio, std::size_t outFrames)
    : state_(state), ratio_(ratio), out_(2 * outFrames, 0.0f) {}

RateConverter::~RateConverter() { src_delete(state_); }

void RateConverter::reset() { src_reset(state_); }

bool RateConverter::process(const float* in, std::int64_t frames, long& used, long& made) {
    SRC_DATA data{};
    data.data_in = in;
    data.data_out = out_.data();
    data.input_frames = long(frames);
    data.output_frames = long(out_.size() / 2);
    data.end_of_input = 0;
    data.src_ratio = ratio_;
    if (src_process(state_, &data) != 0) return false;
    used = data.input_frames_used;
    made = data.output_frames_gen;
    return true;
}

}  // namespace quenvar

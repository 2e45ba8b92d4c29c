// Stereo frames at the capture device's rate, made into frames at the rate
// the "format" event announced, by libsamplerate. Made and destroyed on the
// main thread; used by the IO block only, where it allocates nothing: its
// state and its output buffer exist before the first block it converts.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct SRC_STATE_tag;

namespace quenvar {

class RateConverter {
public:
    // A block's input is taken in pieces of at most this many frames, so
    // that the output buffer made beforehand always has room.
    static constexpr std::int64_t kPieceFrames = 4096;

    // nullptr when the two rates cannot be converted (a ratio beyond 256).
    static std::unique_ptr<RateConverter> make(double fromRate, double toRate);
    ~RateConverter();
    RateConverter(const RateConverter&) = delete;
    RateConverter& operator=(const RateConverter&) = delete;

    // Forgets what an earlier use left inside (taken up again after a pause).
    void reset();

    // Converts `frames` interleaved stereo frames, handing the converted ones
    // to sink(const float* frames, std::int64_t count) as they come. A
    // conversion error drops the rest of the block.
    template <typename Sink>
    void convert(const float* in, std::int64_t frames, Sink&& sink) {
        while (frames > 0) {
            long used = 0;
            long made = 0;
            if (!process(in, frames < kPieceFrames ? frames : kPieceFrames, used, made)) return;
            if (made > 0) sink(out_.data(), std::int64_t(made));
            if (used == 0 && made == 0) return;
            in += 2 * used;
            frames -= used;
        }
    }

private:
    RateConverter(SRC_STATE_tag* state, double ratio, std::size_t outFrames);
    bool process(const float* in, std::int64_t frames, long& used, long& made);

    SRC_STATE_tag* state_;
    double ratio_;            // output frames per input frame
    std::vector<float> out_;  // converted frames of one piece
};

}  // namespace quenvar

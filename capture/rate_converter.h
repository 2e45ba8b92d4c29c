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

    // Converts the first piece (at most kPieceFrames) of `frames` interleaved
    // stereo frames: `used` input frames taken, `frames` converted ones in
    // the converter's own buffer, valid until the next call. The caller
    // goes on from in + 2 * used until the block is used up, or stops at a
    // piece that is not `ok` (a conversion error drops the rest of the block)
    // or that neither takes nor makes anything.
    struct Piece {
        const float* samples = nullptr;
        std::int64_t frames = 0;
        std::int64_t used = 0;
        bool ok = false;
    };
    Piece convertPiece(const float* in, std::int64_t frames) {
        long used = 0;
        long made = 0;
        if (!process(in, frames < kPieceFrames ? frames : kPieceFrames, used, made)) return {};
        return {out_.data(), std::int64_t(made), std::int64_t(used), true};
    }

private:
    RateConverter(SRC_STATE_tag* state, double ratio, std::size_t outFrames);
    bool process(const float* in, std::int64_t frames, long& used, long& made);

    SRC_STATE_tag* state_;
    double ratio_;            // output frames per input frame
    std::vector<float> out_;  // converted frames of one piece
};

}  // namespace quenvar

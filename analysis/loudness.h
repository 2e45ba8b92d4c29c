// Loudness after ITU-R BS.1770-4 / EBU R128, measured by libebur128:
// momentary, short-term, integrated and loudness range. (True peak: true_peak.h.)
#pragma once

#include <array>
#include <cstddef>
#include <memory>

#include <ebur128.h>

namespace quenvar::analysis {

class Loudness {
public:
    // Made in histogram mode: the gating blocks are counted in fixed
    // histograms, so feeding audio never allocates and a long run never grows.
    void setRate(unsigned rate);
    void reset();
    void add(const float* interleaved, std::size_t frames);

    struct Figures {
        double momentary, shortTerm, integrated;  // LUFS; -inf when silent
        double range;                             // LU
    };
    // Momentary and short-term as of the last whole 100 ms of audio.
    Figures figures() const;

private:
    struct Deleter {
        void operator()(ebur128_state* state) const;
    };
    double meanOfLast(std::size_t pieces) const;
    std::size_t pieceFrames() const;

    std::unique_ptr<ebur128_state, Deleter> state_;
    unsigned rate_ = 0;

    // Momentary and short-term from the energies of whole 100 ms pieces:
    // libebur128 would sum its whole 3 s window at every look (a screen
    // looks a dozen times a second), a piece is summed once, when it ends.
    static constexpr std::size_t kPieces = 30;          // short-term: 3 s
    static constexpr std::size_t kMomentaryPieces = 4;  // 400 ms
    std::array<double, kPieces> pieces_{};              // mean square, K-weighted, summed over channels
    std::size_t newest_ = kPieces - 1;
    std::size_t pieceLeft_ = 0;  // frames until the current piece ends
};

}  // namespace quenvar::analysis

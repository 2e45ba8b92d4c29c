// Loudness after ITU-R BS.1770-4 / EBU R128 and EBU Tech 3341 / 3342:
// momentary, short-term, their maxima, integrated loudness and loudness
// range. (True peak: true_peak.h.)
//
// The K-weighted energy of both channels is summed over 10 ms pieces; the
// windows are made of whole pieces: momentary 40 (400 ms), short-term 300
// (3 s), each evaluated at every piece's end (their maxima too). A gating
// block is the momentary window at every tenth piece (400 ms blocks every
// 100 ms, 75 % overlap), a loudness-range value the short-term window at
// the same moments (3 s windows every 100 ms).
//
// Integrated loudness and range gate on histograms of 0.01 LU bins that
// hold each bin's count and the exact sum of its energies: the means above a
// gate are exact but for the one bin the relative gate falls in, whatever
// the length of the programme, in a fixed amount of memory (about 350 KB).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quenvar::analysis {

class Loudness {
public:
    // Sets up the filters for `rate` (allocates); forgets everything.
    void setRate(unsigned rate);
    // Forgets everything; allocates nothing.
    void reset();
    // Interleaved stereo frames, finite samples.
    void add(const float* interleaved, std::size_t frames);

    struct Figures {
        // LUFS (LU for range); empty until defined, -inf for silence.
        std::optional<double> momentary, shortTerm, maxMomentary, maxShortTerm, integrated, range;
    };
    Figures figures() const;

    // The gating histogram's span and resolution.
    static constexpr double kLowest = -70.0;  // the absolute gate, LUFS
    static constexpr double kBinLu = 0.01;
    static constexpr std::size_t kBins = 11000;  // up to +40 LUFS (higher: the top bin)

private:
    struct Biquad {
        double b0, b1, b2, a1, a2;
    };
    struct Piece {
        double energy;  // Σ over the piece's frames of left² + right², K-weighted
        std::uint32_t frames;
    };
    struct Bin {
        std::uint64_t count;
        double energy;  // Σ of the mean squares in the bin
    };
    struct Histogram {
        std::vector<Bin> bins;
        std::uint64_t count = 0;
        double energy = 0;
        void clear();
        void add(double meanSquare);
        // Mean square of the values more than `gateLu` under the mean
        // square of all; count 0: none.
        struct Gated {
            std::uint64_t count;
            double energy;
            std::size_t firstBin;  // the bins from here on pass (the first one by its own mean)
        };
        Gated gate(double gateLu) const;
    };

    void endPiece();
    // Mean square of the last `pieces` pieces (there are that many).
    double window(std::size_t pieces) const;

    unsigned rate_ = 0;
    std::array<Biquad, 2> stage_{};                 // the shelf, then the high-pass
    std::array<std::array<double, 4>, 2> state_{};  // per channel: the two stages' states
    double pieceEnergy_ = 0;
    std::uint32_t pieceFrames_ = 0;
    std::uint32_t pieceLength_ = 0;  // frames of the current piece
    std::uint64_t piecesSeen_ = 0;

    static constexpr std::size_t kRing = 300;  // 3 s of pieces
    std::array<Piece, kRing> ring_{};
    std::size_t newest_ = kRing - 1;

    double maxMomentary_ = -1, maxShortTerm_ = -1;  // mean squares; -1: none yet
    Histogram blocks_, shortTerms_;
};

}  // namespace quenvar::analysis

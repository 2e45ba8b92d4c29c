// Test signals for the analysis, made in the test: sines at a level in dBFS,
// sequences of them, noise and a spectrum of equal energy per octave.
#pragma once

#include <analysis/analysis.h>

#include <cmath>
#include <cstddef>
#include <functional>
#include <numbers>
#include <random>
#include <vector>

namespace quenvar::analysis::test {

inline double dbToAmplitude(double db) { return std::pow(10.0, db / 20.0); }

// Writes one stereo frame for frame index n.
using Generator = std::function<void(std::size_t n, float& left, float& right)>;

inline Generator sine(double rate, double hz, double amplitude, double phase = 0.0) {
    return [=](std::size_t n, float& l, float& r) {
        l = r =
            static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(n) / rate + phase));
    };
}

// Feeds `seconds` of the generator in blocks of changing sizes (a few frames
// to a few thousand), as a capture's reads would come; `each` is called after
// every block with the frames fed so far.
inline void feed(Analyzer& analyzer, const Generator& gen, double seconds, std::size_t& frame,
                 const std::function<void(std::size_t)>& each = {}) {
    static constexpr std::size_t kSizes[] = {1, 4801, 7, 512, 2048, 333, 4096};
    std::vector<float> block(2 * 4801);
    const auto total = static_cast<std::size_t>(std::lround(seconds * analyzer.rate()));
    std::size_t done = 0;
    for (std::size_t k = 0; done < total; ++k) {
        const std::size_t n = std::min(kSizes[k % std::size(kSizes)], total - done);
        for (std::size_t i = 0; i < n; ++i) gen(frame + i, block[2 * i], block[2 * i + 1]);
        analyzer.add(block.data(), n);
        frame += n;
        done += n;
        if (each) each(done);
    }
}

// Stereo 1 kHz sine segments: {level dBFS, seconds}, the sine running on
// across the changes of level.
struct Segment {
    double dbfs;
    double seconds;
};
inline void feedSegments(Analyzer& analyzer, const std::vector<Segment>& segments, double hz = 1000.0) {
    std::size_t frame = 0;
    for (const Segment& s : segments)
        feed(analyzer, sine(analyzer.rate(), hz, dbToAmplitude(s.dbfs)), s.seconds, frame);
}

}  // namespace quenvar::analysis::test

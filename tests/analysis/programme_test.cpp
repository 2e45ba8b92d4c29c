// The programme's figures: EBU Tech 3341's cases for the maximum momentary
// and short-term loudness (10 ms steps), integrated loudness and range
// against libebur128's exact gating, the maxima and counts of made signals,
// and the blanks before a figure is defined.
#include <analysis/analysis.h>
#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "signals.h"

namespace quenvar::analysis::test {
namespace {

struct CaseName {
    template <class Info>
    std::string operator()(const Info& param) const {
        return param.param.name;
    }
} caseName;

// Tech 3341 cases 10 to 14: a -23 dBFS 1 kHz burst as long as the window
// after k steps of silence (k = 0 … 19), in twenty programmes (10, 13), or the
// twenty in one programme at rising levels, -38 to -19 dBFS, one segment
// each (11, 14). The maximum of the window reads the burst's level, ±0.1 LU:
// a maximum read on a 100 ms grid misses up to 0.46 LU of case 13's.
struct MaximumCase {
    const char* name;
    double window;   // s: 0.4 (momentary) or 3 (short-term)
    double step;     // s: the silence before burst k is k × step
    double segment;  // s, in one programme; 0: twenty programmes
};

class Tech3341Maxima : public ::testing::TestWithParam<MaximumCase> {};

TEST_P(Tech3341Maxima, ReadEachBurstsLevel) {
    const MaximumCase& c = GetParam();
    const auto maximum = [&](const Snapshot& s) { return c.window < 1 ? s.maxMomentary : s.maxShortTerm; };
    Analyzer analyzer(48000);
    for (int k = 0; k < 20; ++k) {
        SCOPED_TRACE("burst " + std::to_string(k));
        const double level = c.segment > 0 ? -38.0 + k : -23.0;
        const double silence = k * c.step;
        const double after = c.segment > 0 ? c.segment - silence - c.window : 0.5;
        if (c.segment == 0) analyzer.reset();
        feedSegments(analyzer, {{-300, silence}, {level, c.window}, {-300, after}});
        const std::optional<double> top = maximum(analyzer.snapshot());
        ASSERT_TRUE(top.has_value());
        EXPECT_NEAR(*top, level, 0.1);
    }
}

INSTANTIATE_TEST_SUITE_P(Stereo, Tech3341Maxima,
                         ::testing::Values(MaximumCase{"case10_short_term_files", 3.0, 0.15, 0},
                                           MaximumCase{"case11_short_term_levels", 3.0, 0.15, 6.0},
                                           MaximumCase{"case13_momentary_files", 0.4, 0.02, 0},
                                           MaximumCase{"case14_momentary_levels", 0.4, 0.02, 0.8}),
                         caseName);

// Noise whose level changes every 1.3 s over 50 dB, with silent stretches: a
// programme whose gates and percentiles matter.
float hashNoise(std::uint64_t n) {
    n += 0x9e3779b97f4a7c15ULL;
    n = (n ^ (n >> 30)) * 0xbf58476d1ce4e5b9ULL;
    n = (n ^ (n >> 27)) * 0x94d049bb133111ebULL;
    n ^= n >> 31;
    return static_cast<float>(static_cast<double>(n >> 11) / 9007199254740992.0 - 0.5);
}
Generator steppedNoise(unsigned rate) {
    return [rate](std::size_t n, float& l, float& r) {
        static constexpr double kLevels[] = {-12, -31, -200, -24, -45, -8, -19, -62, -27, -15, -75, -36};
        const double level = kLevels[n * 10 / (13 * rate) % std::size(kLevels)];
        const auto gain = static_cast<float>(dbToAmplitude(level));
        l = gain * (hashNoise(2 * n) + hashNoise(2 * n + 2));
        r = gain * 0.5f * (hashNoise(2 * n + 1) + hashNoise(2 * n + 3));
    };
}

// Integrated loudness within 0.01 LU of libebur128's exact gating (every
// block kept; not its histogram of 0.1 LU bins), and the range within what
// the difference of the two short-term grids allows (libebur128 takes its
// 3 s windows once a second, Tech 3342 and we at least ten times).
class GatingAgainstLibebur128 : public ::testing::TestWithParam<unsigned> {};

TEST_P(GatingAgainstLibebur128, IntegratedAndRange) {
    const unsigned rate = GetParam();
    Analyzer analyzer(rate);
    ebur128_state* reference = ebur128_init(2, rate, EBUR128_MODE_I | EBUR128_MODE_LRA);
    ASSERT_NE(reference, nullptr);
    const Generator gen = steppedNoise(rate);
    std::vector<float> block(2 * 4096);
    for (std::size_t frame = 0; frame < 90 * std::size_t(rate); frame += 4096) {
        for (std::size_t i = 0; i < 4096; ++i) gen(frame + i, block[2 * i], block[2 * i + 1]);
        analyzer.add(block.data(), 4096);
        ebur128_add_frames_float(reference, block.data(), 4096);
    }
    double integrated = 0, range = 0;
    ebur128_loudness_global(reference, &integrated);
    ebur128_loudness_range(reference, &range);
    const Snapshot s = analyzer.snapshot();
    EXPECT_NEAR(s.integrated, integrated, 0.01);
    EXPECT_NEAR(s.range, range, 0.5);
    ebur128_destroy(&reference);
}

INSTANTIATE_TEST_SUITE_P(Rates, GatingAgainstLibebur128, ::testing::Values(44100u, 48000u));

// Made signals and their programme figures: the highest sample, the samples
// beyond full scale and those that are not numbers (counted, then left out:
// the figures are those of the same signal with silence in their place).
struct SignalCase {
    const char* name;
    Generator gen;
    double seconds;
    std::array<double, 2> maxPeak;  // dBFS
    bool countOvers;                // overs: counted from the signal here; else none
};

class ProgrammeFigures : public ::testing::TestWithParam<SignalCase> {};

TEST_P(ProgrammeFigures, MaximaAndCounts) {
    const SignalCase& c = GetParam();
    constexpr unsigned kRate = 48000;
    const auto frames = static_cast<std::size_t>(c.seconds * kRate);
    std::vector<float> pcm(2 * frames), clean(2 * frames);
    std::array<std::uint64_t, 2> overs{}, invalid{};
    for (std::size_t n = 0; n < frames; ++n) {
        c.gen(n, pcm[2 * n], pcm[2 * n + 1]);
        for (std::size_t ch = 0; ch < 2; ++ch) {
            const float x = pcm[2 * n + ch];
            clean[2 * n + ch] = std::isfinite(x) ? x : 0.0f;
            invalid[ch] += !std::isfinite(x);
            overs[ch] += std::isfinite(x) && std::fabs(x) > 1.0f;
        }
    }
    Analyzer analyzer(kRate), reference(kRate);
    for (std::size_t f = 0; f < frames; f += 1000) {
        analyzer.add(pcm.data() + 2 * f, std::min<std::size_t>(1000, frames - f));
        reference.add(clean.data() + 2 * f, std::min<std::size_t>(1000, frames - f));
    }
    const Snapshot s = analyzer.snapshot(), r = reference.snapshot();
    for (std::size_t ch = 0; ch < 2; ++ch) {
        SCOPED_TRACE("channel " + std::to_string(ch));
        ASSERT_TRUE(s.maxPeak[ch].has_value());
        EXPECT_NEAR(*s.maxPeak[ch], c.maxPeak[ch], 0.005);
        EXPECT_EQ(s.invalid[ch], invalid[ch]);
        EXPECT_EQ(s.overs[ch], overs[ch]);
        if (c.countOvers) {
            EXPECT_GT(s.overs[ch], 0u);
        } else {
            EXPECT_EQ(s.overs[ch], 0u);
        }
        ASSERT_TRUE(s.maxTruePeak[ch].has_value());
        EXPECT_GE(*s.maxTruePeak[ch], *s.maxPeak[ch] - 1e-3) << "never under the sample peak";
        EXPECT_EQ(s.maxTruePeak[ch], r.maxTruePeak[ch]);
    }
    for (const auto& [ours, theirs] : {std::pair{s.integrated, r.integrated}, std::pair{s.momentary, r.momentary}}) {
        if (!std::isnan(theirs) || !std::isnan(ours)) {
            EXPECT_DOUBLE_EQ(ours, theirs);
        }
    }
    EXPECT_EQ(s.maxMomentary, r.maxMomentary);
}

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(Signals, ProgrammeFigures,
                         ::testing::Values(
                             // One full-scale sample on the left, one at half scale on the right,
                             // in silence: 0 and -6.02 dBFS, and no over (|x| = 1 is full scale).
                             SignalCase{"single_samples",
                                        [](std::size_t n, float& l, float& r) {
                                            l = n == 24000 ? -1.0f : 0.0f;
                                            r = n == 24001 ? 0.5f : 0.0f;
                                        },
                                        1.0,
                                        {0.0, -6.02},
                                        false},
                             // A float sine at +12 dBFS: most samples are overs.
                             SignalCase{
                                 "sine_plus_12_dbfs", sine(48000, 997, dbToAmplitude(12)), 1.0, {12.0, 12.0}, true},
                             // A -6 dBFS sine with samples that are not numbers, infinite, or
                             // infinitely large, scattered through both channels.
                             SignalCase{"sine_with_nan_and_inf",
                                        [](std::size_t n, float& l, float& r) {
                                            sine(48000, 997, 0.5)(n, l, r);
                                            if (n % 4801 == 17) l = kNaN;
                                            if (n % 7919 == 3) r = -kInf;
                                            if (n % 12007 == 5) l = r = kInf;
                                        },
                                        2.0,
                                        {-6.02, -6.02},
                                        false}),
                         caseName);

// Pink noise (equal energy per octave): momentary, short-term, integrated
// and range are blank until their window is full or their gate has a block.
TEST(Blanks, UntilEachFigureIsDefined) {
    // Paul Kellett's pink filter on white noise.
    std::mt19937 engine(5);
    std::uniform_real_distribution<float> white(-1.0f, 1.0f);
    std::array<float, 7> b{};
    const Generator pink = [&](std::size_t, float& l, float& r) {
        const float w = white(engine);
        b[0] = 0.99886f * b[0] + w * 0.0555179f;
        b[1] = 0.99332f * b[1] + w * 0.0750759f;
        b[2] = 0.96900f * b[2] + w * 0.1538520f;
        b[3] = 0.86650f * b[3] + w * 0.3104856f;
        b[4] = 0.55000f * b[4] + w * 0.5329522f;
        b[5] = -0.7616f * b[5] - w * 0.0168980f;
        l = r = 0.05f * (b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + w * 0.5362f);
        b[6] = w * 0.115926f;
    };
    struct Moment {
        double at;
        bool momentary, shortTerm, integrated, range;
    };
    Analyzer analyzer(48000);
    std::size_t frame = 0;
    double before = 0;
    for (const Moment& m : {Moment{0.1, false, false, false, false}, Moment{1.0, true, false, true, false},
                            Moment{3.5, true, true, true, true}}) {
        SCOPED_TRACE("at " + std::to_string(m.at) + " s");
        feed(analyzer, pink, m.at - before, frame);
        before = m.at;
        const Snapshot s = analyzer.snapshot();
        EXPECT_EQ(!silent(s.momentary), m.momentary) << s.momentary;
        EXPECT_EQ(s.maxMomentary.has_value(), m.momentary);
        EXPECT_EQ(!silent(s.shortTerm), m.shortTerm) << s.shortTerm;
        EXPECT_EQ(s.maxShortTerm.has_value(), m.shortTerm);
        EXPECT_EQ(!silent(s.integrated), m.integrated) << s.integrated;
        EXPECT_EQ(!silent(s.range), m.range) << s.range;
        EXPECT_TRUE(s.maxPeak[0].has_value());
    }
    // A reset forgets the programme figures too.
    analyzer.reset();
    const Snapshot s = analyzer.snapshot();
    EXPECT_FALSE(s.maxPeak[0] || s.maxTruePeak[1] || s.maxMomentary || s.maxShortTerm);
    EXPECT_TRUE(silent(s.integrated) && silent(s.range));
}

}  // namespace
}  // namespace quenvar::analysis::test

// The analysis against published reference figures, on signals made here:
// EBU Tech 3341 (loudness, true peak), EBU Tech 3342 (loudness range), and
// the textbook figures of correlation, width and octave-band balance.
#include <analysis/analysis.h>
#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "signals.h"

namespace quenvar::analysis::test {
namespace {

constexpr double kAny = std::numeric_limits<double>::quiet_NaN();

struct CaseName {
    template <class Info>
    std::string operator()(const Info& param) const {
        return param.param.name;
    }
} caseName;

// EBU Tech 3341, stereo test signals (1 kHz sine in both channels, the level
// in dBFS of each segment), and the figures a conforming meter shows at the
// end: ±0.1 LU. kAny: not checked by that case.
struct LoudnessCase {
    const char* name;
    std::vector<Segment> segments;
    double momentary, shortTerm, integrated;
};

class Tech3341 : public ::testing::TestWithParam<LoudnessCase> {};

TEST_P(Tech3341, MeasuresTheReferenceLoudness) {
    const LoudnessCase& c = GetParam();
    Analyzer analyzer(48000);
    feedSegments(analyzer, c.segments);
    const Snapshot s = analyzer.snapshot();
    if (!std::isnan(c.momentary)) {
        EXPECT_NEAR(s.momentary, c.momentary, 0.1);
    }
    if (!std::isnan(c.shortTerm)) {
        EXPECT_NEAR(s.shortTerm, c.shortTerm, 0.1);
    }
    EXPECT_NEAR(s.integrated, c.integrated, 0.1);
}

INSTANTIATE_TEST_SUITE_P(
    Stereo, Tech3341,
    ::testing::Values(
        LoudnessCase{"case1_minus23", {{-23, 20}}, -23.0, -23.0, -23.0},
        LoudnessCase{"case2_minus33", {{-33, 20}}, -33.0, -33.0, -33.0},
        // Gated: the quiet parts fall under the relative gate.
        LoudnessCase{"case3_relative_gate", {{-36, 10}, {-23, 60}, {-36, 10}}, kAny, kAny, -23.0},
        // Under the absolute gate too (-72 dBFS: below -70 LUFS).
        LoudnessCase{"case4_absolute_gate", {{-72, 10}, {-36, 10}, {-23, 60}, {-36, 10}, {-72, 10}}, kAny, kAny, -23.0},
        // Above the gate, loud and quiet parts average by energy.
        LoudnessCase{"case5_energy_mean", {{-26, 20}, {-20, 20.1}, {-26, 20}}, kAny, kAny, -23.0}),
    caseName);

// Tech 3341's alternating-level cases: -20 dBFS then -30 dBFS, again and
// again, so that every window of the figure holds one of each: short-term
// (case 9: 1.34 s + 1.66 s, five times) and momentary (case 12: 0.18 s +
// 0.22 s, 25 times) stay at -23.0 once the first window is full.
struct AlternatingCase {
    const char* name;
    double loud, quiet;  // seconds
    int periods;
    double from;  // seconds: the first window is full
    double Snapshot::*figure;
};

class Tech3341Alternating : public ::testing::TestWithParam<AlternatingCase> {};

TEST_P(Tech3341Alternating, StaysConstantOverAlternatingLevels) {
    const AlternatingCase& c = GetParam();
    Analyzer analyzer(48000);
    std::size_t frame = 0;
    double low = 0, high = -1000;
    const auto watch = [&](std::size_t) {
        if (static_cast<double>(frame) < c.from * 48000) return;
        const double value = analyzer.snapshot().*c.figure;
        low = std::min(low, value);
        high = std::max(high, value);
    };
    for (int i = 0; i < c.periods; ++i) {
        feed(analyzer, sine(48000, 1000, dbToAmplitude(-20)), c.loud, frame, watch);
        feed(analyzer, sine(48000, 1000, dbToAmplitude(-30)), c.quiet, frame, watch);
    }
    EXPECT_NEAR(low, -23.0, 0.1);
    EXPECT_NEAR(high, -23.0, 0.1);
}

INSTANTIATE_TEST_SUITE_P(
    Stereo, Tech3341Alternating,
    ::testing::Values(AlternatingCase{"case9_short_term", 1.34, 1.66, 5, 3.05, &Snapshot::shortTerm},
                      AlternatingCase{"case12_momentary", 0.18, 0.22, 25, 1.0, &Snapshot::momentary}),
    caseName);

// EBU Tech 3342: loudness range of stereo 1 kHz sine sequences, ±1 LU.
struct RangeCase {
    const char* name;
    std::vector<Segment> segments;
    double range;
};

class Tech3342 : public ::testing::TestWithParam<RangeCase> {};

TEST_P(Tech3342, MeasuresTheReferenceRange) {
    Analyzer analyzer(48000);
    feedSegments(analyzer, GetParam().segments);
    EXPECT_NEAR(analyzer.snapshot().range, GetParam().range, 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Stereo, Tech3342,
    ::testing::Values(RangeCase{"case1", {{-20, 20}, {-30, 20}}, 10}, RangeCase{"case2", {{-20, 20}, {-15, 20}}, 5},
                      RangeCase{"case3", {{-40, 20}, {-20, 20}}, 20},
                      RangeCase{"case4", {{-50, 20}, {-35, 20}, {-20, 20}, {-35, 20}, {-50, 20}}, 15}),
    caseName);

// Tech 3341's true-peak cases (15 to 19) at 48 and 44.1 kHz: sines at
// fractions of the rate whose phase puts their peaks between samples. A meter
// reads the true peak within +0.2 / -0.4 dB (ours within 0.05 dB); the sample
// peak of the shifted ones lies well below. The sines fade in over 100 ms: a
// sine that starts at full level is a step, and the step's ringing is a true
// peak of its own (up to +0.7 dB here).
struct TruePeakCase {
    const char* name;
    unsigned rate;
    double fraction;  // of the rate
    double phaseDegrees;
    double amplitude;
    double truePeak;       // dBTP
    double samplePeakMax;  // dBFS, at most
};

class TruePeak : public ::testing::TestWithParam<TruePeakCase> {};

TEST_P(TruePeak, FindsThePeakBetweenSamples) {
    const TruePeakCase& c = GetParam();
    Analyzer analyzer(c.rate);
    std::size_t frame = 0;
    const Generator tone = sine(c.rate, c.rate * c.fraction, c.amplitude, c.phaseDegrees * std::numbers::pi / 180);
    const float fadeFrames = static_cast<float>(c.rate) / 10;
    feed(
        analyzer,
        [&](std::size_t n, float& l, float& r) {
            tone(n, l, r);
            const float gain = std::min(1.0f, static_cast<float>(n) / fadeFrames);
            l *= gain;
            r *= gain;
        },
        2.0, frame);
    const Snapshot s = analyzer.snapshot();
    const double exact = 20 * std::log10(c.amplitude);
    for (std::size_t ch = 0; ch < kChannels; ++ch) {
        EXPECT_LE(s.truePeak[ch], c.truePeak + 0.2) << "channel " << ch;
        EXPECT_GE(s.truePeak[ch], c.truePeak - 0.4) << "channel " << ch;
        EXPECT_NEAR(s.truePeak[ch], exact, 0.05) << "channel " << ch;
        EXPECT_LE(s.peakHold[ch], c.samplePeakMax) << "channel " << ch;
    }
}

INSTANTIATE_TEST_SUITE_P(Tech3341, TruePeak,
                         ::testing::Values(TruePeakCase{"quarter_on_samples", 48000, 0.25, 0, 0.5, -6.0, -6.0},
                                           TruePeakCase{"quarter_45deg", 48000, 0.25, 45, 0.5, -6.0, -9.0},
                                           TruePeakCase{"sixth_60deg", 48000, 1.0 / 6, 60, 0.5, -6.0, -6.1},
                                           TruePeakCase{"eighth_67deg", 48000, 0.125, 67.5, 0.5, -6.0, -6.1},
                                           TruePeakCase{"over_full_scale", 48000, 0.25, 45, 1.41, 3.0, 0.0},
                                           TruePeakCase{"quarter_on_samples_44k", 44100, 0.25, 0, 0.5, -6.0, -6.0},
                                           TruePeakCase{"quarter_45deg_44k", 44100, 0.25, 45, 0.5, -6.0, -9.0},
                                           TruePeakCase{"sixth_60deg_44k", 44100, 1.0 / 6, 60, 0.5, -6.0, -6.1},
                                           TruePeakCase{"eighth_67deg_44k", 44100, 0.125, 67.5, 0.5, -6.0, -6.1},
                                           TruePeakCase{"over_full_scale_44k", 44100, 0.25, 45, 1.41, 3.0, 0.0}),
                         caseName);

// Phase over 300 ms: correlation and width (side / (mid + side)) of signal
// pairs whose figures are known exactly.
struct PhaseCase {
    const char* name;
    Generator gen;
    double correlation, width;
    double tolerance = 0.001;
};

std::mt19937 noiseEngine(7);
float uniformNoise() { return std::uniform_real_distribution<float>(-0.5f, 0.5f)(noiseEngine); }

class Phase : public ::testing::TestWithParam<PhaseCase> {};

TEST_P(Phase, MeasuresCorrelationAndWidth) {
    Analyzer analyzer(48000);
    std::size_t frame = 0;
    feed(analyzer, GetParam().gen, 1.0, frame);
    const Snapshot s = analyzer.snapshot();
    if (std::isnan(GetParam().correlation)) {
        EXPECT_TRUE(silent(s.correlation)) << s.correlation;
        EXPECT_TRUE(silent(s.width)) << s.width;
    } else {
        EXPECT_NEAR(s.correlation, GetParam().correlation, GetParam().tolerance);
        EXPECT_NEAR(s.width, GetParam().width, GetParam().tolerance);
    }
}

// A 440 Hz sine (cosine) of amplitude 0.5 at 48 kHz.
float osc(std::size_t n, bool cosine = false) {
    const double x = 2 * std::numbers::pi * 440 * static_cast<double>(n) / 48000;
    return static_cast<float>(0.5 * (cosine ? std::cos(x) : std::sin(x)));
}
INSTANTIATE_TEST_SUITE_P(
    Pairs, Phase,
    ::testing::Values(PhaseCase{"identical", [](std::size_t n, float& l, float& r) { l = r = osc(n); }, 1, 0},
                      PhaseCase{"inverted",
                                [](std::size_t n, float& l, float& r) {
                                    l = osc(n);
                                    r = -l;
                                },
                                -1, 1},
                      PhaseCase{"quadrature",
                                [](std::size_t n, float& l, float& r) {
                                    l = osc(n);
                                    r = osc(n, true);
                                },
                                0, 0.5},
                      PhaseCase{"independent_noise",
                                [](std::size_t, float& l, float& r) {
                                    l = uniformNoise();
                                    r = uniformNoise();
                                },
                                0, 0.5, 0.05},
                      PhaseCase{"left_only",
                                [](std::size_t n, float& l, float& r) {
                                    l = osc(n);
                                    r = 0;
                                },
                                0, 0.5},
                      PhaseCase{"silence", [](std::size_t, float& l, float& r) { l = r = 0; }, kAny, kAny}),
    caseName);

// Tonal balance over 3 s: each band relative to the ten bands' total.
TEST(TonalBalance, ToneStandsOutOfItsNeighbours) {
    Analyzer analyzer(48000);
    std::size_t frame = 0;
    feed(analyzer, sine(48000, 1000, 0.5), 3.5, frame);
    const auto bands = analyzer.snapshot().bands;
    EXPECT_DOUBLE_EQ(bands[5].hz, 1000);
    EXPECT_NEAR(bands[5].db, 0.0, 0.1);
    EXPECT_LE(bands[3].db, bands[5].db - 30) << "250 Hz";
    EXPECT_LE(bands[7].db, bands[5].db - 30) << "4 kHz";
}

// Equal energy per octave (pink): every band at 1/10 of the total, -10 dB.
// Made as 24 sines per octave of equal amplitude and scattered phases, from
// 16 Hz to 24 kHz; white noise rises 3 dB per octave instead.
TEST(TonalBalance, PinkIsFlatAndWhiteRisesThreeDbAnOctave) {
    std::vector<double> hz, phase;
    std::mt19937 engine(11);
    for (double f = 16; f < 23500; f *= std::pow(2.0, 1.0 / 24)) {
        hz.push_back(2 * std::numbers::pi * f / 48000);
        phase.push_back(std::uniform_real_distribution<double>(0, 2 * std::numbers::pi)(engine));
    }
    Analyzer pink(48000);
    std::size_t frame = 0;
    feed(
        pink,
        [&](std::size_t n, float& l, float& r) {
            double v = 0;
            for (std::size_t k = 0; k < hz.size(); ++k) v += std::sin(hz[k] * static_cast<double>(n) + phase[k]);
            l = r = static_cast<float>(0.02 * v);
        },
        3.5, frame);
    for (const Band& b : pink.snapshot().bands) EXPECT_NEAR(b.db, -10.0, 1.0) << b.hz << " Hz";

    Analyzer white(48000);
    frame = 0;
    feed(
        white,
        [](std::size_t, float& l, float& r) {
            l = uniformNoise();
            r = uniformNoise();
        },
        3.5, frame);
    const auto bands = white.snapshot().bands;
    // Band k holds 2^k / (2^10 - 1) of the energy.
    for (std::size_t k = 0; k < kBandCount; ++k)
        EXPECT_NEAR(bands[k].db, 10 * std::log10(std::pow(2.0, k) / 1023.0), 1.0) << bands[k].hz << " Hz";
}

// Each rate gives the same figures; a new rate starts afresh.
class Rates : public ::testing::TestWithParam<unsigned> {};

TEST_P(Rates, SameFiguresAtEveryRate) {
    const unsigned rate = GetParam();
    Analyzer analyzer(rate == 44100 ? 48000 : 44100);
    feedSegments(analyzer, {{-40, 5}});
    analyzer.setRate(rate);
    EXPECT_EQ(analyzer.rate(), rate);
    EXPECT_TRUE(silent(analyzer.snapshot().integrated)) << "the old rate's audio is forgotten";
    feedSegments(analyzer, {{-23, 4}});
    const Snapshot s = analyzer.snapshot();
    EXPECT_EQ(s.rate, rate);
    EXPECT_NEAR(s.seconds, 4.0, 1e-3);
    EXPECT_NEAR(s.momentary, -23.0, 0.1);
    EXPECT_NEAR(s.integrated, -23.0, 0.1);
    EXPECT_NEAR(s.truePeak[0], -23.0, 0.2);
    for (std::size_t c = 0; c < kChannels; ++c) {
        EXPECT_NEAR(s.peak[c], -23.0, 0.05);
        EXPECT_NEAR(s.rms[c], -26.01, 0.05);  // a sine's RMS: 3.01 dB under its peak
    }
    EXPECT_NEAR(s.bands[5].db, 0.0, 0.1);
    EXPECT_LE(s.bands[3].db, -30);
}

INSTANTIATE_TEST_SUITE_P(Analysis, Rates, ::testing::Values(44100u, 48000u, 96000u, 192000u));

TEST(Analyzer, RefusesRatesOutOfRangeAndKeepsItsOwn) {
    EXPECT_THROW(Analyzer(0), std::invalid_argument);
    EXPECT_THROW(Analyzer(kMaxRate + 1), std::invalid_argument);
    Analyzer analyzer(48000);
    feedSegments(analyzer, {{-23, 1}});
    EXPECT_THROW(analyzer.setRate(100), std::invalid_argument);
    analyzer.setRate(48000);  // the same rate: nothing forgotten
    EXPECT_EQ(analyzer.rate(), 48000u);
    EXPECT_NEAR(analyzer.snapshot().momentary, -23.0, 0.1);
}

// Silence is NaN everywhere (null for the caller), never -inf; samples that
// are not numbers, and denormal ones, count as silence and leave later
// figures intact.
TEST(Analyzer, SilenceAndBadSamplesGiveNoNumbers) {
    Analyzer analyzer(48000);
    const auto expectAllSilent = [](const Snapshot& s) {
        for (double v : {s.peak[0], s.peak[1], s.peakHold[0], s.rms[1], s.truePeak[0], s.momentary, s.shortTerm,
                         s.integrated, s.correlation, s.width})
            EXPECT_TRUE(silent(v)) << v;
        for (const Band& b : s.bands) EXPECT_TRUE(silent(b.db)) << b.hz;
    };
    expectAllSilent(analyzer.snapshot());
    expectAllSilent(Snapshot{});  // what a parent shows before any audio

    std::vector<float> bad(2 * 48000, std::numeric_limits<float>::quiet_NaN());
    for (std::size_t i = 0; i < bad.size(); i += 3) bad[i] = std::numeric_limits<float>::infinity();
    for (std::size_t i = 1; i < bad.size(); i += 3) bad[i] = std::numeric_limits<float>::denorm_min();
    analyzer.add(bad.data(), 48000);
    expectAllSilent(analyzer.snapshot());

    // (The blocks that straddle the start of the tone count, exactly gated:
    // 20 s keeps them under 0.01 LU.)
    feedSegments(analyzer, {{-23, 20}});
    EXPECT_NEAR(analyzer.snapshot().integrated, -23.0, 0.1);
    analyzer.reset();
    expectAllSilent(analyzer.snapshot());
}

// Each measure carries its state across calls (the true-peak filter's
// history, the RMS ring, the peak's fall, the FFT's hops, the cleaning of
// bad samples): the figures are the same whether the audio comes one frame at
// a time, in odd sizes or all at once. The signal has peaks between samples,
// a loud second and a quiet one (the peak falls), and bad samples.
TEST(Analyzer, FiguresDoNotDependOnBlockSizes) {
    constexpr unsigned kRate = 44100;
    std::vector<float> pcm(2 * 3 * kRate);
    for (std::size_t n = 0; n < pcm.size() / 2; ++n) {
        const double t = static_cast<double>(n) / kRate;
        const double gain = t < 2 ? 1.0 : 0.1;
        pcm[2 * n] = static_cast<float>(gain * (0.45 * std::sin(2 * std::numbers::pi * 9001 * t) +
                                                0.45 * std::sin(2 * std::numbers::pi * 11003 * t)));
        pcm[2 * n + 1] = static_cast<float>(gain * 0.8 * std::sin(2 * std::numbers::pi * 15013 * t + 1));
    }
    for (std::size_t i = 1001; i < pcm.size(); i += 20011) {
        pcm[i] = std::numeric_limits<float>::quiet_NaN();
        pcm[i + 2] = -std::numeric_limits<float>::infinity();
        pcm[i + 5] = std::numeric_limits<float>::denorm_min();
    }
    const auto analyse = [&](const std::vector<std::size_t>& sizes) {
        Analyzer analyzer(kRate);
        const std::size_t frames = pcm.size() / 2;
        for (std::size_t f = 0, k = 0; f < frames; ++k) {
            const std::size_t n = std::min(sizes[k % sizes.size()], frames - f);
            analyzer.add(pcm.data() + 2 * f, n);
            f += n;
        }
        return analyzer.snapshot();
    };
    const Snapshot whole = analyse({pcm.size() / 2});
    EXPECT_GT(whole.truePeak[0], whole.peakHold[0] + 0.2) << "the signal's peaks lie between samples";
    EXPECT_LT(whole.peak[0], whole.peakHold[0] - 5) << "the peak is falling";
    for (const std::vector<std::size_t>& sizes : std::vector<std::vector<std::size_t>>{{1}, {7, 4801, 3, 333, 1024}}) {
        const Snapshot s = analyse(sizes);
        const auto same = [&](const char* what, double a, double b) {
            if (std::isnan(a) || std::isnan(b)) {
                EXPECT_EQ(std::isnan(a), std::isnan(b)) << what << " in blocks of " << sizes[0];
            } else {
                EXPECT_NEAR(a, b, 1e-3) << what << " in blocks of " << sizes[0];
            }
        };
        for (std::size_t c = 0; c < kChannels; ++c) {
            same("peak", s.peak[c], whole.peak[c]);
            same("held peak", s.peakHold[c], whole.peakHold[c]);
            same("RMS", s.rms[c], whole.rms[c]);
            same("true peak", s.truePeak[c], whole.truePeak[c]);
        }
        same("momentary", s.momentary, whole.momentary);
        same("short-term", s.shortTerm, whole.shortTerm);
        same("integrated", s.integrated, whole.integrated);
        same("correlation", s.correlation, whole.correlation);
        same("width", s.width, whole.width);
        for (std::size_t b = 0; b < kBandCount; ++b) same("band", s.bands[b].db, whole.bands[b].db);
    }
}

// Meter ballistics: a -6 dBFS burst, then silence. The peak falls 20 dB in
// 1.7 s; the held peak stays 2 s, then drops to the peak.
TEST(Analyzer, PeakFallsAndHoldLetsGo) {
    Analyzer analyzer(48000);
    feedSegments(analyzer, {{-6, 0.5}, {-200, 1.7}});
    Snapshot s = analyzer.snapshot();
    EXPECT_NEAR(s.peak[0], -26.0, 0.5);
    EXPECT_NEAR(s.peakHold[0], -6.0, 0.05);
    feedSegments(analyzer, {{-200, 0.5}});
    s = analyzer.snapshot();
    EXPECT_LT(s.peakHold[0], -26.0);
    EXPECT_TRUE(silent(s.rms[0]));
}

}  // namespace
}  // namespace quenvar::analysis::test

namespace quenvar::analysis::test {
namespace {

// The true-peak filter is ours (see true_peak.h): on signals rich in inter-
// sample peaks it reads what libebur128's own true peak reads, at each
// oversampling factor (4× at 44.1 and 48 kHz, 2× at 96 kHz).
struct TruePeakAgreement {
    const char* name;
    unsigned rate;
    Generator (*make)(unsigned rate);
};

class TruePeakAgainstLibebur128 : public ::testing::TestWithParam<TruePeakAgreement> {};

TEST_P(TruePeakAgainstLibebur128, ReadsTheSame) {
    const TruePeakAgreement& c = GetParam();
    const Generator gen = c.make(c.rate);
    Analyzer analyzer(c.rate);
    ebur128_state* reference = ebur128_init(2, c.rate, EBUR128_MODE_TRUE_PEAK);
    ASSERT_NE(reference, nullptr);
    std::vector<float> block(2 * 1000);
    for (std::size_t frame = 0; frame < c.rate; frame += 1000) {
        for (std::size_t i = 0; i < 1000; ++i) gen(frame + i, block[2 * i], block[2 * i + 1]);
        analyzer.add(block.data(), 1000);
        ebur128_add_frames_float(reference, block.data(), 1000);
    }
    const Snapshot s = analyzer.snapshot();
    for (unsigned ch = 0; ch < 2; ++ch) {
        double peak = 0;
        ebur128_true_peak(reference, ch, &peak);
        EXPECT_NEAR(s.truePeak[ch], 20 * std::log10(peak), 0.2) << "channel " << ch;
        EXPECT_GE(s.truePeak[ch], s.peakHold[ch] - 0.01) << "never under the sample peak";
    }
    ebur128_destroy(&reference);
}

// Noise with nothing at half the rate (each value the sum of two uniform
// draws in a row), as recorded audio is: at half the rate, interpolators may
// rightly differ.
float hashNoise(std::uint64_t n) {
    n += 0x9e3779b97f4a7c15ULL;
    n = (n ^ (n >> 30)) * 0xbf58476d1ce4e5b9ULL;
    n = (n ^ (n >> 27)) * 0x94d049bb133111ebULL;
    n ^= n >> 31;
    return static_cast<float>(static_cast<double>(n >> 11) / 9007199254740992.0 - 0.5);
}
Generator whiteNoise(unsigned) {
    return [](std::size_t n, float& l, float& r) {
        l = 0.8f * (hashNoise(2 * n) + hashNoise(2 * n + 2));
        r = 0.8f * (hashNoise(2 * n + 1) + hashNoise(2 * n + 3));
    };
}
// Square-ish bursts: a 3 kHz sine clipped hard, alternating polarity per
// channel, whose corners overshoot between samples.
Generator clippedSine(unsigned rate) {
    return [rate](std::size_t n, float& l, float& r) {
        const double x = 3 * std::sin(2 * std::numbers::pi * 3000.0 * static_cast<double>(n) / rate + 0.3);
        l = static_cast<float>(std::clamp(x, -0.9, 0.9));
        r = -l;
    };
}
// Two high partials beating: peaks fall at every phase between samples.
Generator highPartials(unsigned rate) {
    return [rate](std::size_t n, float& l, float& r) {
        const double t = static_cast<double>(n) / rate;
        l = static_cast<float>(0.45 * std::sin(2 * std::numbers::pi * 9001 * t) +
                               0.45 * std::sin(2 * std::numbers::pi * 11003 * t));
        r = static_cast<float>(0.8 * std::sin(2 * std::numbers::pi * 15013 * t + 1));
    };
}

INSTANTIATE_TEST_SUITE_P(Signals, TruePeakAgainstLibebur128,
                         ::testing::Values(TruePeakAgreement{"noise_44k", 44100, whiteNoise},
                                           TruePeakAgreement{"noise_48k", 48000, whiteNoise},
                                           TruePeakAgreement{"noise_96k", 96000, whiteNoise},
                                           TruePeakAgreement{"clipped_48k", 48000, clippedSine},
                                           TruePeakAgreement{"partials_48k", 48000, highPartials},
                                           TruePeakAgreement{"partials_96k", 96000, highPartials}),
                         caseName);

}  // namespace
}  // namespace quenvar::analysis::test

namespace quenvar::analysis::test {
namespace {

// Momentary and short-term are kept from 10 ms pieces (see loudness.h): at
// every 10 ms they read what libebur128 reads over its own 400 ms and 3 s
// windows, through level steps, silence and blocks that straddle the pieces'
// ends; before a window is full, they are not defined (NaN).
class WindowsAgainstLibebur128 : public ::testing::TestWithParam<unsigned> {};

TEST_P(WindowsAgainstLibebur128, ReadTheSameAtEveryHundredthOfASecond) {
    const unsigned rate = GetParam();
    const std::size_t piece = rate / 100;
    Analyzer analyzer(rate);
    ebur128_state* reference = ebur128_init(2, rate, EBUR128_MODE_M | EBUR128_MODE_S);
    ASSERT_NE(reference, nullptr);
    // Noise whose level steps every 0.37 s, with a silent stretch.
    static constexpr double kLevels[] = {-10, -30, -200, -200, -50, -18, -6, -40};
    const Generator noise = whiteNoise(rate);
    const auto sample = [&](std::size_t n, float& l, float& r) {
        noise(n, l, r);
        const double level = kLevels[n * 100 / (37 * rate) % std::size(kLevels)];
        const auto gain = static_cast<float>(dbToAmplitude(level));
        l *= gain;
        r *= gain;
    };
    static constexpr std::size_t kSizes[] = {1, 4801, 7, 512, 2048, 333, 4096};
    std::vector<float> block(2 * 4801);
    std::size_t frame = 0, checked = 0;
    for (std::size_t k = 0; frame < 7 * rate; ++k) {
        // A block, cut where a hundredth of a second ends, so that each end is seen.
        const std::size_t n = std::min(kSizes[k % std::size(kSizes)], piece - frame % piece);
        for (std::size_t i = 0; i < n; ++i) sample(frame + i, block[2 * i], block[2 * i + 1]);
        analyzer.add(block.data(), n);
        ebur128_add_frames_float(reference, block.data(), n);
        frame += n;
        if (frame % piece != 0) continue;
        double momentary = 0, shortTerm = 0;
        ebur128_loudness_momentary(reference, &momentary);
        ebur128_loudness_shortterm(reference, &shortTerm);
        const Snapshot s = analyzer.snapshot();
        const auto same = [](double ours, double theirs) {
            return theirs < kSilenceDb ? silent(ours) : std::abs(ours - theirs) < 0.01;
        };
        if (frame < rate * 4 / 10) {
            ASSERT_TRUE(silent(s.momentary)) << "momentary before 400 ms at frame " << frame;
        } else {
            ASSERT_TRUE(same(s.momentary, momentary)) << s.momentary << " vs " << momentary << " at frame " << frame;
        }
        if (frame < rate * 3) {
            ASSERT_TRUE(silent(s.shortTerm)) << "short-term before 3 s at frame " << frame;
        } else {
            ASSERT_TRUE(same(s.shortTerm, shortTerm)) << s.shortTerm << " vs " << shortTerm << " at frame " << frame;
        }
        ++checked;
    }
    EXPECT_EQ(checked, 700u);
    ebur128_destroy(&reference);
}

INSTANTIATE_TEST_SUITE_P(Rates, WindowsAgainstLibebur128, ::testing::Values(44100u, 48000u, 96000u));

}  // namespace
}  // namespace quenvar::analysis::test

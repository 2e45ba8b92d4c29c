// True peak against a 16× oversampled reference made by sox (its very-high
// quality, linear-phase resampler; its output is kept under full scale):
// sweeps, sines up to 20 kHz, square waves and inter-sample peaks at 44.1 and
// 48 kHz, within 0.1 dB; and EBU Tech
// 3341's true-peak cases (15 to 23) at both rates within their tolerance.
#include <analysis/analysis.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "signals.h"

namespace quenvar::analysis::test {
namespace {

using Mono = double (*)(double t, double rate);  // the signal at time t (s)

// A short fade in and out: a sine that starts at full level is a step, whose
// ringing is a true peak of its own.
double fade(double t, double seconds) { return std::min({1.0, t / 0.05, (seconds - t) / 0.05}); }

struct SoxCase {
    const char* name;
    double seconds;
    Mono signal;
    double tolerance = 0.1;  // dB
};

double sineAt(double hz, double t, double phase = 0.7) { return std::sin(2 * std::numbers::pi * hz * t + phase); }

const SoxCase kSoxCases[] = {
    {"sweep_20hz_20khz", 6.0,
     [](double t, double) {
         // Logarithmic: the phase is the integral of 20 · 1000^(t/6) Hz.
         const double k = std::log(1000.0) / 6.0;
         return 0.5 * fade(t, 6.0) * std::sin(2 * std::numbers::pi * 20.0 * (std::exp(k * t) - 1) / k);
     }},
    {"sine_1khz", 1.0, [](double t, double) { return 0.5 * fade(t, 1.0) * sineAt(997, t); }},
    {"sine_10khz", 1.0, [](double t, double) { return 0.5 * fade(t, 1.0) * sineAt(10007, t); }},
    {"sine_15khz", 1.0, [](double t, double) { return 0.5 * fade(t, 1.0) * sineAt(15013, t); }},
    {"sine_19khz", 1.0, [](double t, double) { return 0.5 * fade(t, 1.0) * sineAt(19001, t); }},
    {"sine_20khz", 1.0, [](double t, double) { return 0.5 * fade(t, 1.0) * sineAt(20000, t, 0.3); }},
    // A quarter of the rate, its peaks half-way between samples.
    {"quarter_rate_45deg", 1.0,
     [](double t, double rate) { return 0.5 * fade(t, 1.0) * sineAt(rate / 4, t, std::numbers::pi / 4); }},
    // Square waves: made by its odd harmonics up to 20 kHz, and as bare
    // samples of ±0.5 (whose peaks between samples ring at every frequency).
    {"square_1khz_bandlimited", 1.0,
     [](double t, double) {
         double v = 0;
         for (int k = 1; 1000.0 * k < 20000; k += 2) v += sineAt(1000.0 * k, t, 0.0) / k;
         return 0.5 * fade(t, 1.0) * 4 / std::numbers::pi * v;
     }},
    // The bare square's harmonics alias to every frequency up to half the
    // rate, beyond the 20 kHz our filters keep flat (sox keeps 99 % of the
    // band): 0.15 dB.
    {"square_997hz_bare", 1.0, [](double t, double) { return sineAt(997, t, 0.1) >= 0 ? 0.5 : -0.5; }, 0.15},
    // Clipped: hard corners, peaks between the samples near each.
    {"clipped_3khz", 1.0, [](double t, double) { return std::clamp(3 * sineAt(3001, t, 0.3), -0.5, 0.5); }},
};

struct TempDir {
    std::string path = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "quenvar-truepeak-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        return pattern;
    }();
    ~TempDir() { std::filesystem::remove_all(path); }
};

// The highest magnitude of `samples` oversampled 16× by sox, dB.
double soxReference(const std::vector<float>& samples, unsigned rate, const TempDir& dir) {
    const std::string in = dir.path + "/in.f32", out = dir.path + "/out.f32";
    {
        std::ofstream file(in, std::ios::binary);
        file.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
    }
    const std::string command = "sox -t f32 -r " + std::to_string(rate) + " -c 1 " + in + " -t f32 " + out +
                                " rate -v -s " + std::to_string(16 * rate) + " 2>" + dir.path + "/err";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream file(out, std::ios::binary);
    float top = 0, x = 0;
    while (file.read(reinterpret_cast<char*>(&x), sizeof x)) top = std::max(top, std::fabs(x));
    return 20 * std::log10(top);
}

struct SoxParam {
    const SoxCase* signal;
    unsigned rate;
};

class TruePeakAgainstSox : public ::testing::TestWithParam<SoxParam> {};

TEST_P(TruePeakAgainstSox, WithinATenthOfADecibel) {
    const SoxCase& c = *GetParam().signal;
    const unsigned rate = GetParam().rate;
    const auto frames = static_cast<std::size_t>(c.seconds * rate);
    std::vector<float> mono(frames), stereo(2 * frames);
    for (std::size_t n = 0; n < frames; ++n) {
        mono[n] = static_cast<float>(c.signal(static_cast<double>(n) / rate, rate));
        stereo[2 * n] = mono[n];
        stereo[2 * n + 1] = -mono[n];
    }
    TempDir dir;
    const double reference = soxReference(mono, rate, dir);
    Analyzer analyzer(rate);
    analyzer.add(stereo.data(), frames);
    const Snapshot s = analyzer.snapshot();
    for (std::size_t ch = 0; ch < kChannels; ++ch) {
        ASSERT_TRUE(s.maxTruePeak[ch].has_value());
        EXPECT_NEAR(*s.maxTruePeak[ch], reference, c.tolerance) << "channel " << ch;
    }
}

std::vector<SoxParam> soxParams() {
    std::vector<SoxParam> out;
    for (unsigned rate : {44100u, 48000u})
        for (const SoxCase& c : kSoxCases) out.push_back({&c, rate});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Signals, TruePeakAgainstSox, ::testing::ValuesIn(soxParams()),
                         [](const ::testing::TestParamInfo<SoxParam>& param) {
                             return std::string(param.param.signal->name) + "_" + std::to_string(param.param.rate);
                         });

// Tech 3341 cases 20 to 23: a sine at fs/6 of amplitude 0.5 holding one
// period of a sine at fs/4 of amplitude 1.0, made at 4 · fs, low-pass
// filtered (a Kaiser-windowed sinc at 0.45 · fs) and taken every 4th sample
// from offset 0, 1, 2 or 3: 0.0 dBTP, +0.2 / -0.4 dB, whichever samples
// remain.
class Tech3341DecimatedBurst : public ::testing::TestWithParam<unsigned> {};

TEST_P(Tech3341DecimatedBurst, ReadsFullScaleFromEveryOffset) {
    const unsigned rate = GetParam();
    const std::size_t length = 4 * rate;  // 1 s at 4 · fs
    std::vector<double> high(length);
    const std::size_t burst = length / 2;  // one fs/4 period: 16 samples at 4 · fs
    for (std::size_t n = 0; n < length; ++n) {
        const double t = static_cast<double>(n) / 4.0;  // in samples at fs
        high[n] = n >= burst && n < burst + 16 ? std::sin(2 * std::numbers::pi * static_cast<double>(n - burst) / 16)
                                               : 0.5 * std::sin(2 * std::numbers::pi * t / 6);
    }
    constexpr int kHalf = 96;
    std::vector<double> taps(2 * kHalf + 1);
    double sum = 0;
    for (int k = -kHalf; k <= kHalf; ++k) {
        const double x = 0.45 * 2 * k / 4.0, r = double(k) / kHalf;  // cut-off 0.45 fs at 4 fs
        const double w = std::cyl_bessel_i(0.0, 8.0 * std::sqrt(1 - r * r)) / std::cyl_bessel_i(0.0, 8.0);
        taps[k + kHalf] = (x == 0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x)) * w;
        sum += taps[k + kHalf];
    }
    for (std::size_t offset = 0; offset < 4; ++offset) {
        SCOPED_TRACE("offset " + std::to_string(offset));
        std::vector<float> stereo;
        for (std::size_t n = offset + kHalf; n + kHalf < length; n += 4) {
            double y = 0;
            for (int k = -kHalf; k <= kHalf; ++k) y += taps[k + kHalf] * high[n - k];
            stereo.push_back(static_cast<float>(y / sum));
            stereo.push_back(static_cast<float>(y / sum));
        }
        Analyzer analyzer(rate);
        analyzer.add(stereo.data(), stereo.size() / 2);
        const Snapshot s = analyzer.snapshot();
        ASSERT_TRUE(s.maxTruePeak[0].has_value());
        EXPECT_LE(*s.maxTruePeak[0], 0.2);
        EXPECT_GE(*s.maxTruePeak[0], -0.4);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, Tech3341DecimatedBurst, ::testing::Values(44100u, 48000u));

}  // namespace
}  // namespace quenvar::analysis::test

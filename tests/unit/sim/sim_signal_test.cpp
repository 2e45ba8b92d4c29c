// The simulated system's signals that make a scenario sound like music:
// noise, envelopes (dynamics), pans that move, partials and mixes. Values at
// chosen instants, and the noise measured by the meter's own analysis.
#include <analysis/analysis.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "backends/sim/scenario.h"

namespace quenvar::audio::sim {
namespace {

Signal signalOf(const std::string& json) {
    const Scenario s = parseScenario(R"({"processes": [{"signal": )" + json + "}]}");
    return s.processes.at(0).signal;
}

struct Expected {
    std::uint32_t channel;
    double seconds;
    double value;
};

struct SignalCase {
    const char* name;
    const char* json;
    std::vector<Expected> samples;
};

class SimSignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SimSignal, SamplesAsDocumented) {
    const Signal signal = signalOf(GetParam().json);
    for (const Expected& e : GetParam().samples) {
        const auto frame = static_cast<std::uint64_t>(std::llround(e.seconds * 48000));
        EXPECT_NEAR(signal.sample(e.channel, frame, 48000), e.value, 1e-5)
            << "channel " << e.channel << " at " << e.seconds << " s";
    }
}

const double kHalfPower = std::sqrt(0.5);

INSTANTIATE_TEST_SUITE_P(
    Kinds, SimSignal,
    ::testing::Values(
        // Linear between points, held before the first and after the last.
        SignalCase{"envelope",
                   R"({"kind": "dc", "values": [0.5], "envelope": {"points": [[1, 0], [2, 1], [3, 0.5]]}})",
                   {{0, 0.0, 0.0}, {0, 1.5, 0.25}, {0, 2.0, 0.5}, {0, 2.5, 0.375}, {0, 60, 0.25}}},
        // Repeating, with a jump (two points at one time): a note every 0.5 s.
        SignalCase{
            "envelope_repeat",
            R"({"kind": "dc", "values": [1], "envelope": {"points": [[0, 1], [0.25, 0], [0.25, 0.5]], "repeat": 0.5}})",
            {{0, 0.125, 0.5}, {0, 0.3, 0.5}, {0, 0.5, 1.0}, {0, 100.125, 0.5}}},
        SignalCase{
            "envelope_constant", R"({"kind": "dc", "values": [0.5, 0.25], "envelope": 2})", {{0, 3, 1.0}, {1, 3, 0.5}}},
        // Equal power: the first channel's signal placed left, centre, right.
        SignalCase{"pan_fixed", R"({"kind": "dc", "values": [0.8, 0.1], "pan": -1})", {{0, 1, 0.8}, {1, 1, 0.0}}},
        SignalCase{"pan_centre",
                   R"({"kind": "dc", "values": [0.8, 0.1], "pan": 0})",
                   {{0, 1, 0.8 * kHalfPower}, {1, 1, 0.8 * kHalfPower}}},
        // Moving left to right over 4 s and back.
        SignalCase{"pan_moving",
                   R"({"kind": "dc", "values": [1], "pan": {"points": [[0, -1], [4, 1], [8, -1]], "repeat": 8}})",
                   {{0, 0, 1.0},
                    {1, 0, 0.0},
                    {0, 2, kHalfPower},
                    {1, 2, kHalfPower},
                    {1, 4, 1.0},
                    {0, 12, 0.0},
                    {0, 16, 1.0}}},
        // Harmonics of hz given by their amplitudes, and partials at their own frequencies.
        SignalCase{"partials_harmonics",
                   R"({"kind": "partials", "hz": 1000, "partials": [0.5, 0.25], "amplitude": 2})",
                   // 1/8 ms: a quarter period of 2 kHz, an eighth of 1 kHz.
                   {{0, 0.000125, 2 * (0.5 * std::sin(M_PI / 4) + 0.25)},
                    {1, 0.000125, 2 * (0.5 * std::sin(M_PI / 4) + 0.25)}}},
        SignalCase{"partials_listed",
                   R"({"kind": "partials", "partials": [{"hz": 12000, "amplitude": 0.3}, {"hz": 6000}]})",
                   {{0, 1.0 / 48000, 0.3 + std::sin(M_PI / 4)}}},
        // A mix sums its signals channel by channel, each with its own pan,
        // then takes its own amplitude and envelope.
        SignalCase{"mix",
                   R"({"kind": "mix", "amplitude": 0.5, "envelope": {"points": [[0, 0], [1, 1]]}, "signals": [
                         {"kind": "dc", "values": [0.4], "pan": -1},
                         {"kind": "dc", "values": [0.2, 0.6]}]})",
                   {{0, 0.5, 0.25 * 0.6}, {1, 0.5, 0.25 * 0.6}, {0, 2, 0.3}, {1, 2, 0.3}}}),
    [](const auto& param) { return std::string(param.param.name); });

// Noise: the same seed plays the same noise at any frame asked, channels and
// seeds differ, the level is the documented one (white: uniform within
// ±amplitude; pink: the same RMS), and the spectrum is the colour's: white
// rises 3 dB an octave, pink is flat across the ten octave bands.
struct NoiseCase {
    const char* name;
    const char* color;
    double slopePerOctave;  // dB from one octave band to the next
    // Over 300 ms, pink noise holds few independent low-frequency values: its
    // correlation wanders further from 0.
    double correlationSpread;
};

class SimNoise : public ::testing::TestWithParam<NoiseCase> {};

TEST_P(SimNoise, HasTheLevelAndSpectrumOfItsColour) {
    const NoiseCase& c = GetParam();
    const Signal noise =
        signalOf(std::string(R"({"kind": "noise", "amplitude": 0.5, "seed": 3, "color": ")") + c.color + "\"}");
    const Signal other =
        signalOf(std::string(R"({"kind": "noise", "amplitude": 0.5, "seed": 4, "color": ")") + c.color + "\"}");
    EXPECT_EQ(noise.sample(0, 123456, 48000), noise.sample(0, 123456, 48000));
    EXPECT_NE(noise.sample(0, 123456, 48000), other.sample(0, 123456, 48000));

    analysis::Analyzer analyzer(48000);
    std::vector<float> block(2 * 512);
    double sumSquares = 0;
    float largest = 0;
    const std::uint64_t frames = 4 * 48000;
    for (std::uint64_t f = 0; f < frames; f += 512) {
        for (std::uint64_t i = 0; i < 512; ++i) {
            block[2 * i] = noise.sample(0, f + i, 48000);
            block[2 * i + 1] = noise.sample(1, f + i, 48000);
            sumSquares += double(block[2 * i]) * block[2 * i];
            largest = std::max(largest, std::fabs(block[2 * i]));
        }
        analyzer.add(block.data(), 512);
    }
    EXPECT_NEAR(std::sqrt(sumSquares / double(frames)), 0.5 / std::sqrt(3.0), 0.01);
    if (c.slopePerOctave > 0) {
        EXPECT_LE(largest, 0.5f);
    }
    const analysis::Snapshot s = analyzer.snapshot();
    EXPECT_NEAR(s.correlation, 0.0, c.correlationSpread) << "the channels are independent";
    // Band k of the ten: 2^(k × slope / 3) shares of the total.
    double shares = 0;
    for (std::size_t k = 0; k < analysis::kBandCount; ++k) shares += std::pow(2.0, double(k) * c.slopePerOctave / 3.0);
    for (std::size_t k = 0; k < analysis::kBandCount; ++k) {
        const double expected = 10 * std::log10(std::pow(2.0, double(k) * c.slopePerOctave / 3.0) / shares);
        EXPECT_NEAR(s.bands[k].db, expected, 1.5) << s.bands[k].hz << " Hz";
    }
}

INSTANTIATE_TEST_SUITE_P(Colours, SimNoise,
                         ::testing::Values(NoiseCase{"white", "white", 3.0, 0.05},
                                           NoiseCase{"pink", "pink", 0.0, 0.15}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(SimSignal, MixesNestOnlySoDeep) {
    std::string json = R"({"kind": "silence"})";
    for (int i = 0; i < 20; ++i) json = R"({"kind": "mix", "signals": [)" + json + "]}";
    EXPECT_THROW(signalOf(json), ScenarioError);
}

}  // namespace
}  // namespace quenvar::audio::sim

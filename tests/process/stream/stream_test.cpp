// The PCM stream on standard output, checked as data: constant (dc) sources
// give exact sample values, so pass-through, gain, pair selection, mono
// duplication and the choice between buffer groups show in every frame. A
// real consumer reads it at the announced rate.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>

#include "capture_checks.h"
#include "tap_process.h"

namespace quenvar::test {
namespace {

// What the DAW plays in most rows: a distinct value on each of eight channels.
const std::vector<double> kLevels = {0.1, -0.7, 0.3, -0.4, 0.5, -0.6, 0.7, -0.8};

float f(double value) { return float(value); }

struct StreamCase {
    std::string name;
    std::vector<std::string> args;
    Tweak tweak;
    float left, right;  // every frame
    json diag;          // expected keys of the "buffers" diag (none: not checked)
    // The clock device's input channels the capture device carries, said by
    // a "clockInputs" diag (0: no such event).
    int clockInputs = 0;
    friend void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }
};

Tweak playOn(std::vector<int> devices) {
    return [=](json& s) { byId(s["processes"], 100)["devices"] = devices; };
}

// Device 10 (the system output, so the main sub-device of the capture device
// in every mode but the per-device one on another device) gets inputs.
void inputs(json& s, std::vector<int> streams, std::vector<double> levels) {
    json& d = byId(s["devices"], 10);
    d["inputStreams"] = streams;
    d["input"] = dc(std::move(levels));
}

// A global tap takes in every process: leave the DAW alone on the machine.
void onlyTheDaw(json& s) {
    const json daw = byId(s["processes"], 100);
    s["processes"] = {daw};
}

const StreamCase kStreams[] = {
    // Per-device tap on a stereo device: no gain, the samples as played, bit for bit.
    {"pass_through_gain_1",
     {},
     playOn({10}),
     f(0.1),
     f(-0.7),
     {{"buffers", 1}, {"channelsFirst", 2}, {"channelsLast", 2}, {"nonInterleaved", false}}},
    // Gain = output channels of the device the target plays to × 0.5.
    {"all_gain_4_from_eight_channel_default_output",
     {"--target", "all"},
     [](json& s) {
         onlyTheDaw(s);
         s["defaultOutput"] = 20;
         byId(s["processes"], 100)["devices"] = {10};
     },
     f(0.1) * 4.0f,
     f(-0.7) * 4.0f,
     {}},
    {"app_gain_3_from_six_channel_device",
     {"--target", "music"},
     [](json& s) {
         s["devices"].push_back(device(40, "Six-UID", "Six", {6}));
         byId(s["processes"], 200)["devices"] = {40};
         byId(s["processes"], 200)["signal"] = dc({0.1, -0.7});
     },
     f(0.1) * 3.0f,
     f(-0.7) * 3.0f,
     {}},
    {"app_without_device_gain_from_default_output",
     {"--target", "music"},
     [](json& s) {
         s["defaultOutput"] = 20;
         byId(s["processes"], 200)["devices"] = json::array();
         byId(s["processes"], 200)["signal"] = dc({0.1, -0.7});
     },
     f(0.1) * 4.0f,
     f(-0.7) * 4.0f,
     {}},
    {"daw_muted_mixdown_gain_4", {"--mute"}, {}, f(0.1) * 4.0f, f(-0.7) * 4.0f, {}},
    // A per-device tap keeps gain 1.0 on an eight-channel device; the pair
    // picks two of its channels.
    {"daw_per_device_eight_channels_pair_1", {}, {}, f(0.1), f(-0.7), {{"channelsFirst", 8}}},
    {"daw_per_device_pair_3", {"--pair", "3"}, {}, f(0.3), f(-0.4), {}},
    {"daw_per_device_pair_8_clamped_to_7", {"--pair", "8"}, {}, f(0.7), f(-0.8), {}},
    {"daw_no_uid_mixdown_gain_1", {}, [](json& s) { byId(s["devices"], 20)["uid"] = nullptr; }, f(0.1), f(-0.7), {}},
    // Mono sources go to both sides.
    {"mono_device_duplicated",
     {"--pair", "2"},
     [](json& s) { byId(s["devices"], 20)["outputStreams"] = {1}; },
     f(0.1),
     f(0.1),
     {{"channelsFirst", 1}}},
    {"mono_mixdown_duplicated",
     {"--target", "all"},
     [](json& s) {
         onlyTheDaw(s);
         s["tapFormat"] = {{"channels", 1}};
         s["defaultOutput"] = 10;
     },
     f(0.1),
     f(0.1),
     {}},
    // Non-interleaved: one buffer per channel, the pair picks buffers.
    {"non_interleaved_pair_3",
     {"--pair", "3"},
     [](json& s) {
         s["tapFormat"] = {{"interleaved", false}};
     },
     f(0.3),
     f(-0.4),
     {{"buffers", 8}, {"channelsFirst", 1}, {"channelsLast", 1}, {"nonInterleaved", true}}},
    {"non_interleaved_mono_duplicated",
     {},
     [](json& s) {
         byId(s["devices"], 20)["outputStreams"] = {1};
         s["tapFormat"] = {{"interleaved", false}};
     },
     f(0.1),
     f(0.1),
     {{"buffers", 1}, {"nonInterleaved", true}}},
    // The capture device's own inputs come first; its layout tells the tap's
    // buffers apart, so those are streamed however loud the inputs are (a
    // microphone is never streamed in place of the source).
    {"interleaved_quiet_inputs_stream_the_tap",
     {},
     [](json& s) {
         playOn({10})(s);
         inputs(s, {2}, {0.02, 0.03});
     },
     f(0.1),
     f(-0.7),
     {{"buffers", 2}, {"channelsFirst", 2}, {"channelsLast", 2}},
     2},
    {"interleaved_loud_inputs_never_streamed",
     {},
     [](json& s) {
         playOn({10})(s);
         inputs(s, {1, 2}, {0.8, 0.6, 0.9});
         byId(s["processes"], 100)["signal"] = dc({0.01, 0.02});
     },
     f(0.01),
     f(0.02),
     {{"buffers", 3}, {"channelsFirst", 1}, {"channelsLast", 2}},
     3},
    // Clocked by the system output (a global tap), whose inputs are loud.
    {"all_loud_inputs_of_system_output_never_streamed",
     {"--target", "all"},
     [](json& s) {
         onlyTheDaw(s);
         inputs(s, {2}, {0.8, 0.6});
         byId(s["processes"], 100)["signal"] = dc({0.01, 0.02});
     },
     f(0.01),
     f(0.02),
     {{"buffers", 2}},
     2},
    {"non_interleaved_groups_quiet_inputs",
     {},
     [](json& s) {
         playOn({10})(s);
         inputs(s, {1, 1}, {0.02, 0.03});
         s["tapFormat"] = {{"interleaved", false}};
     },
     f(0.1),
     f(-0.7),
     {{"buffers", 4}, {"channelsFirst", 1}, {"channelsLast", 1}, {"nonInterleaved", true}},
     2},
    {"non_interleaved_loud_inputs_never_streamed",
     {},
     [](json& s) {
         playOn({10})(s);
         inputs(s, {2}, {0.8, 0.6});
         s["tapFormat"] = {{"interleaved", false}};
         byId(s["processes"], 100)["signal"] = dc({0.01, 0.02});
     },
     f(0.01),
     f(0.02),
     {{"buffers", 4}},
     2},
};

class Stream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(Stream, CarriesTheSelectedChannelsTimesTheGain) {
    const StreamCase& c = GetParam();
    json scenario = machine();
    byId(scenario["processes"], 100)["signal"] = dc(kLevels);
    if (c.tweak) c.tweak(scenario);
    TapProcess p(c.args, scenario);
    captureThenStop(p, 2048);

    const std::vector<float> samples = p.samples();
    ASSERT_GE(samples.size(), 2u * 2048);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < samples.size(); i += 2)
        if (samples[i] != c.left || samples[i + 1] != c.right) ++wrong;
    EXPECT_EQ(wrong, 0u) << "first frame: " << samples[0] << " " << samples[1] << ", expected " << c.left << " "
                         << c.right;

    ASSERT_TRUE(p.waitEvent("diag"));
    std::vector<json> layouts, clockInputs;
    for (const json& d : p.eventsOf("diag")) {
        if (d.contains("buffers")) layouts.push_back(d);
        else if (d.contains("clockInputs")) clockInputs.push_back(d);
        else ADD_FAILURE() << "unexpected " << d.dump();
    }
    ASSERT_EQ(layouts.size(), 1u);
    for (const auto& [key, value] : c.diag.items()) EXPECT_EQ(layouts[0].value(key, json()), value) << key;
    if (c.clockInputs == 0) {
        EXPECT_TRUE(clockInputs.empty());
    } else {
        ASSERT_EQ(clockInputs.size(), 1u);
        EXPECT_EQ(clockInputs[0]["clockInputs"], c.clockInputs);
    }
    expectCleanStderr(p);
}

INSTANTIATE_TEST_SUITE_P(Rows, Stream, ::testing::ValuesIn(kStreams), RowName());

// The built-in scenario: REAPER plays 440 Hz on the left and 880 Hz on the
// right at amplitude 0.5 on a stereo device at 48000 Hz.
TEST(StreamOfBuiltInScenario, IsTheDawsToneOnBothSides) {
    TapProcess p(TapProcess::Launch{{}, std::nullopt, std::nullopt, false, ""});
    captureThenStop(p, 4800);
    const auto format = p.eventsOf("format");
    ASSERT_EQ(format.size(), 1u);
    EXPECT_EQ(format[0].value("rate", 0.0), 48000.0);
    EXPECT_EQ(format[0].value("target", ""), "REAPER");

    std::vector<float> samples = p.samples();
    samples.resize(2 * 4800);  // 0.1 s: whole periods of both tones
    const auto left = channel(samples, 0), right = channel(samples, 1);
    EXPECT_NEAR(toneLevel(left, 48000, 440), 0.5, 0.02);
    EXPECT_NEAR(toneLevel(right, 48000, 880), 0.5, 0.02);
    EXPECT_LT(toneLevel(left, 48000, 880), 0.02);
    EXPECT_LT(toneLevel(right, 48000, 440), 0.02);
    expectCleanStderr(p);
}

// sox reads the stream as raw 32-bit float little-endian stereo at the rate of
// the "format" event and finds the length and level that were captured.
TEST(StreamReadBySox, HasTheCapturedLengthAndLevel) {
    json scenario = machine();
    byId(scenario["devices"], 20)["rate"] = 44100;
    byId(scenario["processes"], 100)["signal"] = {{"kind", "sine"}, {"hz", 1000}, {"amplitude", 0.5}};
    TapProcess p({}, scenario);
    captureThenStop(p, 22050);
    const auto format = p.eventsOf("format");
    ASSERT_EQ(format.size(), 1u);
    const double rate = format[0].value("rate", 0.0);
    ASSERT_EQ(rate, 44100.0);

    const std::vector<float> samples = p.samples();
    const std::string path = p.dir() + "/stream.raw";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));

    const std::string command =
        "sox -t raw -r " + std::to_string(int(rate)) + " -e floating-point -b 32 -c 2 -L '" + path + "' -n stat 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string report;
    char buffer[256];
    while (std::fgets(buffer, sizeof(buffer), pipe)) report += buffer;
    ASSERT_EQ(pclose(pipe), 0) << report;

    // The number after "label:" on its line.
    auto number = [&](const std::string& label) {
        const auto at = report.find(label + ":");
        if (at == std::string::npos) return std::nan("");
        return std::strtod(report.c_str() + at + label.size() + 1, nullptr);
    };
    const double frames = double(samples.size() / 2);
    EXPECT_EQ(number("Samples read"), 2 * frames) << report;
    EXPECT_NEAR(number("Length (seconds)"), frames / rate, 1e-5) << report;
    EXPECT_NEAR(number("Maximum amplitude"), 0.5, 0.01) << report;
    EXPECT_NEAR(number("Minimum amplitude"), -0.5, 0.01) << report;
}

}  // namespace
}  // namespace quenvar::test

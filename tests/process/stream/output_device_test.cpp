// The output device that clocks the capture, as a user changes it: the system
// output switched to headphones, the clock device unplugged with another one
// there, every output gone. The capture follows without ending, keeps muting
// and the announced rate, and says where its sound now comes from. Also what
// the capture device opens of the clock device's own inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

#include "capture_checks.h"
#include "tap_process.h"

namespace quenvar::test {
namespace {

constexpr double kBytesPerSecond = 48000 * 8;  // the announced stream

std::vector<json> diagsWith(TapProcess& p, const char* key) {
    std::vector<json> found;
    for (const json& diag : p.eventsOf("diag"))
        if (diag.contains(key)) found.push_back(diag);
    return found;
}

bool anySound(const std::vector<float>& samples, std::size_t fromFloat) {
    return std::any_of(samples.begin() + std::ptrdiff_t(std::min(fromFloat, samples.size())), samples.end(),
                       [](float x) { return x != 0.0f; });
}

// Device 30 "Casque" runs at 44100: a move there keeps 48000 by resampling.
json withHeadphonesAt44100(json s) {
    byId(s["devices"], 30)["rate"] = 44100;
    return s;
}

struct MoveCase {
    std::string name;
    std::vector<std::string> args;
    Tweak tweak;
    std::string output;   // the device named by the "output" diag
    std::string mainUID;  // the clock of the new capture device
    bool muted;           // the DAW (100) silent for the listener after the move
    friend void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }
};

const MoveCase kMoves[] = {
    // The user picks the headphones as the system output.
    {"system_output_switched_all",
     {"--target", "all"},
     [](json& s) {
         s["systemOutputChanges"] = {{{"at", 1.0}, {"device", 30}}};
     },
     "Casque",
     "Headphones-UID",
     false},
    {"system_output_switched_muted_daw",
     {"--mute"},
     [](json& s) {
         s["systemOutputChanges"] = {{{"at", 1.0}, {"device", 30}}};
     },
     "Casque",
     "Headphones-UID",
     true},
    // The speakers clocking the capture are unplugged; macOS moves the
    // system output to the headphones.
    {"clock_removed_all",
     {"--target", "all"},
     [](json& s) {
         byId(s["devices"], 10)["removedAt"] = 1.0;
         s["systemOutputChanges"] = {{{"at", 1.0}, {"device", 30}}};
     },
     "Casque",
     "Headphones-UID",
     false},
    // A per-device tap on the DAW's interface, unplugged: with its first
    // output device dead, the DAW's sound is taken on the system output,
    // where it plays too.
    {"clock_removed_device_tap",
     {},
     [](json& s) {
         byId(s["processes"], 100)["devices"] = {20, 10};
         byId(s["devices"], 20)["removedAt"] = 1.0;
     },
     "Haut-parleurs",
     "Speakers-UID",
     false},
};

class OutputMove : public ::testing::TestWithParam<MoveCase> {};

TEST_P(OutputMove, TheSoundComesBackFromTheNewDevice) {
    const MoveCase& c = GetParam();
    TapProcess p(c.args, withHeadphonesAt44100(machine(c.tweak)));
    ASSERT_TRUE(p.waitEvent("started")) << p.errText();
    const auto moved = p.waitEvent("diag", 15s, [](const json& e) { return e.contains("output"); });
    ASSERT_TRUE(moved) << p.errText();
    EXPECT_EQ(*moved, json({{"event", "diag"}, {"output", c.output}}));
    // Sound again, from the new capture device: a second of stream.
    const std::size_t at = p.outBytes();
    ASSERT_TRUE(p.waitOutBytes(at + std::size_t(kBytesPerSecond), 15s)) << p.errText();
    EXPECT_TRUE(anySound(p.samples(), at / 4)) << "silence after the move";
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait().status, 0);

    // One tap all along; a second capture device on the new clock.
    const auto aggregates = p.journalOf("createAggregate");
    ASSERT_GE(aggregates.size(), 2u);
    EXPECT_EQ(aggregates.back().value("main", ""), c.mainUID);
    EXPECT_EQ(p.journalOf("createTap").size(), 1u);
    // The announced rate holds: one "format", and the new device's own rate
    // said when it differs.
    ASSERT_EQ(p.eventsOf("format").size(), 1u);
    EXPECT_EQ(p.eventsOf("format")[0].value("rate", 0.0), 48000.0);
    const auto rates = diagsWith(p, "deviceRate");
    if (c.output == "Casque") {
        ASSERT_EQ(rates.size(), 1u) << p.errText();
        EXPECT_EQ(rates[0].value("deviceRate", 0.0), 44100.0);
    } else {
        EXPECT_TRUE(rates.empty()) << p.errText();
    }
    EXPECT_EQ(diagsWith(p, "output").size(), 1u) << "one change, handled once: " << p.errText();
    if (c.muted) {
        // The last change of what the listener hears before the final stop:
        // the DAW silent again once the new device runs.
        json last;
        const auto lines = p.journal();
        const auto finalStop =
            std::find_if(lines.rbegin(), lines.rend(), [](const json& line) { return line.value("op", "") == "stop"; });
        for (auto it = lines.begin(); it != finalStop.base(); ++it)
            if (it->value("op", "") == "listener") last = *it;
        EXPECT_EQ(last.value("muted", json()), json::array({100})) << "muting lapsed after the move";
    }
    expectNothingLive(p);
    expectCleanStderr(p);
}

INSTANTIATE_TEST_SUITE_P(Process, OutputMove, ::testing::ValuesIn(kMoves), RowName());

// Every output device goes away: the capture says so, writes nothing more,
// keeps running, and a stop still ends it cleanly with nothing left.
TEST(OutputGone, TheCaptureWaitsAndAStopEndsItCleanly) {
    json s = machine();
    for (json& d : s["devices"]) d["removedAt"] = 1.0;
    s["systemOutputChanges"] = {{{"at", 1.0}, {"device", 0}}};
    TapProcess p({"--target", "all"}, s);
    ASSERT_TRUE(p.waitEvent("started")) << p.errText();
    const auto gone = p.waitEvent("diag", 15s, [](const json& e) { return e.contains("output"); });
    ASSERT_TRUE(gone) << p.errText();
    EXPECT_EQ(*gone, json({{"event", "diag"}, {"output", nullptr}}));
    // The capture device on the dead clock is gone too.
    ASSERT_TRUE(p.waitJournal("destroyAggregate")) << p.errText();
    p.signal(SIGTERM);
    const Exit exit = p.wait();
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 0);
    // Nothing was written but the blocks the device delivered before it went.
    const auto stops = p.journalOf("stop");
    ASSERT_EQ(stops.size(), 1u);
    const std::size_t delivered = stops[0].at("ioCycles").get<std::size_t>() * 512 * 8;
    EXPECT_TRUE(p.waitOutBytes(delivered, 5s));
    EXPECT_EQ(p.outBytes(), delivered);
    EXPECT_TRUE(p.journalOf("start").size() == 1u) << "no capture device without an output";
    EXPECT_EQ(diagsWith(p, "output").size(), 1u);
    expectNothingLive(p);
    expectCleanStderr(p);
}

// --- what the capture device opens of the clock device's inputs --------------------

struct InputsCase {
    std::string name;
    std::vector<int> streams;  // the clock device's input streams (channels each)
    bool interleaved;
    int reported;  // 0: no event
    friend void PrintTo(const InputsCase& c, std::ostream* os) { *os << c.name; }
};

const InputsCase kInputs[] = {
    {"none", {}, true, 0},
    {"headset_mono", {1}, true, 1},
    {"interface_two_streams", {2, 2}, true, 4},
    {"interface_non_interleaved", {2, 2}, false, 4},
};

class ClockInputs : public ::testing::TestWithParam<InputsCase> {};

TEST_P(ClockInputs, AreReportedOnceAtStart) {
    const InputsCase& c = GetParam();
    json s = machine();
    if (!c.streams.empty()) {
        byId(s["devices"], 10)["inputStreams"] = c.streams;
        byId(s["devices"], 10)["input"] = dc({0.9});
    }
    s["tapFormat"] = {{"interleaved", c.interleaved}};
    TapProcess p({"--target", "all"}, s);
    ASSERT_TRUE(p.waitEvent("started")) << p.errText();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait().status, 0);
    const auto reports = diagsWith(p, "clockInputs");
    if (c.reported == 0) {
        EXPECT_TRUE(reports.empty()) << p.errText();
    } else {
        ASSERT_EQ(reports.size(), 1u) << p.errText();
        EXPECT_EQ(reports[0], json({{"event", "diag"}, {"clockInputs", c.reported}}));
        // Said before the stream starts, right after its "format".
        const auto kinds = eventKinds(p);
        const auto format = std::find(kinds.begin(), kinds.end(), "format");
        ASSERT_NE(format, kinds.end());
        EXPECT_EQ(*(format + 1), "diag");
    }
}

INSTANTIATE_TEST_SUITE_P(Process, ClockInputs, ::testing::ValuesIn(kInputs), RowName());

}  // namespace
}  // namespace quenvar::test

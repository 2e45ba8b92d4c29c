// The example scenarios of examples/, run as a parent runs quenvar-tap-sim, so
// that they stay valid and keep showing what they are there to show. Each
// runs on a copy whose journal goes to the test's own folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <fstream>
#include <string>

#include "capture_checks.h"
#include "tap_process.h"

namespace quenvar::test {
namespace {

json example(const std::string& name) {
    std::ifstream file(std::string(QUENVAR_SOURCE_DIR) + "/examples/" + name);
    EXPECT_TRUE(file) << name;
    json scenario = json::parse(file);
    scenario.erase("journal");
    return scenario;
}

struct ExampleCase {
    std::string name;
    std::string file;
    std::vector<std::string> args;
    // What the example shows, checked while it runs.
    std::function<void(TapProcess&)> shows;
    friend void PrintTo(const ExampleCase& c, std::ostream* os) { *os << c.name; }
};

// The first tone of the stream is `hz` on the left.
void streams(TapProcess& p, double hz, double amplitude) {
    ASSERT_TRUE(p.waitOutBytes(48000 * 8 / 4)) << p.errText();  // a quarter of a second
    const auto left = channel(p.samples(), 0);
    EXPECT_NEAR(toneLevel(left, 48000, hz), amplitude, 0.05);
}

const ExampleCase kExamples[] = {
    {"daw_playing",
     "daw.json",
     {},
     [](TapProcess& p) {
         const auto format = p.waitEvent("format");
         ASSERT_TRUE(format);
         EXPECT_EQ(format->at("target"), "REAPER");
         EXPECT_EQ(format->at("output"), "Haut-parleurs");
         streams(p, 440, 0.5);
     }},
    {"application_processes_come_and_go",
     "app-processes.json",
     {"--target", "music"},
     [](TapProcess& p) {
         const auto format = p.waitEvent("format");
         ASSERT_TRUE(format);
         EXPECT_EQ(format->at("apps"), json::array({"com.apple.Music"}));
         streams(p, 440, 0.25);
         // The helper arrives at 1.5 s: the next refresh tap takes it in.
         const auto apps = p.waitEvent("diag", 60s, [](const json& e) { return e.value("update", "") == "apps"; });
         ASSERT_TRUE(apps) << p.errText();
         EXPECT_EQ(apps->at("apps"), json::array({"com.apple.Music", "com.apple.Music.AudioHelper"}));
     }},
    {"muting",
     "muting.json",
     {"--target", "spotify"},
     [](TapProcess& p) {
         ASSERT_TRUE(p.waitEvent("started"));
         p.write("mute 1\n");
         ASSERT_TRUE(p.waitJournal("listener", 60s, [](const json& l) {
             return l.at("muted") == json::array({300, 301});
         }));
         p.write("mute 0\n");
         ASSERT_TRUE(p.waitJournal("listener", 60s, [](const json& l) { return l.at("muted") == json::array(); }));
     }},
    // Music for the meter: the default target captures a mix whose two sides
    // differ (a moving stereo image) and whose level moves (dynamics).
    {"music",
     "music.json",
     {},
     [](TapProcess& p) {
         const auto format = p.waitEvent("format");
         ASSERT_TRUE(format);
         EXPECT_EQ(format->at("target"), "REAPER");
         ASSERT_TRUE(p.waitOutBytes(48000 * 8)) << p.errText();  // a second
         const auto left = channel(p.samples(), 0), right = channel(p.samples(), 1);
         double ll = 0, rr = 0, lr = 0, slice = 0, quiet = 1e9, loud = 0;
         for (std::size_t i = 0; i < 48000; ++i) {
             ll += left[i] * left[i];
             rr += right[i] * right[i];
             lr += left[i] * right[i];
             slice += left[i] * left[i];
             if (i % 2400 == 2399) {  // the energy of each 50 ms
                 quiet = std::min(quiet, slice);
                 loud = std::max(loud, slice);
                 slice = 0;
             }
         }
         EXPECT_GT(loud, 0.01) << "not silent";
         EXPECT_GT(loud, 4 * quiet) << "notes rise and fall";
         EXPECT_LT(lr / std::sqrt(ll * rr), 0.99) << "the two sides differ";
     }},
};

class Example : public ::testing::TestWithParam<ExampleCase> {};

TEST_P(Example, RunsAndEndsCleanly) {
    const ExampleCase& c = GetParam();
    TapProcess p(c.args, example(c.file));
    c.shows(p);
    p.signal(SIGTERM);
    const Exit exit = p.wait();
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 0) << p.errText();
    const auto journal = p.journal();
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.back().at("op"), "exit");
    EXPECT_EQ(journal.back().at("live"), json::array());
    EXPECT_EQ(listenerMuted(journal), json::array());
    EXPECT_TRUE(p.eventsOf("error").empty()) << p.errText();
}

INSTANTIATE_TEST_SUITE_P(Files, Example, ::testing::ValuesIn(kExamples), RowName());

}  // namespace
}  // namespace quenvar::test

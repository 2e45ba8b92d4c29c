// The meter's screen in a real terminal (tmux) with names that are not plain
// ASCII: shown whole in a UTF-8 locale, in a clean ASCII form elsewhere;
// blanks shown as a dash; the capture's errors explained in English.
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "meter_support.h"

namespace {

using namespace meter_test;

using json = nlohmann::json;
using namespace std::chrono_literals;

TEST(MeterScreenText, AccentedNamesWholeOrPlainAsciiAndBlanksAsDashes) {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    struct Case {
        const char* locale;
        std::string header;  // the application and the output device
        std::string blank;   // a momentary loudness of silence
    };
    const Case cases[] = {
        {"C.UTF-8", "RÉAPER  device  48000 Hz  2 ch  pair 1  > Haut-parleurs intégrés", "\u2014 LUFS"},
        {"C", "REAPER  device  48000 Hz  2 ch  pair 1  > Haut-parleurs integres", "- LUFS"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.locale);
        TempDir dir;
        writeDawScenario(dir, {.device = "Haut-parleurs intégrés", .app = "RÉAPER", .amplitude = 0});
        Tmux t;
        t.tmux("new-session -d -s meter -x 100 -y 24 \"LC_ALL=" + std::string(c.locale) + " QUENVAR_SIM=" + dir.path +
               "/scenario.json " + kMeter + " --tap " + kTapSim + "; sleep 60\"");
        ASSERT_TRUE(t.waitFor([](const std::string& s) { return contains(s, "Capture: running"); })) << t.screen();
        const std::string s = t.screen();
        EXPECT_TRUE(contains(s, "quenvar-meter  " + c.header)) << s;
        EXPECT_TRUE(contains(s, c.blank)) << s;
        t.tmux("send-keys -t meter q");
    }
}

// A capture's error on the screen: its French message with the code, and
// what to do in English.
TEST(MeterScreenText, CaptureErrorExplained) {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    TempDir dir;
    const json scenario{
        {"devices", {{{"id", 10}, {"uid", "Speakers-UID"}, {"name", "Haut-parleurs"}, {"rate", 48000}}}},
        {"applications", json::array()},
        {"processes", json::array()},
        {"sleepScale", 0},
        {"journal", dir.path + "/journal.jsonl"}};
    std::ofstream(dir.path + "/scenario.json") << scenario.dump();
    Tmux t;
    t.tmux("new-session -d -s meter -x 100 -y 24 \"LC_ALL=C.UTF-8 QUENVAR_SIM=" + dir.path + "/scenario.json " +
           kMeter + " --tap " + kTapSim + "; sleep 60\"");
    ASSERT_TRUE(t.waitFor([](const std::string& s) {
        return contains(s, "Aucun DAW n'est ouvert. (daw-not-running)") &&
               contains(s, "no DAW running: start it, or use --target all");
    })) << t.screen();
    t.tmux("send-keys -t meter q");
}

}  // namespace

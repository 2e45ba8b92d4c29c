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

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kMeter = QUENVAR_METER;
const std::string kTapSim = QUENVAR_TAP_SIM;

struct TempDir {
    std::string path = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "quenvar-meter-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        return pattern;
    }();
    ~TempDir() { std::filesystem::remove_all(path); }
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class Tmux {
public:
    // A server of its own each time: a new server on the socket of one just
    // killed can find it still going away.
    Tmux() : socket_("quenvar-text-" + std::to_string(getpid()) + "-" + std::to_string(++made_)) {}
    ~Tmux() { tmux("kill-server"); }
    std::string tmux(const std::string& args) {
        std::string out;
        FILE* pipe = popen(("tmux -L " + socket_ + " " + args + " 2>/dev/null").c_str(), "r");
        if (!pipe) return out;
        char buffer[4096];
        while (std::size_t got = fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
        pclose(pipe);
        return out;
    }
    std::string screen() { return tmux("capture-pane -p -t meter"); }
    bool waitFor(const std::function<bool(const std::string&)>& pred, std::chrono::seconds timeout = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (pred(screen())) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

private:
    static inline int made_ = 0;
    std::string socket_;
};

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
        const json scenario{
            {"devices", {{{"id", 10}, {"uid", "Speakers-UID"}, {"name", "Haut-parleurs intégrés"}, {"rate", 48000}}}},
            {"applications", {{{"pid", 4242}, {"bundleID", "com.cockos.reaper"}, {"name", "RÉAPER"}}}},
            {"processes",
             {{{"id", 100},
               {"pid", 4242},
               {"bundleID", "com.cockos.reaper"},
               {"devices", {10}},
               {"signal", {{"kind", "sine"}, {"hz", 1000}, {"amplitude", 0}}}}}},
            {"sleepScale", 0},
            {"journal", dir.path + "/journal.jsonl"}};
        std::ofstream(dir.path + "/scenario.json") << scenario.dump();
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

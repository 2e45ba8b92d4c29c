// What the meter's tests share: a temporary folder, the meter and the
// simulated capture's paths, and a real terminal (tmux) to read the screen of.
#pragma once

#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace meter_test {

inline const std::string kMeter = QUENVAR_METER;
inline const std::string kTapSim = QUENVAR_TAP_SIM;

struct TempDir {
    std::string path = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "quenvar-meter-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        return pattern;
    }();
    ~TempDir() { std::filesystem::remove_all(path); }
};

inline std::string readFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A scenario of the simulated system: a DAW playing a 1 kHz sine on one
// output device, written into `dir`; returns the scenario file's path.
struct DawScene {
    std::string device = "Haut-parleurs";
    std::string app = "REAPER";
    int rate = 48000;
    double amplitude = 0.5;
};

inline std::string writeDawScenario(const TempDir& dir, const DawScene& scene) {
    const nlohmann::json scenario{
        {"devices", {{{"id", 10}, {"uid", "Speakers-UID"}, {"name", scene.device}, {"rate", scene.rate}}}},
        {"applications", {{{"pid", 4242}, {"bundleID", "com.cockos.reaper"}, {"name", scene.app}}}},
        {"processes",
         {{{"id", 100},
           {"pid", 4242},
           {"bundleID", "com.cockos.reaper"},
           {"devices", {10}},
           {"signal", {{"kind", "sine"}, {"hz", 1000}, {"amplitude", scene.amplitude}}}}}},
        {"sleepScale", 0},
        {"journal", dir.path + "/journal.jsonl"}};
    const std::string path = dir.path + "/scenario.json";
    std::ofstream(path) << scenario.dump();
    return path;
}

class Tmux {
public:
    // A server of its own each time: a new server on the socket of one just
    // killed can find it still going away.
    Tmux() : socket_("quenvar-test-" + std::to_string(getpid()) + "-" + std::to_string(++made_)) {}
    ~Tmux() { tmux("kill-server"); }
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;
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
    bool waitFor(const std::function<bool(const std::string&)>& pred,
                 std::chrono::seconds timeout = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (pred(screen())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

private:
    static inline int made_ = 0;
    std::string socket_;
};

}  // namespace meter_test

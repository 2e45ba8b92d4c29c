// Fixture of the tests against a real audio server: a private PipeWire with
// WirePlumber and a null sink (harness/pw-env.sh), fake applications playing
// sine tones, quenvar-tap run as a child with its three pipes, the sink's
// monitor (what the listener hears), and tone levels measured by frequency.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pwtest {

using Clock = std::chrono::steady_clock;
inline constexpr double kRate = 48000.0;
inline constexpr double kLevel = 0.25;  // every fake application plays at this amplitude

// Runs a shell command; its standard output, trimmed.
std::string shell(const std::string& command);

// An object of pw-dump's output: its "info", and the "props" in it, or an
// empty object. pw-dump writes "info": null for an object whose info has not
// arrived yet (objects appearing while the server starts or changes).
nlohmann::json infoOf(const nlohmann::json& object);
nlohmann::json propsOf(const nlohmann::json& object);

// The private server, started once for the test process.
class Server {
public:
    static Server& get();  // starts it on first use
    void stop();

    // Fake applications ("spotify", "chrome", "reaper", "other"), each
    // playing a tone; returns their PIDs once the server has linked every
    // one of them to the sink. Those named in `muted` are taken from the sink
    // by a running quenvar-tap: they are ready once it captures them.
    std::vector<pid_t> play(const std::vector<std::pair<std::string, int>>& apps,
                            const std::set<std::string>& muted = {});
    void kill(const std::vector<pid_t>& pids);
    // Links as "output port -> input port" (port names as node:port).
    std::set<std::pair<std::string, std::string>> links();
    bool waitFor(const std::function<bool()>& ready, double seconds);
    // What the listener hears: the sink's monitor for that long.
    std::vector<float> listen(double seconds);
    nlohmann::json dump();

    // Stops the server (WirePlumber, then PipeWire), or WirePlumber alone,
    // and starts it again in the same folder.
    void down(bool wireplumberOnly = false);
    void up(bool wireplumberOnly = false);
    // Takes the null sink away (a headset unplugged), or brings it back.
    void sink(bool on);
    // WirePlumber's saved state: each file under its state folder, by name.
    std::map<std::string, std::string> savedState();

    const std::string& dir() const { return dir_; }
    // The PipeWire daemon's PID (0 while it is down).
    pid_t daemonPid() const;

private:
    Server();
    std::string dir_;
    std::string script_;
};

// Tone amplitude at `hz` in channel 0 of stereo samples, over frames
// [first, first + count): a Goertzel filter over whole 0.1 s windows, the
// median of the windows.
double level(const std::vector<float>& stereo, int hz, std::size_t first = 0, std::size_t count = SIZE_MAX);
// The lowest window's amplitude: a window where the tone drops out shows.
double minLevel(const std::vector<float>& stereo, int hz, std::size_t first = 0, std::size_t count = SIZE_MAX);

// quenvar-tap as a child process: PCM from standard output, status events
// from standard error, commands on standard input.
class Tap {
public:
    // What standard output is: a pipe, or a local stream socket (as some
    // parents' runtimes give their children).
    enum class Stdout { pipe, socket };
    // `wrapper`: a shell command line run in place of quenvar-tap whose $0
    // and $@ are quenvar-tap and `args`.
    explicit Tap(std::vector<std::string> args, const std::string& wrapper = "", Stdout output = Stdout::pipe);
    ~Tap();
    Tap(const Tap&) = delete;
    Tap& operator=(const Tap&) = delete;

    pid_t pid() const { return pid_; }
    void send(const std::string& line);
    void signal(int signo);
    // Stops (true) or resumes (false) reading standard output.
    void holdOutput(bool hold);
    // Reads standard output no faster than `framesPerSecond` stereo float
    // frames (0: as fast as they come), a page at a time; a hold earns no
    // credit.
    void paceOutput(double framesPerSecond);
    // Our end of standard output holds what the pipe can take: the process's
    // writes wait.
    bool outputFull();
    // Closes our end of standard output: the next write fails.
    void closeOutput();

    // The first event with that "event" value (and, if given, that matcher).
    std::optional<nlohmann::json> waitEvent(const std::string& name, double seconds,
                                            const std::function<bool(const nlohmann::json&)>& match = {});
    std::vector<nlohmann::json> events();
    std::vector<std::string> badLines();  // standard error lines that are not JSON objects
    std::vector<float> pcm();
    std::size_t frames();
    std::size_t pcmBytes();

    // Waits for the process to end; its exit status, or -1 (signal, timeout).
    int wait(double seconds);

private:
    void readOut();
    void readErr();

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::thread outThread_, errThread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::uint8_t> bytes_;
    std::vector<nlohmann::json> events_;
    std::vector<std::string> badLines_;
    bool hold_ = false;
    double pace_ = 0;               // bytes a second
    Clock::time_point nextRead_{};  // the reading thread's own
    bool closed_ = false;
    bool reaped_ = false;
    int status_ = -1;
};

// Wait until the process with this PID (not our child) is gone.
bool waitGone(pid_t pid, double seconds);

// The PIDs of the processes named `comm` whose parent is `parent`.
std::vector<pid_t> childrenNamed(pid_t parent, const std::string& comm);
// Whether the process has a thread named `comm` (/proc/PID/task/*/comm).
bool hasThread(pid_t pid, const std::string& comm);

// A shell wrapper standing in for the meter application: quenvar-tap runs as
// its child (not exec'd), with the wrapper's standard input; the child's PID
// goes to $QUENVAR_TEST_PIDS. With a tone, the wrapper also plays it as an
// application of its own (identity com.quenvar.meter, its own PID).
std::string parentWrapper(int tone);
// The PID written in that file (waits for it a little).
pid_t readPid(const std::string& path);
// Exit status of a process that has become our child (as the subreaper).
int reap(pid_t pid, double limit);

// Tones of the fake applications: whole cycles in every 0.1 s window.
inline constexpr int kSpotify = 440, kChrome = 660, kDaw = 1000, kOther = 1250, kParent = 770, kSpotify2 = 550;
// A source captured or heard once is at kLevel; twice (linked twice), at
// double. The margin leaves room for the odd dropout of a loaded machine.
inline constexpr double kTolerance = 0.05;

class PipeWireTest : public ::testing::Test {
protected:
    void SetUp() override { server = &Server::get(); }
    void TearDown() override { server->kill(apps); }

    std::vector<pid_t> play(const std::vector<std::pair<std::string, int>>& which,
                            const std::set<std::string>& muted = {}) {
        auto pids = server->play(which, muted);
        apps.insert(apps.end(), pids.begin(), pids.end());
        return pids;
    }

    // Runs until `seconds` of PCM have arrived after "started"; returns the
    // frame count at "started".
    std::size_t captureFor(Tap& tap, double seconds) {
        EXPECT_TRUE(tap.waitEvent("started", 20.0)) << "no started event";
        const std::size_t start = tap.frames();
        const std::size_t wanted = start + std::size_t(seconds * kRate);
        EXPECT_TRUE(server->waitFor([&] { return tap.frames() >= wanted; }, seconds + 5.0)) << "PCM stalled";
        return start;
    }

    // Neither our stream nor links of ours are left on the server.
    void expectNothingOfOurs() {
        bool clean = server->waitFor(
            [&] {
                for (const auto& object : server->dump()) {
                    if (propsOf(object).value("node.name", "") == "quenvar-tap") return false;
                }
                for (const auto& [out, in] : server->links())
                    if (out.starts_with("quenvar-tap") || in.starts_with("quenvar-tap")) return false;
                return true;
            },
            3.0);
        EXPECT_TRUE(clean) << "a node or link of quenvar-tap outlived it";
    }

    bool playsToSink(const std::string& node) {
        for (const auto& [out, in] : server->links())
            if (out == node + ":output_FL" && in.starts_with("quenvar-null-sink:")) return true;
        return false;
    }

    Server* server = nullptr;
    std::vector<pid_t> apps;
};

}  // namespace pwtest

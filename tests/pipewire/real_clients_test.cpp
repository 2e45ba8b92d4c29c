// quenvar-tap against real client programs of each audio API a Linux
// application uses besides PipeWire's own: a JACK DAW (pw-jack), a PulseAudio
// player (paplay through pipewire-pulse), an ALSA player (aplay -D pipewire
// through pipewire-alsa's plugin). Each plays a sample counter (frame n: n on
// the left, -n on the right) and is captured as its own target and within all
// sound: found, captured exactly in channel order, silenced for the listener
// and given back, and followed when it starts again.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "pw_fixture.h"

namespace pwtest {
namespace {

struct ClientCase {
    const char* name;
    const char* app;  // pw-env.sh's name for the client
    std::vector<std::string> args;
    const char* mode;
    // How a new process of the client is followed: by a new capture (a DAW
    // capture stays on its process and says when it is gone), by the
    // refresh ("update": "apps"), or by the all-sound tap, which takes in
    // every new stream as it comes. The all-sound capture has no process list
    // to mute: "mute 1" answers "ok": false there and silences nothing.
    enum class Follow { newCapture, refresh, allSound } follow;
};

void PrintTo(const ClientCase& c, std::ostream* os) { *os << c.name; }

// The counter runs of a capture: each run is a stretch of consecutive values
// and a new run starts where the client started again. Silence (0.0, before
// a client plays, between two of its processes, or in a channel not linked
// yet) belongs to no run.
//
// The server's own losses are told apart: under load a cycle that a client or
// the capture misses (an xrun) loses whole quanta, and a link made while the
// graph runs may hand over the previous quantum in its first cycle, so one
// channel jumps ahead of the other for a quantum. A jump forward of whole
// quanta (multiples of 1024 frames: the server's quanta here) is counted as
// the server's, and the two channels may be out of step for a few quanta
// around it; anything else (not the counter, channels swapped or doubled, a
// jump of another size, a repeat, channels out of step for long) is a fault.
constexpr std::size_t kQuantumUnit = 1024;
constexpr std::size_t kOutOfStepLimit = 4 * 8192;  // frames, in a whole capture

struct Runs {
    std::vector<float> firsts;  // each run's first value (left channel)
    std::size_t serverJumps = 0;
    std::size_t outOfStep = 0;  // frames whose channels do not match
    bool exact = true;
    std::string fault;
};

Runs counterRuns(const std::vector<float>& pcm, std::size_t fromFrame) {
    Runs runs;
    double last[2] = {0, 0};
    auto fail = [&](std::size_t frame, const std::string& why) {
        runs.exact = false;
        runs.fault = "frame " + std::to_string(frame) + " (" + std::to_string(pcm[2 * frame]) + ", " +
                     std::to_string(pcm[2 * frame + 1]) + "): " + why;
    };
    for (std::size_t frame = fromFrame; 2 * frame + 1 < pcm.size() && runs.exact; ++frame) {
        // The counter's value in each channel: n on the left, -n on the right.
        const double value[2] = {pcm[2 * frame], -double(pcm[2 * frame + 1])};
        for (int c = 0; c < 2 && runs.exact; ++c) {
            const double v = value[c];
            if (v == 0.0) continue;
            if (v < 1.0 || v != std::floor(v)) {
                fail(frame, "not the counter at its level, or its channels swapped");
            } else if (last[c] == 0.0 || v < last[c]) {
                if (c == 0) runs.firsts.push_back(float(v));  // a new process
            } else if (v == last[c]) {
                fail(frame, "a repeat");
            } else if (v > last[c] + 1) {
                const auto lost = std::size_t(v - last[c] - 1);
                if (lost % kQuantumUnit != 0) fail(frame, std::to_string(lost) + " frames lost");
                else ++runs.serverJumps;
            }
            last[c] = v;
        }
        if (value[0] != 0.0 && value[1] != 0.0 && value[0] != value[1] && ++runs.outOfStep > kOutOfStepLimit)
            fail(frame, "the channels out of step for long");
    }
    return runs;
}

// A capture exact but for the server's own losses under load (printed).
void expectExact(const char* row, const Runs& runs) {
    EXPECT_TRUE(runs.exact) << runs.fault;
    if (runs.serverJumps > 0 || runs.outOfStep > 0)
        std::printf("[ server   ] %s: %zu whole quanta lost, %zu frames out of step (a loaded machine)\n", row,
                    runs.serverJumps, runs.outOfStep);
}

// What the listener hears, for a moment: nothing at all, or something.
enum class Heard { nothing, sound, unknown };
Heard hear(Server& server) {
    const auto heard = server.listen(0.3);
    if (heard.size() < 2 * std::size_t(kRate / 10)) return Heard::unknown;  // the monitor gave too little
    for (float sample : heard)
        if (sample != 0.0f) return Heard::sound;
    return Heard::nothing;
}

using Links = std::set<std::pair<std::string, std::string>>;

// The links into the sink: the client's, as it is the only one playing.
Links sinkLinks(Server& server) {
    Links result;
    for (const auto& link : server.links())
        if (link.second.starts_with("quenvar-null-sink:")) result.insert(link);
    return result;
}

bool isGone(const nlohmann::json& e) { return e.value("source", "") == "gone"; }

// Waits until the capture holds that many runs of the counter from frame
// `from` on: a client's stream exists (and is linked) a while before its
// sound starts (aplay fills its buffer first).
bool waitRuns(Server& server, Tap& tap, std::size_t from, std::size_t count) {
    return server.waitFor([&] { return counterRuns(tap.pcm(), from).firsts.size() >= count; }, 10.0);
}

class RealClients : public PipeWireTest, public ::testing::WithParamInterface<ClientCase> {
protected:
    void SetUp() override {
        PipeWireTest::SetUp();
        setenv("QUENVAR_DAW_CLIENT", QUENVAR_DAW_CLIENT, 1);
    }
};

TEST_P(RealClients, AreFoundCapturedExactlyMutedAndFollowed) {
    const ClientCase& c = GetParam();
    const bool mutes = c.follow != ClientCase::Follow::allSound;
    const pid_t first = play({{c.app, 0}}).front();
    // Both channels linked (a JACK client makes its two links one after the
    // other).
    Links played;
    ASSERT_TRUE(server->waitFor(
        [&] {
            played = sinkLinks(*server);
            return played.size() == 2;
        },
        10.0))
        << played.size() << " links to the sink";

    // Found, and captured exactly.
    Tap tap(c.args);
    auto format = tap.waitEvent("format", 20.0);
    ASSERT_TRUE(format) << "no format event; events: " << nlohmann::json(tap.events()).dump();
    EXPECT_EQ((*format)["mode"], c.mode);
    const std::size_t start = captureFor(tap, 0.5);
    ASSERT_TRUE(waitRuns(*server, tap, start, 1)) << "the client's sound never came";

    // Silenced for the listener while the capture goes on, then given back
    // with the very links it had (a JACK client's own ones included).
    tap.send("mute 1");
    auto mute = tap.waitEvent("mute", 5.0);
    ASSERT_TRUE(mute);
    EXPECT_EQ((*mute)["ok"], mutes);
    if (mutes) {
        EXPECT_TRUE(server->waitFor([&] { return hear(*server) == Heard::nothing; }, 10.0))
            << "the listener still hears it";
        EXPECT_TRUE(sinkLinks(*server).empty());
    } else {
        EXPECT_EQ(hear(*server), Heard::sound) << "all sound cannot be muted by command: nothing is";
    }
    const std::size_t mutedAt = tap.frames();
    ASSERT_TRUE(server->waitFor([&] { return tap.frames() >= mutedAt + std::size_t(kRate / 2); }, 10.0))
        << "the capture must go on while muted";
    tap.send("mute 0");
    EXPECT_TRUE(server->waitFor([&] { return sinkLinks(*server) == played; }, 10.0))
        << "the client's links to the sink are not as they were";
    EXPECT_TRUE(server->waitFor([&] { return hear(*server) == Heard::sound; }, 10.0)) << "never given back";
    const std::size_t givenBackAt = tap.frames();
    ASSERT_TRUE(server->waitFor([&] { return tap.frames() >= givenBackAt + std::size_t(kRate / 4); }, 10.0));

    // Started again.
    server->kill({first});
    if (c.follow == ClientCase::Follow::newCapture) {
        // The DAW capture stays on the process that ended, and says so; the
        // parent's next capture finds the DAW that starts again.
        EXPECT_TRUE(tap.waitEvent("diag", 10.0, isGone)) << "the DAW's end is not reported";
        play({{c.app, 0}});
        Tap next(c.args);
        auto nextFormat = next.waitEvent("format", 20.0);
        ASSERT_TRUE(nextFormat) << "the DAW started again is not found; events: "
                                << nlohmann::json(next.events()).dump();
        EXPECT_EQ((*nextFormat)["mode"], c.mode);
        const std::size_t from = captureFor(next, 0.5);
        EXPECT_TRUE(waitRuns(*server, next, from, 1)) << "the DAW started again is not heard";
        next.signal(SIGTERM);
        EXPECT_EQ(next.wait(10.0), 0);
        const Runs runs = counterRuns(next.pcm(), from);
        expectExact(c.name, runs);
        EXPECT_EQ(runs.firsts.size(), 1u) << "the DAW started again, captured by the next capture";
        EXPECT_FALSE(next.waitEvent("diag", 0.0, isGone));
    } else {
        play({{c.app, 0}});
        if (c.follow == ClientCase::Follow::refresh) {
            EXPECT_TRUE(tap.waitEvent("diag", 10.0, [](const auto& e) { return e.value("update", "") == "apps"; }))
                << "the new process is not taken in";
        }
        EXPECT_TRUE(waitRuns(*server, tap, start, 2)) << "the new process's sound is not captured";
        const std::size_t after = tap.frames();
        ASSERT_TRUE(server->waitFor([&] { return tap.frames() >= after + std::size_t(kRate / 4); }, 10.0));
    }
    tap.signal(SIGTERM);
    EXPECT_EQ(tap.wait(10.0), 0);

    const Runs runs = counterRuns(tap.pcm(), start);
    expectExact(c.name, runs);
    const bool followed = c.follow != ClientCase::Follow::newCapture;
    ASSERT_EQ(runs.firsts.size(), followed ? 2u : 1u) << "one run per process of the client";
    if (followed) {
        // The new process is taken in as soon as the server announces it,
        // not at the next tick of the 1.5 s refresh timer: the counter's
        // first value captured is the count of its frames lost. The bound
        // leaves room for a loaded machine; the timer alone would lose up to
        // 1.5 s.
        const double lost = (runs.firsts[1] - 1) / kRate;
        EXPECT_LT(lost, 0.35) << "lost " << lost << " s of the new process";
        std::printf("[ restart  ] %s: %.3f s of the new process lost\n", c.name, lost);
    } else {
        std::size_t gone = 0;
        for (const auto& e : tap.events()) gone += e.value("event", "") == "diag" && isGone(e);
        EXPECT_EQ(gone, 1u) << "the DAW's end is reported once";
    }
    EXPECT_TRUE(tap.badLines().empty());
    expectNothingOfOurs();
}

INSTANTIATE_TEST_SUITE_P(
    PipeWire, RealClients,
    ::testing::Values(
        ClientCase{"jackDaw", "jack", {}, "device", ClientCase::Follow::newCapture},
        ClientCase{"jackDawInAllSound", "jack", {"--target", "all"}, "global", ClientCase::Follow::allSound},
        ClientCase{"pulsePlayer", "pulse", {"--target", "spotify"}, "app", ClientCase::Follow::refresh},
        ClientCase{"pulsePlayerInAllSound", "pulse", {"--target", "all"}, "global", ClientCase::Follow::allSound},
        ClientCase{"alsaPlayer", "alsa", {"--target", "chrome"}, "app", ClientCase::Follow::refresh},
        ClientCase{"alsaPlayerInAllSound", "alsa", {"--target", "all"}, "global", ClientCase::Follow::allSound}),
    [](const auto& param) { return std::string(param.param.name); });

// A DAW of another session or server (a process named like one, started
// earlier, never connected to this server) and one that has ended but is not
// reaped yet (a zombie) are not this server's DAW: the capture takes the one
// that is connected.
TEST_F(PipeWireTest, TheDawConnectedToTheServerIsTakenBeforeAnOlderOneElsewhere) {
    setenv("QUENVAR_DAW_CLIENT", QUENVAR_DAW_CLIENT, 1);
    const std::string link = server->dir() + "/elsewhere/reaper";
    shell("mkdir -p '" + server->dir() + "/elsewhere' && ln -sf \"$(command -v sleep)\" '" + link + "'");
    const pid_t elsewhere = fork();
    if (elsewhere == 0) {
        execl(link.c_str(), "reaper", "600", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(elsewhere, 0);
    const pid_t ended = fork();
    if (ended == 0) {
        execl(link.c_str(), "reaper", "0", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(ended, 0);
    ASSERT_TRUE(server->waitFor(
        [&] {
            return shell("cat /proc/" + std::to_string(ended) + "/stat 2>/dev/null").find(") Z ") != std::string::npos;
        },
        10.0))
        << "the ended one is not a zombie";
    play({{"jack", 0}});

    Tap tap({});
    auto format = tap.waitEvent("format", 20.0);
    EXPECT_TRUE(format) << "no format event; events: " << nlohmann::json(tap.events()).dump();
    if (format) {
        EXPECT_EQ((*format)["mode"], "device");
        const std::size_t start = captureFor(tap, 0.3);
        EXPECT_TRUE(waitRuns(*server, tap, start, 1)) << "the connected DAW's sound is not captured";
    }
    tap.signal(SIGTERM);
    EXPECT_EQ(tap.wait(10.0), 0);
    ::kill(elsewhere, SIGKILL);
    for (pid_t pid : {elsewhere, ended}) waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace pwtest

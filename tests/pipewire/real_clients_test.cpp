// quenvar-tap against real client programs of each audio API a Linux
// application uses besides PipeWire's own: a JACK DAW (pw-jack), a PulseAudio
// player (paplay through pipewire-pulse), an ALSA player (aplay -D pipewire
// through pipewire-alsa's plugin). Each plays a sample counter (frame n: n on
// the left, -n on the right) and is captured as its own target and within all
// sound: found, captured exactly in channel order, silenced for the listener
// and given back, and followed when it starts again.
#include <signal.h>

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
// a client plays or between two of its processes) belongs to no run.
struct Runs {
    std::vector<float> firsts;  // each run's first value
    bool exact = true;
    std::string fault;
};

Runs counterRuns(const std::vector<float>& pcm, std::size_t fromFrame) {
    Runs runs;
    float last = 0;
    for (std::size_t f = 2 * fromFrame; f + 1 < pcm.size(); f += 2) {
        const float left = pcm[f], right = pcm[f + 1];
        if (left == 0.0f && right == 0.0f) continue;
        if (right != -left || left < 1.0f || left != std::floor(left)) {
            runs.exact = false;
            runs.fault = "frame " + std::to_string(f / 2) + " holds " + std::to_string(left) + ", " +
                         std::to_string(right) + ": not the counter at its level, or its channels swapped";
            return runs;
        }
        if (last != 0.0f && left == last + 1) {
            last = left;
            continue;
        }
        if (last != 0.0f && left > last) {
            runs.exact = false;
            runs.fault = "frame " + std::to_string(f / 2) + " holds " + std::to_string(left) + " after " +
                         std::to_string(last) + ": frames lost";
            return runs;
        }
        if (last != 0.0f && left == last) {
            runs.exact = false;
            runs.fault = "frame " + std::to_string(f / 2) + " repeats " + std::to_string(left);
            return runs;
        }
        runs.firsts.push_back(left);
        last = left;
    }
    return runs;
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
    const Links played = sinkLinks(*server);
    ASSERT_FALSE(played.empty());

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
        EXPECT_TRUE(runs.exact) << runs.fault;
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
    EXPECT_TRUE(runs.exact) << runs.fault;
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

}  // namespace
}  // namespace pwtest

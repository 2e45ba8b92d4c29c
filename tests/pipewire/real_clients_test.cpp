// quenvar-tap against real client programs of each audio API a Linux
// application uses besides PipeWire's own: a JACK DAW (pw-jack), a PulseAudio
// player (paplay through pipewire-pulse), an ALSA player (aplay -D pipewire).
// Each plays a sample counter: found, captured exactly in channel order,
// silenced and given back, and followed when it starts again.
#include <signal.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "pw_fixture.h"

namespace pwtest {
namespace {

struct ClientCase {
    const char* name;
    const char* app;  // pw-env.sh's name for it
    std::vector<std::string> args;
    const char* mode;
    // How a new process of the client is followed: by a new capture (a DAW
    // capture stays on its process and says when it is gone), by the
    // refresh ("apps" update), or by the all-sound tap, which takes in every
    // new stream as it comes.
    enum class Follow { newCapture, refresh, allSound } follow;
};

void PrintTo(const ClientCase& c, std::ostream* os) { *os << c.name; }

// The counter runs of a capture: each run is a stretch of consecutive values
// (n on the left, -n on the right) and a new run starts where the client
// started again. Silence the server inserts (0.0) belongs to no run.
struct Runs {
    std::vector<float> firsts;  // each run's first value
    bool exact = true;
    std::string fault;
};

Runs counterRuns(const std::vector<float>& pcm) {
    Runs runs;
    float last = 0;
    for (std::size_t f = 0; f + 1 < pcm.size(); f += 2) {
        const float left = pcm[f], right = pcm[f + 1];
        if (left == 0.0f && right == 0.0f) continue;
        if (right != -left || left < 1.0f || left != std::floor(left)) {
            runs.exact = false;
            runs.fault = "frame " + std::to_string(f / 2) + " holds " + std::to_string(left) + ", " +
                         std::to_string(right) + ": not the counter, or its channels swapped";
            return runs;
        }
        if (last != 0.0f && left == last + 1) {
            last = left;
            continue;
        }
        if (last != 0.0f && left > last) {  // a gap within one run
            runs.exact = false;
            runs.fault = "frame " + std::to_string(f / 2) + " holds " + std::to_string(left) + " after " +
                         std::to_string(last) + ": a gap or a repeat";
            return runs;
        }
        runs.firsts.push_back(left);
        last = left;
    }
    return runs;
}

bool silent(const std::vector<float>& heard) {
    if (heard.empty()) return false;
    for (float sample : heard)
        if (sample != 0.0f) return false;
    return true;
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
    const pid_t first = play({{c.app, 0}}).front();

    // Found, and captured exactly.
    Tap tap(c.args);
    auto format = tap.waitEvent("format", 20.0);
    ASSERT_TRUE(format) << "no format event";
    EXPECT_EQ((*format)["mode"], c.mode);
    const std::size_t start = captureFor(tap, 0.5);

    // Silenced for the listener while the capture goes on, then given back.
    tap.send("mute 1");
    auto mute = tap.waitEvent("mute", 5.0);
    ASSERT_TRUE(mute);
    EXPECT_EQ((*mute)["ok"], true);
    EXPECT_TRUE(server->waitFor([&] { return silent(server->listen(0.3)); }, 5.0)) << "the listener still hears it";
    const std::size_t mutedAt = tap.frames();
    ASSERT_TRUE(server->waitFor([&] { return tap.frames() >= mutedAt + std::size_t(kRate / 2); }, 5.0))
        << "the capture must go on while muted";
    tap.send("mute 0");
    EXPECT_TRUE(server->waitFor([&] { return !silent(server->listen(0.3)); }, 5.0)) << "never given back";

    // Started again.
    server->kill({first});
    if (c.follow == ClientCase::Follow::newCapture) {
        // The DAW capture stays on the process that ended, and says so.
        EXPECT_TRUE(tap.waitEvent("diag", 5.0, [](const auto& e) { return e.value("source", "") == "gone"; }));
        play({{c.app, 0}});
        Tap next(c.args);
        const std::size_t from = captureFor(next, 0.5);
        next.signal(SIGTERM);
        EXPECT_EQ(next.wait(5.0), 0);
        const auto pcm = next.pcm();
        const Runs runs = counterRuns({pcm.begin() + std::ptrdiff_t(2 * from), pcm.end()});
        EXPECT_TRUE(runs.exact) << runs.fault;
        EXPECT_EQ(runs.firsts.size(), 1u) << "the DAW started again is captured by the next capture";
    } else {
        const std::size_t before = tap.frames();
        play({{c.app, 0}});
        if (c.follow == ClientCase::Follow::refresh)
            ASSERT_TRUE(tap.waitEvent("diag", 5.0, [](const auto& e) { return e.contains("apps"); }))
                << "the new process is not followed";
        ASSERT_TRUE(server->waitFor([&] { return tap.frames() >= before + std::size_t(kRate); }, 5.0));
    }
    tap.signal(SIGTERM);
    EXPECT_EQ(tap.wait(5.0), 0);

    const auto pcm = tap.pcm();
    const Runs runs = counterRuns({pcm.begin() + std::ptrdiff_t(2 * start), pcm.end()});
    EXPECT_TRUE(runs.exact) << runs.fault;
    const bool followed = c.follow != ClientCase::Follow::newCapture;
    ASSERT_EQ(runs.firsts.size(), followed ? 2u : 1u) << "one run per process of the client";
    if (followed) {
        // The new process is taken in as soon as the server announces it,
        // not at the next tick of the refresh timer: little of its start is
        // lost (a generous bound, for a loaded machine).
        EXPECT_LT(runs.firsts[1], 0.5 * kRate) << "lost " << runs.firsts[1] / kRate << " s of the new process";
        std::printf("[ restart ] %s: %.3f s of the new process lost\n", c.name, (runs.firsts[1] - 1) / kRate);
    }
    EXPECT_TRUE(tap.badLines().empty());
    expectNothingOfOurs();
}

INSTANTIATE_TEST_SUITE_P(
    PipeWire, RealClients,
    ::testing::Values(ClientCase{"jackDaw", "jack", {}, "device", ClientCase::Follow::newCapture},
                      ClientCase{
                          "jackDawInAllSound", "jack", {"--target", "all"}, "global", ClientCase::Follow::allSound},
                      ClientCase{"pulsePlayer", "pulse", {"--target", "spotify"}, "app", ClientCase::Follow::refresh},
                      ClientCase{"alsaPlayer", "alsa", {"--target", "chrome"}, "app", ClientCase::Follow::refresh}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace pwtest

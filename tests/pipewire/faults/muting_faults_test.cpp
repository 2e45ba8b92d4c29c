// Nothing is left muted, however quenvar-tap ends and whatever happens to the
// server while it mutes: the listener hears the source again within about a
// second, with no quenvar-tap started afterwards.
#include <signal.h>
#include <unistd.h>

#include <sstream>

#include "../pw_fixture.h"
#include "saved_state.h"

namespace pwtest {
namespace {

// How long the listener may wait for the source once quenvar-tap is gone:
// about a second, with room for a loaded machine.
constexpr double kBackWithin = 2.0;

class MutingFaults : public PipeWireTest {
protected:
    // quenvar-tap capturing Spotify, muting it ("mute 1", or --mute from the
    // start); Chrome plays beside it. With `viaParent`, quenvar-tap is the child of a stand-in parent shell;
    // otherwise ours, with every signal's default action (a shell would start
    // it with SIGQUIT and SIGINT ignored).
    void startMuting(bool muteOption, bool viaParent = false) {
        play({{"spotify", kSpotify}, {"chrome", kChrome}});
        std::vector<std::string> args = {"--target", "spotify"};
        if (muteOption) args.push_back("--mute");
        if (viaParent) {
            pids = server->dir() + "/tap.pid";
            setenv("QUENVAR_TEST_PIDS", pids.c_str(), 1);
            process = std::make_unique<Tap>(args, parentWrapper(0));
        } else {
            process = std::make_unique<Tap>(args);
        }
        ASSERT_TRUE(process->waitEvent("started", 20.0));
        tap = viaParent ? readPid(pids) : process->pid();
        ASSERT_GT(tap, 0);
        if (!muteOption) {
            process->send("mute 1");
            auto mute = process->waitEvent("mute", 5.0);
            ASSERT_TRUE(mute);
            ASSERT_EQ((*mute)["ok"], true);
        }
        const auto guardians = childrenNamed(tap, "quenvar-guard");
        EXPECT_EQ(guardians.size(), 1u) << "one guardian per quenvar-tap";
        if (!guardians.empty()) guardian = guardians.front();
        EXPECT_LT(level(server->listen(0.5), kSpotify), 0.005) << "the source should be muted";
    }

    // The source is heard again soon after quenvar-tap is gone, the other
    // source never stopped, and nothing of ours is left.
    // `listen`: also by ear (the sink's monitor needs WirePlumber's links).
    void expectSourceBack(bool listen = true) {
        const auto gone = Clock::now();
        EXPECT_TRUE(server->waitFor([&] { return playsToSink("spotify"); }, kBackWithin))
            << "the source is still unlinked from the sink";
        const double after = std::chrono::duration<double>(Clock::now() - gone).count();
        RecordProperty("source_back_seconds", std::to_string(after));
        if (listen) {
            const auto heard = server->listen(0.6);
            EXPECT_NEAR(level(heard, kSpotify), kLevel, kTolerance) << "the listener does not hear the source";
            EXPECT_NEAR(level(heard, kChrome), kLevel, kTolerance);
        }
        expectNothingOfOurs();
        if (guardian > 0) {
            EXPECT_TRUE(waitGone(guardian, 3.0)) << "the guardian outlived its work";
        }
    }

    std::string pids;
    std::unique_ptr<Tap> process;  // quenvar-tap, or its stand-in parent
    pid_t tap = 0;
    pid_t guardian = 0;
};

// --- every way to die -------------------------------------------------------

struct DeathCase {
    const char* name;
    bool muteOption;  // --mute, else "mute 1"
    int signo;        // sent to quenvar-tap; 0: the parent is SIGKILLed
};

void PrintTo(const DeathCase& c, std::ostream* os) { *os << c.name; }

class Deaths : public MutingFaults, public ::testing::WithParamInterface<DeathCase> {};

TEST_P(Deaths, LeaveNothingMuted) {
    const DeathCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(startMuting(c.muteOption, c.signo == 0));
    if (c.signo == 0) {
        // The watchdog tears down; the guardian finds nothing left to do.
        process->signal(SIGKILL);
        process->wait(5.0);
        EXPECT_EQ(reap(tap, 5.0), 0);
    } else {
        // No teardown at all: the signal's default action ends the process.
        process->signal(c.signo);
        EXPECT_EQ(process->wait(5.0), -1) << "should have died of the signal";
    }
    expectSourceBack();
}

INSTANTIATE_TEST_SUITE_P(PipeWire, Deaths,
                         ::testing::Values(DeathCase{"sigkill", false, SIGKILL},
                                           DeathCase{"sigkillMuteOption", true, SIGKILL},
                                           DeathCase{"sighup", false, SIGHUP}, DeathCase{"sigquit", false, SIGQUIT},
                                           DeathCase{"sigusr1", true, SIGUSR1}, DeathCase{"parentSigkill", false, 0}),
                         [](const auto& param) { return std::string(param.param.name); });

// --- the server changes under the muting -------------------------------------

enum class Fault { sinkGoneAndBack, wireplumberRestart };
struct ServerFaultCase {
    const char* name;
    Fault fault;
    int end;  // the signal that then ends quenvar-tap
};

void PrintTo(const ServerFaultCase& c, std::ostream* os) { *os << c.name; }

class ServerFaults : public MutingFaults, public ::testing::WithParamInterface<ServerFaultCase> {
protected:
    void TearDown() override {
        MutingFaults::TearDown();
        // Each fault leaves the server changed for the next case: a
        // WirePlumber restarted while streams play links nothing new on this
        // version, and the sink that came back is a lingering node of a
        // client that has gone, no longer the server's own. The next case
        // gets a fresh server.
        server->down();
        server->up();
    }
};

TEST_P(ServerFaults, LeaveNothingMutedNorSavedState) {
    const ServerFaultCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(startMuting(false));
    const auto saved = savedTargetsAndDefaults(*server);

    switch (c.fault) {
        case Fault::sinkGoneAndBack:
            // A headset unplugged for a few seconds, then plugged back.
            server->sink(false);
            std::this_thread::sleep_for(std::chrono::milliseconds(3500));
            server->sink(true);
            ASSERT_TRUE(server->waitFor([&] { return playsToSink("Chrome"); }, 5.0));
            break;
        case Fault::wireplumberRestart:
            server->down(true);
            server->up(true);
            break;
    }
    // Still muting, still capturing. (A restarted WirePlumber of this
    // version links no stream at all, so that case is judged by the links.)
    const bool byEar = c.fault == Fault::sinkGoneAndBack;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(playsToSink("spotify")) << "muting should hold";
    if (byEar) {
        const auto heard = server->listen(0.6);
        EXPECT_LT(level(heard, kSpotify), 0.005) << "muting should hold";
        EXPECT_NEAR(level(heard, kChrome), kLevel, kTolerance);
    }
    const std::size_t before = process->frames();
    EXPECT_TRUE(server->waitFor([&] { return process->frames() > before + std::size_t(kRate / 2); }, 3.0))
        << "the capture stopped";

    process->signal(c.end);
    process->wait(5.0);
    expectSourceBack(byEar);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // WirePlumber saves after a short delay
    EXPECT_EQ(savedTargetsAndDefaults(*server), saved) << "WirePlumber's stored targets or defaults changed";
}

INSTANTIATE_TEST_SUITE_P(
    PipeWire, ServerFaults,
    ::testing::Values(ServerFaultCase{"sinkGoneAndBackThenSigterm", Fault::sinkGoneAndBack, SIGTERM},
                      ServerFaultCase{"sinkGoneAndBackThenSigkill", Fault::sinkGoneAndBack, SIGKILL},
                      ServerFaultCase{"wireplumberRestartThenSigterm", Fault::wireplumberRestart, SIGTERM},
                      ServerFaultCase{"wireplumberRestartThenSigkill", Fault::wireplumberRestart, SIGKILL}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace pwtest

// The audio server restarts under quenvar-tap: it says so, keeps answering
// its signals and its parent's death while the server is away, and when the
// server is back resumes the same capture, muting as before.
#include <signal.h>
#include <unistd.h>

#include "../pw_fixture.h"

namespace pwtest {
namespace {

bool isServer(const nlohmann::json& event, const char* state) { return event.value("server", "") == state; }

enum class Away { comesBack, sigterm, parentDies };
struct RestartCase {
    const char* name;
    bool muting;
    Away away;  // what happens while the server is away
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class ServerRestart : public PipeWireTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(ServerRestart, IsSurvived) {
    const RestartCase& c = GetParam();
    play({{"spotify", kSpotify}, {"chrome", kChrome}});
    const std::string pids = server->dir() + "/tap.pid";
    setenv("QUENVAR_TEST_PIDS", pids.c_str(), 1);
    std::unique_ptr<Tap> process =
        c.away == Away::parentDies
            ? std::make_unique<Tap>(std::vector<std::string>{"--target", "spotify"}, parentWrapper(0))
            : std::make_unique<Tap>(std::vector<std::string>{"--target", "spotify"});
    captureFor(*process, 0.3);
    const pid_t tap = c.away == Away::parentDies ? readPid(pids) : process->pid();
    if (c.muting) {
        process->send("mute 1");
        ASSERT_TRUE(process->waitEvent("mute", 5.0));
    }

    server->down();
    ASSERT_TRUE(process->waitEvent("diag", 2.0, [](const auto& e) { return isServer(e, "lost"); }))
        << "no word that the server went away";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    switch (c.away) {
        case Away::sigterm: {
            process->signal(SIGTERM);
            const auto sent = Clock::now();
            EXPECT_EQ(process->wait(3.0), 0);
            EXPECT_LT(std::chrono::duration<double>(Clock::now() - sent).count(), 1.5);
            server->up();
            return;
        }
        case Away::parentDies:
            process->signal(SIGKILL);
            process->wait(3.0);
            EXPECT_EQ(reap(tap, 3.0), 0) << "the watchdog must end it while the server is away";
            server->up();
            return;
        case Away::comesBack: break;
    }

    server->up();
    apps.clear();  // the fake applications went with the old server
    // A muting quenvar-tap takes the new Spotify from the sink as soon as it
    // sees it, maybe before we do.
    play({{"spotify", kSpotify}, {"chrome", kChrome}},
         c.muting ? std::set<std::string>{"spotify"} : std::set<std::string>{});
    ASSERT_TRUE(process->waitEvent("diag", 5.0, [](const auto& e) { return isServer(e, "back"); }))
        << "no word that the server is back";
    // The source's new process is taken in by a refresh after that.
    ASSERT_TRUE(server->waitFor(
        [&] {
            bool back = false;
            for (const auto& event : process->events()) {
                if (isServer(event, "back")) back = true;
                if (back && event.contains("apps") && event.value("update", "") == "apps") return true;
            }
            return false;
        },
        5.0))
        << "the new process of the source was not taken in";
    const std::size_t resumed = process->frames();
    ASSERT_TRUE(server->waitFor([&] { return process->frames() >= resumed + std::size_t(kRate); }, 5.0))
        << "the capture did not resume";
    const auto heard = server->listen(0.6);
    if (c.muting) EXPECT_LT(level(heard, kSpotify), 0.005) << "muting was not restored";
    else EXPECT_NEAR(level(heard, kSpotify), kLevel, kTolerance);
    EXPECT_NEAR(level(heard, kChrome), kLevel, kTolerance);

    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(5.0), 0);
    const auto pcm = process->pcm();
    EXPECT_NEAR(level(pcm, kSpotify, resumed), kLevel, kTolerance) << "the capture is not the same source";
    EXPECT_LT(level(pcm, kChrome, resumed), 0.005);
    ASSERT_TRUE(server->waitFor([&] { return playsToSink("spotify"); }, 3.0));
    expectNothingOfOurs();
    EXPECT_TRUE(process->badLines().empty());
}

INSTANTIATE_TEST_SUITE_P(PipeWire, ServerRestart,
                         ::testing::Values(RestartCase{"duringCapture", false, Away::comesBack},
                                           RestartCase{"duringMuting", true, Away::comesBack},
                                           RestartCase{"sigtermWhileAway", true, Away::sigterm},
                                           RestartCase{"parentDiesWhileAway", false, Away::parentDies}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace pwtest

// Starting against a server that is slow or gone: a server stopped for a
// while during start-up is waited for (the capture starts and delivers, no
// error); one that is not there, or never answers, ends start-up with the
// "audio-server" error and exit status 2, within the start-up wait.
#include <signal.h>

#include "pw_fixture.h"

namespace pwtest {
namespace {

// The server stopped with SIGSTOP and continued when this goes (also when
// a check fails half-way: the next test needs it running).
class Stopped {
public:
    explicit Stopped(pid_t daemon) : daemon_(daemon) { ::kill(daemon_, SIGSTOP); }
    ~Stopped() { resume(); }
    Stopped(const Stopped&) = delete;
    Stopped& operator=(const Stopped&) = delete;
    void resume() {
        if (daemon_ > 0) ::kill(daemon_, SIGCONT);
        daemon_ = 0;
    }

private:
    pid_t daemon_;
};

// quenvar-tap's connection to the server is being made once its loop
// thread exists: the step that waits for the server comes next.
bool connecting(const Tap& tap) { return hasThread(tap.pid(), "quenvar-pw"); }

enum class When { beforeTheSpawn, whileItConnects };
struct StopCase {
    const char* name;
    When when;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StoppedServer : public PipeWireTest, public ::testing::WithParamInterface<StopCase> {};

// Stopped for 2 s: as long as a swapping or overloaded machine keeps a
// server from answering.
TEST_P(StoppedServer, IsWaitedForAndTheCaptureDelivers) {
    play({{"spotify", kSpotify}});
    const pid_t daemon = server->daemonPid();
    ASSERT_GT(daemon, 0);
    std::optional<Stopped> stopped;
    if (GetParam().when == When::beforeTheSpawn) stopped.emplace(daemon);
    Tap tap({"--target", "spotify"});
    // Looked for without a pause: the server is stopped within a moment of
    // the thread's start, before the handshake's round trips are over.
    const auto limit = Clock::now() + std::chrono::seconds(20);
    while (!connecting(tap) && Clock::now() < limit) std::this_thread::yield();
    ASSERT_TRUE(connecting(tap)) << "quenvar-tap never began to connect";
    if (GetParam().when == When::whileItConnects) stopped.emplace(daemon);
    const auto stoppedAt = Clock::now();
    // What the process does meanwhile is its own: the server answers nothing.
    server->waitFor([&] { return tap.wait(0) >= 0; }, 2.0);
    EXPECT_FALSE(tap.waitEvent("error", 0)) << "an error while the server was merely stopped";
    EXPECT_GE(std::chrono::duration<double>(Clock::now() - stoppedAt).count(), 2.0);
    stopped->resume();

    const std::size_t start = captureFor(tap, 1.0);
    tap.signal(SIGTERM);
    EXPECT_EQ(tap.wait(5.0), 0);
    EXPECT_FALSE(tap.waitEvent("error", 0));
    const auto pcm = tap.pcm();
    EXPECT_NEAR(level(pcm, kSpotify, start + std::size_t(kRate / 5)), kLevel, kTolerance);
    EXPECT_TRUE(tap.badLines().empty());
    expectNothingOfOurs();
}

INSTANTIATE_TEST_SUITE_P(PipeWire, StoppedServer,
                         ::testing::Values(StopCase{"beforeTheSpawn", When::beforeTheSpawn},
                                           StopCase{"whileItConnects", When::whileItConnects}),
                         [](const auto& param) { return std::string(param.param.name); });

enum class Gone { down, stoppedForGood };
struct GoneCase {
    const char* name;
    Gone how;
};

void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }

class NoServer : public PipeWireTest, public ::testing::WithParamInterface<GoneCase> {};

// Not there (nothing listens on its socket), or there but answering
// nothing for longer than start-up waits: the one "audio-server" error,
// exit status 2, nothing on standard output, no hang.
TEST_P(NoServer, EndsTheStartWithTheAudioServerError) {
    std::optional<Stopped> stopped;
    if (GetParam().how == Gone::down) server->down();
    else stopped.emplace(server->daemonPid());

    Tap tap({"--target", "spotify"});
    EXPECT_EQ(tap.wait(40.0), 2);
    const auto events = tap.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(
        events[0],
        (nlohmann::json{
            {"event", "error"}, {"code", "audio-server"}, {"message", "Serveur audio introuvable."}, {"status", 0}}));
    EXPECT_EQ(tap.pcmBytes(), 0u);
    EXPECT_TRUE(tap.badLines().empty());

    if (GetParam().how == Gone::down) server->up();
}

INSTANTIATE_TEST_SUITE_P(PipeWire, NoServer,
                         ::testing::Values(GoneCase{"down", Gone::down},
                                           GoneCase{"stoppedForGood", Gone::stoppedForGood}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace pwtest

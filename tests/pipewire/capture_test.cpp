// quenvar-tap against a real audio server: what it captures, what the
// listener hears, and what it leaves behind.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "pw_fixture.h"

namespace pwtest {
namespace {

// --- which sources are captured --------------------------------------------

struct TargetCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<int> present;
    std::vector<int> absent;
    const char* mode;
};

void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class Targets : public PipeWireTest, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(Targets, CaptureExactlyTheTargetsSourcesAtTheirLevel) {
    const TargetCase& c = GetParam();
    play({{"spotify", kSpotify}, {"chrome", kChrome}, {"reaper", kDaw}, {"other", kOther}});

    Tap tap(c.args);
    auto format = tap.waitEvent("format", 20.0);
    ASSERT_TRUE(format) << "no format event";
    EXPECT_EQ((*format)["rate"], 48000.0);
    EXPECT_EQ((*format)["channels"], 2);
    EXPECT_EQ((*format)["mode"], c.mode);
    const std::size_t start = captureFor(tap, 1.0);
    tap.signal(SIGTERM);
    EXPECT_EQ(tap.wait(5.0), 0);

    const auto pcm = tap.pcm();
    const std::size_t from = start + std::size_t(kRate / 5);
    for (int hz : c.present) EXPECT_NEAR(level(pcm, hz, from), kLevel, kTolerance) << hz << " Hz should be captured";
    for (int hz : c.absent) EXPECT_LT(level(pcm, hz, from), 0.005) << hz << " Hz should not be captured";
    EXPECT_TRUE(tap.badLines().empty());
    expectNothingOfOurs();
}

INSTANTIATE_TEST_SUITE_P(
    PipeWire, Targets,
    ::testing::Values(TargetCase{"spotify", {"--target", "spotify"}, {kSpotify}, {kChrome, kDaw, kOther}, "app"},
                      // Chrome is known by its executable name only.
                      TargetCase{"chrome", {"--target", "chrome"}, {kChrome}, {kSpotify, kDaw, kOther}, "app"},
                      TargetCase{"defaultDaw", {}, {kDaw}, {kSpotify, kChrome, kOther}, "device"},
                      TargetCase{"dawMuted", {"--mute"}, {kDaw}, {kSpotify, kChrome, kOther}, "app"},
                      TargetCase{"all", {"--target", "all"}, {kSpotify, kChrome, kDaw, kOther}, {}, "global"}),
    [](const auto& param) { return std::string(param.param.name); });

// "all" with --mute: everything is captured and silenced for the listener,
// but the parent application, which is neither.
TEST_F(PipeWireTest, AllMutedLeavesTheParentApplicationOut) {
    play({{"spotify", kSpotify}, {"chrome", kChrome}});
    const std::string pids = server->dir() + "/tap.pid";
    setenv("QUENVAR_TEST_PIDS", pids.c_str(), 1);
    Tap wrapper({"--target", "all", "--mute"}, parentWrapper(kParent));
    const std::size_t start = captureFor(wrapper, 0.8);

    const auto heard = server->listen(0.8);
    EXPECT_NEAR(level(heard, kParent), kLevel, kTolerance) << "the parent's own sound must stay audible";
    EXPECT_LT(level(heard, kSpotify), 0.005);
    EXPECT_LT(level(heard, kChrome), 0.005);

    ::kill(readPid(pids), SIGTERM);
    EXPECT_EQ(wrapper.wait(5.0), 0);
    const auto pcm = wrapper.pcm();
    const std::size_t from = start + std::size_t(kRate / 10);
    EXPECT_NEAR(level(pcm, kSpotify, from), kLevel, kTolerance);
    EXPECT_NEAR(level(pcm, kChrome, from), kLevel, kTolerance);
    EXPECT_LT(level(pcm, kParent, from), 0.005) << "the parent must not be captured";

    const auto after = server->listen(0.6);
    EXPECT_NEAR(level(after, kSpotify), kLevel, kTolerance) << "the listener gets the sources back";
    EXPECT_NEAR(level(after, kChrome), kLevel, kTolerance);
    expectNothingOfOurs();
}

// --- following the source -------------------------------------------------

// A second process of the source starts, then the first ends: the same
// stream takes both in place, with no gap and no silent moment.
TEST_F(PipeWireTest, RefreshFollowsTheSourcesProcessesInPlace) {
    const pid_t first = play({{"spotify", kSpotify}}).front();
    Tap tap({"--target", "spotify"});
    ASSERT_TRUE(tap.waitEvent("started", 20.0));
    const auto started = Clock::now();
    const std::size_t start = tap.frames();
    const std::size_t window = std::size_t(kRate / 10);
    ASSERT_TRUE(server->waitFor([&] { return tap.frames() >= start + 6 * window; }, 3.0));
    const std::size_t alone = tap.frames();

    play({{"spotify", kSpotify2}});
    ASSERT_TRUE(tap.waitEvent("diag", 4.0, [](const auto& e) { return e.contains("apps") && e["apps"].size() == 2; }));
    server->kill({first});
    // Only the update after the 2-process one can list a single process.
    ASSERT_TRUE(tap.waitEvent("diag", 4.0, [](const auto& e) { return e.contains("apps") && e["apps"].size() == 1; }));
    const std::size_t second = tap.frames();
    ASSERT_TRUE(server->waitFor([&] { return tap.frames() >= second + std::size_t(0.5 * kRate); }, 3.0));
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    tap.signal(SIGTERM);
    EXPECT_EQ(tap.wait(5.0), 0);

    const auto pcm = tap.pcm();
    EXPECT_NEAR(level(pcm, kSpotify, start + 2 * window, alone - start - 2 * window), kLevel, kTolerance);
    EXPECT_LT(level(pcm, kSpotify2, start + 2 * window, alone - start - 2 * window), 0.005);
    EXPECT_NEAR(level(pcm, kSpotify2, second + window), kLevel, kTolerance);
    EXPECT_LT(level(pcm, kSpotify, second + window), 0.005);
    // Never a window without the source, from start to end.
    for (std::size_t at = start + window; at + window <= pcm.size() / 2; at += window)
        EXPECT_GT(level(pcm, kSpotify, at, window) + level(pcm, kSpotify2, at, window), 0.1)
            << "silent at " << double(at - start) / kRate << " s";
    // No frame lost: the stream was never restarted.
    EXPECT_GT(double(pcm.size() / 2 - start), (elapsed - 0.3) * kRate);
}

TEST_F(PipeWireTest, ASourceThatNeverPlaysIsReported) {
    play({{"chrome", kChrome}});
    Tap tap({"--target", "spotify"});
    EXPECT_EQ(tap.wait(15.0), 1);
    auto error = tap.waitEvent("error", 0.1);
    ASSERT_TRUE(error);
    EXPECT_EQ((*error)["code"], "app-not-playing");
    EXPECT_EQ((*error)["message"], "Spotify ne joue pas encore de son.");
    EXPECT_EQ((*error)["status"], 0);
    EXPECT_EQ(tap.pcmBytes(), 0u);
    expectNothingOfOurs();
}

// A stream that runs while the source plays exact zeros is said once; the
// source's tone, never.
TEST_F(PipeWireTest, ExactSilenceWhileTheSourcePlaysIsReportedOnce) {
    play({{"spotify", 0}, {"chrome", kChrome}});  // a sine of 0 Hz: exact zeros
    auto isSilence = [](const nlohmann::json& e) { return e.contains("silence"); };
    Tap silent({"--target", "spotify"});
    Tap heard({"--target", "chrome"});
    ASSERT_TRUE(silent.waitEvent("diag", 20.0, isSilence)) << "no silence report";
    captureFor(heard, 3.0);
    silent.signal(SIGTERM);
    heard.signal(SIGTERM);
    EXPECT_EQ(silent.wait(5.0), 0);
    EXPECT_EQ(heard.wait(5.0), 0);
    int reports = 0;
    for (const auto& event : silent.events()) reports += isSilence(event) ? 1 : 0;
    EXPECT_EQ(reports, 1);
    for (const auto& event : heard.events()) EXPECT_FALSE(isSilence(event)) << event.dump();
}

// --- muting ---------------------------------------------------------------

TEST_F(PipeWireTest, MuteCommandsSilenceTheSourceForTheListenerOnly) {
    play({{"spotify", kSpotify}, {"chrome", kChrome}});
    Tap tap({"--target", "spotify"});
    ASSERT_TRUE(tap.waitEvent("started", 20.0));

    tap.send("mute 1");
    auto mute = tap.waitEvent("mute", 5.0);
    ASSERT_TRUE(mute);
    EXPECT_EQ((*mute)["ok"], true);
    const std::size_t mutedFrom = tap.frames();
    const auto muted = server->listen(0.8);
    EXPECT_LT(level(muted, kSpotify), 0.005) << "the listener still hears the source";
    EXPECT_NEAR(level(muted, kChrome), kLevel, kTolerance) << "other sources must stay audible";

    tap.send("mute 0");
    ASSERT_TRUE(server->waitFor([&] { return playsToSink("spotify"); }, 3.0));
    const std::size_t mutedTo = tap.frames();
    const auto unmuted = server->listen(0.6);
    EXPECT_NEAR(level(unmuted, kSpotify), kLevel, kTolerance) << "mute 0 must give the source back";

    tap.signal(SIGTERM);
    EXPECT_EQ(tap.wait(5.0), 0);
    const auto pcm = tap.pcm();
    EXPECT_NEAR(level(pcm, kSpotify, mutedFrom, mutedTo - mutedFrom), kLevel, kTolerance)
        << "the capture keeps the source while it is muted";
    expectNothingOfOurs();
}

// Every end but SIGKILL gives the listener back the source that "mute 1"
// silenced; a failed write of the PCM stream too, although it leaves the
// muter on.
enum class End { sigterm, parentDeath, stdoutClosed };
struct EndCase {
    const char* name;
    End end;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class Endings : public PipeWireTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(Endings, GiveTheMutedSourceBack) {
    play({{"spotify", kSpotify}, {"chrome", kChrome}});
    const std::string pids = server->dir() + "/tap.pid";
    setenv("QUENVAR_TEST_PIDS", pids.c_str(), 1);
    Tap wrapper({"--target", "spotify"}, parentWrapper(0));
    ASSERT_TRUE(wrapper.waitEvent("started", 20.0));
    const pid_t tap = readPid(pids);
    ASSERT_GT(tap, 0);
    wrapper.send("mute 1");
    ASSERT_TRUE(wrapper.waitEvent("mute", 5.0));
    EXPECT_LT(level(server->listen(0.6), kSpotify), 0.005) << "mute 1 must silence the source";

    switch (GetParam().end) {
        case End::sigterm:
            ::kill(tap, SIGTERM);
            EXPECT_EQ(wrapper.wait(5.0), 0);
            break;
        case End::parentDeath:
            wrapper.signal(SIGKILL);
            wrapper.wait(5.0);
            EXPECT_EQ(reap(tap, 5.0), 0);
            break;
        case End::stdoutClosed:
            wrapper.closeOutput();
            EXPECT_EQ(wrapper.wait(5.0), 0);
            break;
    }
    ASSERT_TRUE(server->waitFor([&] { return playsToSink("spotify"); }, 3.0));
    const auto after = server->listen(0.6);
    EXPECT_NEAR(level(after, kSpotify), kLevel, kTolerance);
    EXPECT_NEAR(level(after, kChrome), kLevel, kTolerance);
    expectNothingOfOurs();
}

INSTANTIATE_TEST_SUITE_P(PipeWire, Endings,
                         ::testing::Values(EndCase{"sigterm", End::sigterm}, EndCase{"parentDeath", End::parentDeath},
                                           EndCase{"stdoutClosed", End::stdoutClosed}),
                         [](const auto& param) { return std::string(param.param.name); });

// The crash record, behind the guardian: both killed, the next start puts the
// links back.
TEST_F(PipeWireTest, SigkillWhileMutingIsRepairedByTheNextStart) {
    play({{"spotify", kSpotify}, {"chrome", kChrome}});
    {
        Tap killed({"--target", "spotify", "--mute"});
        ASSERT_TRUE(killed.waitEvent("started", 20.0));
        // The guardian first: this is the case it cannot cover.
        const auto guardians = childrenNamed(killed.pid(), "quenvar-guard");
        ASSERT_EQ(guardians.size(), 1u);
        ::kill(guardians.front(), SIGKILL);
        ASSERT_TRUE(server->waitFor([&] { return childrenNamed(killed.pid(), "quenvar-guard").empty(); }, 3.0));
        killed.signal(SIGKILL);
        killed.wait(5.0);
    }
    EXPECT_LT(level(server->listen(0.5), kSpotify), 0.005) << "nothing could restore the source yet";

    Tap next({"--target", "chrome"});
    ASSERT_TRUE(next.waitEvent("started", 20.0));
    // The links it puts back take effect in the server's own time, and the
    // source is heard at its level within a few listens.
    ASSERT_TRUE(server->waitFor([&] { return playsToSink("spotify"); }, 3.0))
        << "the next start must give the source back";
    std::vector<double> levels;
    const bool heardAgain = server->waitFor(
        [&] {
            levels.push_back(level(server->listen(0.6), kSpotify));
            return std::abs(levels.back() - kLevel) < kTolerance;
        },
        4.0);
    std::string seen;
    for (double l : levels) seen += std::to_string(l) + " ";
    ASSERT_TRUE(heardAgain) << "the source is linked again but not heard at its level: " << seen;
    const auto heard = server->listen(0.6);
    EXPECT_NEAR(level(heard, kSpotify), kLevel, kTolerance) << "the next start must give the source back";
    next.signal(SIGTERM);
    EXPECT_EQ(next.wait(5.0), 0);
    expectNothingOfOurs();
}

// --- standard output ------------------------------------------------------

// A reader that stops reading stalls neither the server nor the process:
// the listener hears no glitch, the process still ends on SIGTERM, and the
// capture carries on with current sound once reading resumes.
TEST_F(PipeWireTest, BlockedStandardOutputStallsNothing) {
    play({{"spotify", kSpotify}, {"chrome", kChrome}});
    Tap tap({"--target", "spotify", "--mute"});
    ASSERT_TRUE(tap.waitEvent("started", 20.0));
    tap.holdOutput(true);
    ASSERT_TRUE(server->waitFor([&] { return tap.outputFull(); }, 5.0)) << "the pipe never filled";
    const auto heard = server->listen(2.0);  // the ring fills and overflows meanwhile
    EXPECT_GT(minLevel(heard, kChrome, std::size_t(kRate / 5)), 0.1) << "the listener heard a glitch";
    EXPECT_LT(level(heard, kSpotify), 0.005);

    tap.holdOutput(false);
    const std::size_t resumed = tap.frames();
    ASSERT_TRUE(server->waitFor([&] { return tap.frames() >= resumed + std::size_t(2.5 * kRate); }, 5.0));
    const auto pcm = tap.pcm();
    EXPECT_NEAR(level(pcm, kSpotify, pcm.size() / 2 - std::size_t(0.5 * kRate)), kLevel, kTolerance);

    tap.holdOutput(true);
    ASSERT_TRUE(server->waitFor([&] { return tap.outputFull(); }, 5.0)) << "the pipe never filled";
    tap.signal(SIGTERM);
    EXPECT_EQ(tap.wait(5.0), 0) << "a blocked write must not keep the process from ending";
    ASSERT_TRUE(server->waitFor([&] { return playsToSink("spotify"); }, 3.0));
    expectNothingOfOurs();
}

// A fake Spotify that plays a counter: frame n holds the value n in both
// channels (exact in float up to 2^24), so every frame that goes missing
// shows as a jump. Returns its PID, once it plays to the sink.
pid_t playCounter(Server& server) {
    const std::string command =
        "python3 -c 'import sys, array\n"
        "out = sys.stdout.buffer\n"
        "n = 1\n"
        "while True:\n"
        "    out.write(array.array(\"f\", [float(n + k // 2) for k in range(2048)]).tobytes())\n"
        "    n += 1024\n"
        "' 2>/dev/null | pw-cat --playback --format f32 --rate 48000 --channels 2 "
        "-P '{ application.id = com.spotify.Client application.name = Spotify node.name = counter }' - "
        ">/dev/null 2>&1 & echo $! | tee -a '" +
        server.dir() + "/pids'";
    const pid_t pid = static_cast<pid_t>(std::stol(shell(command)));
    server.waitFor(
        [&] {
            for (const auto& [out, in] : server.links())
                if (out == "counter:output_FL" && in.starts_with("quenvar-null-sink:")) return true;
            return false;
        },
        5.0);
    return pid;
}

// The counter's frames, both channels alike, each one more than the one
// before: no gap, no repeat (silence the server inserts is no loss).
void expectWholeCounter(const std::vector<float>& pcm) {
    float last = 0;
    for (std::size_t f = 0; f + 1 < pcm.size(); f += 2) {
        const float value = pcm[f];
        ASSERT_EQ(value, pcm[f + 1]) << "frame " << f / 2;
        if (value == 0.0f) continue;
        ASSERT_TRUE(last == 0.0f || value == last + 1)
            << "frame " << f / 2 << " holds " << value << " after " << last << ": a gap or a repeat";
        last = value;
    }
    EXPECT_GT(last, 0.0f) << "no counter frame at all";
}

// A reader that stops reading for seconds loses frames once the backlog is
// full, and is told how many: "diag" events {"dropped": N}, at most one a
// second, adding up to the frames missing from the stream.
TEST_F(PipeWireTest, DroppedFramesAreReported) {
    apps.push_back(playCounter(*server));
    Tap tap({"--target", "spotify"});
    ASSERT_TRUE(tap.waitEvent("started", 20.0));
    ASSERT_TRUE(server->waitFor([&] { return tap.frames() >= std::size_t(kRate / 2); }, 5.0));
    auto drops = [&] {
        std::vector<nlohmann::json> found;
        for (const auto& event : tap.events())
            if (event.contains("dropped")) found.push_back(event);
        return found;
    };
    EXPECT_TRUE(drops().empty()) << "frames dropped while the reader reads";

    const auto begin = Clock::now();
    tap.holdOutput(true);
    // When each event arrives, to a poll's precision.
    std::vector<double> arrivals;
    auto watch = [&](double seconds) {
        const auto until =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        while (Clock::now() < until) {
            const std::size_t count = drops().size();
            while (arrivals.size() < count)
                arrivals.push_back(std::chrono::duration<double>(Clock::now() - begin).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    watch(6.0);
    tap.holdOutput(false);
    watch(2.5);  // the backlog arrives; the last count follows within a second
    tap.signal(SIGTERM);
    EXPECT_EQ(tap.wait(5.0), 0);

    const auto events = drops();
    ASSERT_GE(events.size(), 2u) << "a stall of seconds is reported more than once";
    double reported = 0;
    for (const auto& event : events) {
        EXPECT_EQ(event.size(), 2u) << event.dump();
        EXPECT_EQ(event.value("event", ""), "diag");
        ASSERT_TRUE(event["dropped"].is_number_unsigned()) << event.dump();
        EXPECT_GT(event["dropped"].get<std::uint64_t>(), 0u);
        reported += event["dropped"].get<double>();
    }
    for (std::size_t i = 1; i < arrivals.size(); ++i)
        EXPECT_GT(arrivals[i] - arrivals[i - 1], 0.9) << "events " << i - 1 << " and " << i << " within a second";

    // The frames missing from the counter (silence the server inserts, zeros,
    // is no loss).
    const auto pcm = tap.pcm();
    double missing = 0, last = 0;
    for (std::size_t f = 0; f + 1 < pcm.size(); f += 2) {
        const float value = pcm[f];
        ASSERT_EQ(value, pcm[f + 1]) << "frame " << f / 2;
        if (value == 0.0f) continue;
        if (last > 0 && value > last + 1) missing += value - last - 1;
        last = value;
    }
    EXPECT_GT(reported, 1.5 * kRate) << "the stall outlasts the backlog by seconds";
    // On a loaded machine the server may skip a late cycle of the fake
    // application, or hand over its last buffer twice: a few cycles either
    // way.
    EXPECT_NEAR(reported, missing, 0.15 * kRate);
}

// Nothing is lost at SIGTERM: every frame the process took from the server
// before the stop reaches standard output before it exits, as whole frames.
// It matters when frames wait in the process: the reader pauses until the
// pipe is full and most of a second of frames waits behind it (well within
// the backlog's room, so nothing is dropped), then reads again, at a few
// times the graph's rate, and the stop comes at once, the backlog still
// there.
TEST_F(PipeWireTest, SigtermWritesTheWholeBacklog) {
    apps.push_back(playCounter(*server));
    Tap tap({"--target", "spotify"});
    ASSERT_TRUE(tap.waitEvent("started", 20.0));
    ASSERT_TRUE(server->waitFor([&] { return tap.frames() >= std::size_t(kRate / 2); }, 5.0));

    // The graph had produced at least the frames read by now, and goes on at
    // its rate (frames the source is late for come as zeros).
    const auto seen = Clock::now();
    const std::size_t seenFrames = tap.frames();
    tap.paceOutput(6 * kRate);
    tap.holdOutput(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));  // the pause the frames must survive
    ASSERT_TRUE(server->waitFor([&] { return tap.outputFull(); }, 5.0)) << "no frames wait in the process";
    tap.holdOutput(false);
    const auto stop = Clock::now();
    tap.signal(SIGTERM);
    EXPECT_EQ(tap.wait(5.0), 0);

    for (const auto& event : tap.events())
        ASSERT_FALSE(event.contains("dropped")) << "frames were dropped, the run shows nothing: " << event.dump();
    EXPECT_EQ(tap.pcmBytes() % 8, 0u) << "the stream ends inside a frame";
    const auto pcm = tap.pcm();
    expectWholeCounter(pcm);
    // Up to the stop, the graph's time since `seen`: a process that drops
    // what waits in it at exit falls short by most of the pause; a few
    // cycles are the measure's own slack.
    const double elapsed = std::chrono::duration<double>(stop - seen).count();
    const double written = double(pcm.size() / 2 - seenFrames) / kRate;
    EXPECT_GT(written, elapsed - 0.2) << "the frames up to the stop did not all reach standard output: short by "
                                      << elapsed - written << " s";
}

// A parent may hand over a local socket instead of a pipe for standard output
// (some runtimes do): the stream is the same, whole frames in order, up to
// the stop.
TEST_F(PipeWireTest, SocketOutputCarriesTheWholeStream) {
    apps.push_back(playCounter(*server));
    Tap tap({"--target", "spotify"}, "", Tap::Stdout::socket);
    ASSERT_TRUE(tap.waitEvent("started", 20.0));
    ASSERT_TRUE(server->waitFor([&] { return tap.frames() >= std::size_t(kRate); }, 5.0));
    tap.signal(SIGTERM);
    EXPECT_EQ(tap.wait(5.0), 0);
    for (const auto& event : tap.events()) EXPECT_FALSE(event.contains("dropped")) << event.dump();
    EXPECT_EQ(tap.pcmBytes() % 8, 0u) << "the stream ends inside a frame";
    expectWholeCounter(tap.pcm());
}

}  // namespace
}  // namespace pwtest

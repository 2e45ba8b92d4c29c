// The process under faults, as its parent sees it: signals at random moments
// (the backend's start included), a reader that stops reading, standard output
// closed together with SIGTERM, the parent killed while muting or gone during
// start-up. Every stop is honoured, within about a second whatever the pipes
// do; the process ends once, with every object it created destroyed once and
// the listener hearing the source again. Random moments come from fixed seeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "capture_checks.h"
#include "tap_process.h"

namespace quenvar::test {
namespace {

using Clock = std::chrono::steady_clock;

// A machine whose source has `idle` more processes that never play: reading
// the scenario then takes a while (a few hundred milliseconds for 8000 on a
// loaded machine, several seconds under the thread sanitizer).
json largeMachine(int idle) {
    json s = baseScenario();
    for (int k = 0; k < idle; ++k)
        s["processes"].push_back({{"id", 1000 + k},
                                  {"pid", 9000 + k},
                                  {"bundleID", "org.example.idle"},
                                  {"devices", json::array()},
                                  {"from", 1e6},
                                  {"signal", {{"kind", "silence"}}}});
    return s;
}

// Every object the process created was destroyed exactly once, nothing was
// destroyed that it had not created, and nothing of ours was live at exit.
void expectEachDestroyedOnce(TapProcess& p) {
    const auto lines = p.journal();
    std::map<std::string, int> destroyed;
    std::vector<std::string> created;
    for (const json& line : lines) {
        const std::string op = line.value("op", "");
        auto key = [&](const char* kind, const char* field) { return kind + std::string(":") + line.at(field).dump(); };
        if (op == "createTap" && line.value("status", -1) == 0) created.push_back(key("tap", "id"));
        if (op == "createAggregate" && line.value("status", -1) == 0) created.push_back(key("aggregate", "id"));
        if (op == "createIOProc" && line.value("status", -1) == 0) created.push_back(key("ioProc", "proc"));
        if (op == "destroyTap") ++destroyed[key("tap", "id")];
        if (op == "destroyAggregate") ++destroyed[key("aggregate", "id")];
        if (op == "destroyIOProc") ++destroyed[key("ioProc", "proc")];
    }
    for (const std::string& object : created) EXPECT_EQ(destroyed[object], 1) << object;
    for (const auto& [object, times] : destroyed)
        EXPECT_NE(std::find(created.begin(), created.end(), object), created.end())
            << "destroyed, never created: " << object;
    expectNothingLive(p);
    EXPECT_EQ(listenerMuted(lines), json::array()) << "the listener is left without the source";
}

void expectEndedAfterTeardown(TapProcess& p, std::chrono::milliseconds within) {
    const Exit exit = p.wait(within);
    ASSERT_TRUE(exit.exited) << (exit.status < 0 ? "still running" : "killed by signal " + std::to_string(exit.status));
    EXPECT_EQ(exit.status, 0);
    expectEachDestroyedOnce(p);
    expectCleanStderr(p);
}

// --- a stop is never lost ------------------------------------------------------

// SIGTERM or SIGINT at a random moment of a process whose start takes a while:
// before the entry point, while the scenario is read, while the target is
// resolved, or while capturing. Either nothing existed yet and the signal
// ended the process as its default action does, or the process tore down and
// exited with status 0. It never goes on capturing. The moments are spread
// over one and a half times the start-up measured first, so that every build
// (the sanitizers' are slower) is hit throughout its start-up.
TEST(SignalsAtRandomMoments, NoStopIsLost) {
    const json scenario = largeMachine(8000);
    Clock::duration startUp;
    {
        const auto launched = Clock::now();
        TapProcess p({}, scenario);
        ASSERT_TRUE(p.waitEvent("started", 60s)) << p.errText();
        startUp = Clock::now() - launched;
    }
    std::mt19937 random(20261217);
    std::uniform_int_distribution<long long> permille(0, 1500);
    for (int batch = 0; batch < 3; ++batch) {
        struct Trial {
            std::unique_ptr<TapProcess> process;
            Clock::time_point at;
            int signo;
        };
        std::vector<Trial> trials;
        for (int k = 0; k < 4; ++k) {
            const int signo = random() % 2 ? SIGTERM : SIGINT;
            const auto delay = startUp * permille(random) / 1000;
            trials.push_back(
                {std::make_unique<TapProcess>(std::vector<std::string>{}, scenario), Clock::now() + delay, signo});
        }
        std::vector<Trial*> order;
        for (Trial& t : trials) order.push_back(&t);
        std::sort(order.begin(), order.end(), [](Trial* a, Trial* b) { return a->at < b->at; });
        for (Trial* t : order) {
            std::this_thread::sleep_until(t->at);
            t->process->signal(t->signo);
        }
        for (Trial& t : trials) {
            TapProcess& p = *t.process;
            SCOPED_TRACE("batch " + std::to_string(batch) + ", signal " + std::to_string(t.signo));
            const Exit exit = p.wait(std::chrono::duration_cast<std::chrono::milliseconds>(2 * startUp) + 5s);
            ASSERT_TRUE(exit.exited || exit.status > 0) << "the stop was lost: still running";
            if (!exit.exited) {
                EXPECT_EQ(exit.status, t.signo);
                EXPECT_TRUE(p.journalOf("createTap").empty()) << "ended by default action after creating objects";
            } else {
                EXPECT_EQ(exit.status, 0);
                expectEachDestroyedOnce(p);
            }
        }
    }
}

// --- teardown is bounded ----------------------------------------------------------

class StalledReader : public ::testing::TestWithParam<EndingCase> {};

// The parent stops reading standard output: the pipe fills and the audio
// block waits to write. Every stop still ends the process, with the whole
// teardown (within about a second: bench/ measures it; here the limit only
// ends a hang, which is the fault).
TEST_P(StalledReader, EveryStopEndsTheProcess) {
    const Ending ending = GetParam().ending;
    TapProcess::Launch launch{{}, baseScenario(), std::nullopt, ending == Ending::parentDies, "mute 1\n"};
    launch.readOut = false;
    TapProcess p(launch);
    ASSERT_TRUE(p.waitEvent("mute")) << p.errText();
    // Full: what is left would not hold a block (512 frames of 8 bytes).
    ASSERT_TRUE(p.waitPipeFull(true, 4096)) << p.errText();
    end(p, ending);
    expectEndedAfterTeardown(p, 60s);
}

INSTANTIATE_TEST_SUITE_P(Ways, StalledReader, ::testing::ValuesIn(kEndings), RowName());

// The parent stops reading standard error, and a burst of commands fills it
// with "mute" events: the main queue waits to write one. SIGTERM still ends
// the process with the whole teardown.
TEST(StalledEventReader, SigtermEndsTheProcess) {
    TapProcess::Launch launch{{}, baseScenario(), std::nullopt, false, "mute 1\n"};
    launch.readErr = false;
    TapProcess p(launch);
    ASSERT_TRUE(p.waitOutBytes(4096 * 8));
    std::string burst;
    for (int k = 0; k < 4000; ++k) burst += "mute 1\n";  // 4000 events of 27 bytes: more than the pipe holds
    p.write(burst);
    // Full: events go in whole, page by page, so the writes wait with up to
    // about a page free (measured: 61195 of 65536 bytes); two pages are the
    // margin.
    ASSERT_TRUE(p.waitPipeFull(false, 2 * 4096));
    p.signal(SIGTERM);
    const Exit exit = p.wait();
    ASSERT_TRUE(exit.exited) << (exit.status < 0 ? "still running" : "killed by signal " + std::to_string(exit.status));
    EXPECT_EQ(exit.status, 0);
    expectEachDestroyedOnce(p);
}

// --- one way out -------------------------------------------------------------------

// Standard output closed while muting, alone or together with SIGTERM in
// either order: the failed write and the signal are one end, taken once on the
// main queue — the muter off, the capture torn down, each object once, status 0.
TEST(StdoutClosed, WhileMutingEndsOnceWithEverythingTornDown) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> gapUs(0, 3000);
    enum class Order { closeOnly, closeThenTerm, termThenClose };
    for (int run = 0; run < 12; ++run) {
        const Order order = Order(run % 3);
        SCOPED_TRACE("run " + std::to_string(run));
        TapProcess p({}, baseScenario());
        p.write("mute 1\n");
        ASSERT_TRUE(p.waitEvent("mute")) << p.errText();
        ASSERT_TRUE(p.waitOutBytes(4096 * 8));
        const auto gap = std::chrono::microseconds(gapUs(random));
        if (order == Order::termThenClose) p.signal(SIGTERM);
        if (order == Order::termThenClose) std::this_thread::sleep_for(gap);
        p.closeOut();
        if (order == Order::closeThenTerm) {
            std::this_thread::sleep_for(gap);
            p.signal(SIGTERM);
        }
        expectEndedAfterTeardown(p, 60s);
    }
}

// --- the parent's death -----------------------------------------------------------

// True once the process has SIGTERM blocked: its entry point has begun (the
// parent-death signal is asked for before that), and start-up goes on.
bool entryPointBegun(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigBlk:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
    return false;
}

// The parent dies while the process is still reading its scenario: the kernel
// tells the process at once, which ends before creating anything.
TEST(ParentDies, DuringTheBackendsStartNothingIsCreated) {
    TapProcess p(TapProcess::Launch{{}, largeMachine(8000), std::nullopt, true, ""});
    const auto deadline = Clock::now() + 60s;
    while (!entryPointBegun(p.pid()) && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(p.journal().empty()) << "the scenario was read before the test could act";
    p.killParent();
    const Exit exit = p.wait();
    ASSERT_TRUE(exit.exited || exit.status > 0) << "the orphan lives on";
    EXPECT_TRUE(p.journalOf("createTap").empty()) << "the orphan went on with its start-up";
}

// The parent is killed (no chance to say anything) while muting: the process
// ends after the whole teardown and the listener hears the source again.
TEST(ParentDies, KilledWhileMutingLeavesNothingMuted) {
    TapProcess p(TapProcess::Launch{{}, baseScenario(), std::nullopt, true, "mute 1\n"});
    ASSERT_TRUE(p.waitEvent("mute")) << p.errText();
    ASSERT_FALSE(listenerMuted(p.journal()).empty());
    p.killParent(SIGKILL);
    expectEndedAfterTeardown(p, 3s);
}

}  // namespace
}  // namespace quenvar::test

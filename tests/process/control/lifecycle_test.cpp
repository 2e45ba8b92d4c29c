// How the process ends: SIGTERM and SIGINT, the parent's death and a reader
// that goes away, during capture and during the start-up waits. Every way out
// tears down in reverse order of creation and exits with status 0.
#include <gtest/gtest.h>

#include <csignal>
#include <ostream>

#include "capture_checks.h"
#include "tap_process.h"

namespace quenvar::test {
namespace {

// The teardown removed exactly what start-up created, in reverse order.
void expectFullTeardown(TapProcess& p) {
    const auto ops = objectOps(p.journal());
    ASSERT_EQ(opNames(ops), fullLife());
    const json& tap = ops[0];
    const json& aggregate = ops[1];
    const json& proc = ops[2];
    for (const json& line : ops) EXPECT_EQ(line.value("status", -1), 0) << line.dump();
    EXPECT_EQ(ops[4].value("proc", 0), proc.value("proc", -1));
    EXPECT_EQ(ops[5].value("proc", 0), proc.value("proc", -1));
    EXPECT_EQ(ops[6].value("id", 0), aggregate.value("id", -1));
    EXPECT_EQ(ops[7].value("id", 0), tap.value("id", -1));
    expectNothingLive(p);
}

void expectExitZero(TapProcess& p, std::chrono::milliseconds timeout = 5s) {
    const Exit exit = p.wait(timeout);
    EXPECT_TRUE(exit.exited) << "not ended through exit: " << exit.status;
    EXPECT_EQ(exit.status, 0);
}

// Only a process started through an intermediate parent can lose its parent;
// the others are the test's own children, whose exit it can wait for at once.
TapProcess::Launch launch(const json& scenario, Ending ending) {
    return TapProcess::Launch{{}, scenario, std::nullopt, ending == Ending::parentDies, ""};
}

class Ends : public ::testing::TestWithParam<EndingCase> {};

TEST_P(Ends, DuringCaptureAfterTeardownWithStatusZero) {
    TapProcess p(launch(machine(), GetParam().ending));
    ASSERT_TRUE(p.waitEvent("started")) << p.errText();
    ASSERT_TRUE(p.waitOutBytes(4096 * 8));
    end(p, GetParam().ending);
    // The parent watchdog looks once a second.
    expectExitZero(p);
    expectFullTeardown(p);
    EXPECT_TRUE(p.eventsOf("error").empty());
    expectCleanStderr(p);
}

// The DAW's audio appears at 1.0 s: start-up sleeps twice for real. Whatever
// arrives meanwhile is acted on once capture has started.
TEST_P(Ends, DuringStartupWaitsOnlyAfterCaptureStarted) {
    json scenario = machine();
    scenario["sleepScale"] = 1.0;
    byId(scenario["processes"], 100)["from"] = 1.0;
    TapProcess p(launch(scenario, GetParam().ending));
    ASSERT_TRUE(p.waitJournal("sleep"));
    ASSERT_TRUE(p.journalOf("createTap").empty()) << "start-up went on before the test could act";
    end(p, GetParam().ending);

    expectExitZero(p, 10s);
    EXPECT_EQ(sleeps(p), (std::vector<double>{0.5, 0.5}));
    EXPECT_TRUE(p.waitEvent("started"));
    EXPECT_EQ(eventKinds(p).at(0), "format");
    expectFullTeardown(p);
    expectCleanStderr(p);
}

INSTANTIATE_TEST_SUITE_P(Ways, Ends, ::testing::ValuesIn(kEndings), RowName());

// The reader of the stream closes its end: the next write fails, the capture is
// torn down from the audio side and the process exits with status 0, silently.
TEST(ReaderGoesAway, EndsAfterTeardownWithStatusZero) {
    TapProcess p({}, machine());
    ASSERT_TRUE(p.waitEvent("started")) << p.errText();
    ASSERT_TRUE(p.waitOutBytes(2048 * 8));
    p.closeOut();
    expectExitZero(p);
    expectFullTeardown(p);
    EXPECT_TRUE(p.eventsOf("error").empty());
    expectCleanStderr(p);
}

}  // namespace
}  // namespace quenvar::test

// A DAW that quits: the capture says so once ({"event":"diag","source":
// "gone"}) and goes on, so that its parent can start a capture that finds the
// DAW when it comes back. Other captures follow their source themselves and
// never say it.
#include <gtest/gtest.h>

#include <csignal>

#include "capture_checks.h"
#include "tap_process.h"

namespace quenvar::test {
namespace {

struct GoneCase {
    std::string name;
    std::vector<std::string> args;
    double until;  // when the source's process ends (seconds); < 0: never
    std::size_t reports;
    friend void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }
};

class SourceGone : public ::testing::TestWithParam<GoneCase> {};

TEST_P(SourceGone, IsSaidOnceForADawAndTheCaptureGoesOn) {
    const GoneCase& c = GetParam();
    json s = baseScenario();
    s["sleepScale"] = 1.0;
    s["applications"].push_back(application(500, "com.apple.Music", "Musique"));
    s["processes"].push_back(process(200, 500, "com.apple.Music", {10}, dc({0.1, 0.1})));
    for (auto& p : s["processes"])
        if (c.until >= 0) p["until"] = c.until;
    TapProcess p(c.args, s);
    ASSERT_TRUE(p.waitEvent("started"));
    // The stream runs in real time: 3.4 s of it have seen two refresh ticks
    // (1.5 s and 3.0 s after start-up), the first one after the end.
    ASSERT_TRUE(p.waitOutBytes(std::size_t(3.4 * 48000) * 8));
    std::size_t reports = 0;
    for (const json& diag : p.eventsOf("diag"))
        if (diag.value("source", "") == "gone") ++reports;
    EXPECT_EQ(reports, c.reports);
    p.signal(SIGTERM);
    const Exit exit = p.wait();
    EXPECT_TRUE(exit.exited && exit.status == 0) << "the capture goes on until told to stop";
}

INSTANTIATE_TEST_SUITE_P(Capture, SourceGone,
                         ::testing::Values(GoneCase{"dawQuits", {}, 1.0, 1}, GoneCase{"dawPlaysOn", {}, -1, 0},
                                           GoneCase{"mutedDawQuits", {"--mute"}, 1.0, 1},
                                           // A named application is followed by the refresh: its
                                           // processes may come back under any ID.
                                           GoneCase{"namedApplicationQuits", {"--target", "music"}, 1.0, 0},
                                           GoneCase{"allSound", {"--target", "all"}, 1.0, 0}),
                         [](const auto& param) { return param.param.name; });

}  // namespace
}  // namespace quenvar::test

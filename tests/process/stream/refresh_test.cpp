// The tap follows the source's processes while capture runs: the running tap
// gets a new description in place, and the stream goes on without a gap.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "capture_checks.h"
#include "tap_process.h"

namespace quenvar::test {
namespace {

constexpr double kRate = 48000;
constexpr int kIOFrames = 512;

json sine(double hz, double amplitude = 0.25) { return {{"kind", "sine"}, {"hz", hz}, {"amplitude", amplitude}}; }

json during(json process, double from, double until = -1) {
    process["from"] = from;
    if (until >= 0) process["until"] = until;
    return process;
}

// A process that comes or goes is taken in at once (the process list's
// listener); a refused write is tried again at the next tick. The refresh
// ticks come 1.5 s, 3.0 s and 4.5 s after start-up, which takes a
// few milliseconds, or a few hundred on a loaded machine: every lifetime below
// ends at least 0.2 s before the tick that must see it over, and, with a
// start-up of up to 0.5 s, 0.2 s after the last tone window that must still
// hear it. (The stream holds what played when its frames were due, however
// late the simulated device's cycles run, so a window's place in the stream
// is its place in time.)
//
// A music application whose main process (200, 1 kHz on the left) ends at
// 2.8 s and whose helper (201, 3 kHz) lives from 0.7 s to 4.2 s; a DAW (100,
// 5 kHz) plays alongside and is never captured.
json musicScenario() {
    json s = baseScenario();
    s["applications"] = {application(500, "com.apple.Music", "Musique"),
                         application(4242, "com.cockos.reaper", "REAPER")};
    s["processes"] = {during(process(200, 500, "com.apple.Music", {10}, sine(1000)), 0, 2.8),
                      during(process(201, 501, "com.apple.Music.AudioHelper", {10}, sine(3000)), 0.7, 4.2),
                      process(100, 4242, "com.cockos.reaper", {10}, sine(5000))};
    return s;
}

// The parent application (300 at 3 kHz until 2.8 s, 301 at 4 kHz from 0.7 s
// to 4.2 s) and a DAW (100, 1 kHz).
json parentScenario() {
    json s = baseScenario();
    s["applications"] = {{{"pid", 1}, {"bundleID", "com.quenvar.Meter"}, {"name", "Quenvar"}, {"parent", true}},
                         application(4242, "com.cockos.reaper", "REAPER")};
    s["processes"] = {during(process(300, 600, "com.quenvar.Meter", {10}, sine(3000)), 0, 2.8),
                      during(process(301, 601, "com.quenvar.Meter.Helper", {10}, sine(4000)), 0.7, 4.2),
                      process(100, 4242, "com.cockos.reaper", {10}, sine(1000))};
    return s;
}

struct Write {
    std::vector<int> processes;  // sorted
    int status;
};

// How loud a tone is on the left channel over a stretch of the stream, the
// stretch given in seconds after an anchor: -1 the capture device's start, k
// the k-th description write.
struct Tone {
    int anchor;
    double from, to;
    double hz;
    double level;  // 0: absent
};

struct RefreshCase {
    std::string name;
    std::vector<std::string> args;
    json scenario;
    std::string kind;
    int mute;
    std::vector<Write> writes;
    std::vector<json> diags;  // "diag" events with an "update", in order
    std::vector<Tone> tones;
    json listener;  // what the listener does not hear before the teardown
};

std::vector<int> sorted(const json& ids) {
    auto list = ids.get<std::vector<int>>();
    std::sort(list.begin(), list.end());
    return list;
}

json appsDiag(std::vector<std::string> apps) { return {{"event", "diag"}, {"update", "apps"}, {"apps", apps}}; }
json failedDiag(int status) { return {{"event", "diag"}, {"update", "failed"}, {"status", status}}; }

std::vector<RefreshCase> refreshCases() {
    json refused = musicScenario();
    refused["processes"][0].erase("until");
    refused["processes"][1].erase("until");
    refused["faults"] = {{"setTapDescription", {{"status", -66}, {"times", 2}}}};
    return {
        {"sourceProcessesComeAndGo",
         {"--target", "music"},
         musicScenario(),
         "mixdown",
         0,
         {{{200, 201}, 0}, {{201}, 0}},  // none when they have all ended: the tap keeps the last list
         {appsDiag({"com.apple.Music", "com.apple.Music.AudioHelper"}), appsDiag({"com.apple.Music.AudioHelper"})},
         {{-1, 0.8, 1.3, 1000, 0.25},
          {-1, 0.1, 0.5, 3000, 0},  // before the helper
          {0, 0.1, 0.6, 1000, 0.25},
          {0, 0.1, 0.6, 3000, 0.25},
          {1, 0.1, 0.35, 3000, 0.25},
          {0, 0.1, 0.6, 5000, 0}},
         json::array()},
        {"refusedWriteRetriedEveryTick",
         {"--target", "music"},
         refused,
         "mixdown",
         0,
         {{{200, 201}, -66}, {{200, 201}, -66}, {{200, 201}, 0}},
         {failedDiag(-66), failedDiag(-66), appsDiag({"com.apple.Music", "com.apple.Music.AudioHelper"})},
         {{1, 0.1, 1.2, 3000, 0}, {2, 0.1, 0.35, 3000, 0.25}},
         json::array()},
        {"parentProcessesLeftOutComeAndGo",
         {"--target", "all", "--mute"},
         parentScenario(),
         "global",
         2,
         {{{300, 301}, 0}, {{301}, 0}, {{}, 0}},  // left out: nothing once they have all ended
         {},
         {{-1, 0.1, 0.6, 3000, 0}, {0, 0.1, 0.6, 4000, 0}, {0, 0.1, 0.6, 1000, 0.25}},
         json::array({100})},
    };
}

std::vector<json> linesOf(const std::vector<json>& journal, const std::string& op) {
    std::vector<json> out;
    for (const json& line : journal)
        if (line.value("op", "") == op) out.push_back(line);
    return out;
}

TEST(TapRefresh, DescriptionChangesInPlaceWithoutGap) {
    const auto cases = refreshCases();
    // The cases run side by side: each waits for real refresh ticks.
    std::vector<std::unique_ptr<TapProcess>> runs;
    for (const auto& c : cases) runs.push_back(std::make_unique<TapProcess>(c.args, c.scenario));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        TapProcess& p = *runs[i];
        ASSERT_TRUE(p.waitJournal(
            "setTapDescription", 60s,
            [&, i](const json&) { return p.journalOf("setTapDescription").size() >= cases[i].writes.size(); }))
            << cases[i].name << ": " << p.errText();
        // Then until the stream holds every stretch of sound to check, and a
        // little more.
        const auto starts = p.journalOf("start");
        const auto writes = p.journalOf("setTapDescription");
        ASSERT_FALSE(starts.empty());
        const double start = starts[0].at("t").get<double>();
        double end = 0;
        for (const Tone& tone : cases[i].tones) {
            const double anchor = tone.anchor < 0 ? start : writes.at(std::size_t(tone.anchor)).at("t").get<double>();
            end = std::max(end, anchor + tone.to - start + 0.1);
        }
        ASSERT_TRUE(p.waitOutBytes(std::size_t(end * kRate) * 8)) << cases[i].name;
    }
    for (auto& run : runs) run->signal(SIGTERM);

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const RefreshCase& c = cases[i];
        TapProcess& p = *runs[i];
        SCOPED_TRACE(c.name);
        const Exit exit = p.wait();
        EXPECT_TRUE(exit.exited);
        EXPECT_EQ(exit.status, 0);
        expectNothingLive(p);
        const auto journal = p.journal();

        // One tap, one device, started once and stopped once at the end.
        const auto taps = linesOf(journal, "createTap");
        ASSERT_EQ(taps.size(), 1u);
        EXPECT_EQ(taps[0].at("kind"), c.kind);
        EXPECT_EQ(taps[0].at("mute"), c.mute);
        EXPECT_EQ(linesOf(journal, "createAggregate").size(), 1u);
        const auto starts = linesOf(journal, "start");
        const auto stops = linesOf(journal, "stop");
        ASSERT_EQ(starts.size(), 1u);
        ASSERT_EQ(stops.size(), 1u);

        // Every write goes to that tap, keeping its identity and settings.
        const auto writes = linesOf(journal, "setTapDescription");
        ASSERT_EQ(writes.size(), c.writes.size());
        for (std::size_t k = 0; k < writes.size(); ++k) {
            SCOPED_TRACE("write " + std::to_string(k));
            EXPECT_EQ(writes[k].at("id"), taps[0].at("id"));
            EXPECT_EQ(writes[k].at("uuid"), taps[0].at("uuid"));
            EXPECT_EQ(writes[k].at("name"), "Quenvar");
            EXPECT_EQ(writes[k].at("mute"), c.mute);
            EXPECT_EQ(writes[k].at("private"), true);
            EXPECT_EQ(writes[k].at("kind"), c.kind);
            EXPECT_EQ(sorted(writes[k].at("processes")), c.writes[k].processes);
            EXPECT_EQ(writes[k].at("status"), c.writes[k].status);
            // One attempt per tick or per change of the process list (the
            // changes here are 0.7 s or more from each other and from a
            // tick), never two for one.
            if (k > 0) {
                EXPECT_GT(writes[k].at("t").get<double>() - writes[k - 1].at("t").get<double>(), 0.5);
            }
        }

        std::vector<json> diags;
        for (const json& event : p.eventsOf("diag"))
            if (event.contains("update")) diags.push_back(event);
        EXPECT_EQ(diags, c.diags);

        const std::size_t stop = findLine(journal, "stop");
        EXPECT_EQ(listenerMuted({journal.begin(), journal.begin() + std::ptrdiff_t(stop)}), c.listener);

        // No gap: every IO cycle of the device reached standard output whole,
        // and the cycles kept pace with the time the device ran.
        const auto cycles = stops[0].at("ioCycles").get<std::size_t>();
        const std::size_t bytes = cycles * kIOFrames * 8;
        EXPECT_TRUE(p.waitReadToEnd(true));
        EXPECT_EQ(p.outBytes(), bytes);
        const double ran = stops[0].at("t").get<double>() - starts[0].at("t").get<double>();
        const double expected = ran * kRate / kIOFrames;
        EXPECT_NEAR(double(cycles), expected, std::max(3.0, expected * 0.02));

        const auto left = channel(p.samples(), 0);
        const double start = starts[0].at("t").get<double>();
        for (const Tone& tone : c.tones) {
            const double anchor = tone.anchor < 0 ? start : writes.at(std::size_t(tone.anchor)).at("t").get<double>();
            const auto first = std::size_t((anchor + tone.from - start) * kRate);
            const auto last = std::min(left.size(), std::size_t((anchor + tone.to - start) * kRate));
            ASSERT_LT(first + 4800, last) << "stream too short for the tone at " << tone.hz << " Hz";
            const double level =
                toneLevel({left.begin() + std::ptrdiff_t(first), left.begin() + std::ptrdiff_t(last)}, kRate, tone.hz);
            if (tone.level > 0) {
                EXPECT_NEAR(level, tone.level, tone.level * 0.2) << tone.hz << " Hz after anchor " << tone.anchor;
            } else {
                EXPECT_LT(level, 0.01) << tone.hz << " Hz after anchor " << tone.anchor;
            }
        }
    }
}

// --- a new process is taken in at once ------------------------------------------------

// The refresh timer ticks 1.5 s and 3.0 s after start-up; a process of the
// named application that appears at 1.9 s is taken in when the audio system
// says its process list changed, long before the second tick. Measured in
// simulated time (the journal's "t", and the stream, which holds what played
// when its frames were due): the tap's new description and the new process's
// first sound in the stream come within `kPrompt` of its start, where the
// timer alone would take 1.1 s or more (more still with a slow start-up).
constexpr double kAppears = 1.9;
constexpr double kPrompt = 0.8;  // a loaded machine's main queue, with room to spare

struct ArrivalCase {
    std::string name;
    json first;              // the application's process at start-up (1 kHz)
    std::vector<int> taken;  // the processes the tap takes once the new one is in
    friend void PrintTo(const ArrivalCase& c, std::ostream* os) { *os << c.name; }
};

const ArrivalCase kArrivals[] = {
    // The application quits at 1.0 s and starts again: a new process.
    {"restartedApplication", during(process(200, 500, "com.apple.Music", {10}, sine(1000)), 0, 1.0), {202}},
    // A helper process joins the one that plays on.
    {"helperJoins", process(200, 500, "com.apple.Music", {10}, sine(1000)), {200, 202}},
};

class NewProcess : public ::testing::TestWithParam<ArrivalCase> {};

TEST_P(NewProcess, IsTakenInAtOnceNotAtTheNextTick) {
    const ArrivalCase& c = GetParam();
    json s = baseScenario();
    s["applications"] = {application(500, "com.apple.Music", "Musique"),
                         application(4242, "com.cockos.reaper", "REAPER")};
    s["processes"] = {c.first, during(process(202, 502, "com.apple.Music", {10}, sine(3000)), kAppears),
                      process(100, 4242, "com.cockos.reaper", {10}, sine(5000))};
    TapProcess p({"--target", "music"}, s);
    const auto write = p.waitJournal("setTapDescription", 60s,
                                     [&](const json& line) { return sorted(line.at("processes")) == c.taken; });
    ASSERT_TRUE(write) << p.errText();
    const double at = write->at("t").get<double>();
    EXPECT_GE(at, kAppears);
    EXPECT_LT(at, kAppears + kPrompt) << "taken in " << at - kAppears << " s after it appeared";
    const auto starts = p.journalOf("start");
    ASSERT_FALSE(starts.empty());
    const double start = starts[0].at("t").get<double>();
    // The stream up to 0.5 s past the time limit.
    ASSERT_TRUE(p.waitOutBytes(std::size_t((kAppears + kPrompt + 0.5 - start) * kRate) * 8)) << p.errText();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait().status, 0);

    // Its 3 kHz tone: absent before it appeared, there from the time limit on.
    const auto left = channel(p.samples(), 0);
    auto levelBetween = [&](double from, double to) {
        const auto first = std::size_t((from - start) * kRate), last = std::size_t((to - start) * kRate);
        return toneLevel({left.begin() + std::ptrdiff_t(first), left.begin() + std::ptrdiff_t(last)}, kRate, 3000);
    };
    EXPECT_LT(levelBetween(kAppears - 0.5, kAppears), 0.01);
    EXPECT_NEAR(levelBetween(kAppears + kPrompt, kAppears + kPrompt + 0.4), 0.25, 0.05);
    std::vector<json> diags;
    for (const json& event : p.eventsOf("diag"))
        if (event.contains("update")) diags.push_back(event);
    ASSERT_FALSE(diags.empty());
    EXPECT_EQ(diags.back().at("apps").size(), c.taken.size());
}

INSTANTIATE_TEST_SUITE_P(Refresh, NewProcess, ::testing::ValuesIn(kArrivals), RowName());

}  // namespace
}  // namespace quenvar::test

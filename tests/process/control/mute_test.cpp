// Silencing the source for the listener: the muting tap switched by "mute 1"
// and "mute 0", its failures, muting that follows the source's processes,
// the capture tap of --mute, and an end that leaves nothing silent.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "capture_checks.h"
#include "tap_process.h"

namespace quenvar::test {
namespace {

// The creation lines of the muting tap and device carry this name; the capture tap's lines carry
// "Quenvar" instead, which is how the tests below tell the two apart in one journal.
const json kMuteTap = {{"name", "Quenvar mute"}};

json sine(double hz, double amplitude = 0.25) { return {{"kind", "sine"}, {"hz", hz}, {"amplitude", amplitude}}; }

// Journal lines about the muting objects only (not the capture's), in order.
std::vector<json> muteObjectOps(const std::vector<json>& journal) {
    // The journal is walked in order, so an ID enters the set at its creation line and every later
    // line naming it through "id" or "device" is kept. The IO proc's ID joins the set as well, but
    // only when its "device" is a muting aggregate, so the capture's own proc and its start and
    // stop stay out. IDs are kept as JSON values and compared as such.
    std::set<json> ours;  // IDs of the muting taps, devices and IO procs
    std::vector<json> ops;
    for (const json& line : objectOps(journal)) {
        const std::string op = line.at("op");
        // A createTap or createAggregate line counts as the muter's only through its name,
        // whatever else it holds.
        const bool created = (op == "createTap" || op == "createAggregate") && line.at("name") == "Quenvar mute";
        if (created) ours.insert(line.at("id"));
        if (op == "createIOProc" && ours.count(line.at("device"))) ours.insert(line.at("proc"));
        const bool about = created || (line.contains("id") && ours.count(line.at("id"))) ||
                           (line.contains("device") && ours.count(line.at("device")));
        if (about) ops.push_back(line);
    }
    return ops;
}

// "op" or "op:status" for a failed call.
std::vector<std::string> summary(const std::vector<json>& ops) {
    std::vector<std::string> names;
    for (const json& line : ops) {
        // A line with no "status", or status 0, yields the bare op; createAggregate with status
        // -77 yields "createAggregate:-77".
        const int status = line.value("status", 0);
        names.push_back(line.at("op").get<std::string>() + (status ? ":" + std::to_string(status) : ""));
    }
    return names;
}

// Unlike the helper in the commands tests, this one checks neither the journal's end nor the
// listener; each caller adds those checks itself.
void stopWithSigterm(TapProcess& p) {
    p.signal(SIGTERM);
    const Exit exit = p.wait();
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 0);
}

TEST(SourceMuter, OnThenOffThroughStandardInput) {
    TapProcess p(std::vector<std::string>{});
    ASSERT_TRUE(p.waitEvent("started")) << p.errText();
    // Muting is asked for only after "started", so the muting objects are created after the
    // capture's.
    p.write("mute 1\n");
    ASSERT_TRUE(p.waitEvent("mute"));
    EXPECT_EQ(p.eventsOf("mute"), std::vector<json>{json({{"event", "mute"}, {"ok", true}})});

    auto journal = p.journal();
    const std::size_t tap = findLine(journal, "createTap", kMuteTap);
    ASSERT_LT(tap, journal.size());
    // The muting tap must silence (mute 2), be private, and mix down only process 100, the DAW of
    // the base scenario.
    EXPECT_EQ(journal[tap].at("mute"), 2);
    EXPECT_EQ(journal[tap].at("private"), true);
    EXPECT_EQ(journal[tap].at("kind"), "mixdown");
    EXPECT_EQ(journal[tap].at("processes"), json::array({100}));
    const std::size_t agg = findLine(journal, "createAggregate", kMuteTap, tap);
    ASSERT_LT(agg, journal.size());
    // The aggregate holds exactly the muting tap, found by the UUID the tap's creation line
    // reported, with the speakers as main device.
    EXPECT_EQ(journal[agg].at("taps"), json::array({journal[tap].at("uuid")}));
    EXPECT_EQ(journal[agg].at("main"), "Speakers-UID");
    const json device = {{"device", journal[agg].at("id")}};
    const std::size_t proc = findLine(journal, "createIOProc", device, agg);
    const std::size_t start = findLine(journal, "start", device, proc);
    ASSERT_LT(start, journal.size());
    EXPECT_EQ(listenerMuted(journal), json::array({100}));
    // Searching from the tap, the first listener line must be the muted one at or after the muting
    // device's start; an earlier listener change would make the two positions differ.
    EXPECT_EQ(findLine(journal, "listener", json::object(), tap),
              findLine(journal, "listener", {{"muted", json::array({100})}}, start))
        << "the source went silent before the muting device ran";

    // The capture still hears the source while the listener does not.
    const std::size_t before = p.outBytes();
    // 48000 frames of 8 bytes each (two float channels) is one second more of stream; before / 8
    // turns the byte count into the frame where that second begins in channel 0.
    ASSERT_TRUE(p.waitOutBytes(before + 48000 * 8));
    const auto heard = channel(p.samples(), 0);
    EXPECT_GT(toneLevel({heard.begin() + std::ptrdiff_t(before / 8), heard.end()}, 48000, 1000), 0.4);

    p.write("mute 0\n");
    // The wait ends when the muting tap, matched by the ID it was created with, is destroyed, the
    // last step of switching off.
    ASSERT_TRUE(
        p.waitJournal("destroyTap", 60s, [&](const json& line) { return line.at("id") == journal[tap].at("id"); }));
    journal = p.journal();
    EXPECT_EQ(summary(muteObjectOps(journal)),
              (std::vector<std::string>{"createTap", "createAggregate", "createIOProc", "start", "stop",
                                        "destroyIOProc", "destroyAggregate", "destroyTap"}));
    EXPECT_EQ(listenerMuted(journal), json::array());
    EXPECT_EQ(p.eventsOf("mute").size(), 1u) << "switching off reports nothing";

    stopWithSigterm(p);
    expectNothingLive(p);
}

TEST(SourceMuter, FollowsRefreshedProcessList) {
    json s = baseScenario();
    // The application entry lets --target music resolve to pid 500; the helper's process appears
    // only at 0.7 s, so the muter has to follow a process list that grows after start-up.
    s["applications"] = {application(500, "com.apple.Music", "Musique")};
    json helper = process(201, 501, "com.apple.Music.Helper", {10}, sine(3000));
    helper["from"] = 0.7;
    s["processes"] = {process(200, 500, "com.apple.Music", {10}, sine(1000)), helper};
    TapProcess p(TapProcess::Launch{{"--target", "music"}, s, std::nullopt, false, "mute 1\n"});

    ASSERT_TRUE(p.waitJournal("listener", 60s, [](const json& line) {
        return line.at("muted") == json::array({200, 201});
    })) << p.errText();
    ASSERT_TRUE(p.waitEvent("mute", 60s, [&](const json&) { return p.eventsOf("mute").size() >= 2; }));
    const auto journal = p.journal();
    const auto ops = muteObjectOps(journal);
    // Twelve operations: a full life on the first list, then a new tap, device and IO proc that
    // start on the grown list and are still running when the journal is read.
    EXPECT_EQ(summary(ops), (std::vector<std::string>{"createTap", "createAggregate", "createIOProc", "start", "stop",
                                                      "destroyIOProc", "destroyAggregate", "destroyTap", "createTap",
                                                      "createAggregate", "createIOProc", "start"}));
    ASSERT_EQ(ops.size(), 12u);
    EXPECT_EQ(ops[0].at("processes"), json::array({200}));
    EXPECT_EQ(ops[8].at("processes"), json::array({200, 201}));
    // Rebuilt only after the capture tap took the new list.
    const std::size_t write = findLine(journal, "setTapDescription", {{"status", 0}});
    // The inner search finds the first muting tap, and the outer one starts just past it, so it
    // finds the rebuilt tap; a successful setTapDescription must come before it.
    EXPECT_LT(write, findLine(journal, "createTap", kMuteTap, findLine(journal, "createTap", kMuteTap) + 1));

    // Each muting rebuild answers "mute" again, with the application update reported between the
    // two answers.
    std::vector<json> reported;
    for (const json& event : p.events())
        if (event.at("event") == "mute" || event.contains("update")) reported.push_back(event);
    EXPECT_EQ(reported,
              (std::vector<json>{
                  {{"event", "mute"}, {"ok", true}},
                  {{"event", "diag"}, {"update", "apps"}, {"apps", {"com.apple.Music", "com.apple.Music.Helper"}}},
                  {{"event", "mute"}, {"ok", true}}}));
    stopWithSigterm(p);
    expectNothingLive(p);
    EXPECT_EQ(listenerMuted(p.journal()), json::array());
}

// Each failure of switching on, then a second "mute 1". A fault with
// "after": 1 spares the capture's own call and hits the muter's; with
// "times": 1 the second attempt goes through.
struct FailureCase {
    std::string name;
    std::vector<std::string> args;
    Tweak tweak;
    std::vector<bool> events;               // "ok" of the "mute" events, in order
    std::vector<std::string> firstAttempt;  // muting object operations of the first "mute 1"
    bool secondMutes;                       // the second "mute 1" silences the source
};

// Any status the real calls would not return here; summary appends it as ":-77".
constexpr int kFault = -77;

// The fault replaces any "faults" the scenario already had.
Tweak faultOnMuter(const std::string& op, int status = kFault) {
    return [op, status](json& s) { s["faults"] = {{op, {{"status", status}, {"after", 1}, {"times", 1}}}}; };
}

TEST(SourceMuter, EveryFailureOfSwitchingOn) {
    const std::string f = ":" + std::to_string(kFault);
    const std::vector<FailureCase> cases = {
        {"emptyList", {"--target", "all"}, [](json&) {}, {false, false}, {}, false},
        {"tapRefused", {}, faultOnMuter("createTap"), {false, true}, {"createTap" + f}, true},
        // Status 0 with object ID 0: no tap, a refusal all the same.
        {"tapWithoutObject", {}, faultOnMuter("createTap", 0), {false, true}, {"createTap"}, true},
        // A per-device DAW capture needs no system output; the muter does.
        {"noSystemOutputUID", {}, [](json& s) { s["systemOutput"] = 0; }, {}, {"createTap", "destroyTap"}, false},
        {"deviceRefused",
         {},
         faultOnMuter("createAggregate"),
         {true},
         {"createTap", "createAggregate" + f, "destroyTap"},
         true},
        {"ioProcRefused",
         {},
         faultOnMuter("createIOProc"),
         {true},
         {"createTap", "createAggregate", "createIOProc" + f, "destroyAggregate", "destroyTap"},
         true},
        {"startRefused",
         {},
         faultOnMuter("start"),
         {false, true},
         {"createTap", "createAggregate", "createIOProc", "start" + f, "stop", "destroyIOProc", "destroyAggregate",
          "destroyTap"},
         true},
    };
    // Every process is launched before any is checked, so the cases run side by side and only
    // their checks are sequential.
    std::vector<std::unique_ptr<TapProcess>> runs;
    for (const auto& c : cases) {
        json s = baseScenario();
        c.tweak(s);
        runs.push_back(
            std::make_unique<TapProcess>(TapProcess::Launch{c.args, s, std::nullopt, false, "mute 1\nmute 1\n"}));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const FailureCase& c = cases[i];
        TapProcess& p = *runs[i];
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(p.waitEvent("started")) << p.errText();
        // Both attempts run one after the other on the main queue: once the
        // second has made its tap, or has answered, it finishes before SIGTERM
        // is handled.
        const std::size_t taps = c.firstAttempt.empty() ? 0 : 2;
        const auto settled = [&] {
            std::size_t made = 0;
            for (const json& line : muteObjectOps(p.journal())) made += line.at("op") == "createTap";
            return made >= taps && p.eventsOf("mute").size() >= c.events.size();
        };
        // Polls every 20 ms for up to 60 s; the assertion after it fails the case if that never
        // settled.
        for (auto deadline = std::chrono::steady_clock::now() + 60s;
             !settled() && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(settled());
        stopWithSigterm(p);
        expectNothingLive(p);

        std::vector<bool> oks;
        for (const json& event : p.eventsOf("mute")) oks.push_back(event.at("ok").get<bool>());
        EXPECT_EQ(oks, c.events);
        const auto journal = p.journal();
        const auto ops = muteObjectOps(journal);
        // The first attempt ends where the second one makes its tap.
        auto second = ops.begin();
        for (int made = 0; second != ops.end(); ++second)
            if (second->at("op") == "createTap" && ++made == 2) break;
        EXPECT_EQ(summary({ops.begin(), second}), c.firstAttempt);
        bool muted = false;
        // True once any listener line named a silenced process, at any point of the run.
        for (const json& line : p.journalOf("listener")) muted = muted || !line.at("muted").empty();
        EXPECT_EQ(muted, c.secondMutes);
        // The last listener line must leave nothing silenced after the stop.
        EXPECT_EQ(listenerMuted(journal), json::array());
    }
}

// However the process is told to end while muting, the source is audible
// again and nothing of the system's is left.
TEST(SourceMuter, EndingWhileMutingLeavesNothingSilent) {
    struct Ending {
        std::string name;
        bool throughParent;
        // With signo 0 the intermediate parent is killed instead of a signal being sent.
        int signo;  // 0: the parent dies
    };
    const std::vector<Ending> endings = {
        {"SIGTERM", false, SIGTERM}, {"SIGINT", false, SIGINT}, {"parentDies", true, 0}};
    // All three runs start before any ends, then each is told to end before the first is waited
    // for, so their teardowns overlap.
    std::vector<std::unique_ptr<TapProcess>> runs;
    for (const auto& e : endings)
        runs.push_back(std::make_unique<TapProcess>(
            TapProcess::Launch{{}, baseScenario(), std::nullopt, e.throughParent, "mute 1\n"}));
    for (std::size_t i = 0; i < endings.size(); ++i) {
        SCOPED_TRACE(endings[i].name);
        TapProcess& p = *runs[i];
        // Ending is sent only once the listener shows process 100 silenced, so the teardown always
        // starts with a running muter.
        ASSERT_TRUE(p.waitJournal("listener", 60s, [](const json& line) {
            return line.at("muted") == json::array({100});
        })) << p.errText();
        if (endings[i].signo) p.signal(endings[i].signo);
        else p.killParent();
    }
    for (std::size_t i = 0; i < endings.size(); ++i) {
        SCOPED_TRACE(endings[i].name);
        TapProcess& p = *runs[i];
        const Exit exit = p.wait();
        EXPECT_TRUE(exit.exited);
        EXPECT_EQ(exit.status, 0);
        expectNothingLive(p);
        const auto journal = p.journal();
        EXPECT_EQ(listenerMuted(journal), json::array());
        // The muter goes first, then the capture.
        const std::size_t muteTap = findLine(journal, "createTap", kMuteTap);
        ASSERT_LT(muteTap, journal.size());
        const std::size_t captureTap = findLine(journal, "createTap", {{"name", "Quenvar"}});
        // The muting tap's destroyTap must come earlier in the journal than the capture tap's.
        EXPECT_LT(findLine(journal, "destroyTap", {{"id", journal[muteTap].at("id")}}),
                  findLine(journal, "destroyTap", {{"id", journal[captureTap].at("id")}}));
    }
}

// --mute: the capture tap itself silences what it taps, for every target;
// for all of the Mac's sound, the parent application's processes stay audible.
TEST(SourceMuter, CaptureTapMutesWithMuteOption) {
    json s = baseScenario();
    // The application marked "parent" is given the Meter bundle; process 300 carries the same
    // bundle under another pid, and with --target all the listener is expected to keep it audible.
    s["applications"] = {{{"pid", 1}, {"bundleID", "com.quenvar.Meter"}, {"name", "Quenvar"}, {"parent", true}},
                         application(4242, "com.cockos.reaper", "REAPER"),
                         application(500, "com.apple.Music", "Musique")};
    s["processes"] = {process(100, 4242, "com.cockos.reaper", {10}, sine(1000)),
                      process(200, 500, "com.apple.Music", {10}, sine(2000)),
                      process(300, 600, "com.quenvar.Meter", {10}, sine(3000))};
    struct Row {
        std::vector<std::string> args;
        std::string kind;
        int mute;
        json processes;  // of the capture tap
        json silent;     // for the listener while capturing
    };
    // Rows: the default DAW target, Music, all sound, and no --mute, where the capture tap is per
    // device, does not mute, and nothing goes silent.
    const std::vector<Row> rows = {
        {{"--mute"}, "mixdown", 2, {100}, {100}},
        {{"--target", "music", "--mute"}, "mixdown", 2, {200}, {200}},
        {{"--target", "all", "--mute"}, "global", 2, {300}, {100, 200}},
        {{}, "device", 0, {100}, json::array()},
    };
    std::vector<std::unique_ptr<TapProcess>> runs;
    for (const auto& row : rows) runs.push_back(std::make_unique<TapProcess>(row.args, s));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        TapProcess& p = *runs[i];
        SCOPED_TRACE(testing::PrintToString(row.args));
        ASSERT_TRUE(p.waitEvent("started")) << p.errText();
        const auto format = p.waitEvent("format");
        ASSERT_TRUE(format);
        // The format event reports muting exactly when the capture tap was created with mute 2.
        EXPECT_EQ(format->at("muted"), row.mute == 2);
        stopWithSigterm(p);
        expectNothingLive(p);
        const auto journal = p.journal();
        const std::size_t tap = findLine(journal, "createTap");
        ASSERT_LT(tap, journal.size());
        EXPECT_EQ(journal[tap].at("kind"), row.kind);
        EXPECT_EQ(journal[tap].at("mute"), row.mute);
        EXPECT_EQ(journal[tap].at("processes"), row.processes);
        // The journal cut at the first "stop" gives the listener's state while capturing; the
        // whole journal gives its state after the teardown.
        const std::size_t stop = findLine(journal, "stop");
        EXPECT_EQ(listenerMuted({journal.begin(), journal.begin() + std::ptrdiff_t(stop)}), row.silent);
        EXPECT_EQ(listenerMuted(journal), json::array());
    }
}

}  // namespace
}  // namespace quenvar::test

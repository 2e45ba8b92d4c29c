// Control commands on standard input as a parent really writes them: line
// endings, surrounding white space, near-misses, early lines, a closed pipe
// and junk.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "capture_checks.h"
#include "tap_process.h"

namespace quenvar::test {
namespace {

const json kMuteTap = {{"name", "Quenvar mute"}};

std::size_t muteTapsMade(TapProcess& p) {
    std::size_t made = 0;
    for (const json& line : p.journalOf("createTap")) made += line.at("name") == "Quenvar mute";
    return made;
}

bool listenerIs(TapProcess& p, const json& muted, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (listenerMuted(p.journal()) != muted) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

bool waitMuteEvents(TapProcess& p, std::size_t count) {
    return p.waitEvent("mute", 60s, [&](const json&) { return p.eventsOf("mute").size() >= count; }).has_value();
}

// After the lines under test (muting on), "mute 0" and "mute 1": once the
// second mute tap is made and its answer read, the lines before them have
// been acted on (a line taken for a command it is not adds a tap or an
// answer of its own, which the counts after the stop show).
void settle(TapProcess& p) {
    const std::size_t answers = p.eventsOf("mute").size();
    p.write("mute 0\nmute 1\n");
    ASSERT_TRUE(p.waitEvent("mute", 60s, [&](const json&) {
        return p.eventsOf("mute").size() > answers && muteTapsMade(p) >= 2;
    })) << p.errText();
}

// Then the stop: once standard error has been read to its end, every event
// those lines caused has been read.
void stopAndReadAll(TapProcess& p) {
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait().status, 0);
    ASSERT_TRUE(p.waitReadToEnd(false));
    expectNothingLive(p);
}

void stopWithSigterm(TapProcess& p) {
    p.signal(SIGTERM);
    const Exit exit = p.wait();
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 0);
    expectNothingLive(p);
    EXPECT_EQ(listenerMuted(p.journal()), json::array());
}

// Resident memory of a process, in kB.
long residentKB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

TEST(ControlCommands, RecognisedAsParentsWriteThem) {
    // Each pair switches muting on, then off.
    const std::vector<std::pair<std::string, std::string>> spellings = {
        {"mute 1\n", "mute 0\n"},
        {"mute 1\r\n", "mute 0\r\n"},
        {"  mute 1\t\n", "\t mute 0  \r\n"},
        {"\u00a0mute 1\u00a0\n", "\u00a0\tmute 0\u00a0\u00a0\n"},
        {"\u3000mute 1\u2009\n", "\u202fmute 0\u2003\r\n"},
    };
    TapProcess p(std::vector<std::string>{});
    ASSERT_TRUE(p.waitEvent("started")) << p.errText();
    for (std::size_t i = 0; i < spellings.size(); ++i) {
        SCOPED_TRACE(testing::PrintToString(spellings[i]));
        p.write(spellings[i].first);
        ASSERT_TRUE(waitMuteEvents(p, i + 1));
        EXPECT_EQ(p.eventsOf("mute").back().at("ok"), true);
        EXPECT_TRUE(listenerIs(p, json::array({100})));
        p.write(spellings[i].second);
        EXPECT_TRUE(listenerIs(p, json::array()));
    }
    EXPECT_EQ(muteTapsMade(p), spellings.size());
    stopWithSigterm(p);
}

TEST(ControlCommands, NearMissesDoNothing) {
    const std::string nearMisses =
        "Mute 1\nMUTE 0\nmute  1\nmute  0\nmute 2\nmute\nmute1\nmute0\n\n   \n"
        "mute 1 x\nmute 0.\nmute\u00a01\nmute\t0\nmute 1\r\r\nmute 0\v\n\u200bmute 1\nmute 0\u200b\n"
        "mute 1\f\n\x1cmute 0\n+mute 1\nmute 01\n";
    TapProcess p(std::vector<std::string>{});
    ASSERT_TRUE(p.waitEvent("started")) << p.errText();

    // Off ("mute 0" changes nothing then), the near-misses, on, the
    // near-misses again, on again: a near-miss taken for "mute 1" would add an
    // answer, one taken for "mute 0" a second tap.
    p.write("mute 0\n" + nearMisses + "mute 1\n" + nearMisses + "mute 1\n");
    ASSERT_TRUE(waitMuteEvents(p, 2));
    EXPECT_EQ(listenerMuted(p.journal()), json::array({100}));
    settle(p);
    stopAndReadAll(p);
    // The two "mute 1" and the settling one; taps: the first, the settling one.
    EXPECT_EQ(p.eventsOf("mute"), (std::vector<json>(3, {{"event", "mute"}, {"ok", true}})));
    EXPECT_EQ(muteTapsMade(p), 2u) << "a near-miss taken for \"mute 0\", then \"mute 1\" again";
}

TEST(ControlCommands, WrittenBeforeStartupCarriedOutAfterInOrder) {
    json s = baseScenario();
    s["sleepScale"] = 1;
    s["processes"][0]["from"] = 1.0;  // the DAW opens its output late: start-up waits
    TapProcess p(TapProcess::Launch{{}, s, std::nullopt, false, "mute 1\nmute 0\nmute 1\n"});
    ASSERT_TRUE(waitMuteEvents(p, 2)) << p.errText();
    ASSERT_TRUE(listenerIs(p, json::array({100})));

    EXPECT_FALSE(sleeps(p).empty());
    std::vector<std::string> order;
    for (const json& event : p.events())
        if (event.at("event") != "diag") order.push_back(event.at("event"));
    EXPECT_EQ(order, (std::vector<std::string>{"format", "started", "mute", "mute"}));

    // Carried out after the capture started, ending as the last line asks:
    // muted (lines read together count as a burst, carried out as its net
    // effect, so how many muting taps it takes depends on how they were read).
    const auto journal = p.journal();
    const std::size_t captureStart = findLine(journal, "start");
    const std::size_t first = findLine(journal, "createTap", kMuteTap);
    ASSERT_LT(first, journal.size());
    EXPECT_LT(captureStart, first);
    stopWithSigterm(p);
}

// A parent that toggles muting quickly (a user tapping the meter's mute key):
// every "mute 1" is answered, the state after the last line is what counts,
// and a stop in the middle of the burst or right after it is obeyed at once,
// leaving nothing muted.
struct BurstCase {
    const char* name;
    int linesPerSecond;
    bool stopInBurst;
};
void PrintTo(const BurstCase& c, std::ostream* os) { *os << c.name; }

class MuteBursts : public testing::TestWithParam<BurstCase> {};

TEST_P(MuteBursts, AnsweredAndNeverDelayAStop) {
    const BurstCase& c = GetParam();
    TapProcess p(std::vector<std::string>{});
    ASSERT_TRUE(p.waitEvent("started")) << p.errText();
    // Two seconds of lines, alternating, the last one "mute 1".
    const int lines = 2 * c.linesPerSecond + 1;
    std::size_t switchOns = 0;
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < lines; ++i) {
        if (c.stopInBurst && i == lines / 2) break;
        p.write(i % 2 == 0 ? "mute 1\n" : "mute 0\n");
        switchOns += i % 2 == 0;
        next += std::chrono::microseconds(1'000'000 / c.linesPerSecond);
        std::this_thread::sleep_until(next);
    }
    if (!c.stopInBurst) {
        ASSERT_TRUE(waitMuteEvents(p, switchOns)) << p.eventsOf("mute").size() << " answers of " << switchOns;
        EXPECT_TRUE(listenerIs(p, json::array({100}))) << "the last line asked for muting";
    }
    p.signal(SIGTERM);
    const Exit exit = p.wait(5s);
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 0);
    // Lines still waiting at the stop are dropped, never answered twice.
    const auto answers = p.eventsOf("mute");
    if (c.stopInBurst) EXPECT_LE(answers.size(), switchOns);
    else EXPECT_EQ(answers.size(), switchOns);
    for (const json& answer : answers) EXPECT_EQ(answer.at("ok"), true);
    expectNothingLive(p);
    EXPECT_EQ(listenerMuted(p.journal()), json::array());
}

INSTANTIATE_TEST_SUITE_P(Sim, MuteBursts,
                         testing::Values(BurstCase{"at10Hz", 10, false}, BurstCase{"at50Hz", 50, false},
                                         BurstCase{"at10HzStoppedInBurst", 10, true},
                                         BurstCase{"at50HzStoppedInBurst", 50, true}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(ControlCommands, ClosedInputEndsOnlyTheReader) {
    TapProcess p(std::vector<std::string>{});
    ASSERT_TRUE(p.waitEvent("started")) << p.errText();
    p.write("mute 1");  // the last line, unterminated
    p.closeIn();
    ASSERT_TRUE(waitMuteEvents(p, 1));
    EXPECT_TRUE(listenerIs(p, json::array({100})));

    const std::size_t before = p.outBytes();
    EXPECT_TRUE(p.waitOutBytes(before + 48000 * 8)) << "the capture stopped with its input";
    EXPECT_FALSE(p.wait(200ms).exited);
    stopWithSigterm(p);
}

TEST(ControlCommands, JunkIsIgnoredWithinBoundedMemory) {
    TapProcess p(std::vector<std::string>{});
    ASSERT_TRUE(p.waitEvent("started")) << p.errText();
    ASSERT_TRUE(p.waitOutBytes(p.outBytes() + 4800 * 8));  // a tenth of a second of blocks
    const long before = residentKB(p.pid());
    ASSERT_GT(before, 0);

    // A megabyte without a line break that ends like a command.
    p.write(std::string(1 << 20, 'x') + "mute 1\n");
    // 20 MB of binary, one single line.
    std::string binary(20 << 20, '\0');
    for (std::size_t i = 0; i < binary.size(); ++i) {
        binary[i] = char((i * 2654435761u) >> 13);
        if (binary[i] == '\n') binary[i] = '\r';
    }
    p.write(binary + "\n");
    // Invalid UTF-8, and commands spoiled by bytes that are not white space.
    p.write("\xff\xfemute 1\nmute 1\xc2\n\xc0\xa0mute 1\nmute 1\xed\xa0\x80\n\x80mute 0\n");
    p.write(std::string("mute 1\0\n", 8));
    p.write("\n\n\n");
    p.write("mute 1\n");
    ASSERT_TRUE(waitMuteEvents(p, 1));
    settle(p);
    EXPECT_LT(residentKB(p.pid()), before + 8 * 1024) << "grew from " << before << " kB";
    stopAndReadAll(p);
    // The last "mute 1" and the settling one; taps: its own, the settling one.
    EXPECT_EQ(p.eventsOf("mute"), (std::vector<json>(2, {{"event", "mute"}, {"ok", true}})));
    EXPECT_EQ(muteTapsMade(p), 2u);
    expectCleanStderr(p);
}

}  // namespace
}  // namespace quenvar::test

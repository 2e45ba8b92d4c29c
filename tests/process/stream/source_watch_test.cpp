// What the stream says about the source, as the parent sees it: exact
// silence while the source plays (the user's consent is missing) is reported,
// and a capture device that changes rate mid-run still yields PCM at the
// announced rate, with a "diag" for each change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "capture_checks.h"
#include "tap_process.h"

namespace quenvar::test {
namespace {

json sine(double hz, double amplitude = 0.5) { return {{"kind", "sine"}, {"hz", hz}, {"amplitude", amplitude}}; }

// The DAW alone on the stereo system output (device 10), captured per device.
json dawOnSpeakers(json signal) {
    json s = machine();
    s["processes"] = {process(100, 4242, "com.cockos.reaper", {10}, std::move(signal))};
    return s;
}

std::vector<json> silenceReports(TapProcess& p) {
    std::vector<json> found;
    for (const json& diag : p.eventsOf("diag"))
        if (diag.contains("silence")) found.push_back(diag);
    return found;
}

// --- exact silence while the source plays ---------------------------------------

struct SilenceCase {
    std::string name;
    bool consent;
    bool runningOutput;
    std::size_t reports;  // "silence" diags after 4.5 s
    friend void PrintTo(const SilenceCase& c, std::ostream* os) { *os << c.name; }
};

const SilenceCase kSilences[] = {
    // Taps deliver exact zeros while the DAW plays: said once, not repeated.
    {"consent_withheld_while_playing", false, true, 1},
    // Zeros, but the DAW's output is idle: nothing is wrong.
    {"consent_withheld_source_idle", false, false, 0},
    // The DAW's tone comes through: nothing to say.
    {"consent_given", true, true, 0},
};

class Silence : public ::testing::TestWithParam<SilenceCase> {};

TEST_P(Silence, IsReportedOnlyWhenTheSourcePlaysOutput) {
    const SilenceCase& c = GetParam();
    json s = dawOnSpeakers(sine(1000));
    s["consent"] = c.consent;
    s["processes"][0]["runningOutput"] = c.runningOutput;
    TapProcess p({}, s);
    ASSERT_TRUE(p.waitEvent("started")) << p.errText();
    if (c.reports > 0) {
        const auto report = p.waitEvent("diag", 60s, [](const json& e) { return e.contains("silence"); });
        ASSERT_TRUE(report) << p.errText();
        EXPECT_EQ(*report, json({{"event", "diag"}, {"silence", "source-playing"}}));
    }
    // 4.5 s more of the stream: past the 2 s of silence, and past a repeat.
    ASSERT_TRUE(p.waitOutBytes(p.outBytes() + 45 * 4800 * 8)) << p.errText();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait().status, 0);
    EXPECT_EQ(silenceReports(p).size(), c.reports) << p.errText();
    const auto samples = p.samples();
    ASSERT_FALSE(samples.empty());
    const float peak = std::abs(
        *std::max_element(samples.begin(), samples.end(), [](float a, float b) { return std::abs(a) < std::abs(b); }));
    if (c.consent) EXPECT_GT(peak, 0.4f);
    else EXPECT_EQ(peak, 0.0f);  // exact zeros, the stream goes on
    expectCleanStderr(p);
}

INSTANTIATE_TEST_SUITE_P(Rows, Silence, ::testing::ValuesIn(kSilences), RowName());

// Silence, then a sound for half a second, then silence again: one report,
// the first. Once sound has come the tap delivers, and zeros after it are
// the source's own.
TEST(SilenceAgain, IsNotReportedAgainOnceSoundCame) {
    json s = machine();
    json quiet = process(100, 4242, "com.cockos.reaper", {10}, {{"kind", "silence"}});
    json burst = process(101, 4243, "com.cockos.reaper.Helper", {10}, sine(1000));
    burst["from"] = 3.5;
    burst["until"] = 4.0;
    s["processes"] = {quiet, burst};
    TapProcess p({"--target", "all"}, s);
    ASSERT_TRUE(p.waitEvent("started")) << p.errText();
    auto isSilence = [](const json& e) { return e.contains("silence"); };
    ASSERT_TRUE(p.waitEvent("diag", 60s, isSilence)) << p.errText();
    // 4 s of stream after the burst's end, where a second report would have come.
    ASSERT_TRUE(p.waitOutBytes(std::size_t(8.0 * 48000 * 8), 30s)) << p.errText();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(5s).status, 0);
    // The burst reached the stream after the report.
    const auto samples = p.samples();
    const auto sound = std::find_if(samples.begin(), samples.end(), [](float x) { return x != 0.0f; });
    ASSERT_NE(sound, samples.end());
    EXPECT_EQ(silenceReports(p).size(), 1u)
        << p.errText() << "sound from frame " << (sound - samples.begin()) / 2 << " of " << samples.size() / 2;
}

// A DAW whose transport stops keeps its engine running output and sends exact
// zeros: no alarm once its sound has come. Consent withheld gives zeros from
// the first block: one alarm. Judged over 5 s of stream.
struct TransportCase {
    std::string name;
    bool consent;
    std::size_t reports;
    friend void PrintTo(const TransportCase& c, std::ostream* os) { *os << c.name; }
};

const TransportCase kTransports[] = {
    {"transport_stopped_after_sound", true, 0},
    {"consent_withheld_from_start", false, 1},
};

class Transport : public ::testing::TestWithParam<TransportCase> {};

TEST_P(Transport, StoppedIsNotMissingConsent) {
    const TransportCase& c = GetParam();
    json tone = sine(1000);
    tone["envelope"] = {{"points", {{0, 1}, {0.5, 1}, {0.5, 0}}}};  // stops after half a second
    json s = dawOnSpeakers(tone);
    s["consent"] = c.consent;
    TapProcess p({}, s);
    ASSERT_TRUE(p.waitEvent("started")) << p.errText();
    if (c.reports > 0) {
        ASSERT_TRUE(p.waitEvent("diag", 10s, [](const json& e) { return e.contains("silence"); })) << p.errText();
    }
    ASSERT_TRUE(p.waitOutBytes(std::size_t(5.0 * 48000 * 8), 30s)) << p.errText();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(5s).status, 0);
    EXPECT_EQ(silenceReports(p).size(), c.reports) << p.errText();
    const auto samples = p.samples();
    const bool sound = std::any_of(samples.begin(), samples.end(), [](float x) { return x != 0.0f; });
    EXPECT_EQ(sound, c.consent);
    // The engine ran output all along: the stream ends in exact zeros.
    ASSERT_GT(samples.size(), 2u * 48000u);
    EXPECT_TRUE(std::all_of(samples.end() - 2 * 48000, samples.end(), [](float x) { return x == 0.0f; }));
}

INSTANTIATE_TEST_SUITE_P(Rows, Transport, ::testing::ValuesIn(kTransports), RowName());

// The stream has been quiet for long while the source was idle; when one of
// its processes starts playing (still exact zeros: no consent), that is
// reported, without waiting for some sound to come and go first.
TEST(SilenceAgain, IsReportedWhenTheSourceStartsPlayingDuringTheQuiet) {
    json s = machine();
    s["consent"] = false;
    json idle = process(100, 4242, "com.cockos.reaper", {10}, sine(1000));
    idle["runningOutput"] = false;
    json playing = process(101, 4243, "com.cockos.reaper.Helper", {10}, sine(1000));
    playing["from"] = 6.0;
    s["processes"] = {idle, playing};
    TapProcess p({"--target", "all"}, s);
    ASSERT_TRUE(p.waitEvent("started")) << p.errText();
    ASSERT_TRUE(p.waitEvent("diag", 60s, [](const json& e) { return e.contains("silence"); })) << p.errText();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait().status, 0);
    EXPECT_EQ(silenceReports(p).size(), 1u) << p.errText();
}

// --- the capture device changes rate ------------------------------------------------

struct RateCase {
    std::string name;
    std::vector<std::pair<double, double>> changes;  // (seconds after start, new rate) of the capture device
    int ioFrames = 512;
    bool aggregateTold = true;  // the capture device's listeners hear of the changes too
    friend void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }
};

const RateCase kRates[] = {
    {"down_to_44100", {{1.0, 44100}}},
    {"up_to_96000", {{1.0, 96000}}},
    {"away_and_back", {{0.8, 88200}, {1.8, 48000}}},
    // Blocks longer than the converter takes at once.
    {"long_blocks_up_to_192000", {{1.0, 192000}}, 8192},
    // Only the clock device tells of its new rate.
    {"told_by_the_clock_only", {{1.0, 44100}}, 512, false},
};

class RateChange : public ::testing::TestWithParam<RateCase> {};

// The announced rate is 48000. The journal tells how many frames the device
// delivered at each rate (its stream time); the PCM must hold 48000 frames for
// each second of it, and the tone must keep its pitch.
TEST_P(RateChange, KeepsTheAnnouncedRate) {
    const RateCase& c = GetParam();
    json s = dawOnSpeakers(sine(1000));
    s["ioFrames"] = c.ioFrames;
    json& speakers = byId(s["devices"], 10);
    for (const auto& [at, rate] : c.changes)
        speakers["rateChanges"].push_back({{"at", at}, {"rate", rate}, {"aggregateTold", c.aggregateTold}});
    TapProcess p({}, s);
    ASSERT_TRUE(p.waitEvent("started")) << p.errText();
    ASSERT_TRUE(p.waitJournal("rateChange", 60s,
                              [&](const json& line) { return line.value("rate", 0.0) == c.changes.back().second; }));
    ASSERT_TRUE(p.waitOutBytes(p.outBytes() + 15 * 4800 * 8));  // 1.5 s more of the stream
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait().status, 0);

    const auto format = p.eventsOf("format");
    ASSERT_EQ(format.size(), 1u);
    EXPECT_EQ(format[0].value("rate", 0.0), 48000.0);
    std::vector<double> reported;
    for (const json& diag : p.eventsOf("diag"))
        if (diag.contains("deviceRate")) reported.push_back(diag.at("deviceRate").get<double>());
    std::vector<double> expected;
    for (const auto& change : c.changes) expected.push_back(change.second);
    EXPECT_EQ(reported, expected);

    // Stream time: the device's frames at each of its rates.
    const auto changes = p.journalOf("rateChange");
    const auto stops = p.journalOf("stop");
    ASSERT_EQ(changes.size(), c.changes.size());
    ASSERT_EQ(stops.size(), 1u);
    const double delivered = stops[0].at("ioCycles").get<double>() * s.value("ioFrames", 512);
    // The block in which the rate changes comes before the news of it, and
    // may go out as it is: one block per change is let off.
    double seconds = 0, from = 0, rate = 48000, letOff = 0;
    for (const json& change : changes) {
        const double at = change.at("frame").get<double>();
        seconds += (at - from) / rate;
        from = at;
        rate = change.at("rate").get<double>();
        letOff += c.ioFrames * std::abs(1.0 - 48000.0 / rate);
    }
    seconds += (delivered - from) / rate;
    const auto samples = p.samples();
    const double frames = double(samples.size() / 2);
    EXPECT_NEAR(frames, 48000.0 * seconds, 48000.0 * seconds * 0.01 + letOff)
        << frames << " frames for " << seconds << " s of the device's stream";

    // The last second, read at 48000: the DAW's 1000 Hz (at the device's own
    // rate it would sound at another pitch, and read nothing here).
    ASSERT_GT(samples.size(), 2u * 48000u);
    const std::vector<float> tail(samples.end() - 2 * 48000, samples.end());
    const auto left = channel(tail, 0);
    EXPECT_NEAR(toneLevel(left, 48000, 1000), 0.5, 0.03);
    expectCleanStderr(p);
}

INSTANTIATE_TEST_SUITE_P(Rows, RateChange, ::testing::ValuesIn(kRates), RowName());

}  // namespace
}  // namespace quenvar::test

// Start-up as the parent sees it: which source each target captures, how the
// tap and the capture device are built, and what the "format" event says.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "capture_checks.h"
#include "tap_process.h"

namespace quenvar::test {
namespace {

using namespace std::string_literals;

// Keys of `expected` must be in `actual` with equal values.
void expectSubset(const json& actual, const json& expected, const std::string& what) {
    for (const auto& [key, value] : expected.items())
        EXPECT_EQ(actual.value(key, json()), value) << what << " key \"" << key << "\": " << actual.dump();
}

struct TargetCase {
    std::string name;
    std::vector<std::string> args;
    Tweak tweak;
    json format;       // expected keys of the "format" event
    json tap;          // expected keys of the journal's createTap line
    std::string main;  // UID of the capture device's main sub-device
    std::vector<double> sleeps;
    friend void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }
};

const TargetCase kTargets[] = {
    {"all",
     {"--target", "all"},
     {},
     {{"target", "Tout le son du Mac"},
      {"mode", "global"},
      {"output", "Casque"},
      {"muted", false},
      {"apps", json::array()}},
     {{"kind", "global"}, {"processes", json::array()}, {"mute", 0}},
     "Speakers-UID",
     {}},
    {"music",
     {"--target", "music"},
     {},
     {{"target", "Apple Music"}, {"mode", "app"}, {"output", "Haut-parleurs"}, {"apps", {"com.apple.Music"}}},
     {{"kind", "mixdown"}, {"processes", {200}}, {"mute", 0}},
     "Speakers-UID",
     {}},
    // Both prefixes; the output device is the first one a process reports.
    {"safari_both_prefixes",
     {"--target", "safari"},
     {},
     {{"target", "Safari"},
      {"mode", "app"},
      {"output", "Interface 8"},
      {"apps", {"com.apple.Safari", "com.apple.WebKit.GPU"}}},
     {{"kind", "mixdown"}, {"processes", {300, 301}}},
     "Speakers-UID",
     {}},
    {"app_without_device_uses_default_output",
     {"--target", "chrome"},
     {},
     {{"target", "Chrome"}, {"mode", "app"}, {"output", "Casque"}, {"apps", {"com.google.Chrome"}}},
     {{"kind", "mixdown"}, {"processes", {400}}},
     "Speakers-UID",
     {}},
    // A DAW whose output device has a UID: the DAW on stream 0 of that device,
    // which also clocks the capture.
    {"daw_per_device",
     {},
     {},
     {{"target", "REAPER"}, {"mode", "device"}, {"output", "Interface 8"}, {"muted", false}, {"apps", json::array()}},
     {{"kind", "device"}, {"processes", {100}}, {"mute", 0}, {"deviceUID", "Interface-UID"}, {"stream", 0}},
     "Interface-UID",
     {}},
    {"daw_per_device_without_system_output",
     {},
     [](json& s) { s["systemOutput"] = 0; },
     {{"mode", "device"}, {"output", "Interface 8"}},
     {{"kind", "device"}},
     "Interface-UID",
     {}},
    // A DAW with --mute: a stereo mixdown of the DAW (never a per-device tap).
    {"daw_muted_mixdown",
     {"--mute"},
     {},
     {{"target", "REAPER"}, {"mode", "app"}, {"output", "Interface 8"}, {"muted", true}},
     {{"kind", "mixdown"}, {"processes", {100}}, {"mute", 2}},
     "Speakers-UID",
     {}},
    // A DAW whose device has no UID: a stereo mixdown, and the name comes from
    // the system output.
    {"daw_device_without_uid",
     {},
     [](json& s) { byId(s["devices"], 20)["uid"] = nullptr; },
     {{"mode", "mixdown"}, {"output", "Haut-parleurs"}},
     {{"kind", "mixdown"}, {"processes", {100}}, {"mute", 0}},
     "Speakers-UID",
     {}},
    {"daw_without_output_device",
     {},
     [](json& s) { byId(s["processes"], 100)["devices"] = json::array(); },
     {{"mode", "mixdown"}, {"output", "Haut-parleurs"}},
     {{"kind", "mixdown"}, {"processes", {100}}},
     "Speakers-UID",
     std::vector<double>(10, 0.3)},
    // The workspace's order decides, not the order of the known DAWs.
    {"two_daws_first_listed_wins",
     {},
     [](json& s) {
         s["applications"] = {application(500, "com.apple.finder", "Finder"),
                              application(5000, "com.bitwig.BitwigStudio", "Bitwig Studio"),
                              application(4242, "com.cockos.reaper", "REAPER"),
                              application(6000, "com.apple.logic10", "Logic Pro")};
         s["processes"].push_back(process(500, 5000, "com.bitwig.BitwigStudio", {10}));
         s["processes"].push_back(process(600, 6000, "com.apple.logic10", {10}));
     },
     {{"target", "Bitwig Studio"}, {"mode", "device"}, {"output", "Haut-parleurs"}},
     {{"kind", "device"}, {"processes", {500}}, {"deviceUID", "Speakers-UID"}},
     "Speakers-UID",
     {}},
    {"daw_found_at_third_try",
     {},
     [](json& s) { byId(s["processes"], 100)["from"] = 0.75; },
     {{"target", "REAPER"}, {"mode", "device"}},
     {{"kind", "device"}, {"processes", {100}}},
     "Interface-UID",
     {0.5, 0.5}},
    {"daw_bundle_in_other_case_without_name",
     {},
     [](json& s) { s["applications"][1] = application(4242, "Com.Cockos.REAPER", nullptr); },
     {{"target", "DAW"}, {"mode", "device"}},
     {{"processes", {100}}},
     "Interface-UID",
     {}},
    // Names are taken whole, a NUL inside included: device name and UID (into
    // the tap and the capture device), application name, bundle identifier.
    {"device_and_application_names_with_nul",
     {},
     [](json& s) {
         byId(s["devices"], 20)["uid"] = "Interface\0UID"s;
         byId(s["devices"], 20)["name"] = "Interface\0 8"s;
         s["applications"][1] = application(4242, "com.cockos.reaper", "REA\0PER"s);
     },
     {{"target", "REA\0PER"s}, {"mode", "device"}, {"output", "Interface\0 8"s}},
     {{"kind", "device"}, {"deviceUID", "Interface\0UID"s}},
     "Interface\0UID"s,
     {}},
    {"bundle_identifier_with_nul",
     {"--target", "music"},
     [](json& s) { byId(s["processes"], 200)["bundleID"] = "com.apple.Music\0Helper"s; },
     {{"mode", "app"}, {"apps", {"com.apple.Music\0Helper"s}}},
     {{"kind", "mixdown"}, {"processes", {200}}},
     "Speakers-UID",
     {}},
};

class TargetBranch : public ::testing::TestWithParam<TargetCase> {};

TEST_P(TargetBranch, CapturesTheChosenSourceThroughOneTapAndDevice) {
    const TargetCase& c = GetParam();
    TapProcess p(c.args, machine(c.tweak));

    const auto started = p.waitEvent("started");
    ASSERT_TRUE(started) << p.errText();
    const auto format = p.waitEvent("format");
    ASSERT_TRUE(format);
    expectSubset(*format, c.format, "format");
    EXPECT_EQ(started->value("target", ""), format->value("target", "?"));
    EXPECT_EQ(sleeps(p), c.sleeps);

    // Tap, capture device naming it, IO proc on that device, start: once each.
    const auto ops = objectOps(p.journal());
    ASSERT_EQ(opNames(ops), (std::vector<std::string>{"createTap", "createAggregate", "createIOProc", "start"}));
    const json& tap = ops[0];
    const json& aggregate = ops[1];
    expectSubset(tap, c.tap, "createTap");
    expectSubset(tap, {{"name", "Quenvar"}, {"private", true}, {"status", 0}}, "createTap");
    // The clock device is asked for no input channels.
    expectSubset(
        aggregate,
        {{"name", "Quenvar"}, {"main", c.main}, {"taps", {tap.at("uuid")}}, {"inputChannels", {0}}, {"status", 0}},
        "createAggregate");
    EXPECT_NE(aggregate.value("uid", ""), tap.value("uuid", ""));
    EXPECT_EQ(ops[2].value("device", 0), aggregate.value("id", -1));
    EXPECT_EQ(ops[3].value("proc", 0), ops[2].value("proc", -1));
    EXPECT_EQ(ops[3].value("status", -1), 0);
    expectCleanStderr(p);
}

INSTANTIATE_TEST_SUITE_P(Targets, TargetBranch, ::testing::ValuesIn(kTargets), RowName());

// Each start makes its own tap and device UUIDs.
TEST(TargetBranch, EveryStartUsesNewUuids) {
    std::vector<std::string> uuids;
    for (int run = 0; run < 2; ++run) {
        TapProcess p({}, machine());
        ASSERT_TRUE(p.waitEvent("started"));
        uuids.push_back(p.journalOf("createTap").at(0).value("uuid", ""));
        uuids.push_back(p.journalOf("createAggregate").at(0).value("uid", ""));
    }
    std::sort(uuids.begin(), uuids.end());
    EXPECT_EQ(std::unique(uuids.begin(), uuids.end()), uuids.end());
    for (const auto& uuid : uuids) EXPECT_EQ(uuid.size(), 36u) << uuid;
}

struct FormatCase {
    std::string name;
    std::vector<std::string> args;
    Tweak tweak;
    json expected;
    friend void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }
};

const FormatCase kFormats[] = {
    {"stereo_pair_out_of_range_clamped",
     {"--target", "all", "--pair", "3"},
     {},
     {{"channels", 2}, {"pair", 1}, {"interleaved", true}, {"rate", 48000.0}}},
    {"eight_channels_keep_pair_7", {"--pair", "7"}, {}, {{"channels", 8}, {"pair", 7}}},
    {"eight_channels_clamp_pair_8", {"--pair", "8"}, {}, {{"channels", 8}, {"pair", 7}}},
    {"mono_tap_pair_1",
     {"--pair", "2"},
     [](json& s) { byId(s["devices"], 20)["outputStreams"] = {1}; },
     {{"channels", 1}, {"pair", 1}}},
    {"zero_channels_read_as_one",
     {"--target", "all"},
     [](json& s) {
         s["tapFormat"] = {{"channels", 0}};
     },
     {{"channels", 1}, {"pair", 1}}},
    {"non_interleaved",
     {"--target", "all"},
     [](json& s) {
         s["tapFormat"] = {{"interleaved", false}};
     },
     {{"interleaved", false}, {"channels", 2}}},
    // The capture device's nominal rate wins over the tap's own rate...
    {"rate_of_capture_device",
     {"--target", "all"},
     [](json& s) {
         byId(s["devices"], 10)["rate"] = 44100;
         s["tapFormat"] = {{"rate", 96000}};
     },
     {{"rate", 44100.0}}},
    // ...unless it cannot be read.
    {"rate_falls_back_to_tap_format",
     {"--target", "all"},
     [](json& s) {
         byId(s["devices"], 10)["rate"] = 0;
         s["tapFormat"] = {{"rate", 96000}};
     },
     {{"rate", 96000.0}}},
};

class FormatEvent : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatEvent, AnnouncesTheStream) {
    const FormatCase& c = GetParam();
    TapProcess p(c.args, machine(c.tweak));
    ASSERT_TRUE(p.waitEvent("started")) << p.errText();
    const auto formats = p.eventsOf("format");
    ASSERT_EQ(formats.size(), 1u);
    expectSubset(formats[0], c.expected, "format");
    EXPECT_TRUE(formats[0].at("rate").is_number());
    expectCleanStderr(p);
}

INSTANTIATE_TEST_SUITE_P(Formats, FormatEvent, ::testing::ValuesIn(kFormats), RowName());

}  // namespace
}  // namespace quenvar::test

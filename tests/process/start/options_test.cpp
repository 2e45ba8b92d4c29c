// The command line as the process reads it: the first --target and --pair
// only, whatever argument follows them taken as their value, strict decimal
// numbers for --pair, --mute anywhere, anything else ignored. The "format"
// event shows the outcome: its target and mode follow --target and --mute,
// and its pair (every tap here has eight channels) follows --pair.
#include <gtest/gtest.h>

#include <ostream>

#include "capture_checks.h"
#include "tap_process.h"

namespace quenvar::test {
namespace {

struct OptionCase {
    std::string name;
    std::vector<std::string> args;
    std::string target;  // "target" of the format event
    std::string mode;
    bool muted;
    int pair;
    friend void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }
};

const std::string kAll = "Tout le son du Mac";

const OptionCase kOptions[] = {
    {"none", {}, "REAPER", "device", false, 1},
    {"unknown_arguments_ignored",
     {"-v", "--helps", "-help", "--Version", "--target=all", "--pair=3", "extra", "--MUTE"},
     "REAPER",
     "device",
     false,
     1},
    // --target
    {"target_all", {"--target", "all"}, kAll, "global", false, 1},
    {"target_last_argument", {"--pair", "2", "--target"}, "REAPER", "device", false, 2},
    {"target_first_occurrence_wins", {"--target", "music", "--target", "all"}, "Apple Music", "app", false, 1},
    {"target_last_after_a_first", {"--target", "all", "--target"}, kAll, "global", false, 1},
    {"target_is_case_sensitive", {"--Target", "all"}, "REAPER", "device", false, 1},
    {"target_value_other_case_is_daw", {"--target", "Music"}, "REAPER", "device", false, 1},
    {"target_value_all_upper_is_daw", {"--target", "ALL"}, "REAPER", "device", false, 1},
    {"target_value_empty_is_daw", {"--target", ""}, "REAPER", "device", false, 1},
    // The value is taken whatever it is, and --mute still counts.
    {"target_value_mute", {"--target", "--mute"}, "REAPER", "app", true, 1},
    // --pair: accepted values
    {"pair_3", {"--pair", "3"}, "REAPER", "device", false, 3},
    {"pair_plus_3", {"--pair", "+3"}, "REAPER", "device", false, 3},
    {"pair_leading_zeros", {"--pair", "007"}, "REAPER", "device", false, 7},
    {"pair_first_occurrence_wins", {"--pair", "3", "--pair", "5"}, "REAPER", "device", false, 3},
    // Largest 64-bit value: accepted, then limited to the last pair of the tap.
    {"pair_int64_max_clamped", {"--pair", "9223372036854775807"}, "REAPER", "device", false, 7},
    // --pair: rejected values leave the default
    {"pair_0", {"--pair", "0"}, "REAPER", "device", false, 1},
    {"pair_minus_2", {"--pair", "-2"}, "REAPER", "device", false, 1},
    {"pair_letter", {"--pair", "x"}, "REAPER", "device", false, 1},
    {"pair_empty", {"--pair", ""}, "REAPER", "device", false, 1},
    {"pair_fraction", {"--pair", "2.5"}, "REAPER", "device", false, 1},
    {"pair_leading_space", {"--pair", " 3"}, "REAPER", "device", false, 1},
    {"pair_trailing_space", {"--pair", "3 "}, "REAPER", "device", false, 1},
    {"pair_lone_plus", {"--pair", "+"}, "REAPER", "device", false, 1},
    {"pair_double_sign", {"--pair", "+-3"}, "REAPER", "device", false, 1},
    {"pair_hex", {"--pair", "0x3"}, "REAPER", "device", false, 1},
    {"pair_exponent", {"--pair", "3e0"}, "REAPER", "device", false, 1},
    {"pair_20_digits", {"--pair", "12345678901234567890"}, "REAPER", "device", false, 1},
    {"pair_int64_overflow", {"--pair", "9223372036854775808"}, "REAPER", "device", false, 1},
    {"pair_last_argument", {"--target", "all", "--pair"}, kAll, "global", false, 1},
    {"pair_value_mute", {"--pair", "--mute"}, "REAPER", "app", true, 1},
    // --mute anywhere
    {"mute_first", {"--mute", "--pair", "4"}, "REAPER", "app", true, 4},
    {"mute_between_others", {"--target", "all", "--mute", "--pair", "2"}, kAll, "global", true, 2},
    {"mute_as_pair_value_after_valid_pair", {"--pair", "5", "--pair", "--mute"}, "REAPER", "app", true, 5},
};

class CommandLine : public ::testing::TestWithParam<OptionCase> {};

TEST_P(CommandLine, SelectsTargetMuteAndPair) {
    const OptionCase& c = GetParam();
    json scenario = machine();
    scenario["tapFormat"] = {{"channels", 8}};
    TapProcess p(c.args, scenario);
    const auto format = p.waitEvent("format");
    ASSERT_TRUE(format) << p.errText();
    EXPECT_EQ(format->value("target", ""), c.target);
    EXPECT_EQ(format->value("mode", ""), c.mode);
    EXPECT_EQ(format->value("muted", !c.muted), c.muted);
    EXPECT_EQ(format->value("channels", 0), 8);
    EXPECT_EQ(format->value("pair", 0), c.pair);
    EXPECT_TRUE(p.waitEvent("started"));
    expectCleanStderr(p);
}

INSTANTIATE_TEST_SUITE_P(Arguments, CommandLine, ::testing::ValuesIn(kOptions), RowName());

}  // namespace
}  // namespace quenvar::test

// The command line: first occurrence of each option, any following argument as
// its value, strict decimal values for --pair, --mute anywhere.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "test_support.h"

namespace quenvar {
namespace {

// Upper bound of the signed 64-bit range, expected back from parseDecimal at its edge and as the
// largest value --pair keeps.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// Lower bound of the signed 64-bit range: parseDecimal accepts it, but --pair still falls back to
// 1 because the value is not positive.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// One parseDecimal case: the input text and the expected result, where std::nullopt means the text
// must be rejected.
struct Decimal {
    std::string text;
    std::optional<std::int64_t> value;
};

class ParseDecimal : public ::testing::TestWithParam<Decimal> {};

// The input is streamed in quotes on failure, so rows that differ only by leading or trailing
// whitespace, or an embedded NUL, can be told apart in the report.
TEST_P(ParseDecimal, FollowsTheDecimalRules) {
    EXPECT_EQ(parseDecimal(GetParam().text), GetParam().value) << "\"" << GetParam().text << "\"";
}

// Leading zeros do not count toward overflow: "00009223372036854775807" is 23 characters yet still
// yields kMax. The last row is built with an explicit length of 2, so the NUL stays inside the
// string and must be rejected rather than ending the text after "3".
INSTANTIATE_TEST_SUITE_P(CommandLine, ParseDecimal,
                         ::testing::Values(
                             // accepted: optional single sign, ASCII digits, leading zeros
                             Decimal{"3", 3}, Decimal{"+3", 3}, Decimal{"-2", -2}, Decimal{"0", 0}, Decimal{"-0", 0},
                             Decimal{"007", 7}, Decimal{"0000000000000000000000000001", 1},
                             Decimal{"9223372036854775807", kMax}, Decimal{"+9223372036854775807", kMax},
                             Decimal{"-9223372036854775808", kMin}, Decimal{"00009223372036854775807", kMax},
                             // out of the signed 64-bit range
                             Decimal{"9223372036854775808", std::nullopt},
                             Decimal{"-9223372036854775809", std::nullopt},
                             Decimal{"18446744073709551615", std::nullopt},
                             Decimal{"12345678901234567890", std::nullopt},
                             Decimal{"99999999999999999999999", std::nullopt},
                             // not a decimal integer
                             Decimal{"", std::nullopt}, Decimal{"+", std::nullopt}, Decimal{"-", std::nullopt},
                             Decimal{"+-3", std::nullopt}, Decimal{"--3", std::nullopt}, Decimal{"++3", std::nullopt},
                             Decimal{" 3", std::nullopt}, Decimal{"3 ", std::nullopt}, Decimal{"\t3", std::nullopt},
                             Decimal{"2.5", std::nullopt}, Decimal{"3.", std::nullopt}, Decimal{"1e3", std::nullopt},
                             Decimal{"0x10", std::nullopt}, Decimal{"x", std::nullopt}, Decimal{"3x", std::nullopt},
                             Decimal{"\xD9\xA3", std::nullopt} /* ARABIC-INDIC DIGIT THREE */,
                             Decimal{"\xEF\xBC\x93", std::nullopt} /* FULLWIDTH DIGIT THREE */,
                             Decimal{std::string("3\0", 2), std::nullopt}));

// One parseOptions case: a name that test::byName turns into the test name, the full argument
// vector, and the expected target, pairArg and mute.
struct Arguments {
    const char* name;
    std::vector<std::string> args;
    std::string target;
    std::int64_t pairArg;
    bool mute;
};

class ParseOptions : public ::testing::TestWithParam<Arguments> {};

TEST_P(ParseOptions, TakesWhatTheRulesSay) {
    const Arguments& row = GetParam();
    // Element zero is passed along with the rest, so the test shows whether the parser scans it.
    const Options options = parseOptions(row.args);
    EXPECT_EQ(options.target, row.target);
    EXPECT_EQ(options.pairArg, row.pairArg);
    EXPECT_EQ(options.mute, row.mute);
}

// Twenty digits, one more than kMax has, so the value overflows and --pair keeps its default.
const std::string kDecimal20 = "12345678901234567890";

// The defaults are "daw", 1 and false, as NoArguments and Empty show. An option's value is the
// next element whatever it holds, so "--target --mute" takes "--mute" as the target and still sets
// mute: mute is found anywhere, even where it was taken as a value. Only the first --pair counts
// and it is not retried: in "--pair --pair 5" the second "--pair" is the value, it fails to parse,
// and 5 is never read. --pair keeps only positive values, so zero and negatives leave 1.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, ParseOptions,
    ::testing::Values(
        Arguments{"NoArguments", {"tap"}, "daw", 1, false}, Arguments{"Empty", {}, "daw", 1, false},
        Arguments{"Target", {"tap", "--target", "all"}, "all", 1, false},
        Arguments{"TargetLast", {"tap", "--target"}, "daw", 1, false},
        Arguments{"FirstTargetWins", {"tap", "--target", "music", "--target", "all"}, "music", 1, false},
        Arguments{"LaterTargetIgnoredWhenFirstIsLast", {"tap", "--pair", "2", "--target"}, "daw", 2, false},
        Arguments{"TargetValueIsAnything", {"tap", "--target", "--target", "all"}, "--target", 1, false},
        Arguments{"TargetValueEmpty", {"tap", "--target", ""}, "", 1, false},
        Arguments{"TargetTakesMuteAsValue", {"tap", "--target", "--mute"}, "--mute", 1, true},
        Arguments{"OptionInElementZero", {"--target", "all"}, "all", 1, false},
        Arguments{"MuteAsElementZero", {"--mute"}, "daw", 1, true},
        Arguments{"MuteAnywhere", {"tap", "--target", "all", "--mute", "--pair", "3"}, "all", 3, true},
        Arguments{"PairTakesMuteAsValue", {"tap", "--pair", "--mute"}, "daw", 1, true},
        Arguments{"NamesAreCaseSensitive", {"tap", "--Target", "all", "--PAIR", "3", "--Mute"}, "daw", 1, false},
        Arguments{"NoPrefixOrEqualsForms", {"tap", "--target=all", "--pair=3", "--mute=1", " --mute"}, "daw", 1, false},
        Arguments{
            "UnknownArgumentsIgnored", {"tap", "-v", "--verbose", "--target", "spotify", "extra"}, "spotify", 1, false},
        Arguments{"Pair", {"tap", "--pair", "3"}, "daw", 3, false},
        Arguments{"PairPlusSign", {"tap", "--pair", "+3"}, "daw", 3, false},
        Arguments{"PairLeadingZeros", {"tap", "--pair", "007"}, "daw", 7, false},
        Arguments{"PairLargest", {"tap", "--pair", "9223372036854775807"}, "daw", kMax, false},
        Arguments{"PairZero", {"tap", "--pair", "0"}, "daw", 1, false},
        Arguments{"PairNegative", {"tap", "--pair", "-2"}, "daw", 1, false},
        Arguments{"PairMostNegative", {"tap", "--pair", "-9223372036854775808"}, "daw", 1, false},
        Arguments{"PairNotNumber", {"tap", "--pair", "x"}, "daw", 1, false},
        Arguments{"PairEmpty", {"tap", "--pair", ""}, "daw", 1, false},
        Arguments{"PairFraction", {"tap", "--pair", "2.5"}, "daw", 1, false},
        Arguments{"PairLeadingSpace", {"tap", "--pair", " 3"}, "daw", 1, false},
        Arguments{"PairLoneSign", {"tap", "--pair", "+"}, "daw", 1, false},
        Arguments{"Pair20Digits", {"tap", "--pair", kDecimal20}, "daw", 1, false},
        Arguments{"PairLast", {"tap", "--pair"}, "daw", 1, false},
        Arguments{"FirstPairWins", {"tap", "--pair", "2", "--pair", "5"}, "daw", 2, false},
        Arguments{"BadFirstPairNotRetried", {"tap", "--pair", "x", "--pair", "5"}, "daw", 1, false},
        Arguments{"PairValueIsNextArgument", {"tap", "--pair", "--pair", "5"}, "daw", 1, false}),
    test::byName);

}  // namespace
}  // namespace quenvar

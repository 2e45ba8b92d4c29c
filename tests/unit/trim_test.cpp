// Trimming a control command: Unicode space separators and tabs go from both
// ends; line breaks, other controls, format characters and bytes that are not
// UTF-8 stay.
#include <gtest/gtest.h>

#include <string>

#include "app/control_commands.h"
#include "test_support.h"

namespace quenvar {
namespace {

struct Trim {
    const char* name;
    std::string line;
    std::string trimmed;
};

class TrimCommand : public ::testing::TestWithParam<Trim> {};

TEST_P(TrimCommand, RemovesOnlyWhitespaceAtTheEnds) { EXPECT_EQ(trimCommand(GetParam().line), GetParam().trimmed); }

#define NBSP "\xC2\xA0"          // U+00A0 NO-BREAK SPACE
#define EM_SPACE "\xE2\x80\x83"  // U+2003 EM SPACE
#define IDEO "\xE3\x80\x80"      // U+3000 IDEOGRAPHIC SPACE

INSTANTIATE_TEST_SUITE_P(
    Commands, TrimCommand,
    ::testing::Values(
        Trim{"Plain", "mute 1", "mute 1"}, Trim{"Empty", "", ""}, Trim{"OnlyWhitespace", " \t" NBSP IDEO "\t ", ""},
        Trim{"SpacesAndTab", "  mute 1\t", "mute 1"}, Trim{"NoBreakSpace", NBSP "mute 1" NBSP, "mute 1"},
        Trim{"EmSpace", EM_SPACE "mute 0" EM_SPACE, "mute 0"}, Trim{"IdeographicSpace", IDEO "mute 1" IDEO, "mute 1"},
        Trim{"OtherSpaceSeparators",
             "\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xAF\xE2\x81\x9F"
             "mute 1"
             "\xE2\x80\x87\xE2\x80\xAF",
             "mute 1"},
        Trim{"MixedRuns", "\t " NBSP EM_SPACE " mute 1 " IDEO "\t" NBSP, "mute 1"},
        Trim{"InnerWhitespaceKept", "  mute  1  ", "mute  1"},
        Trim{"InnerNoBreakSpaceKept", NBSP "mute" NBSP "1" NBSP, "mute" NBSP "1"},
        // Not whitespace here: line breaks and other controls, format characters.
        Trim{"CarriageReturnKept", "mute 1\r", "mute 1\r"}, Trim{"LineFeedKept", "\nmute 1\n", "\nmute 1\n"},
        Trim{"SpacesBeyondLineBreakStay", " \r mute 1 \n ", "\r mute 1 \n"},
        Trim{"VerticalTabAndFormFeedKept", "\vmute 1\f", "\vmute 1\f"},
        Trim{"NextLineKept", "\xC2\x85mute 1\xC2\x85", "\xC2\x85mute 1\xC2\x85"},
        Trim{"ZeroWidthSpaceKept", "\xE2\x80\x8Bmute 1\xE2\x80\x8B", "\xE2\x80\x8Bmute 1\xE2\x80\x8B"},
        Trim{"ByteOrderMarkKept", "\xEF\xBB\xBFmute 1", "\xEF\xBB\xBFmute 1"},
        // Not UTF-8: no byte is taken for a space.
        Trim{"LoneA0Byte", "\xA0mute 1\xA0", "\xA0mute 1\xA0"},
        Trim{"Latin1NoBreakSpaceAfterSpace", "mute 1 \xA0", "mute 1 \xA0"},
        Trim{"TruncatedNoBreakSpace", "\xC2mute 1\xC2", "\xC2mute 1\xC2"},
        Trim{"TruncatedIdeographicSpace", "mute 1\xE3\x80", "mute 1\xE3\x80"},
        Trim{"ContinuationBytesOnly", "\x80\x80mute 1\x80\x80\x80", "\x80\x80mute 1\x80\x80\x80"},
        Trim{"InvalidByteBeforeSpaces", "\xFF  mute 1", "\xFF  mute 1"}),
    test::byName);

}  // namespace
}  // namespace quenvar

namespace {

// Feeds a whole line to a LineBuffer, as the reader does byte by byte.
std::optional<std::string> collect(const std::string& line) {
    quenvar::LineBuffer buffer;
    for (char c : line) buffer.append(c);
    return buffer.take();
}

}  // namespace

TEST(LineBuffer, LongRunsOfWhitespaceStillTrimToTheCommand) {
    const std::string spaces(1000, ' ');
    std::string nbsp;
    for (int i = 0; i < 400; ++i) nbsp += "\xC2\xA0";
    EXPECT_EQ(collect(spaces + "mute 1" + spaces), "mute 1");
    EXPECT_EQ(collect(nbsp + "mute 0" + nbsp + "\r"), "mute 0");
    EXPECT_EQ(collect("mute 1" + spaces + "\r"), "mute 1");
}

TEST(LineBuffer, LongLinesThatCannotBeCommandsAreNotKept) {
    const std::string spaces(1000, ' ');
    const struct {
        std::string line;
    } cases[] = {
        {std::string(1 << 20, 'x')},      {"mute" + spaces + "1"},  // inner run is not one space
        {spaces + "mute" + " " + spaces},                           // trims to "mute"
        {"mute 1" + spaces + "x"},        {"mute 1\r" + spaces},
    };
    for (const auto& c : cases) {
        const auto taken = collect(c.line);
        EXPECT_TRUE(!taken || (*taken != "mute 1" && *taken != "mute 0")) << c.line.substr(0, 40);
        EXPECT_TRUE(!taken || taken->size() <= quenvar::LineBuffer::kMaxLine);
    }
    EXPECT_EQ(collect(spaces + "mute" + " " + spaces), "mute");
}

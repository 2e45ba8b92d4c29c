// Status events: what one line holds, what is dropped, how it is written, and
// how fail() ends the process.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "events/events.h"
#include "test_support.h"

namespace quenvar {
namespace {

using nlohmann::json;

// Flags any byte below 0x20, so a raw line feed, tab or NUL makes the check fail and serialise
// must escape such bytes. Bytes of 0x80 and above pass, so UTF-8 text is allowed through
// unescaped.
bool hasControlByte(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20) return true;
    return false;
}

struct RoundTrip {
    const char* name;
    Event event;
};

class EventRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// Whatever the text holds, the event is one line of JSON that reads back as
// the same map.
TEST_P(EventRoundTrip, IsOneLineThatReadsBackUnchanged) {
    // serialise returns an optional line, and the test stops if it is empty. The line is then
    // parsed back and compared with the original event, so escaping must not change any key, value
    // or type.
    const Event& event = GetParam().event;
    const auto line = serialise(event);
    ASSERT_TRUE(line.has_value());
    EXPECT_FALSE(hasControlByte(*line)) << *line;
    EXPECT_EQ(json::parse(*line), event) << *line;
}

// OtherControlBytes builds its text from explicit lengths so an embedded NUL survives in the
// std::string. NumbersAndBooleans covers the int32 minimum and uint32 maximum, which must read
// back as the same integers.
INSTANTIATE_TEST_SUITE_P(
    Events, EventRoundTrip,
    ::testing::Values(RoundTrip{"QuoteBackslashLineFeed",
                                Event{{"event", "error"}, {"message", "a \"quoted\" C:\\path\nsecond line\r\tend"}}},
                      RoundTrip{"OtherControlBytes",
                                Event{{"message", std::string("nul\x01\x1f", 5) + std::string(1, '\0') + "x"}}},
                      RoundTrip{"FrenchAndWiderText", Event{{"message", "Aucun DAW n'est ouvert. Déjà là, ça marche"},
                                                            {"apps", {"Música", "音楽", "🎧 Spotify"}}}},
                      RoundTrip{"NumbersAndBooleans", Event{{"status", std::int64_t{-2147483648}},
                                                            {"rate", 48000.0},
                                                            {"ok", false},
                                                            {"buffers", std::uint32_t{4294967295u}}}}),
    test::byName);

// Compact means no spaces after ':' or ',', and an empty object serialises to exactly "{}".
TEST(EventLine, IsCompact) {
    EXPECT_EQ(serialise(Event::object()), "{}");
    EXPECT_EQ(serialise(Event{{"a", {1, 2}}, {"b", {{"c", true}}}}), R"({"a":[1,2],"b":{"c":true}})");
}

struct Dropped {
    const char* name;
    Event event;
};

class EventDropped : public ::testing::TestWithParam<Dropped> {};

// A dropped event both serialises to std::nullopt and makes emit write nothing at all to standard
// error, not even a line feed.
TEST_P(EventDropped, WritesNothing) {
    const Event& event = GetParam().event;
    EXPECT_EQ(serialise(event), std::nullopt);
    test::StderrCapture captured;
    emit(event);
    EXPECT_TRUE(captured.writes().empty());
}

// Non-finite values have no JSON form, so any event that contains them is dropped.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A single bad value anywhere drops the whole event: a non-finite number at any depth (a float NaN
// included) or invalid UTF-8 in a value, a key or an array element.
INSTANTIATE_TEST_SUITE_P(
    Events, EventDropped,
    ::testing::Values(Dropped{"NaN", Event{{"event", "diag"}, {"rate", kNaN}}},
                      Dropped{"Infinity", Event{{"rate", kInf}}}, Dropped{"NegativeInfinity", Event{{"rate", -kInf}}},
                      Dropped{"NaNInArray", Event{{"levels", {0.5, kNaN}}}},
                      Dropped{"InfinityInNestedMap", Event{{"outer", {{"inner", {1.0, kInf}}}}}},
                      Dropped{"FloatNaN", Event{{"gain", std::numeric_limits<float>::quiet_NaN()}}},
                      Dropped{"InvalidByteInValue", Event{{"message", "ok \xC3\x28 no"}}},
                      Dropped{"TruncatedSequence", Event{{"message", "euro \xE2\x82"}}},
                      Dropped{"LoneContinuationByte", Event{{"message", "\x80"}}},
                      Dropped{"OverlongEncoding", Event{{"message", "\xC0\xAF"}}},
                      Dropped{"EncodedSurrogate", Event{{"message", "\xED\xA0\x80"}}},
                      Dropped{"InvalidKey", Event{{"k\xFF", "v"}}},
                      Dropped{"InvalidTextInArray", Event{{"apps", {"Safari", "\xFE"}}}}),
    test::byName);

// 20000 bytes plus characters that need escaping check that even a long line reaches standard
// error in one write, ending in its line feed.
TEST(Emit, WritesTheWholeLineInOneWrite) {
    const Event event{{"event", "diag"}, {"message", std::string(20000, 'x') + "\"\n\\é"}};
    test::StderrCapture captured;
    emit(event);
    const auto writes = captured.writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], *serialise(event) + "\n");
}

// ---------------------------------------------------------------------------
// fail(): the error event, then exit status 1 whatever the status reported.
// The child writes its standard error to a file the parent then reads.

std::string failOutputPath(pid_t parent) {
    // The child builds this path from getppid and the parent from getpid, so both reach the same
    // file as long as the child is a direct child of the test process.
    return ::testing::TempDir() + "quenvar_fail_" + std::to_string(parent) + ".txt";
}

// Opens the file with O_TRUNC and dup2s it onto standard error before fail runs, so whatever fail
// writes lands in the file and not in the death-test capture.
[[noreturn]] void failWithStderrInFile(const std::string& code, const std::string& message, std::int32_t status) {
    test::installFake();
    const int fd = ::open(failOutputPath(::getppid()).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    fail(code, message, status);
}

std::string readFailOutput() {
    // Reads the file as binary, so bytes are compared exactly, then unlinks it so no file is left
    // in the temporary directory.
    const std::string path = failOutputPath(::getpid());
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    ::unlink(path.c_str());
    return text.str();
}

class Fail : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(Fail, WritesTheErrorEventAndExitsWithOne) {
    // With the threadsafe style the child re-runs the test and executes only the death statement,
    // so the parent's checks below run once, in the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::int32_t status = GetParam();
    // The empty pattern matches any standard error, which is redirected to the file here anyway.
    EXPECT_EXIT(failWithStderrInFile("tap-failed", "Impossible de créer le tap « Quenvar ».", status),
                ::testing::ExitedWithCode(1), "");

    const std::string output = readFailOutput();
    ASSERT_FALSE(output.empty());
    // The first line feed must be the last byte, so there is exactly one line.
    ASSERT_EQ(output.find('\n'), output.size() - 1) << "one line, ended by its line feed: " << output;
    const json line = json::parse(output);
    EXPECT_EQ(line, (json{{"event", "error"},
                          {"code", "tap-failed"},
                          {"message", "Impossible de créer le tap « Quenvar »."},
                          {"status", status}}));
    // The status must stay a JSON integer equal to the input, even for int32 extremes, while the
    // exit code is 1 regardless.
    EXPECT_TRUE(line["status"].is_number_integer());
    EXPECT_EQ(line["status"].get<std::int64_t>(), std::int64_t{status});
}

// Includes 0 and 1, so the exit code is shown not to follow the reported status, plus both int32
// limits and an arbitrary four-byte value.
INSTANTIATE_TEST_SUITE_P(Events, Fail,
                         ::testing::Values(0, 1, -50, std::numeric_limits<std::int32_t>::min(),
                                           std::numeric_limits<std::int32_t>::max(),
                                           std::int32_t(0x77686F3F) /* 'who?' */));

TEST(FailUnwritable, StillExitsWithOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The 0xFF byte is not valid UTF-8, so the error event cannot be serialised: fail writes
    // nothing, leaving the file empty, yet still exits with 1.
    EXPECT_EXIT(failWithStderrInFile("bad", "not UTF-8: \xFF", 7), ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(readFailOutput(), "");
}

}  // namespace
}  // namespace quenvar

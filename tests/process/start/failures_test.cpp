// Start-up failures as the parent sees them: one error event with its code,
// French message and status, exit status 1, whatever was created removed
// first, and no waiting where there is nothing to wait for. Also the
// simulator's own bad input: an unreadable scenario.
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>

#include "capture_checks.h"
#include "tap_process.h"

namespace quenvar::test {
namespace {

struct FailureCase {
    std::string name;
    std::vector<std::string> args;
    Tweak tweak;
    std::string code;
    std::string message;
    std::int64_t status;
    std::vector<std::string> ops;  // creations and removals in the journal, in order
    std::string failedOp;          // the op whose journal line carries `status` ("" if none)
    bool formatFirst;              // a "format" event comes before the error
    std::vector<double> sleeps;
    friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

Tweak fault(const char* operation, std::int64_t status) {
    return [=](json& s) { s["faults"][operation] = status; };
}

const std::vector<double> kNoSleep;
const std::vector<double> kTwentyTries(20, 0.5);
const std::vector<std::string> kNothing;

const FailureCase kFailures[] = {
    // Target resolution.
    {"no_application_running",
     {},
     [](json& s) { s["applications"] = json::array(); },
     "daw-not-running",
     "Aucun DAW n'est ouvert.",
     0,
     kNothing,
     "",
     false,
     kNoSleep},
    {"no_daw_among_applications",
     {},
     [](json& s) {
         s["applications"] = {application(500, "com.apple.finder", "Finder"), application(501, nullptr, "Sans nom"),
                              application(502, "com.apple.Safari", "Safari")};
     },
     "daw-not-running",
     "Aucun DAW n'est ouvert.",
     0,
     kNothing,
     "",
     false,
     kNoSleep},
    {"daw_without_audio_process",
     {},
     [](json& s) { byId(s["processes"], 100)["pid"] = 9999; },
     "daw-no-audio",
     "Le DAW n'a pas encore ouvert sa sortie audio.",
     0,
     kNothing,
     "",
     false,
     kTwentyTries},
    // The 20th and last try comes at 9.5 s of simulated time.
    {"daw_audio_after_last_try",
     {},
     [](json& s) { byId(s["processes"], 100)["from"] = 9.75; },
     "daw-no-audio",
     "Le DAW n'a pas encore ouvert sa sortie audio.",
     0,
     kNothing,
     "",
     false,
     kTwentyTries},
    {"music_not_playing",
     {"--target", "music"},
     [](json& s) { s["processes"].erase(1); },
     "app-not-playing",
     "Apple Music ne joue pas encore de son.",
     0,
     kNothing,
     "",
     false,
     kTwentyTries},
    {"spotify_not_playing",
     {"--target", "spotify"},
     {},
     "app-not-playing",
     "Spotify ne joue pas encore de son.",
     0,
     kNothing,
     "",
     false,
     kTwentyTries},
    // Tap and capture device setup.
    {"tap_refused",
     {},
     fault("createTap", -50),
     "tap",
     "Création de la capture impossible.",
     -50,
     {"createTap"},
     "createTap",
     false,
     kNoSleep},
    // The audio system answers success but gives no tap (object ID 0).
    {"tap_without_object",
     {},
     fault("createTap", 0),
     "tap",
     "Création de la capture impossible.",
     560947818,  // '!obj'
     {"createTap"},
     "",
     false,
     kNoSleep},
    {"no_system_output",
     {"--target", "all"},
     [](json& s) { s["systemOutput"] = 0; },
     "device",
     "Sortie audio du Mac introuvable.",
     0,
     {"createTap", "destroyTap"},
     "",
     false,
     kNoSleep},
    {"no_uid_for_daw_device_nor_system_output",
     {},
     [](json& s) {
         s["systemOutput"] = 20;
         byId(s["devices"], 20)["uid"] = nullptr;
     },
     "device",
     "Sortie audio du Mac introuvable.",
     0,
     {"createTap", "destroyTap"},
     "",
     false,
     kNoSleep},
    {"aggregate_refused",
     {},
     fault("createAggregate", 1852797029),
     "aggregate",
     "Création de l'appareil de capture impossible.",
     1852797029,
     {"createTap", "createAggregate", "destroyTap"},
     "createAggregate",
     false,
     kNoSleep},
    {"format_unreadable",
     {},
     fault("readTapFormat", 2003332927),
     "format",
     "Format de la capture illisible.",
     2003332927,
     {"createTap", "createAggregate", "destroyAggregate", "destroyTap"},
     "readTapFormat",
     false,
     kNoSleep},
    {"format_16_bit_integer",
     {},
     [](json& s) {
         s["tapFormat"] = {{"bits", 16}, {"float", false}};
     },
     "format",
     "Format audio inattendu (16 bits).",
     0,
     {"createTap", "createAggregate", "destroyAggregate", "destroyTap"},
     "",
     false,
     kNoSleep},
    // The message shows the depth even when only the float bit is missing.
    {"format_32_bit_integer",
     {},
     [](json& s) {
         s["tapFormat"] = {{"bits", 32}, {"float", false}};
     },
     "format",
     "Format audio inattendu (32 bits).",
     0,
     {"createTap", "createAggregate", "destroyAggregate", "destroyTap"},
     "",
     false,
     kNoSleep},
    {"format_64_bit_float",
     {},
     [](json& s) {
         s["tapFormat"] = {{"bits", 64}};
     },
     "format",
     "Format audio inattendu (64 bits).",
     0,
     {"createTap", "createAggregate", "destroyAggregate", "destroyTap"},
     "",
     false,
     kNoSleep},
    {"io_proc_refused",
     {},
     fault("createIOProc", -1),
     "ioproc",
     "Lecture de la capture impossible.",
     -1,
     {"createTap", "createAggregate", "createIOProc", "destroyAggregate", "destroyTap"},
     "createIOProc",
     true,
     kNoSleep},
    {"start_refused",
     {},
     fault("start", 560226676),
     "start",
     "Démarrage de la capture impossible.",
     560226676,
     {"createTap", "createAggregate", "createIOProc", "start", "stop", "destroyIOProc", "destroyAggregate",
      "destroyTap"},
     "start",
     true,
     kNoSleep},
};

class StartFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(StartFailure, ReportsOnceRemovesWhatExistsAndExitsWithOne) {
    const FailureCase& c = GetParam();
    TapProcess p(c.args, machine(c.tweak));
    ASSERT_TRUE(p.waitEvent("error", 60s));
    const Exit exit = p.wait();
    ASSERT_TRUE(exit.exited) << "still running or killed by a signal: " << exit.status;
    EXPECT_EQ(exit.status, 1);

    const auto events = p.events();
    ASSERT_FALSE(events.empty());
    const std::vector<std::string> kinds =
        c.formatFirst ? std::vector<std::string>{"format", "error"} : std::vector<std::string>{"error"};
    EXPECT_EQ(eventKinds(p), kinds);
    const json& error = events.back();
    EXPECT_EQ(error.value("code", ""), c.code);
    EXPECT_EQ(error.value("message", ""), c.message);
    ASSERT_TRUE(error.at("status").is_number_integer());
    EXPECT_EQ(error.at("status").get<std::int64_t>(), c.status);
    EXPECT_EQ(error.size(), 4u) << error.dump();

    const auto ops = objectOps(p.journal());
    EXPECT_EQ(opNames(ops), c.ops);
    // The failed call carries the reported status; every removal succeeded,
    // so it named an object that existed.
    for (const json& line : ops) {
        const bool failed = line.value("op", "") == c.failedOp;
        EXPECT_EQ(line.value("status", -1), failed ? c.status : 0) << line.dump();
    }
    if (c.failedOp == "readTapFormat") {
        EXPECT_EQ(p.journalOf("readTapFormat").at(0).value("status", 0), c.status);
    }
    EXPECT_EQ(sleeps(p), c.sleeps);
    expectNothingLive(p);
    EXPECT_EQ(p.outBytes(), 0u);
    expectCleanStderr(p);
}

INSTANTIATE_TEST_SUITE_P(Rows, StartFailure, ::testing::ValuesIn(kFailures), RowName());

// The simulator's own input: a scenario that cannot be read or parsed ends the
// process with status 2 and one line naming the file, before anything else.
struct ScenarioCase {
    std::string name;
    std::optional<std::string> content;  // none: the file does not exist
    std::string escaped = {};            // how the line writes bytes that are not valid UTF-8
    friend void PrintTo(const ScenarioCase& c, std::ostream* os) { *os << c.name; }
};

const ScenarioCase kScenarios[] = {
    {"missing_file", std::nullopt},
    {"not_json", std::string("{\"devices\": [")},
    {"empty_file", std::string("")},
    {"unknown_field", std::string(R"({"devises": []})")},
    {"wrong_type", std::string(R"({"sleepScale": "fast"})")},
    {"bad_signal", std::string(R"({"processes": [{"signal": {"kind": "square"}}]})")},
    // Bytes that are not UTF-8 (a stray byte, a truncated sequence) are escaped, not copied.
    {"invalid_utf8_name", std::string("{\"devi\xFF\xC3(\": []}"), "\\xFF"},
    {"invalid_utf8_value", std::string("{\"sleepScale\": \"\xC3(\xE2\x82\"}"), "\\xC3"},
};

class UnreadableScenario : public ::testing::TestWithParam<ScenarioCase> {};

TEST_P(UnreadableScenario, ExitsWithTwoAndOneLineNamingTheFile) {
    const ScenarioCase& c = GetParam();
    const std::string dir = ::testing::TempDir();
    const std::string path = dir + "quenvar-scenario-" + c.name + ".json";
    std::remove(path.c_str());
    if (c.content) std::ofstream(path) << *c.content;

    TapProcess p(TapProcess::Launch{{}, std::nullopt, path, false, ""});
    const Exit exit = p.wait();
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 2);
    // The readers drain the pipes shortly after the exit.
    const std::string text = p.errTextUpToLineFeed();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
    EXPECT_NE(text.find(path), std::string::npos) << text;
    if (!c.escaped.empty()) {
        EXPECT_NE(text.find(c.escaped), std::string::npos) << text;
        EXPECT_EQ(text.find_first_of("\xFF\xC3\xE2"), std::string::npos) << "raw bytes copied: " << text;
    }
    EXPECT_EQ(p.outBytes(), 0u);
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Inputs, UnreadableScenario, ::testing::ValuesIn(kScenarios), RowName());

}  // namespace
}  // namespace quenvar::test

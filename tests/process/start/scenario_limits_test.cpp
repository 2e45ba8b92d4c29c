// Scenarios the simulated audio system cannot model end quenvar-tap-sim at
// once: status 2, one line on standard error naming the file and the field,
// nothing on standard output, no tap or device ever created.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "capture_checks.h"
#include "tap_process.h"

namespace quenvar::test {
namespace {

struct LimitCase {
    std::string name;
    Tweak tweak;
    std::string field;  // as the line names it
    friend void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }
};

const LimitCase kLimits[] = {
    {"device_id_that_wraps",
     [](json& s) {
         s["devices"][0]["id"] = 0xFFFFFFFFu;
         s["defaultOutput"] = 0xFFFFFFFFu;
     },
     "devices[0].id"},
    {"process_id_that_wraps", [](json& s) { s["processes"][0]["id"] = 0xFFFFFFFEu; }, "processes[0].id"},
    {"tiny_rate", [](json& s) { s["devices"][0]["rate"] = 1e-300; }, "devices[0].rate"},
    {"negative_tap_rate",
     [](json& s) {
         s["tapFormat"] = {{"rate", -1}};
     },
     "tapFormat.rate"},
    {"huge_sleep_scale", [](json& s) { s["sleepScale"] = 1e300; }, "sleepScale"},
    {"negative_from", [](json& s) { s["processes"][0]["from"] = -2; }, "processes[0].from"},
    {"buffer_size_overflow",
     [](json& s) {
         s["ioFrames"] = 1 << 20;
         s["tapFormat"] = {{"channels", 1024}};
     },
     "ioFrames"},
};

class ScenarioLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ScenarioLimit, EndsWithTwoAndOneLineNamingFileAndField) {
    const LimitCase& c = GetParam();
    json scenario = baseScenario();
    c.tweak(scenario);
    const std::string path = ::testing::TempDir() + "quenvar-limit-" + c.name + ".json";
    const std::string journal = path + ".journal";
    std::filesystem::remove(journal);
    scenario["journal"] = journal;
    std::ofstream(path) << scenario.dump();

    TapProcess p(TapProcess::Launch{{}, std::nullopt, path, false, ""});
    const Exit exit = p.wait();
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 2);
    const std::string text = p.errTextUpToLineFeed();
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
    EXPECT_NE(text.find(path + ": " + c.field + ": "), std::string::npos) << text;
    EXPECT_EQ(p.outBytes(), 0u);
    EXPECT_FALSE(std::filesystem::exists(journal));  // refused before the system started
    std::filesystem::remove(path);
}

INSTANTIATE_TEST_SUITE_P(Values, ScenarioLimit, ::testing::ValuesIn(kLimits), RowName());

}  // namespace
}  // namespace quenvar::test

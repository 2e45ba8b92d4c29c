// Which capture input each channel of a source stream is linked to.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "backends/pipewire/graph/link_policy.h"

namespace quenvar::audio::pw {
namespace {

using Routes = std::set<std::pair<std::string, std::string>>;  // output channel -> input channel

struct RouteCase {
    const char* name;
    std::vector<std::string> outputs;
    std::vector<std::string> inputs;
    Routes expected;
};

void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

class ChannelRoutes : public ::testing::TestWithParam<RouteCase> {};

TEST_P(ChannelRoutes, LinkEachChannelWhereItBelongs) {
    const RouteCase& c = GetParam();
    Routes routes;
    for (const auto& [out, in] : channelRoutes(c.outputs, c.inputs)) {
        ASSERT_LT(out, c.outputs.size());
        ASSERT_LT(in, c.inputs.size());
        // Positions, not names, where names repeat or are missing.
        routes.emplace(c.outputs[out].empty() ? std::to_string(out) : c.outputs[out],
                       c.inputs[in].empty() ? std::to_string(in) : c.inputs[in]);
    }
    EXPECT_EQ(routes, c.expected);
}

const std::vector<std::string> kStereo = {"FL", "FR"};

INSTANTIATE_TEST_SUITE_P(
    Pipewire, ChannelRoutes,
    ::testing::Values(RouteCase{"stereoToStereo", kStereo, kStereo, {{"FL", "FL"}, {"FR", "FR"}}},
                      // Mono: one output goes to every input, every output to one input.
                      RouteCase{"monoToStereo", {"MONO"}, kStereo, {{"MONO", "FL"}, {"MONO", "FR"}}},
                      RouteCase{"stereoToMono", kStereo, {"MONO"}, {{"FL", "MONO"}, {"FR", "MONO"}}},
                      RouteCase{"unnamedMonoToStereo", {""}, kStereo, {{"0", "FL"}, {"0", "FR"}}},
                      // 5.1 on stereo: left to left, right to right, centre to both, no LFE.
                      RouteCase{"fivePointOneToStereo",
                                {"FL", "FR", "FC", "LFE", "RL", "RR"},
                                kStereo,
                                {{"FL", "FL"}, {"FR", "FR"}, {"FC", "FL"}, {"FC", "FR"}, {"RL", "FL"}, {"RR", "FR"}}},
                      RouteCase{"sevenPointOneSidesToStereo",
                                {"FL", "FR", "FC", "LFE", "RL", "RR", "SL", "SR"},
                                kStereo,
                                {{"FL", "FL"},
                                 {"FR", "FR"},
                                 {"FC", "FL"},
                                 {"FC", "FR"},
                                 {"RL", "FL"},
                                 {"RR", "FR"},
                                 {"SL", "FL"},
                                 {"SR", "FR"}}},
                      RouteCase{
                          "monoChannelAmongOthersToStereo", {"MONO", "LFE"}, kStereo, {{"MONO", "FL"}, {"MONO", "FR"}}},
                      // The same layout on both sides: channel to channel, in any order.
                      RouteCase{"fivePointOneToFivePointOne",
                                {"FL", "FR", "FC", "LFE", "RL", "RR"},
                                {"FL", "FR", "RL", "RR", "FC", "LFE"},
                                {{"FL", "FL"}, {"FR", "FR"}, {"FC", "FC"}, {"LFE", "LFE"}, {"RL", "RL"}, {"RR", "RR"}}},
                      // No names to go by: by position, wrapping around the inputs.
                      RouteCase{"auxToStereo",
                                {"AUX0", "AUX1", "AUX2", "AUX3"},
                                kStereo,
                                {{"AUX0", "FL"}, {"AUX1", "FR"}, {"AUX2", "FL"}, {"AUX3", "FR"}}},
                      RouteCase{"stereoToFourUnnamed", kStereo, {"", "", "", ""}, {{"FL", "0"}, {"FR", "1"}}},
                      // The stereo rules hold only for a stereo capture: a centre on a
                      // three-channel input without one goes by position.
                      RouteCase{"centreToThreeChannels",
                                {"FL", "FR", "FC"},
                                {"FL", "FR", "AUX0"},
                                {{"FL", "FL"}, {"FR", "FR"}, {"FC", "AUX0"}}},
                      RouteCase{"noOutputs", {}, kStereo, {}}, RouteCase{"noInputs", kStereo, {}, {}}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace quenvar::audio::pw

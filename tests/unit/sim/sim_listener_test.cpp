// What the listener of the simulated audio system hears while taps mute.
#include "sim_test_support.h"

namespace quenvar::audio::sim::test {
namespace {

// Each listener entry lists the union of processes silenced by muted-when-tapped taps whose
// aggregates are running IO, and an entry is journaled only when that set changes, which is why
// stopping a adds none.
TEST_F(SimPlatformTest, TapsMutedWhenTappedSilenceTheirProcessesWhileRead) {
    SimPlatform sim(world());
    Rig unmuted{sim, queue}, a{sim, queue}, b{sim, queue};
    unmuted.build(mixdown({21}), "spk", [](auto...) {});  // read, but not muting
    // Three steps stop before start, so a's tap silences nothing until the explicit start below.
    a.build(
        mixdown({20}, MuteBehavior::mutedWhenTapped), "spk", [](auto...) {}, 3);
    ASSERT_EQ(sim.deviceStart(a.device, a.proc), 0);  // -> [20]
    sim.sleepForTimeInterval(1.0);                    // 23 arrives, not tapped by a
    // A global tap lists the processes it leaves out: leaving 21 out of 20 through 23 silences 20,
    // 22 and 23.
    TapDescription all = global({21}, MuteBehavior::mutedWhenTapped);
    b.build(all, "spk", [](auto...) {});  // -> [20, 22, 23]
    TapDescription fewer = global({21, 23}, MuteBehavior::mutedWhenTapped);
    // Keeping the UUID lets b's aggregate still find its tap after the write, so the narrower set
    // takes effect at once.
    fewer.setUUID(all.UUID());
    const TapDescription* p = &fewer;
    ASSERT_EQ(sim.setPropertyData(b.tap, at(selector::tapDescription), 0, nullptr, sizeof(p), &p), 0);  // -> [20, 22]
    ASSERT_EQ(sim.deviceStop(a.device, a.proc), 0);                                                     // 20 still by b
    // Process 21, tapped without muting the whole time, never shows up in any entry.
    ASSERT_EQ(sim.destroyAggregateDevice(b.device), 0);                                                 // -> []

    std::vector<json> heard;
    for (const json& line : ops(sim, "listener")) heard.push_back(line.at("muted"));
    EXPECT_EQ(heard,
              (std::vector<json>{json::array({20}), json::array({20, 22, 23}), json::array({20, 22}), json::array()}));
}

TEST_F(SimPlatformTest, ListenerFollowsProcessesComingAndGoingAndNothingElse) {
    SimPlatform sim(world());  // process 23 exists from 1 s to 2 s
    ObjectID always = UNKNOWN;
    // A muted tap silences 21 from creation, with no aggregate and no IO.
    ASSERT_EQ(sim.createProcessTap(mixdown({21}, MuteBehavior::muted), always), 0);  // -> [21], read or not
    Rig everything{sim, queue};
    // An empty exclusion list silences every process; 21 is already silent but still listed in the
    // new set.
    everything.build(global({}, MuteBehavior::mutedWhenTapped), "spk", [](auto...) {});  // -> [20, 21, 22]
    // The final count of five entries shows these reads add none.
    for (int i = 0; i < 3; ++i) {                                                        // reads change nothing
        readIDs(sim, SYSTEM, selector::processObjectList);
        processOf(sim, 200);
    }
    sim.sleepForTimeInterval(1.0);                                     // 23 arrives -> [20, 21, 22, 23]
    sim.sleepForTimeInterval(1.0);                                     // 23 ends -> [20, 21, 22]
    // Still no entry: the set is unchanged, so nothing is journaled.
    ASSERT_EQ(sim.destroyProcessTap(always), 0);                       // 21 still silenced by the global tap
    ASSERT_EQ(sim.deviceStop(everything.device, everything.proc), 0);  // -> []

    std::vector<json> heard;
    std::vector<double> times;
    for (const json& line : ops(sim, "listener")) {
        heard.push_back(line.at("muted"));
        times.push_back(line.at("t"));
    }
    EXPECT_EQ(heard, (std::vector<json>{json::array({21}), json::array({20, 21, 22}), json::array({20, 21, 22, 23}),
                                        json::array({20, 21, 22}), json::array()}));
    // The arrival and departure entries carry the simulated time of the sleeps before them, at
    // least 1 and 2 seconds.
    ASSERT_EQ(times.size(), 5u);
    EXPECT_GE(times[2], 1.0);
    EXPECT_GE(times[3], 2.0);
}

}  // namespace
}  // namespace quenvar::audio::sim::test

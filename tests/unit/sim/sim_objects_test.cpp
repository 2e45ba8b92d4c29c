// Objects the simulated audio system creates, the faults injected into their
// operations, and the workspace's running applications.
#include "sim_test_support.h"

namespace quenvar::audio::sim::test {
namespace {

// --- faults -----------------------------------------------------------------------------

TEST_F(SimPlatformTest, FaultsFailTheFirstCallsOnly) {
    // setup is the step count given to build, chosen so the rig stops just before the faulted
    // operation; otherwise build itself would use up the failing calls. With 3 steps the rig has
    // an IO proc but is not started.
    struct Case {
        const char* operation;
        int setup;  // rig steps before the call
        std::function<OSStatus(SimPlatform&, Rig&)> call;
    };
    const Case cases[] = {
        {"createTap", 0,
         [](SimPlatform& sim, Rig&) {
             ObjectID t = 0;
             return sim.createProcessTap(mixdown({20}), t);
         }},
        {"createAggregate", 0,
         [](SimPlatform& sim, Rig&) {
             ObjectID d = 0;
             return sim.createAggregateDevice(aggregateDescription("spk", {}), d);
         }},
        {"readTapFormat", 1,
         [](SimPlatform& sim, Rig& rig) {
             AudioStreamBasicDescription f;
             std::uint32_t size = sizeof(f);
             return sim.getPropertyData(rig.tap, at(selector::tapFormat), 0, nullptr, size, &f);
         }},
        {"createIOProc", 2,
         [](SimPlatform& sim, Rig& rig) {
             IOProcID p = 0;
             return sim.createIOProcIDWithBlock(p, rig.device, rig.queue, [](auto...) {});
         }},
        {"start", 3,
         [](SimPlatform& sim, Rig& rig) {
             // Stopping right after keeps each call starting from a stopped device; the stop's own
             // status is not checked.
             const OSStatus result = sim.deviceStart(rig.device, rig.proc);
             sim.deviceStop(rig.device, rig.proc);
             return result;
         }},
        {"setTapDescription", 1,
         [](SimPlatform& sim, Rig& rig) {
             const TapDescription d = mixdown({21});
             const TapDescription* p = &d;
             return sim.setPropertyData(rig.tap, at(selector::tapDescription), 0, nullptr, sizeof(p), &p);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        {
            // With times 2 the first two calls return the injected status and the third goes
            // through.
            SimPlatform sim(world({{"faults", {{c.operation, {{"status", -50}, {"times", 2}}}}}}));
            Rig rig{sim, queue};
            // Each call below goes through the faulted operation, so the fault count sees only
            // these three calls.
            rig.build(
                mixdown({20}), "spk", [](auto...) {}, c.setup);
            EXPECT_EQ(c.call(sim, rig), -50);
            EXPECT_EQ(c.call(sim, rig), -50);
            EXPECT_EQ(c.call(sim, rig), 0);
        }
        {
            SimPlatform sim(world({{"faults", {{c.operation, 7}}}}));  // without "times": every call
            Rig rig{sim, queue};
            rig.build(
                mixdown({20}), "spk", [](auto...) {}, c.setup);
            for (int i = 0; i < 3; ++i) EXPECT_EQ(c.call(sim, rig), 7);
        }
    }
}

TEST_F(SimPlatformTest, FailedCallsChangeNothing) {
    // Only createTap is faulted; every other case fails on its arguments, with IDs that name
    // nothing usable: 0x999 is unknown and 10 is the plain Speakers device, not an aggregate.
    SimPlatform sim(world({{"faults", {{"createTap", 5}}}}));
    struct Case {
        const char* name;
        std::function<OSStatus()> call;
    };
    // Sentinels: any write to the output IDs by a failing call would change them.
    ObjectID out = 0x77;
    IOProcID proc = 0x77;
    const Case cases[] = {
        {"faulted tap", [&] { return sim.createProcessTap(mixdown({20}), out); }},
        {"destroy a missing tap", [&] { return sim.destroyProcessTap(0x999); }},
        {"destroy a missing device", [&] { return sim.destroyAggregateDevice(10); }},
        {"destroy a missing IO proc", [&] { return sim.destroyIOProcID(0x999, 0x999); }},
        {"stop a missing IO proc", [&] { return sim.deviceStop(0x999, 0x999); }},
        {"start a missing IO proc", [&] { return sim.deviceStart(0x999, 0x999); }},
        {"IO proc on a non-aggregate", [&] { return sim.createIOProcIDWithBlock(proc, 10, queue, [](auto...) {}); }},
        {"aggregate on an unknown clock",
         [&] { return sim.createAggregateDevice(aggregateDescription("nope", {}), out); }},
        {"aggregate naming an unknown tap",
         [&] { return sim.createAggregateDevice(aggregateDescription("spk", {Uuid::random()}), out); }},
        {"aggregate description not a dictionary", [&] { return sim.createAggregateDevice(json::array(), out); }},
        {"device tap on an unknown device",
         [&] {
             ObjectID t = 0;
             // A device tap naming a device UID the world does not have.
             return sim.createProcessTap(TapDescription::processes({20}, "nope", 0), t);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(c.call(), 0);
    }
    EXPECT_EQ(out, 0x77u);
    EXPECT_EQ(proc, 0x77u);
    sim.willExit();
    // No object survived any call, so the exit entry's live list is empty.
    EXPECT_EQ(ops(sim, "exit").at(0).at("live"), json::array());
    // The faulted call is still journaled, with the status it returned.
    EXPECT_EQ(ops(sim, "createTap").at(0).at("status"), 5);
}

TEST_F(SimPlatformTest, WorkspaceListsTheApplicationsWithTheRealParent) {
    SimPlatform sim(world());
    const auto apps = sim.runningApplications();
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_EQ(apps[0].processIdentifier, 200);
    EXPECT_EQ(apps[0].bundleIdentifier, "com.example.a");
    // The second application is this test process's parent, and it has no bundle identifier.
    EXPECT_EQ(apps[1].processIdentifier, getppid());
    EXPECT_FALSE(apps[1].bundleIdentifier.has_value());
    EXPECT_EQ(sim.runningApplicationWithProcessIdentifier(200)->localizedName, "A");
    // An unknown PID gives no application rather than an error.
    EXPECT_FALSE(sim.runningApplicationWithProcessIdentifier(201).has_value());
}

}  // namespace
}  // namespace quenvar::audio::sim::test

// The IO engine of the simulated audio system: the buffers of IO cycles and
// what they carry, cycles in real time, and stopping them from anywhere.
#include <mutex>

#include "sim_test_support.h"

namespace quenvar::audio::sim::test {
namespace {

// Each IO cycle's buffer list starts with the main device's inputs and ends with the tap. A
// non-interleaved format splits every stream into one buffer per channel.
TEST_F(SimPlatformTest, BufferListHoldsTheMainDeviceInputsThenTheTap) {
    // The main device "multi" has inputs of 1 and 2 channels carrying 0.5 | 0.25, 0.125.
    const std::vector<float> half(4, 0.5f), quarter(4, 0.25f), eighth(4, 0.125f);
    // The 2-channel input interleaved: 4 frames of 0.25 then 0.125.
    const std::vector<float> pair{0.25f, 0.125f, 0.25f, 0.125f, 0.25f, 0.125f, 0.25f, 0.125f};
    // One layout: the tap format, the clock device, the tap, the channel count of each buffer, and
    // the samples expected in the first buffers.
    struct Case {
        const char* name;
        bool interleaved;
        std::string clock;
        std::function<TapDescription()> description;
        std::vector<std::uint32_t> channels;     // per buffer
        std::vector<std::vector<float>> inputs;  // the first buffers: the main device's inputs
    };
    const Case cases[] = {
        {"interleaved, no inputs", true, "spk", [] { return mixdown({20}); }, {2}, {}},
        {"interleaved after inputs", true, "multi", [] { return mixdown({20}); }, {1, 2, 2}, {half, pair}},
        {"non-interleaved after inputs: every stream a buffer per channel",
         false,
         "multi",
         [] { return mixdown({20}); },
         {1, 1, 1, 1, 1},
         {half, quarter, eighth}},
        {"non-interleaved device tap",
         false,
         "spk",
         [] { return TapDescription::processes({22}, "multi", 0); },
         {1, 1, 1, 1},
         {}},
    };
    // In the device-tap case the tap takes the 4 channels of device "multi", so it yields 4
    // one-channel buffers even with the clock on "spk".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The scenario is the shared world, with only the tap format's interleaving changed.
        SimPlatform sim(world({{"tapFormat", {{"interleaved", c.interleaved}}}}));
        std::vector<Cycle> cycles;
        Rig rig{sim, queue};
        rig.build(c.description(), c.clock, recorder(cycles));
        // Two cycles are run, and the second one is checked.
        ASSERT_EQ(sim.runCycles(rig.device, 2), 2u);
        ASSERT_EQ(cycles.size(), 2u);
        const Cycle& cycle = cycles[1];
        ASSERT_EQ(cycle.size(), c.channels.size());
        for (std::size_t i = 0; i < cycle.size(); ++i) {
            EXPECT_EQ(cycle[i].channels, c.channels[i]) << "buffer " << i;
            // Each cycle holds 4 frames, so a buffer of c channels holds 4 × c samples.
            EXPECT_EQ(cycle[i].samples.size(), 4 * std::size_t(c.channels[i])) << "buffer " << i;  // 4 frames
        }
        for (std::size_t i = 0; i < c.inputs.size(); ++i) EXPECT_EQ(cycle[i].samples, c.inputs[i]) << "buffer " << i;

        // The capture device's input stream configuration describes the same buffers.
        const PropertyAddress slay = at(selector::streamConfiguration, fourCC("inpt"));
        // The size read comes first; the data read then uses that size, and status 0 means
        // success.
        std::uint32_t size = 0;
        ASSERT_EQ(sim.getPropertyDataSize(rig.device, slay, 0, nullptr, size), 0);
        std::vector<unsigned char> bytes(size);
        ASSERT_EQ(sim.getPropertyData(rig.device, slay, 0, nullptr, size, bytes.data()), 0);
        std::uint32_t count = 0;
        // The configuration starts with its stream count; record i starts at the offset
        // streamConfigurationBytes(i) gives.
        std::memcpy(&count, bytes.data(), sizeof(count));
        std::vector<std::uint32_t> streams;
        for (std::uint32_t i = 0; i < count; ++i) {
            AudioBuffer record;
            std::memcpy(&record, bytes.data() + streamConfigurationBytes(i), sizeof(record));
            streams.push_back(record.mNumberChannels);
        }
        EXPECT_EQ(streams, c.channels);
    }
}

// Each tap sums the samples of the processes it takes. Mixdowns give two sides; a device tap gives
// the tapped device's channels.
TEST_F(SimPlatformTest, TapContentSumsTheTappedProcesses) {
    struct Case {
        const char* name;
        double sleep;  // before the cycle
        std::function<TapDescription()> description;
        std::vector<float> frame;  // every frame of the cycle
    };
    const Case cases[] = {
        {"mixdown of one", 0, [] { return mixdown({20}); }, {0.25f, 0.5f}},
        {"mono process feeds both sides",
         0,
         [] {
             // 0.375, 0.625 is 20's 0.25, 0.5 plus 0.125 on each side, so 21's one channel feeds
             // both.
             return mixdown({20, 21});
         },
         {0.375f, 0.625f}},
        {"first two channels of a wider process",
         0,
         [] {
             // 1.125, 2.125 less 21's 0.125 on each side leaves 1 and 2, the first two channels of
             // 22.
             return mixdown({21, 22});
         },
         {1.125f, 2.125f}},
        {"listed twice counts once",
         0,
         [] {
             return mixdown({20, 20});
         },
         {0.25f, 0.5f}},
        {"process not there yet",
         0,
         [] {
             // 23 is not there at time 0, and 99 never is, so the tap is silent.
             return mixdown({23, 99});
         },
         {0.0f, 0.0f}},
        {"process there now", 1.0, [] { return mixdown({23}); }, {16.0f, 16.0f}},
        {"global", 1.0, [] { return global({}); }, {17.375f, 18.625f}},
        {"global leaving some out", 0, [] { return global({22}); }, {0.375f, 0.625f}},
        {"device: listed processes on that device",
         0,
         [] {
             // 1, 2, 4, 8 are four channels of the multi device, one per tap channel, not mixed
             // down to two.
             return TapDescription::processes({20, 22, 23}, "multi", 0);
         },
         {1, 2, 4, 8}},
        {"device: channel by channel",
         1.0,
         [] {
             // 17, 18, 20, 24 is 1, 2, 4, 8 with 16 more on each channel: the 16 that 23 brings to
             // each side once it has arrived.
             return TapDescription::processes({22, 23}, "multi", 0);
         },
         {17, 18, 20, 24}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimPlatform sim(world());
        std::vector<Cycle> cycles;
        Rig rig{sim, queue};
        rig.build(c.description(), "spk", recorder(cycles));
        // The simulated clock moves on by the case's delay before the one cycle runs.
        sim.sleepForTimeInterval(c.sleep);
        ASSERT_EQ(sim.runCycles(rig.device, 1), 1u);
        ASSERT_EQ(cycles.size(), 1u);
        ASSERT_EQ(cycles[0].size(), 1u);
        std::vector<float> expected;
        // The frame is expected the same in all 4 frames of the cycle.
        for (int f = 0; f < 4; ++f) expected.insert(expected.end(), c.frame.begin(), c.frame.end());
        EXPECT_EQ(cycles[0][0].samples, expected);
    }
}

// Three 4-frame cycles at 48000 frames a second. The left side carries each sine at its own
// frequency, the right side at twice it. Renaming the tap must not restart any phase.
TEST_F(SimPlatformTest, SineIsContinuousAcrossDescriptionChangesAndStartsWhereAProcessArrives) {
    SimPlatform sim(scenarioFromJson(json::parse(R"({
        "sleepScale": 0, "manualIO": true, "ioFrames": 4,
        "devices": [{"id": 10, "uid": "spk"}],
        "processes": [
            {"id": 20, "devices": [10], "signal": {"kind": "sine", "hz": 1000, "amplitude": 0.5}},
            {"id": 21, "devices": [10], "signal": {"kind": "sine", "hz": 3000, "amplitude": 0.25}, "from": 1}
        ]
    })")));
    std::vector<Cycle> cycles;
    Rig rig{sim, queue};
    TapDescription description = mixdown({20, 21});
    rig.build(description, "spk", recorder(cycles));
    ASSERT_EQ(sim.runCycles(rig.device, 1), 1u);
    sim.sleepForTimeInterval(1.0);  // process 21 arrives at frame 4
    ASSERT_EQ(sim.runCycles(rig.device, 1), 1u);
    description.setName("renamed");  // same UUID, same processes
    const TapDescription* written = &description;
    // The property takes a pointer to the description, so the size given is that of the pointer.
    ASSERT_EQ(sim.setPropertyData(rig.tap, at(selector::tapDescription), 0, nullptr, sizeof(written), &written), 0);
    ASSERT_EQ(sim.runCycles(rig.device, 1), 1u);

    // Sample n of a sine, at 48000 frames a second.
    auto sine = [](double hz, double amplitude, int n) {
        return amplitude * std::sin(2 * std::numbers::pi * hz * n / 48000);
    };
    // Frames 0 to 11 span the three cycles; frame n sits at index n % 4 of cycle n / 4.
    for (int n = 0; n < 12; ++n) {
        SCOPED_TRACE(n);
        const auto& samples = cycles.at(std::size_t(n / 4))[0].samples;
        // Process 21 joins at frame 4 with phase zero, hence n - 4.
        const double late = n >= 4 ? 1.0 : 0.0;
        EXPECT_NEAR(samples[std::size_t(n % 4) * 2], sine(1000, 0.5, n) + late * sine(3000, 0.25, n - 4), 1e-6);
        EXPECT_NEAR(samples[std::size_t(n % 4) * 2 + 1], sine(2000, 0.5, n) + late * sine(6000, 0.25, n - 4), 1e-6);
    }
}

// --- IO cycles in real time ---------------------------------------------------------------

constexpr const char* kRealTime = R"({
    "sleepScale": 0, "ioFrames": 48,
    "devices": [{"id": 10, "uid": "spk"}],
    "processes": [{"id": 20, "devices": [10], "signal": {"kind": "dc", "values": [0.5]}}]
})";

// Polls every millisecond and gives up after 10 seconds, so a broken test fails its assertion
// rather than hanging.
bool waitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Each way of ending the IO proc is called from inside the first call of the block. No call may
// follow, and every call runs on the rig's queue.
TEST_F(SimPlatformTest, BlockCanEndItsOwnIOProcFromInside) {
    struct Case {
        const char* name;
        // Ends the IO proc and returns the status of its last call.
        std::function<OSStatus(SimPlatform&, ObjectID, IOProcID)> end;
    };
    const Case cases[] = {
        {"stop", [](SimPlatform& sim, ObjectID d, IOProcID p) { return sim.deviceStop(d, p); }},
        {"destroy IO proc",
         [](SimPlatform& sim, ObjectID d, IOProcID p) {
             sim.deviceStop(d, p);
             return sim.destroyIOProcID(d, p);
         }},
        {"destroy the device", [](SimPlatform& sim, ObjectID d, IOProcID) { return sim.destroyAggregateDevice(d); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimPlatform sim(kRealTime);
        Rig rig{sim, queue};
        std::atomic<int> calls{0};
        std::atomic<bool> onQueue{false};
        // Starts at 1, so an end that never ran fails the check for 0.
        std::atomic<OSStatus> ended{1};
        rig.build(mixdown({20}), "spk", [&](auto...) {
            onQueue = queue.isCurrent();
            // Only the first call ends the proc; any later call would show up in the count.
            if (calls++ == 0) ended = c.end(sim, rig.device, rig.proc);
        });
        ASSERT_TRUE(waitUntil([&] { return calls > 0; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // about 20 more periods
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(onQueue);
        EXPECT_EQ(ended, 0);
    }
}

// A stop from the test thread must return only after a running call of the block has finished, and
// no call may start after it.
TEST_F(SimPlatformTest, NoCallFollowsAStopFromAnotherThread) {
    struct Case {
        const char* name;
        int ioFrames;  // 48: a 1 ms period; 480: 10 ms
        int blockMilliseconds;
    };
    const Case cases[] = {
        {"while the block runs", 48, 2},  // the stop has to wait for it
        {"between cycles", 480, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json scenario = json::parse(kRealTime);
        // At 48000 frames a second, 480 frames is a 10 ms period, longer than any wait for the
        // stop.
        scenario["ioFrames"] = c.ioFrames;
        SimPlatform sim(scenarioFromJson(scenario));
        Rig rig{sim, queue};
        std::atomic<int> calls{0};
        std::atomic<bool> inside{false};
        rig.build(mixdown({20}), "spk", [&](auto...) {
            inside = true;
            ++calls;
            std::this_thread::sleep_for(std::chrono::milliseconds(c.blockMilliseconds));
            inside = false;
        });
        // Two calls show the cycles are running before the stop.
        ASSERT_TRUE(waitUntil([&] { return calls >= 2; }));
        ASSERT_EQ(sim.deviceStop(rig.device, rig.proc), 0);
        // Still inside here would mean the stop returned while the block ran.
        EXPECT_FALSE(inside);
        const int atStop = calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(calls, atStop);
        // The sim's log of the stop counts the same cycles as the block saw.
        EXPECT_EQ(ops(sim, "stop").at(0).at("ioCycles"), atStop);
    }
}

TEST_F(SimPlatformTest, LateCyclesHoldWhatPlayedWhenTheyWereDue) {
    // 10 ms cycles; the block stalls 0.4 s on its first call, as a busy
    // machine may make it, and the cycles due meanwhile then run back to back.
    // Process 20 (0.5) plays until 0.2 s, 21 (0.25) throughout; at 0.2 s
    // either 20 ends or the tap is rewritten to take 21 only.
    struct Case {
        const char* name;
        bool rewrite;
    };
    const Case cases[] = {{"a process ends", false}, {"the tap is rewritten", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json scenario = json::parse(R"({
            "sleepScale": 0, "ioFrames": 480,
            "devices": [{"id": 10, "uid": "spk"}],
            "processes": [
                {"id": 20, "devices": [10], "signal": {"kind": "dc", "values": [0.5]}},
                {"id": 21, "devices": [10], "signal": {"kind": "dc", "values": [0.25]}}
            ]
        })");
        // Without a rewrite, process 20 is made to end at 0.2 s of the simulated clock.
        if (!c.rewrite) scenario["processes"][0]["until"] = 0.2;
        SimPlatform sim(scenarioFromJson(scenario));
        Rig rig{sim, queue};
        std::mutex mutex;
        std::vector<float> firstSamples;
        const TapDescription both = mixdown({20, 21});
        // Records the first sample of the first buffer in each cycle; the first call stalls 400
        // ms.
        rig.build(both, "spk", [&](const AudioTimeStamp*, const AudioBufferList* in, auto...) {
            std::lock_guard lock(mutex);
            firstSamples.push_back(static_cast<const float*>(in->mBuffers[0].mData)[0]);
            if (firstSamples.size() == 1) std::this_thread::sleep_for(std::chrono::milliseconds(400));
        });
        // The time of the change: the scenario's 0.2 s, or, with a rewrite, the simulated time the
        // sim logged for it.
        double change = 0.2;
        if (c.rewrite) {
            while (sim.now() < 0.2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            TapDescription only21 = mixdown({21});
            only21.setUUID(both.UUID());  // the same tap, as the capture rewrites it
            const TapDescription* written = &only21;
            ASSERT_EQ(sim.setPropertyData(rig.tap, at(selector::tapDescription), 0, nullptr, sizeof(written), &written),
                      0);
            change = ops(sim, "setTapDescription").at(0).at("t").get<double>();
        }
        // 50 cycles of 10 ms cover half a second, well past the change.
        ASSERT_TRUE(waitUntil([&] {
            std::lock_guard lock(mutex);
            return firstSamples.size() >= 50;
        }));
        ASSERT_EQ(sim.deviceStop(rig.device, rig.proc), 0);
        // Cycle n is due one period after its first frame.
        const double start = ops(sim, "start").at(0).at("t").get<double>();
        std::lock_guard lock(mutex);
        for (std::size_t n = 0; n < firstSamples.size(); ++n) {
            // With start at 0, cycle 18 is due at 0.19 and holds 0.75, and cycle 20 is due at 0.21
            // and holds 0.25. Cycle 19, due at 0.2, is skipped.
            const double due = start + double(n + 1) * 0.01;
            if (std::abs(due - change) < 0.002) continue;  // the clock's grain at the boundary
            // 0.75 is 20's 0.5 plus 21's 0.25; after the change, only 21's 0.25 is left.
            EXPECT_EQ(firstSamples[n], due < change ? 0.75f : 0.25f) << "cycle " << n << " due at " << due << " s";
        }
    }
}

}  // namespace
}  // namespace quenvar::audio::sim::test

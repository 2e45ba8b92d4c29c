// Property reads of the simulated audio system over simulated time, and the
// tap description written in place.
#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>

#include "sim_test_support.h"

namespace quenvar::audio::sim::test {
namespace {

using namespace std::chrono_literals;

TEST_F(SimPlatformTest, ProcessesComeAndGoWithSimulatedTime) {
    SimPlatform sim(world());
    // Each step sleeps, then checks the process list and which process object PID 230 maps to.
    struct Step {
        double sleep;  // before the reads
        std::vector<ObjectID> processes;
        ObjectID pid230;
    };
    // Process 23, PID 230, exists from 1 to 2 s: at 1.5 s it is listed and found, and after
    // another second, at 2.5 s, it is gone again.
    const Step steps[] = {
        {0.0, {20, 21, 22}, UNKNOWN},
        {1.5, {20, 21, 22, 23}, 23},  // a shortened sleep still moves time on by the whole
        {1.0, {20, 21, 22}, UNKNOWN},
    };
    for (const Step& step : steps) {
        // Sleeps add up: 0, then 1.5, then 2.5 simulated seconds.
        sim.sleepForTimeInterval(step.sleep);
        SCOPED_TRACE(sim.now());
        EXPECT_EQ(readIDs(sim, SYSTEM, selector::processObjectList), step.processes);
        EXPECT_EQ(processOf(sim, 230), step.pid230);
    }
    EXPECT_LT(sim.now(), 3.0);  // sleepScale 0: no real waiting
    // The sleep entry records the full 1.5 s asked for.
    EXPECT_EQ(ops(sim, "sleep").at(1).at("seconds"), 1.5);
    // A process object that is gone is an unknown object.
    std::uint32_t size = 0;
    // Once gone, the object itself is unknown, not merely missing the property.
    EXPECT_EQ(sim.getPropertyDataSize(23, at(selector::processBundleID), 0, nullptr, size), status::unknownObject);
}

TEST_F(SimPlatformTest, PropertyReads) {
    SimPlatform sim(world());
    // Reads a string property; the returned StringRef is taken into a unique_ptr so it is freed,
    // and success must come exactly with a non-null result.
    auto text = [&](ObjectID object, std::uint32_t selector) -> std::optional<std::string> {
        StringRef ref = nullptr;
        std::uint32_t size = sizeof(ref);
        const OSStatus result = sim.getPropertyData(object, at(selector), 0, nullptr, size, &ref);
        std::unique_ptr<std::string> owned(ref);
        EXPECT_EQ(result == 0, owned != nullptr);
        return owned ? std::optional(*owned) : std::nullopt;
    };
    EXPECT_EQ(text(20, selector::processBundleID), "com.example.a");
    // Process 21 has no bundle identifier, so the read fails rather than giving an empty string.
    EXPECT_EQ(text(21, selector::processBundleID), std::nullopt);
    EXPECT_EQ(text(10, selector::name), "Speakers");
    EXPECT_EQ(text(13, selector::name), std::nullopt);
    EXPECT_EQ(text(11, selector::deviceUID), "multi");
    EXPECT_EQ(text(13, selector::deviceUID), std::nullopt);
    // Process devices are read in output scope, and the list keeps the order 11, then 10.
    EXPECT_EQ(readIDs(sim, 22, selector::processDevices, scope::output), (std::vector<ObjectID>{11, 10}));
    EXPECT_EQ(readIDs(sim, SYSTEM, selector::defaultOutputDevice), std::vector<ObjectID>{10});
    // processOf maps PID 200 to process object 20, and an unknown PID to UNKNOWN.
    EXPECT_EQ(processOf(sim, 200), 20u);
    EXPECT_EQ(processOf(sim, 999), UNKNOWN);

    double rate = 0;
    std::uint32_t size = sizeof(rate);
    EXPECT_EQ(sim.getPropertyData(11, at(selector::nominalSampleRate), 0, nullptr, size, &rate), 0);
    EXPECT_EQ(rate, 44100.0);

    // Stream configuration: a count, padding, then one record per stream.
    const PropertyAddress slay = at(selector::streamConfiguration, scope::output);
    // streamConfigurationBytes(i) serves both as the reported size for two streams and, below, as
    // the offset of record i.
    ASSERT_EQ(sim.getPropertyDataSize(11, slay, 0, nullptr, size), 0);
    ASSERT_EQ(size, streamConfigurationBytes(2));
    std::vector<unsigned char> bytes(size);
    ASSERT_EQ(sim.getPropertyData(11, slay, 0, nullptr, size, bytes.data()), 0);
    std::uint32_t count;
    AudioBuffer first, second;
    // memcpy pulls each field out of the byte buffer without reading it through a pointer of
    // another type.
    std::memcpy(&count, bytes.data(), sizeof(count));
    std::memcpy(&first, bytes.data() + streamConfigurationBytes(0), sizeof(first));
    std::memcpy(&second, bytes.data() + streamConfigurationBytes(1), sizeof(second));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(first.mNumberChannels, 4u);
    EXPECT_EQ(second.mNumberChannels, 2u);

    // An array read into a short buffer gets what fits.
    ObjectID one = 0;
    // With room for only one ID the read still succeeds, size is cut to that one ID, and the first
    // listed process, 20, is written.
    size = sizeof(one);
    EXPECT_EQ(sim.getPropertyData(SYSTEM, at(selector::processObjectList), 0, nullptr, size, &one), 0);
    EXPECT_EQ(size, sizeof(one));
    EXPECT_EQ(one, 20u);
}

// Devices that go away and a system output that changes, over simulated
// time: the device list, "is alive", the system output, and what a removed
// device still answers.
TEST_F(SimPlatformTest, DevicesGoAwayAndTheSystemOutputMovesWithSimulatedTime) {
    // Device 11 is removed at 1.0 s and 12 at 2.0 s; the system output starts on 11, and the
    // changes are listed out of time order, device 0 at 2.0 before 12 at 1.0.
    SimPlatform sim(world({{"devices",
                            {{{"id", 10}, {"uid", "spk"}, {"name", "Speakers"}},
                             {{"id", 11}, {"uid", "phones"}, {"removedAt", 1.0}},
                             {{"id", 12}, {"uid", "dock"}, {"removedAt", 2.0}}}},
                           {"systemOutput", 11},
                           {"systemOutputChanges", {{{"at", 2.0}, {"device", 0}}, {{"at", 1.0}, {"device", 12}}}}}));
    // The preset 7 is neither 0 nor 1, so the checks show the read wrote the value.
    auto alive = [&](ObjectID device) {
        std::uint32_t value = 7, size = sizeof(value);
        EXPECT_EQ(sim.getPropertyData(device, at(selector::deviceIsAlive), 0, nullptr, size, &value), 0);
        return value;
    };
    struct Step {
        double sleep;  // before the reads
        std::vector<ObjectID> devices;
        std::vector<ObjectID> systemOutput;  // none: unreadable
        std::uint32_t alive11, alive12;
    };
    // At 1.5 s the 1.0 s change to 12 is in force; at 2.5 s the output is device 0, which is
    // unreadable, so readIDs gives an empty list.
    const Step steps[] = {
        {0.0, {10, 11, 12}, {11}, 1, 1},
        {1.5, {10, 12}, {12}, 0, 1},  // in time order, whatever the scenario's order
        {1.0, {10}, {}, 0, 0},
    };
    for (const Step& step : steps) {
        sim.sleepForTimeInterval(step.sleep);
        SCOPED_TRACE(sim.now());
        EXPECT_EQ(readIDs(sim, SYSTEM, selector::devices), step.devices);
        EXPECT_EQ(readIDs(sim, SYSTEM, selector::defaultSystemOutputDevice), step.systemOutput);
        EXPECT_EQ(alive(11), step.alive11);
        EXPECT_EQ(alive(12), step.alive12);
        // Device 10 has no removedAt, so it stays alive throughout.
        EXPECT_EQ(alive(10), 1u);
    }
    // A removed device answers nothing but "not alive", and clocks nothing.
    StringRef ref = nullptr;
    std::uint32_t size = sizeof(ref);
    // The name of removed device 11 fails as an unknown object, and ref is left null.
    EXPECT_EQ(sim.getPropertyData(11, at(selector::name), 0, nullptr, size, &ref), status::unknownObject);
    EXPECT_EQ(ref, nullptr);
    const TapDescription description = mixdown({20});
    ObjectID tap = UNKNOWN, device = UNKNOWN;
    ASSERT_EQ(sim.createProcessTap(description, tap), 0);
    // The tap is fine, yet an aggregate clocked by the removed phones device fails with noDevice,
    // while the same tap on spk succeeds.
    EXPECT_EQ(sim.createAggregateDevice(aggregateDescription("phones", {description.UUID()}), device),
              status::noDevice);
    EXPECT_EQ(sim.createAggregateDevice(aggregateDescription("spk", {description.UUID()}), device), 0);
}

// Listeners of what changes with time are told when its time comes, on
// their queue, with no IO running; each is told once per change, and only
// of its own property.
TEST_F(SimPlatformTest, ListenersAreToldOfOutputChangesAndRemovals) {
    // At 0.2 s device 11 goes away and the output moves from 11 to 10; the 0.3 s change names 10
    // again, so it changes nothing and must not be told a second time.
    SimPlatform sim(
        world({{"devices", {{{"id", 10}, {"uid", "spk"}}, {{"id", 11}, {"uid", "phones"}, {"removedAt", 0.2}}}},
               {"systemOutput", 11},
               {"systemOutputChanges", {{{"at", 0.2}, {"device", 10}}, {{"at", 0.3}, {"device", 10}}}}}));
    // Listener blocks run on the queue's thread, so calls is shared with the test and guarded by
    // mutex, and told wakes the waiting test.
    std::mutex mutex;
    std::condition_variable told;
    std::vector<std::string> calls;
    auto add = [&](ObjectID object, std::uint32_t selector, const std::string& name) {
        ListenerID id = 0;
        EXPECT_EQ(sim.addPropertyListener(
                      object, at(selector), queue,
                      [&, name] {
                          std::lock_guard lock(mutex);
                          calls.push_back(name);
                          told.notify_all();
                      },
                      id),
                  0);
        return id;
    };
    add(SYSTEM, selector::defaultSystemOutputDevice, "sOut");
    add(SYSTEM, selector::devices, "dev#");
    add(11, selector::deviceIsAlive, "livn 11");
    // Device 10 never changes, so this listener must never be called.
    add(10, selector::deviceIsAlive, "livn 10");
    const ListenerID removed = add(11, selector::nominalSampleRate, "nsrt 11");
    // Removed before any change, so nsrt 11 must never appear, even though device 11 goes away.
    EXPECT_EQ(sim.removePropertyListener(11, at(selector::nominalSampleRate), removed), 0);
    ListenerID other = 0;
    // Adding a listener for the system's defaultOutputDevice is refused with unknownProperty.
    EXPECT_EQ(sim.addPropertyListener(
                  SYSTEM, at(selector::defaultOutputDevice), queue, [] {}, other),
              status::unknownProperty);

    std::unique_lock lock(mutex);
    // Waits up to 10 s of real time for the three expected calls; no IO runs, so the calls must be
    // delivered as simulated time passes.
    ASSERT_TRUE(told.wait_for(lock, 10s, [&] { return calls.size() >= 3; }));
    lock.unlock();
    // A marker posted after the changes' time has passed: whatever was due
    // has been called before it, on the same queue.
    while (sim.now() < 0.35) std::this_thread::sleep_for(10ms);
    std::promise<void> drained;
    queue.async([&] { drained.set_value(); });
    drained.get_future().wait();
    lock.lock();
    // Sorted so that only which listeners were called is compared, not the order they were called
    // in.
    std::sort(calls.begin(), calls.end());
    // Exactly one call each: no second sOut for the 0.3 s change, none for device 10, none for the
    // removed rate listener.
    EXPECT_EQ(calls, (std::vector<std::string>{"dev#", "livn 11", "sOut"}));
}

TEST_F(SimPlatformTest, UnreadablePropertiesFail) {
    SimPlatform sim(world());
    // size is the byte count the caller offers; the buffer is always 64 bytes.
    struct Case {
        const char* name;
        ObjectID object;
        PropertyAddress address;
        std::uint32_t size;
        OSStatus expected;
    };
    // Device 13 has no nominal rate; process devices and stream configuration need output scope;
    // name is not a process property; a double rate needs 8 bytes and an object ID 4, so 4 and 2
    // are too small.
    const Case cases[] = {
        {"unknown object", 0x999, at(selector::name), 8, status::unknownObject},
        {"system output 0", SYSTEM, at(selector::defaultSystemOutputDevice), 4, status::unknownProperty},
        {"rate 0", 13, at(selector::nominalSampleRate), 8, status::unknownProperty},
        {"devices in global scope", 20, at(selector::processDevices), 64, status::unknownProperty},
        {"stream configuration in global scope", 10, at(selector::streamConfiguration), 64, status::unknownProperty},
        {"device property of a process", 20, at(selector::name), 8, status::unknownProperty},
        {"rate into 4 bytes", 10, at(selector::nominalSampleRate), 4, status::badSize},
        {"object ID into 2 bytes", SYSTEM, at(selector::defaultOutputDevice), 2, status::badSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Zeroed for each case so one case's output cannot carry into the next.
        unsigned char data[64] = {};
        std::uint32_t size = c.size;
        EXPECT_EQ(sim.getPropertyData(c.object, c.address, 0, nullptr, size, data), c.expected);
    }
}

TEST_F(SimPlatformTest, TapFormatFollowsTheTapKindAndScenario) {
    // tapFormat overrides the scenario's default tap format; the other fields are the expected
    // stream description.
    struct Case {
        const char* name;
        json tapFormat;
        std::function<TapDescription()> description;
        double rate;
        std::uint32_t channels, flags, bits, bytesPerFrame;
    };
    // Bytes per frame follow channels and bits: interleaved stereo float is 2 × 4 = 8,
    // non-interleaved gives one channel's 4, 16-bit stereo is 2 × 2 = 4, the 4-channel first
    // stream of multi is 4 × 4 = 16, and zero channels give 0. A device tap takes the device's
    // rate and first stream, 44100 and 4 for multi, over the scenario's 32000; mono has no rate,
    // so 32000 applies.
    const Case cases[] = {
        {"stereo float", json::object(), [] { return mixdown({20}); }, 48000, 2, kAudioFormatFlagIsFloat, 32, 8},
        {"non-interleaved global",
         {{"interleaved", false}},
         [] { return global({}); },
         48000,
         2,
         kAudioFormatFlagIsFloat | kAudioFormatFlagIsNonInterleaved,
         32,
         4},
        {"16-bit integer",
         {{"bits", 16}, {"float", false}, {"rate", 44100}},
         [] { return mixdown({20}); },
         44100,
         2,
         0,
         16,
         4},
        {"device tap: first stream, device rate",
         {{"rate", 32000}},
         [] { return TapDescription::processes({22}, "multi", 0); },
         44100,
         4,
         kAudioFormatFlagIsFloat,
         32,
         16},
        {"device tap on a device without rate",
         {{"rate", 32000}},
         [] { return TapDescription::processes({}, "mono", 0); },
         32000,
         1,
         kAudioFormatFlagIsFloat,
         32,
         4},
        {"zero channels", {{"channels", 0}}, [] { return mixdown({}); }, 48000, 0, kAudioFormatFlagIsFloat, 32, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh simulator for each case, so each tapFormat override stands alone.
        SimPlatform sim(world({{"tapFormat", c.tapFormat}}));
        ObjectID tap = UNKNOWN;
        ASSERT_EQ(sim.createProcessTap(c.description(), tap), 0);
        AudioStreamBasicDescription f;
        std::uint32_t size = sizeof(f);
        ASSERT_EQ(sim.getPropertyData(tap, at(selector::tapFormat), 0, nullptr, size, &f), 0);
        // 40 bytes is the size of AudioStreamBasicDescription.
        EXPECT_EQ(size, 40u);
        EXPECT_EQ(f.mSampleRate, c.rate);
        EXPECT_EQ(f.mFormatID, kAudioFormatLinearPCM);
        EXPECT_EQ(f.mChannelsPerFrame, c.channels);
        EXPECT_EQ(f.mFormatFlags, c.flags);
        EXPECT_EQ(f.mBitsPerChannel, c.bits);
        EXPECT_EQ(f.mBytesPerFrame, c.bytesPerFrame);
    }
}

// Writing a description keeps the tap's object ID, and the aggregate names its tap by UUID, so
// only a write that keeps the UUID keeps audio flowing.
TEST_F(SimPlatformTest, DescriptionWriteReplacesTheTapInPlace) {
    SimPlatform sim(world());
    std::vector<Cycle> cycles;
    Rig rig{sim, queue};
    const TapDescription original = mixdown({20}, MuteBehavior::mutedWhenTapped);
    rig.build(original, "spk", recorder(cycles));

    auto write = [&](const TapDescription& d) {
        const TapDescription* p = &d;
        return sim.setPropertyData(rig.tap, at(selector::tapDescription), 0, nullptr, sizeof(p), &p);
    };
    TapDescription same = mixdown({22});
    // Same UUID as the original, so the aggregate still finds the tap.
    same.setUUID(original.UUID());
    ASSERT_EQ(write(same), 0);
    sim.runCycles(rig.device, 1);
    EXPECT_EQ(cycles.back()[0].samples[0], 1.0f);  // now process 22

    // A description with another UUID is written too, and the capture
    // device, which names the tap by UUID, then reads nothing.
    ASSERT_EQ(write(mixdown({22})), 0);
    sim.runCycles(rig.device, 1);
    // Every sample of the first buffer is silence.
    EXPECT_EQ(cycles.back()[0].samples, std::vector<float>(8, 0.0f));

    // Both writes are journaled under the tap's ID; the first records the kept UUID, the new
    // process list, the tap kind and the status.
    const auto writes = ops(sim, "setTapDescription");
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].at("id"), rig.tap);
    EXPECT_EQ(writes[0].at("uuid"), original.UUID().text());
    EXPECT_EQ(writes[0].at("processes"), json::array({22}));
    EXPECT_EQ(writes[0].at("kind"), "mixdown");
    EXPECT_EQ(writes[0].at("status"), 0);
    EXPECT_NE(writes[1].at("uuid"), original.UUID().text());
    // A single createTap entry: both writes replaced the tap rather than creating another.
    EXPECT_EQ(ops(sim, "createTap").size(), 1u);
}

}  // namespace
}  // namespace quenvar::audio::sim::test

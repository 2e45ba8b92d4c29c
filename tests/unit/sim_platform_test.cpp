// The simulated audio system as its users see it through the platform seam:
// properties over simulated time, taps and capture devices, the buffers of
// IO cycles and what they carry, faults, listener muting and the journal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <thread>

#include "runtime/dispatch.h"
#include "audio/sim/sim_platform.h"

namespace quenvar::audio::sim {
namespace {

using nlohmann::json;

// Only the selector and the scope vary; the element is 0.
PropertyAddress at(std::uint32_t selector, std::uint32_t scope = scope::global) { return {selector, scope, 0}; }

// The list is read as a size query followed by a read, and it is trimmed to the bytes the read
// reports. Any failure returns an empty list.
std::vector<ObjectID> readIDs(Platform& p, ObjectID object, std::uint32_t selector, std::uint32_t scope = scope::global) {
    std::uint32_t size = 0;
    if (p.getPropertyDataSize(object, at(selector, scope), 0, nullptr, size) != 0) return {};
    std::vector<ObjectID> ids(size / sizeof(ObjectID));
    if (p.getPropertyData(object, at(selector, scope), 0, nullptr, size, ids.data()) != 0) return {};
    ids.resize(size / sizeof(ObjectID));
    return ids;
}

// 0xFFFF shows whether the translation wrote an ID. The call is expected to succeed even for a pid
// without a process.
ObjectID processOf(Platform& p, std::int32_t pid) {
    ObjectID id = 0xFFFF;
    std::uint32_t size = sizeof(id);
    EXPECT_EQ(p.getPropertyData(SYSTEM, at(selector::translatePIDToProcess), sizeof(pid), &pid, size, &id), 0);
    return id;
}

// A mute behavior is added to the stereo factories, unmuted by default.
TapDescription mixdown(std::vector<ObjectID> ids, MuteBehavior mute = MuteBehavior::unmuted) {
    auto d = TapDescription::stereoMixdownOfProcesses(std::move(ids));
    d.setMuteBehavior(mute);
    return d;
}
TapDescription global(std::vector<ObjectID> excluded, MuteBehavior mute = MuteBehavior::unmuted) {
    auto d = TapDescription::stereoGlobalTapButExcludeProcesses(std::move(excluded));
    d.setMuteBehavior(mute);
    return d;
}

// The capture device is clocked by the device with uid clock and holds the listed taps by UUID.
// Its uid is random so several can exist in one platform.
json aggregateDescription(const std::string& clock, const std::vector<Uuid>& taps) {
    json list = json::array();
    for (const Uuid& t : taps) list.push_back({{"drift", true}, {"uid", t.text()}});
    return {{"name", "Test"},      {"uid", Uuid::random().text()},
            {"master", clock},     {"private", true},
            {"stacked", false},    {"tapautostart", true},
            {"subdevices", json::array({{{"uid", clock}}})},
            {"taps", list}};
}

// This filters the journal by "op"; an entry without "op" throws.
std::vector<json> ops(const SimPlatform& sim, const std::string& op) {
    std::vector<json> out;
    for (const json& line : sim.journal())
        if (line.at("op") == op) out.push_back(line);
    return out;
}

// One buffer of a recorded IO cycle.
struct Buffer {
    std::uint32_t channels;
    std::vector<float> samples;
};
using Cycle = std::vector<Buffer>;

// Each cycle's input buffers are copied as floats into cycles, which must outlive the IO proc
// because the block refers to it.
IOBlock recorder(std::vector<Cycle>& cycles) {
    return [&cycles](const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*, AudioBufferList*,
                     const AudioTimeStamp*) {
        Cycle cycle;
        for (std::uint32_t i = 0; i < in->mNumberBuffers; ++i) {
            const AudioBuffer& b = in->mBuffers[i];
            const auto* data = static_cast<const float*>(b.mData);
            cycle.push_back({b.mNumberChannels, std::vector<float>(data, data + b.mDataByteSize / sizeof(float))});
        }
        cycles.push_back(std::move(cycle));
    };
}

// A tap read through a capture device with one IO proc, built as the system builds it.
struct Rig {
    SimPlatform& sim;
    dispatch::Queue& queue;
    ObjectID tap = UNKNOWN;
    ObjectID device = UNKNOWN;
    IOProcID proc = 0;

    // The first `steps` of: tap, capture device, IO proc, start.
    void build(const TapDescription& description, const std::string& clock, IOBlock block, int steps = 4) {
        // The steps run in order within the braced list and feed each other through tap, device
        // and proc. Unrequested steps count as success.
        const OSStatus results[] = {
            steps >= 1 ? sim.createProcessTap(description, tap) : 0,
            steps >= 2 ? sim.createAggregateDevice(aggregateDescription(clock, {description.UUID()}), device) : 0,
            steps >= 3 ? sim.createIOProcIDWithBlock(proc, device, queue, std::move(block)) : 0,
            steps >= 4 ? sim.deviceStart(device, proc) : 0,
        };
        // A failed ASSERT here returns from build only, not from the calling test.
        for (OSStatus result : results) ASSERT_EQ(result, 0);
    }
};

// Devices, and processes playing constants (sums are exact in float).
constexpr const char* kWorld = R"({
    "sleepScale": 0, "manualIO": true, "ioFrames": 4,
    "devices": [
        {"id": 10, "uid": "spk", "name": "Speakers", "outputStreams": [2]},
        {"id": 11, "uid": "multi", "rate": 44100, "outputStreams": [4, 2], "inputStreams": [1, 2],
         "input": {"kind": "dc", "values": [0.5, 0.25, 0.125]}},
        {"id": 12, "uid": "mono", "rate": 0, "outputStreams": [1]},
        {"id": 13, "uid": null, "name": null, "rate": 0}
    ],
    "defaultOutput": 10, "systemOutput": 0,
    "applications": [{"pid": 200, "bundleID": "com.example.a", "name": "A"}, {"pid": 1, "parent": true}],
    "processes": [
        {"id": 20, "pid": 200, "bundleID": "com.example.a", "devices": [10], "signal": {"kind": "dc", "values": [0.25, 0.5]}},
        {"id": 21, "pid": 210, "bundleID": null, "devices": [12], "signal": {"kind": "dc", "values": [0.125]}},
        {"id": 22, "pid": 220, "bundleID": "com.example.c", "devices": [11, 10], "signal": {"kind": "dc", "values": [1, 2, 4, 8]}},
        {"id": 23, "pid": 230, "bundleID": "com.example.d", "devices": [11], "signal": {"kind": "dc", "values": [16]}, "from": 1, "until": 2}
    ]
})";

// The patch replaces whole top-level members of kWorld, arrays included.
Scenario world(const json& patch = json::object()) {
    json j = json::parse(kWorld);
    j.merge_patch(patch);
    return scenarioFromJson(j);
}

class SimPlatformTest : public ::testing::Test {
protected:
    dispatch::Queue queue{"quenvar.test", dispatch::Qos::unspecified};
};

// --- properties ----------------------------------------------------------------------

TEST_F(SimPlatformTest, ProcessesComeAndGoWithSimulatedTime) {
    // Process 23 exists over [1, 2) simulated seconds. Simulated time moves 0, then 1.5, then 2.5,
    // so 23 and pid 230 appear only at the middle step.
    SimPlatform sim(world());
    struct Step {
        double sleep;  // before the reads
        std::vector<ObjectID> processes;
        ObjectID pid230;
    };
    // Each sleep comes before that step's reads, and sleeps add up, so the third step reads at 2.5
    // s, past 23's end.
    const Step steps[] = {
        {0.0, {20, 21, 22}, UNKNOWN},
        {1.5, {20, 21, 22, 23}, 23},  // a shortened sleep still moves time on by the whole
        {1.0, {20, 21, 22}, UNKNOWN},
    };
    for (const Step& step : steps) {
        // The sleep moves simulated time on by the full request, even though a sleepScale of 0
        // makes the real wait zero.
        sim.sleepForTimeInterval(step.sleep);
        SCOPED_TRACE(sim.now());
        EXPECT_EQ(readIDs(sim, SYSTEM, selector::processObjectList), step.processes);
        EXPECT_EQ(processOf(sim, 230), step.pid230);
    }
    EXPECT_LT(sim.now(), 3.0);  // sleepScale 0: no real waiting
    // Entry 1 is the 1.5 s step, because the zero-second sleep is journaled too.
    EXPECT_EQ(ops(sim, "sleep").at(1).at("seconds"), 1.5);
    // A process object that is gone is an unknown object.
    std::uint32_t size = 0;
    EXPECT_EQ(sim.getPropertyDataSize(23, at(selector::processBundleID), 0, nullptr, size), status::unknownObject);
}

// Reads of strings, ID lists, rates, stream configurations and truncated arrays on the kWorld
// devices and processes.
TEST_F(SimPlatformTest, PropertyReads) {
    SimPlatform sim(world());
    // The property yields a string the caller takes ownership of; the unique_ptr adopts and frees
    // it. A null name, uid or bundle ID fails the read instead of yielding a string.
    auto text = [&](ObjectID object, std::uint32_t selector) -> std::optional<std::string> {
        StringRef ref = nullptr;
        std::uint32_t size = sizeof(ref);
        const OSStatus result = sim.getPropertyData(object, at(selector), 0, nullptr, size, &ref);
        std::unique_ptr<std::string> owned(ref);
        // Success and a returned string must go together: a failed read must not hand back a
        // string, and a successful one must.
        EXPECT_EQ(result == 0, owned != nullptr);
        return owned ? std::optional(*owned) : std::nullopt;
    };
    EXPECT_EQ(text(20, selector::processBundleID), "com.example.a");
    EXPECT_EQ(text(21, selector::processBundleID), std::nullopt);
    EXPECT_EQ(text(10, selector::name), "Speakers");
    EXPECT_EQ(text(13, selector::name), std::nullopt);
    EXPECT_EQ(text(11, selector::deviceUID), "multi");
    EXPECT_EQ(text(13, selector::deviceUID), std::nullopt);
    // processDevices is an output-scope property, and its list keeps the scenario's order, 11 then
    // 10.
    EXPECT_EQ(readIDs(sim, 22, selector::processDevices, scope::output), (std::vector<ObjectID>{11, 10}));
    EXPECT_EQ(readIDs(sim, SYSTEM, selector::defaultOutputDevice), std::vector<ObjectID>{10});
    EXPECT_EQ(processOf(sim, 200), 20u);
    // An unknown pid succeeds, as processOf requires, but translates to UNKNOWN.
    EXPECT_EQ(processOf(sim, 999), UNKNOWN);

    double rate = 0;
    std::uint32_t size = sizeof(rate);
    // The nominal rate is an 8-byte double. Device 11 sets 44100 instead of the 48 kHz default.
    EXPECT_EQ(sim.getPropertyData(11, at(selector::nominalSampleRate), 0, nullptr, size, &rate), 0);
    EXPECT_EQ(rate, 44100.0);

    // Stream configuration: a count, padding, then one record per stream.
    const PropertyAddress slay = at(selector::streamConfiguration, scope::output);
    // streamConfigurationBytes(n) is both the total size for n streams and the byte offset of
    // record n. Record 0 starts after the count and its padding.
    ASSERT_EQ(sim.getPropertyDataSize(11, slay, 0, nullptr, size), 0);
    ASSERT_EQ(size, streamConfigurationBytes(2));
    std::vector<unsigned char> bytes(size);
    ASSERT_EQ(sim.getPropertyData(11, slay, 0, nullptr, size, bytes.data()), 0);
    std::uint32_t count;
    AudioBuffer first, second;
    // memcpy reads the count and the records out of the byte vector without relying on its
    // alignment.
    std::memcpy(&count, bytes.data(), sizeof(count));
    std::memcpy(&first, bytes.data() + streamConfigurationBytes(0), sizeof(first));
    std::memcpy(&second, bytes.data() + streamConfigurationBytes(1), sizeof(second));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(first.mNumberChannels, 4u);
    EXPECT_EQ(second.mNumberChannels, 2u);

    // An array read into a short buffer gets what fits.
    ObjectID one = 0;
    // Room for one ID is given. The read succeeds, reports 4 bytes, and writes only the first
    // process, 20, instead of failing with badSize.
    size = sizeof(one);
    EXPECT_EQ(sim.getPropertyData(SYSTEM, at(selector::processObjectList), 0, nullptr, size, &one), 0);
    EXPECT_EQ(size, sizeof(one));
    EXPECT_EQ(one, 20u);
}

// Each read goes into a zeroed 64-byte buffer, while size states how much room the caller claims.
TEST_F(SimPlatformTest, UnreadablePropertiesFail) {
    SimPlatform sim(world());
    struct Case {
        const char* name;
        ObjectID object;
        PropertyAddress address;
        std::uint32_t size;
        OSStatus expected;
    };
    // A zero system output and a zero rate read as missing properties. Scoped properties fail in
    // global scope, and a device property fails on a process. Unlike the truncated array read, a
    // scalar given too few bytes fails with badSize.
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
        unsigned char data[64] = {};
        std::uint32_t size = c.size;
        EXPECT_EQ(sim.getPropertyData(c.object, c.address, 0, nullptr, size, data), c.expected);
    }
}

// Each case builds its own platform with tapFormat patched, then reads the created tap's format.
TEST_F(SimPlatformTest, TapFormatFollowsTheTapKindAndScenario) {
    struct Case {
        const char* name;
        json tapFormat;
        std::function<TapDescription()> description;
        double rate;
        std::uint32_t channels, flags, bits, bytesPerFrame;
    };
    // Interleaved bytes per frame are channels times bits over 8, as 2 × 4 = 8 and 2 × 2 = 4.
    // Non-interleaved counts one channel, 4. A device tap takes the channel count of the device's
    // first output stream, 4 on "multi", and the device's 44100 over the scenario's 32000. On a
    // device with rate 0 it falls back to 32000. Zero channels give 0 bytes per frame.
    const Case cases[] = {
        {"stereo float", json::object(), [] { return mixdown({20}); }, 48000, 2, kAudioFormatFlagIsFloat, 32, 8},
        {"non-interleaved global", {{"interleaved", false}}, [] { return global({}); }, 48000, 2,
         kAudioFormatFlagIsFloat | kAudioFormatFlagIsNonInterleaved, 32, 4},
        {"16-bit integer", {{"bits", 16}, {"float", false}, {"rate", 44100}}, [] { return mixdown({20}); }, 44100, 2, 0, 16, 4},
        {"device tap: first stream, device rate", {{"rate", 32000}},
         [] { return TapDescription::processes({22}, "multi", 0); }, 44100, 4, kAudioFormatFlagIsFloat, 32, 16},
        {"device tap on a device without rate", {{"rate", 32000}},
         [] { return TapDescription::processes({}, "mono", 0); }, 32000, 1, kAudioFormatFlagIsFloat, 32, 4},
        {"zero channels", {{"channels", 0}}, [] { return mixdown({}); }, 48000, 0, kAudioFormatFlagIsFloat, 32, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimPlatform sim(world({{"tapFormat", c.tapFormat}}));
        ObjectID tap = UNKNOWN;
        ASSERT_EQ(sim.createProcessTap(c.description(), tap), 0);
        AudioStreamBasicDescription f;
        std::uint32_t size = sizeof(f);
        ASSERT_EQ(sim.getPropertyData(tap, at(selector::tapFormat), 0, nullptr, size, &f), 0);
        // 40 bytes is the size of an AudioStreamBasicDescription.
        EXPECT_EQ(size, 40u);
        EXPECT_EQ(f.mSampleRate, c.rate);
        EXPECT_EQ(f.mFormatID, kAudioFormatLinearPCM);
        EXPECT_EQ(f.mChannelsPerFrame, c.channels);
        EXPECT_EQ(f.mFormatFlags, c.flags);
        EXPECT_EQ(f.mBitsPerChannel, c.bits);
        EXPECT_EQ(f.mBytesPerFrame, c.bytesPerFrame);
    }
}

// --- buffers and their content ---------------------------------------------------------

TEST_F(SimPlatformTest, BufferListHoldsTheMainDeviceInputsThenTheTap) {
    // The main device "multi" has inputs of 1 and 2 channels carrying 0.5 | 0.25, 0.125.
    const std::vector<float> half(4, 0.5f), quarter(4, 0.25f), eighth(4, 0.125f);
    // This is the 2-channel input interleaved over 4 frames: 0.25 then 0.125 per frame.
    const std::vector<float> pair{0.25f, 0.125f, 0.25f, 0.125f, 0.25f, 0.125f, 0.25f, 0.125f};
    struct Case {
        const char* name;
        bool interleaved;
        std::string clock;
        std::function<TapDescription()> description;
        std::vector<std::uint32_t> channels;   // per buffer
        std::vector<std::vector<float>> inputs;  // the first buffers: the main device's inputs
    };
    // Clocked by "spk", which has no inputs, the list holds only the tap. Clocked by "multi", its
    // 1- and 2-channel inputs come before the 2-channel tap. Non-interleaved, each stream is split
    // into 1-channel buffers: 1 + 2 + 2 = 5. The non-interleaved device tap on "multi" gives 4
    // such buffers.
    const Case cases[] = {
        {"interleaved, no inputs", true, "spk", [] { return mixdown({20}); }, {2}, {}},
        {"interleaved after inputs", true, "multi", [] { return mixdown({20}); }, {1, 2, 2}, {half, pair}},
        {"non-interleaved after inputs: every stream a buffer per channel", false, "multi", [] { return mixdown({20}); },
         {1, 1, 1, 1, 1}, {half, quarter, eighth}},
        {"non-interleaved device tap", false, "spk", [] { return TapDescription::processes({22}, "multi", 0); }, {1, 1, 1, 1}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimPlatform sim(world({{"tapFormat", {{"interleaved", c.interleaved}}}}));
        std::vector<Cycle> cycles;
        // Aggregate initialization leaves tap, device and proc at their UNKNOWN and 0 defaults
        // until build fills them.
        Rig rig{sim, queue};
        rig.build(c.description(), c.clock, recorder(cycles));
        // kWorld sets manualIO, so cycles run here only through runCycles, which returns how many
        // ran. The second cycle is the one inspected.
        ASSERT_EQ(sim.runCycles(rig.device, 2), 2u);
        ASSERT_EQ(cycles.size(), 2u);
        const Cycle& cycle = cycles[1];
        ASSERT_EQ(cycle.size(), c.channels.size());
        for (std::size_t i = 0; i < cycle.size(); ++i) {
            EXPECT_EQ(cycle[i].channels, c.channels[i]) << "buffer " << i;
            EXPECT_EQ(cycle[i].samples.size(), 4 * std::size_t(c.channels[i])) << "buffer " << i;  // 4 frames
        }
        for (std::size_t i = 0; i < c.inputs.size(); ++i) EXPECT_EQ(cycle[i].samples, c.inputs[i]) << "buffer " << i;

        // The capture device's input stream configuration describes the same buffers.
        const PropertyAddress slay = at(selector::streamConfiguration, fourCC("inpt"));
        std::uint32_t size = 0;
        ASSERT_EQ(sim.getPropertyDataSize(rig.device, slay, 0, nullptr, size), 0);
        std::vector<unsigned char> bytes(size);
        ASSERT_EQ(sim.getPropertyData(rig.device, slay, 0, nullptr, size, bytes.data()), 0);
        std::uint32_t count = 0;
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

// Every process plays constants, so each of the 4 frames in a cycle is the same. Each case gives
// one interleaved frame.
TEST_F(SimPlatformTest, TapContentSumsTheTappedProcesses) {
    struct Case {
        const char* name;
        double sleep;  // before the cycle
        std::function<TapDescription()> description;
        std::vector<float> frame;  // every frame of the cycle
    };
    // A mono process adds to both sides: 0.25 + 0.125 = 0.375 and 0.5 + 0.125 = 0.625. Process 22
    // gives only its first two values, 1 + 0.125 and 2 + 0.125. Process 23 before 1 s and the
    // unknown 99 both give silence. The device tap keeps the listed processes playing on device
    // 11, so 20 drops out and 22 gives 1, 2, 4, 8.
    const Case cases[] = {
        {"mixdown of one", 0, [] { return mixdown({20}); }, {0.25f, 0.5f}},
        {"mono process feeds both sides", 0, [] { return mixdown({20, 21}); }, {0.375f, 0.625f}},
        {"first two channels of a wider process", 0, [] { return mixdown({21, 22}); }, {1.125f, 2.125f}},
        {"listed twice counts once", 0, [] { return mixdown({20, 20}); }, {0.25f, 0.5f}},
        {"process not there yet", 0, [] { return mixdown({23, 99}); }, {0.0f, 0.0f}},
        {"process there now", 1.0, [] { return mixdown({23}); }, {16.0f, 16.0f}},
        {"global", 1.0, [] { return global({}); }, {17.375f, 18.625f}},
        {"global leaving some out", 0, [] { return global({22}); }, {0.375f, 0.625f}},
        {"device: listed processes on that device", 0, [] { return TapDescription::processes({20, 22, 23}, "multi", 0); },
         {1, 2, 4, 8}},
        {"device: channel by channel", 1.0, [] { return TapDescription::processes({22, 23}, "multi", 0); },
         {17, 18, 20, 24}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimPlatform sim(world());
        std::vector<Cycle> cycles;
        Rig rig{sim, queue};
        rig.build(c.description(), "spk", recorder(cycles));
        // The tap exists before the sleep, yet process 23 arriving at t = 1 is still heard. Global
        // then sums 0.25 + 0.125 + 1 + 16 = 17.375 and 0.5 + 0.125 + 2 + 16 = 18.625, and the
        // device tap gives 1 + 16, 2 + 16, 4 + 16, 8 + 16.
        sim.sleepForTimeInterval(c.sleep);
        ASSERT_EQ(sim.runCycles(rig.device, 1), 1u);
        ASSERT_EQ(cycles.size(), 1u);
        ASSERT_EQ(cycles[0].size(), 1u);
        std::vector<float> expected;
        // The default tap is interleaved stereo, so the expected buffer is the frame repeated 4
        // times.
        for (int f = 0; f < 4; ++f) expected.insert(expected.end(), c.frame.begin(), c.frame.end());
        EXPECT_EQ(cycles[0][0].samples, expected);
    }
}

// Sine phase follows the frames the stream has delivered, not simulated time. Process 21 starts at
// phase 0 on the frame where it arrives. Rewriting the description with the same UUID keeps every
// phase running.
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
    // The three cycles cover frames 0–3, 4–7 and 8–11, whatever time passes between them.
    sim.sleepForTimeInterval(1.0);  // process 21 arrives at frame 4
    ASSERT_EQ(sim.runCycles(rig.device, 1), 1u);
    description.setName("renamed");  // same UUID, same processes
    const TapDescription* written = &description;
    // A tap description is written as a pointer to the TapDescription, with the size of that
    // pointer.
    ASSERT_EQ(sim.setPropertyData(rig.tap, at(selector::tapDescription), 0, nullptr, sizeof(written), &written), 0);
    ASSERT_EQ(sim.runCycles(rig.device, 1), 1u);

    // The expected value uses the device's default 48 kHz rate. Channel 1 is checked at twice the
    // frequency.
    auto sine = [](double hz, double amplitude, int n) { return amplitude * std::sin(2 * std::numbers::pi * hz * n / 48000); };
    for (int n = 0; n < 12; ++n) {
        SCOPED_TRACE(n);
        const auto& samples = cycles.at(std::size_t(n / 4))[0].samples;
        const double late = n >= 4 ? 1.0 : 0.0;
        // n / 4 picks the cycle, and (n % 4) * 2 is the frame's left sample. Process 21's term is
        // shifted by its arrival at frame 4.
        EXPECT_NEAR(samples[std::size_t(n % 4) * 2], sine(1000, 0.5, n) + late * sine(3000, 0.25, n - 4), 1e-6);
        EXPECT_NEAR(samples[std::size_t(n % 4) * 2 + 1], sine(2000, 0.5, n) + late * sine(6000, 0.25, n - 4), 1e-6);
    }
}

// Writing a description replaces what an existing tap plays while keeping its object ID. The test
// also checks how the capture device behaves when the UUID changes.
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
    // A copy of the original UUID keeps the capture device linked to this tap, now playing process
    // 22.
    TapDescription same = mixdown({22});
    same.setUUID(original.UUID());
    ASSERT_EQ(write(same), 0);
    sim.runCycles(rig.device, 1);
    EXPECT_EQ(cycles.back()[0].samples[0], 1.0f);  // now process 22

    // A description with another UUID is written too, and the capture
    // device, which names the tap by UUID, then reads nothing.
    ASSERT_EQ(write(mixdown({22})), 0);
    sim.runCycles(rig.device, 1);
    EXPECT_EQ(cycles.back()[0].samples, std::vector<float>(8, 0.0f));

    // Each write is journaled with the tap's ID, the new UUID, its processes, kind and status.
    // Only one createTap entry exists, so neither write made a new tap.
    const auto writes = ops(sim, "setTapDescription");
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].at("id"), rig.tap);
    EXPECT_EQ(writes[0].at("uuid"), original.UUID().text());
    EXPECT_EQ(writes[0].at("processes"), json::array({22}));
    EXPECT_EQ(writes[0].at("kind"), "mixdown");
    EXPECT_EQ(writes[0].at("status"), 0);
    EXPECT_NE(writes[1].at("uuid"), original.UUID().text());
    EXPECT_EQ(ops(sim, "createTap").size(), 1u);
}

// --- faults -----------------------------------------------------------------------------

TEST_F(SimPlatformTest, FaultsFailTheFirstCallsOnly) {
    // setup is how many rig steps run before the call. It always stops short of the faulted
    // operation, so the rig's own calls do not use up the fault's count.
    struct Case {
        const char* operation;
        int setup;  // rig steps before the call
        std::function<OSStatus(SimPlatform&, Rig&)> call;
    };
    // Each call gets what it needs from the setup: a tap to read the format from or rewrite, a
    // device for the IO proc, and a proc to start. The start case stops right after, so the next
    // start does not meet a running proc.
    const Case cases[] = {
        {"createTap", 0, [](SimPlatform& sim, Rig&) { ObjectID t = 0; return sim.createProcessTap(mixdown({20}), t); }},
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
            // With times 2, the first two calls return the fault's status, -50, and the third
            // succeeds.
            SimPlatform sim(world({{"faults", {{c.operation, {{"status", -50}, {"times", 2}}}}}}));
            Rig rig{sim, queue};
            rig.build(mixdown({20}), "spk", [](auto...) {}, c.setup);
            EXPECT_EQ(c.call(sim, rig), -50);
            EXPECT_EQ(c.call(sim, rig), -50);
            EXPECT_EQ(c.call(sim, rig), 0);
        }
        {
            // A bare status faults the operation on every call, as the three failures in a row
            // show.
            SimPlatform sim(world({{"faults", {{c.operation, 7}}}}));  // without "times": every call
            Rig rig{sim, queue};
            rig.build(mixdown({20}), "spk", [](auto...) {}, c.setup);
            for (int i = 0; i < 3; ++i) EXPECT_EQ(c.call(sim, rig), 7);
        }
    }
}

// Each call must fail without writing its out parameters or leaving an object behind. The live
// list at exit shows what remains.
TEST_F(SimPlatformTest, FailedCallsChangeNothing) {
    SimPlatform sim(world({{"faults", {{"createTap", 5}}}}));
    struct Case {
        const char* name;
        std::function<OSStatus()> call;
    };
    // Both outputs are shared by several cases and start at 0x77, so any write by a failing call
    // would show.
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
        {"aggregate on an unknown clock", [&] { return sim.createAggregateDevice(aggregateDescription("nope", {}), out); }},
        {"aggregate naming an unknown tap",
         [&] { return sim.createAggregateDevice(aggregateDescription("spk", {Uuid::random()}), out); }},
        {"aggregate description not a dictionary", [&] { return sim.createAggregateDevice(json::array(), out); }},
        {"device tap on an unknown device",
         [&] {
             ObjectID t = 0;
             return sim.createProcessTap(TapDescription::processes({20}, "nope", 0), t);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NE(c.call(), 0);
    }
    // Device 10 is a real device but not an aggregate, so destroying it or adding an IO proc to it
    // fails like a missing object.
    EXPECT_EQ(out, 0x77u);
    EXPECT_EQ(proc, 0x77u);
    // willExit journals an "exit" entry listing the objects still alive. It is empty here, and the
    // faulted createTap is still journaled with status 5.
    sim.willExit();
    EXPECT_EQ(ops(sim, "exit").at(0).at("live"), json::array());
    EXPECT_EQ(ops(sim, "createTap").at(0).at("status"), 5);
}

// --- listener muting and the journal ----------------------------------------------------

TEST_F(SimPlatformTest, TapsMutedWhenTappedSilenceTheirProcessesWhileRead) {
    // The listener sees the union of processes muted by taps that are being read. An entry is
    // journaled only when that set changes.
    SimPlatform sim(world());
    Rig unmuted{sim, queue}, a{sim, queue}, b{sim, queue};
    unmuted.build(mixdown({21}), "spk", [](auto...) {});  // read, but not muting
    // a is built without its start so the start can be checked separately. Its start mutes 20.
    a.build(mixdown({20}, MuteBehavior::mutedWhenTapped), "spk", [](auto...) {}, 3);
    ASSERT_EQ(sim.deviceStart(a.device, a.proc), 0);  // -> [20]
    sim.sleepForTimeInterval(1.0);                     // 23 arrives, not tapped by a
    TapDescription all = global({21}, MuteBehavior::mutedWhenTapped);
    // At t = 1, b's global tap without 21 covers 20, 22 and the newly arrived 23. Process 23
    // arriving did not change a's muted set, since a lists only 20.
    b.build(all, "spk", [](auto...) {});  // -> [20, 22, 23]
    TapDescription fewer = global({21, 23}, MuteBehavior::mutedWhenTapped);
    fewer.setUUID(all.UUID());
    const TapDescription* p = &fewer;
    ASSERT_EQ(sim.setPropertyData(b.tap, at(selector::tapDescription), 0, nullptr, sizeof(p), &p), 0);  // -> [20, 22]
    ASSERT_EQ(sim.deviceStop(a.device, a.proc), 0);                                                   // 20 still by b
    // Stopping a journals nothing, because b still mutes 20. Destroying b's device ends its
    // reading and empties the set. That makes four entries, and 21 from the unmuted rig never
    // appears.
    ASSERT_EQ(sim.destroyAggregateDevice(b.device), 0);                                                // -> []

    std::vector<json> heard;
    for (const json& line : ops(sim, "listener")) heard.push_back(line.at("muted"));
    EXPECT_EQ(heard, (std::vector<json>{json::array({20}), json::array({20, 22, 23}), json::array({20, 22}), json::array()}));
}

// Each journal entry is written to the file as one JSON line, in the same order as the in-memory
// journal.
TEST_F(SimPlatformTest, JournalGoesToTheFileLineByLine) {
    // The pid in the name keeps concurrent test processes from sharing a file. The remove clears
    // any file an earlier run left.
    const auto path = std::filesystem::temp_directory_path() / ("quenvar-sim-journal-" + std::to_string(getpid()) + ".jsonl");
    std::filesystem::remove(path);
    {
        SimPlatform sim(world({{"journal", path.string()}}));
        Rig rig{sim, queue};
        rig.build(mixdown({20}), "spk", [](auto...) {});
        sim.runCycles(rig.device, 3);
        ASSERT_EQ(sim.deviceStop(rig.device, rig.proc), 0);
        ASSERT_EQ(sim.destroyIOProcID(rig.device, rig.proc), 0);
        sim.sleepForTimeInterval(0.25);
        sim.willExit();

        std::ifstream file(path);
        std::vector<json> lines;
        for (std::string line; std::getline(file, line);) lines.push_back(json::parse(line));
        EXPECT_EQ(lines, sim.journal());

        std::vector<std::string> names;
        for (const json& line : lines) {
            names.push_back(line.at("op"));
            EXPECT_TRUE(line.at("t").is_number());
        }
        // IO cycles are not journaled one by one; the stop entry carries their count.
        EXPECT_EQ(names, (std::vector<std::string>{"createTap", "createAggregate", "createIOProc", "start", "stop",
                                                   "destroyIOProc", "sleep", "exit"}));
        // The UUID is journaled as 36 characters of text. The name is null and the mute is 0 for
        // an unnamed, unmuted mixdown.
        EXPECT_EQ(lines[0].at("uuid").get<std::string>().size(), 36u);
        EXPECT_EQ(lines[0].at("name"), nullptr);
        EXPECT_EQ(lines[0].at("mute"), 0);
        EXPECT_EQ(lines[1].at("main"), "spk");
        EXPECT_EQ(lines[1].at("taps"), json::array({lines[0].at("uuid")}));
        // The stop entry counts the 3 cycles run, and the exit time includes the 0.25 s sleep.
        EXPECT_EQ(lines[4].at("ioCycles"), 3);
        EXPECT_EQ(lines[6].at("seconds"), 0.25);
        EXPECT_GE(lines[7].at("t").get<double>(), 0.25);
        // At exit, the tap and the aggregate are listed as live with their IDs and identifiers,
        // while the destroyed IO proc is absent.
        EXPECT_EQ(lines[7].at("live"), json::parse(R"([{"kind": "tap", "id": )" + std::to_string(rig.tap) +
                                                  R"(, "uuid": )" + lines[0].at("uuid").dump() +
                                                  R"(}, {"kind": "aggregate", "id": )" + std::to_string(rig.device) +
                                                  R"(, "uid": )" + lines[1].at("uid").dump() + "}]"));
    }
    std::filesystem::remove(path);
}

// Applications are listed in scenario order, and the lookup by pid finds the one with that pid or
// none.
TEST_F(SimPlatformTest, WorkspaceListsTheApplicationsWithTheRealParent) {
    SimPlatform sim(world());
    const auto apps = sim.runningApplications();
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_EQ(apps[0].processIdentifier, 200);
    EXPECT_EQ(apps[0].bundleIdentifier, "com.example.a");
    // The entry marked parent reports the test process's real parent pid instead of its scenario
    // pid 1, and it has no bundle ID.
    EXPECT_EQ(apps[1].processIdentifier, getppid());
    EXPECT_FALSE(apps[1].bundleIdentifier.has_value());
    EXPECT_EQ(sim.runningApplicationWithProcessIdentifier(200)->localizedName, "A");
    EXPECT_FALSE(sim.runningApplicationWithProcessIdentifier(201).has_value());
}

// --- IO cycles in real time ---------------------------------------------------------------

constexpr const char* kRealTime = R"({
    "sleepScale": 0, "ioFrames": 48,
    "devices": [{"id": 10, "uid": "spk"}],
    "processes": [{"id": 20, "devices": [10], "signal": {"kind": "dc", "values": [0.5]}}]
})";

// The condition is polled every millisecond against a 10-second steady-clock deadline. A timeout
// returns false, so the caller's ASSERT fails instead of hanging.
bool waitUntil(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Without manualIO, the platform runs cycles by itself, every 1 ms at 48 frames and 48 kHz. A
// block that stops, destroys its proc or destroys its device during its first call must get 0, and
// it must not be called again.
TEST_F(SimPlatformTest, BlockCanEndItsOwnIOProcFromInside) {
    struct Case {
        const char* name;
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
        // The block runs on the queue's thread, so whatever it shares with the test is atomic.
        // ended starts at 1 so a call that never ran can be told apart from success.
        std::atomic<int> calls{0};
        std::atomic<bool> onQueue{false};
        std::atomic<OSStatus> ended{1};
        rig.build(mixdown({20}), "spk", [&](auto...) {
            onQueue = queue.isCurrent();
            // Only the first call ends the proc. A second call would still raise calls above 1.
            if (calls++ == 0) ended = c.end(sim, rig.device, rig.proc);
        });
        ASSERT_TRUE(waitUntil([&] { return calls > 0; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // about 20 more periods
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(onQueue);
        EXPECT_EQ(ended, 0);
    }
}

// A stop from the test thread must return only after any running block has finished, with no call
// after it. The stop entry's ioCycles must equal the calls counted at the stop.
TEST_F(SimPlatformTest, NoCallFollowsAStopFromAnotherThread) {
    struct Case {
        const char* name;
        int ioFrames;  // 48: a 1 ms period; 480: 10 ms
        int blockMilliseconds;
    };
    // At 48 frames, a 2 ms block outlasts the 1 ms period, so the stop almost surely meets a
    // running block. At 480 frames, an instant block leaves the stop landing between cycles.
    const Case cases[] = {
        {"while the block runs", 48, 2},  // the stop has to wait for it
        {"between cycles", 480, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json scenario = json::parse(kRealTime);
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
        // Waiting for two calls makes sure the proc is running steadily before the stop.
        ASSERT_TRUE(waitUntil([&] { return calls >= 2; }));
        ASSERT_EQ(sim.deviceStop(rig.device, rig.proc), 0);
        // inside must be false once the stop returns, so no block is still running.
        EXPECT_FALSE(inside);
        const int atStop = calls;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(calls, atStop);
        EXPECT_EQ(ops(sim, "stop").at(0).at("ioCycles"), atStop);
    }
}

}  // namespace
}  // namespace quenvar::audio::sim

// Fixtures of the simulated audio system's unit tests: a small machine, and a
// tap read through a capture device the way the system builds it.
#pragma once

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

#include "backends/sim/sim_platform.h"
#include "runtime/dispatch.h"

namespace quenvar::audio::sim::test {

using nlohmann::json;

// The property element is always 0; only the selector and the scope vary.
inline PropertyAddress at(std::uint32_t selector, std::uint32_t scope = scope::global) { return {selector, scope, 0}; }

// The ID list is read in two steps: ask for the size, allocate, then read. Any nonzero status
// gives an empty vector, so a failed read looks the same as an empty list.
inline std::vector<ObjectID> readIDs(Platform& p, ObjectID object, std::uint32_t selector,
                                     std::uint32_t scope = scope::global) {
    std::uint32_t size = 0;
    if (p.getPropertyDataSize(object, at(selector, scope), 0, nullptr, size) != 0) return {};
    std::vector<ObjectID> ids(size / sizeof(ObjectID));
    if (p.getPropertyData(object, at(selector, scope), 0, nullptr, size, ids.data()) != 0) return {};
    // The second call reports how many bytes it wrote, which can be fewer than the size the first
    // call reported.
    ids.resize(size / sizeof(ObjectID));
    return ids;
}

// The pid is passed as the qualifier of the system object's translation property. The 0xFFFF start
// value shows whether the call wrote anything. An unknown pid is expected to succeed with UNKNOWN.
inline ObjectID processOf(Platform& p, std::int32_t pid) {
    ObjectID id = 0xFFFF;
    std::uint32_t size = sizeof(id);
    EXPECT_EQ(p.getPropertyData(SYSTEM, at(selector::translatePIDToProcess), sizeof(pid), &pid, size, &id), 0);
    return id;
}

// Both builders add a mute behavior, unmuted unless given, to the stereo tap factories.
inline TapDescription mixdown(std::vector<ObjectID> ids, MuteBehavior mute = MuteBehavior::unmuted) {
    auto d = TapDescription::stereoMixdownOfProcesses(std::move(ids));
    d.setMuteBehavior(mute);
    return d;
}
inline TapDescription global(std::vector<ObjectID> excluded, MuteBehavior mute = MuteBehavior::unmuted) {
    auto d = TapDescription::stereoGlobalTapButExcludeProcesses(std::move(excluded));
    d.setMuteBehavior(mute);
    return d;
}

// This builds a private, non-stacked capture device. It is clocked by and contains the device
// whose uid is clock, and it joins each tap by its UUID text. The fresh random uid lets several
// such devices coexist on one platform.
inline json aggregateDescription(const std::string& clock, const std::vector<Uuid>& taps) {
    json list = json::array();
    for (const Uuid& t : taps) list.push_back({{"drift", true}, {"uid", t.text()}});
    return {{"name", "Test"},
            {"uid", Uuid::random().text()},
            {"master", clock},
            {"private", true},
            {"stacked", false},
            {"tapautostart", true},
            {"subdevices", json::array({{{"uid", clock}}})},
            {"taps", list}};
}

// This keeps the journal entries whose "op" matches. at() throws if an entry has no "op".
inline std::vector<json> ops(const SimPlatform& sim, const std::string& op) {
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

// The block copies every input buffer of each cycle into cycles, which it holds by reference, so
// the vector must outlive the IO proc. Sample counts come from mDataByteSize, read as floats.
inline IOBlock recorder(std::vector<Cycle>& cycles) {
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
        // The braced list is evaluated in order, so each step uses the tap, device or proc the
        // step before it stored. Skipped steps count as 0, and every step requested runs before
        // any result is checked.
        const OSStatus results[] = {
            steps >= 1 ? sim.createProcessTap(description, tap) : 0,
            steps >= 2 ? sim.createAggregateDevice(aggregateDescription(clock, {description.UUID()}), device) : 0,
            steps >= 3 ? sim.createIOProcIDWithBlock(proc, device, queue, std::move(block)) : 0,
            steps >= 4 ? sim.deviceStart(device, proc) : 0,
        };
        // ASSERT_EQ returns only from build, so a failed step does not stop the calling test by
        // itself.
        for (OSStatus result : results) ASSERT_EQ(result, 0);
    }
};

// Devices, and processes playing constants (sums are exact in float).
inline constexpr const char* kWorld = R"({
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

// merge_patch replaces whole members and arrays, so a patch can add or swap top-level fields such
// as tapFormat or faults, but it cannot edit one device in the list.
inline Scenario world(const json& patch = json::object()) {
    json j = json::parse(kWorld);
    j.merge_patch(patch);
    return scenarioFromJson(j);
}

// Every IO proc made in a test is dispatched on this queue.
class SimPlatformTest : public ::testing::Test {
protected:
    dispatch::Queue queue{"quenvar.test", dispatch::Qos::unspecified};
};

}  // namespace quenvar::audio::sim::test

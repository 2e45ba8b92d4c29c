// The Core Audio backend in process, over the fake of macOS and a simulated
// system: what crosses the Apple interfaces arrives whole (strings, tap
// descriptions, the aggregate description, IO cycles on the right queue), and
// every string and description the backend is handed or makes is released.
#include <pthread.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/aggregate_description.h"
#include "audio/properties.h"
#include "backends/coreaudio/ca_platform.h"
#include "backends/coreaudio/fake/fake_system.h"

namespace quenvar::audio {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr ObjectID kDevice = 10;
constexpr ObjectID kDaw = 100;
constexpr ObjectID kNoBundle = 101;

json scenario() {
    return {
        {"devices",
         {{{"id", kDevice},
           {"uid", "Speakers-UID"},
           {"name", "Haut-parleurs"},
           {"rate", 48000},
           {"outputStreams", {2}}}}},
        {"systemOutput", kDevice},
        {"applications", {{{"pid", 4242}, {"bundleID", "com.cockos.reaper"}, {"name", "REAPER"}}, {{"pid", 77}}}},
        {"processes",
         {{{"id", kDaw},
           {"pid", 4242},
           {"bundleID", "com.cockos.reaper"},
           {"devices", {kDevice}},
           {"signal", {{"kind", "sine"}, {"hz", 1000}, {"amplitude", 0.5}}}},
          {{"id", kNoBundle}, {"pid", 4343}, {"bundleID", nullptr}}}},
        {"sleepScale", 0},
    };
}

class CoreAudioBackend : public ::testing::Test {
protected:
    void SetUp() override {
        fake::setSimulatedSystem(std::make_unique<sim::SimPlatform>(scenario().dump()));
        install(std::make_unique<coreaudio::CoreAudioPlatform>());
    }
    void TearDown() override {
        EXPECT_EQ(fake::liveStrings(), 0) << "a string from the audio system was not released";
        EXPECT_EQ(fake::liveTapDescriptions(), 0) << "a tap description was not released";
        install(nullptr);
        fake::setSimulatedSystem(nullptr);
    }
    static std::vector<json> ops(const std::string& op) {
        std::vector<json> found;
        for (const json& line : fake::simulatedSystem().journal())
            if (line.value("op", "") == op) found.push_back(line);
        return found;
    }
};

TEST_F(CoreAudioBackend, StringPropertiesArriveOwnedAndAreReleasedOnce) {
    struct Case {
        ObjectID object;
        std::uint32_t selector;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {kDaw, selector::processBundleID, "com.cockos.reaper"},
        {kNoBundle, selector::processBundleID, std::nullopt},  // unreadable
        {kDevice, selector::name, "Haut-parleurs"},
        {kDevice, selector::deviceUID, "Speakers-UID"},
        {0x999, selector::name, std::nullopt},  // no such object
    };
    for (const Case& c : cases) {
        EXPECT_EQ(getString(c.object, c.selector), c.expected) << c.object;
        EXPECT_EQ(fake::liveStrings(), 0) << c.object;
    }
    // Room for less than one reference: refused, nothing handed out.
    StringRef ref = nullptr;
    std::uint32_t size = 4;
    EXPECT_NE(platform().getPropertyData(kDevice, address(selector::name), 0, nullptr, size, &ref), 0);
    EXPECT_EQ(ref, nullptr);
    // Non-string properties pass through as bytes.
    EXPECT_EQ(getObjectID(SYSTEM, selector::defaultSystemOutputDevice), kDevice);
    EXPECT_EQ(processObject(4242), kDaw);
    EXPECT_EQ(audioProcesses({"com.cockos."}), std::vector<ObjectID>{kDaw});
    EXPECT_EQ(outputChannels(kDevice), 2);
    EXPECT_EQ(getRate(kDevice), 48000.0);
}

TEST_F(CoreAudioBackend, TapDescriptionsReachTheSystemWithEverySetting) {
    struct Case {
        const char* name;
        TapDescription description;
    };
    Case cases[] = {
        {"global", TapDescription::stereoGlobalTapButExcludeProcesses({kNoBundle})},
        {"mixdown", TapDescription::stereoMixdownOfProcesses({kDaw, kNoBundle})},
        {"device", TapDescription::processes({kDaw}, "Speakers-UID", 0)},
    };
    cases[0].description.setMuteBehavior(MuteBehavior::mutedWhenTapped);
    cases[0].description.setPrivate(true);
    cases[0].description.setName("Quenvar");
    cases[1].description.setName("Quenvar mute");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ObjectID tap = UNKNOWN;
        ASSERT_EQ(platform().createProcessTap(c.description, tap), 0);
        const json line = ops("createTap").back();
        EXPECT_EQ(line["id"], tap);
        EXPECT_EQ(line["kind"], c.name);
        EXPECT_EQ(line["uuid"], c.description.UUID().text());
        EXPECT_EQ(line["processes"], json(c.description.processList()));
        EXPECT_EQ(line["mute"], int(c.description.isMuted()));
        EXPECT_EQ(line["private"], c.description.isPrivate());
        EXPECT_EQ(line["name"], c.description.name() ? json(*c.description.name()) : json(nullptr));
        if (c.description.kind() == TapDescription::Kind::device) {
            EXPECT_EQ(line["deviceUID"], "Speakers-UID");
            EXPECT_EQ(line["stream"], 0);
        }

        // Written to the running tap: the same conversion, in place.
        TapDescription changed = c.description;
        changed.setMuteBehavior(MuteBehavior::unmuted);
        const TapDescription* pointer = &changed;
        ASSERT_EQ(
            platform().setPropertyData(tap, address(selector::tapDescription), 0, nullptr, sizeof(pointer), &pointer),
            0);
        const json written = ops("setTapDescription").back();
        EXPECT_EQ(written["id"], tap);
        EXPECT_EQ(written["uuid"], c.description.UUID().text());
        EXPECT_EQ(written["mute"], 0);
        EXPECT_EQ(written["kind"], c.name);
        EXPECT_EQ(platform().destroyProcessTap(tap), 0);
    }
}

// A capture device built the way the capture builds it, and its IO block run
// by the system on the serial queue standing for the seam's queue.
TEST_F(CoreAudioBackend, IOBlockSeesTheSystemsBuffersOnTheQueueNamedByTheSeam) {
    const struct {
        const char* label;
        dispatch::Qos qos;
    } queues[] = {{"quenvar.tap", dispatch::Qos::userInteractive}, {"quenvar.mute", dispatch::Qos::unspecified}};
    for (const auto& q : queues) {
        SCOPED_TRACE(q.label);
        auto description = TapDescription::stereoMixdownOfProcesses({kDaw});
        description.setPrivate(true);
        ObjectID tap = UNKNOWN, device = UNKNOWN;
        ASSERT_EQ(platform().createProcessTap(description, tap), 0);
        const json aggregate = aggregateDescription("Quenvar", "Speakers-UID", description.UUID());
        ASSERT_EQ(platform().createAggregateDevice(aggregate, device), 0);
        // Every entry arrives with its type: strings, booleans, lists of dictionaries.
        EXPECT_EQ(fake::lastAggregateDescription(), aggregate);
        const json created = ops("createAggregate").back();
        EXPECT_EQ(created["uid"], aggregate["uid"]);
        EXPECT_EQ(created["name"], "Quenvar");
        EXPECT_EQ(created["main"], "Speakers-UID");
        EXPECT_EQ(created["taps"], json::array({description.UUID().text()}));

        std::mutex mutex;
        std::condition_variable seen;
        int cycles = 0;
        std::string thread;
        std::uint32_t buffers = 0, channels = 0, bytes = 0;
        float peak = 0;
        dispatch::Queue queue(q.label, q.qos);
        IOBlock block = [&](const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*,
                            AudioBufferList*, const AudioTimeStamp*) {
            char name[32] = {};
            pthread_getname_np(pthread_self(), name, sizeof(name));
            std::lock_guard lock(mutex);
            thread = name;
            buffers = input->mNumberBuffers;
            channels = input->mBuffers[0].mNumberChannels;
            bytes = input->mBuffers[0].mDataByteSize;
            const auto* samples = static_cast<const float*>(input->mBuffers[0].mData);
            for (std::uint32_t i = 0; i < bytes / 4; ++i) peak = std::max(peak, samples[i]);
            ++cycles;
            seen.notify_all();
        };
        IOProcID proc = 0;
        ASSERT_EQ(platform().createIOProcIDWithBlock(proc, device, queue, block), 0);
        ASSERT_EQ(platform().deviceStart(device, proc), 0);
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(seen.wait_for(lock, 10s, [&] { return cycles >= 3; }));
            EXPECT_EQ(thread, q.label);
            EXPECT_EQ(buffers, 1u);
            EXPECT_EQ(channels, 2u);
            EXPECT_EQ(bytes, 512u * 2 * 4);
            EXPECT_NEAR(peak, 0.5f, 0.01f);
        }
        EXPECT_EQ(platform().deviceStop(device, proc), 0);
        EXPECT_EQ(platform().destroyIOProcID(device, proc), 0);
        EXPECT_EQ(platform().destroyAggregateDevice(device), 0);
        EXPECT_EQ(platform().destroyProcessTap(tap), 0);
        EXPECT_EQ(ops("stop").back()["status"], 0);
    }
}

TEST_F(CoreAudioBackend, WorkspaceListsTheRunningApplications) {
    const auto apps = platform().runningApplications();
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_EQ(apps[0].processIdentifier, 4242);
    EXPECT_EQ(apps[0].bundleIdentifier, "com.cockos.reaper");
    EXPECT_EQ(apps[0].localizedName, "REAPER");
    EXPECT_EQ(apps[1].processIdentifier, 77);
    EXPECT_EQ(apps[1].bundleIdentifier, std::nullopt);
    EXPECT_EQ(apps[1].localizedName, std::nullopt);
    EXPECT_EQ(platform().runningApplicationWithProcessIdentifier(4242)->localizedName, "REAPER");
    EXPECT_FALSE(platform().runningApplicationWithProcessIdentifier(1).has_value());
}

}  // namespace
}  // namespace quenvar::audio

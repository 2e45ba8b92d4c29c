// Property helpers over a table-driven fake audio system: each value read
// right, each failure turned into its fixed default.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "audio/properties.h"
#include "test_support.h"

namespace quenvar::audio {
namespace {

using test::FakePlatform;
using Ids = std::vector<ObjectID>;

// The device the fake answers for; kDevice + 1 is set up with failing or null values, and 99 is
// never set, so every read of it fails.
constexpr ObjectID kDevice = 40;
// A selector with no meaning of its own: each GetObjectIDs row stores its list there, in the
// output scope.
constexpr std::uint32_t kList = fourCC("list");

// Each test installs a fresh fake and sets values through hal before it calls a helper; any
// property left unset reads as a failure.
class Properties : public ::testing::Test {
protected:
    FakePlatform& hal = test::installFake();
};

// With only a selector given, the address takes the global scope and element 0.
TEST_F(Properties, AddressIsGlobalElementZero) {
    const PropertyAddress where = address(selector::deviceUID);
    EXPECT_EQ(where.selector, fourCC("uid "));
    EXPECT_EQ(where.scope, fourCC("glob"));
    EXPECT_EQ(where.element, 0u);
}

// Each failed read gives a fixed default: UNKNOWN for an object, 0.0 for a rate, and nullopt for a
// string.
TEST_F(Properties, ScalarReadsAndTheirDefaults) {
    hal.set(SYSTEM, selector::defaultOutputDevice, ObjectID{kDevice});
    hal.set(SYSTEM, selector::defaultSystemOutputDevice, FakePlatform::Failing{});
    hal.set(kDevice, selector::nominalSampleRate, 44100.0);
    hal.set(kDevice + 1, selector::nominalSampleRate, FakePlatform::Failing{});
    hal.set(kDevice, selector::deviceUID, std::string("BuiltInSpeaker"));
    hal.set(kDevice, selector::name, std::string(""));
    hal.set(kDevice + 1, selector::name, FakePlatform::NullString{});
    hal.set(kDevice + 1, selector::deviceUID, FakePlatform::Failing{});
    // Process 4242 maps to audio object 77; any other process has no mapping.
    hal.setProcess(4242, 77);

    EXPECT_EQ(getObjectID(SYSTEM, selector::defaultOutputDevice), kDevice);
    EXPECT_EQ(getObjectID(SYSTEM, selector::defaultSystemOutputDevice), UNKNOWN);
    EXPECT_EQ(getObjectID(99, selector::defaultOutputDevice), UNKNOWN);

    EXPECT_EQ(getRate(kDevice), 44100.0);
    EXPECT_EQ(getRate(kDevice + 1), 0.0);
    EXPECT_EQ(getRate(99), 0.0);

    EXPECT_EQ(getString(kDevice, selector::deviceUID), "BuiltInSpeaker");
    EXPECT_EQ(getString(kDevice, selector::name), std::optional<std::string>(""));  // empty, not absent
    EXPECT_EQ(getString(kDevice + 1, selector::name), std::nullopt);                // null reference
    EXPECT_EQ(getString(kDevice + 1, selector::deviceUID), std::nullopt);           // failed read
    EXPECT_EQ(getString(99, selector::deviceUID), std::nullopt);

    EXPECT_EQ(processObject(4242), 77u);
    EXPECT_EQ(processObject(4243), UNKNOWN);  // never opened audio
    EXPECT_EQ(processObject(-1), UNKNOWN);
}

// One list read: the value stored, an optional size answer that overrides the data's own, the
// entries expected back, and how many data reads the fake must count.
struct IdList {
    const char* name;
    FakePlatform::Value value;
    std::optional<std::uint32_t> reportedSize;  // what the size read answers, when not the data's own size
    Ids expected;
    int dataReads;
};

class GetObjectIDs : public Properties, public ::testing::WithParamInterface<IdList> {};

// The helper asks for the size first and reads the data only when that size is non-zero; the fake
// counts each data read per object and selector.
TEST_P(GetObjectIDs, ReturnsNonzeroEntriesOrNothing) {
    const IdList& row = GetParam();
    hal.set(kDevice, kList, row.value, scope::output);
    if (row.reportedSize) hal.setSize(kDevice, kList, *row.reportedSize, scope::output);
    EXPECT_EQ(getObjectIDs(kDevice, kList, scope::output), row.expected);
    EXPECT_EQ((hal.dataReads[{kDevice, kList}]), row.dataReads);
}

// Entries are 4 bytes. With a reported size of 10, the data holds 2 whole entries plus 2 stray
// bytes, so only 5 and 7 come back. A reported 16 bytes over data of 8 still gives just the 2
// entries filled. A failing size read stops before any data read.
INSTANTIATE_TEST_SUITE_P(Properties, GetObjectIDs,
                         ::testing::Values(IdList{"Plain", Ids{5, 9, 7}, {}, Ids{5, 9, 7}, 1},
                                           IdList{"ZerosDropped", Ids{0, 5, 0, 0, 7, 0}, {}, Ids{5, 7}, 1},
                                           IdList{"OnlyZeros", Ids{0, 0}, {}, Ids{}, 1},
                                           IdList{"EmptyListNoSecondRead", Ids{}, {}, Ids{}, 0},
                                           IdList{"SizeZeroNoSecondRead", Ids{5, 7}, 0u, Ids{}, 0},
                                           IdList{"UnfilledEntriesDropped", Ids{5, 7}, 16u, Ids{5, 7}, 1},
                                           IdList{"PartialEntryIgnored", Ids{5, 7, 9}, 10u, Ids{5, 7}, 1},
                                           IdList{"SizeReadFails", FakePlatform::Failing{}, {}, Ids{}, 0},
                                           IdList{"DataReadFails", FakePlatform::Failing{}, 8u, Ids{}, 1}),
                         test::byName);

// The list is stored in the output scope only, so a global-scope read finds nothing.
TEST_F(Properties, GetObjectIDsReadsTheScopeAsked) {
    hal.set(kDevice, kList, Ids{5}, scope::output);
    EXPECT_EQ(getObjectIDs(kDevice, kList, scope::global), Ids{});
    EXPECT_EQ(getObjectIDs(kDevice, kList, scope::output), Ids{5});
}

// The process list of the audio system: identifiers in several letter cases,
// one unreadable, one null, one empty.
class AudioProcesses : public Properties,
                       public ::testing::WithParamInterface<std::pair<std::vector<std::string>, Ids>> {
protected:
    // The list holds a 0 between 13 and 14. 11's identifier fails to read, 12's is empty, 17's is
    // null, and 16's is upper case.
    void SetUp() override {
        hal.set(SYSTEM, selector::processObjectList, Ids{10, 11, 12, 13, 0, 14, 15, 16, 17});
        bundle(10, std::string("com.apple.Music"));
        bundle(11, FakePlatform::Failing{});
        bundle(12, std::string(""));
        bundle(13, std::string("com.apple.WebKit.GPU"));
        bundle(14, std::string("com.apple.Safari"));
        bundle(15, std::string("com.spotify.client"));
        bundle(16, std::string("COM.GOOGLE.CHROME.helper"));
        bundle(17, FakePlatform::NullString{});
    }
    // Stores a process's bundle identifier, or a failure or null marker, as the fake's answer.
    void bundle(ObjectID process, FakePlatform::Value value) {
        hal.set(process, selector::processBundleID, std::move(value));
    }
};

// Identifiers are lower-cased before the match, but prefixes are used as given.
TEST_P(AudioProcesses, MatchesLowerCasedIdentifiersAgainstPrefixes) {
    EXPECT_EQ(audioProcesses(GetParam().first), GetParam().second);
}

INSTANTIATE_TEST_SUITE_P(
    Properties, AudioProcesses,
    ::testing::Values(std::pair{std::vector<std::string>{}, Ids{}},
                      // Only readable, non-empty identifiers ever match, even the empty prefix.
                      std::pair{std::vector<std::string>{""}, Ids{10, 13, 14, 15, 16}},
                      std::pair{std::vector<std::string>{"com.apple.music"}, Ids{10}},
                      std::pair{std::vector<std::string>{"com.google.chrome"}, Ids{16}},
                      // Results come in process-list order, not prefix order.
                      std::pair{std::vector<std::string>{"com.apple.webkit", "com.apple.safari"}, Ids{13, 14}},
                      // A process matching two prefixes is returned once.
                      std::pair{std::vector<std::string>{"com.apple", "com.apple.safari"}, Ids{10, 13, 14}},
                      // A prefix holding an upper-case letter never matches.
                      std::pair{std::vector<std::string>{"com.apple.Music", "COM.GOOGLE.CHROME"}, Ids{}},
                      std::pair{std::vector<std::string>{"com.spotify.client.helper"}, Ids{}}));

// Unlike audioProcesses, the result keeps each identifier in its original case. Although two
// prefixes are matched, each listed process's identifier is read exactly once, and the list itself
// is read once.
TEST_F(AudioProcesses, MatchingProcessesKeepTheIdentifiersAsReadReadingEachOnce) {
    const auto found = matchingProcesses({"com.apple.webkit", "com.google.chrome"});
    EXPECT_EQ(objectsOf(found), (Ids{13, 16}));
    EXPECT_EQ(bundleIDsOf(found), (std::vector<std::string>{"com.apple.WebKit.GPU", "COM.GOOGLE.CHROME.helper"}));
    for (ObjectID process : {10u, 11u, 12u, 13u, 14u, 15u, 16u, 17u})
        EXPECT_EQ((hal.dataReads[{process, selector::processBundleID}]), 1) << process;
    EXPECT_EQ((hal.dataReads[{SYSTEM, selector::processObjectList}]), 1);
}

// Process 10 has an identifier but is not listed, so nothing matches; a failing list read also
// gives nothing.
TEST_F(Properties, AudioProcessesWithoutAProcessList) {
    hal.set(10, selector::processBundleID, std::string("com.apple.music"));
    EXPECT_EQ(audioProcesses({"com.apple.music"}), Ids{});
    hal.set(SYSTEM, selector::processObjectList, FakePlatform::Failing{});
    EXPECT_EQ(audioProcesses({"com.apple.music"}), Ids{});
}

// The stream configuration to store, and the channel count expected back.
struct Channels {
    const char* name;
    FakePlatform::Value config;
    std::int64_t expected;
};

class OutputChannels : public Properties, public ::testing::WithParamInterface<Channels> {};

// Channel counts of all output streams are added, and a sum under 2 becomes 2.
TEST_P(OutputChannels, SumsStreamsWithAFloorOfTwo) {
    hal.set(kDevice, selector::streamConfiguration, GetParam().config, scope::output);
    EXPECT_EQ(outputChannels(kDevice), GetParam().expected);
}

using Config = FakePlatform::StreamConfig;

// ManyStreams adds 0+1+2+0+8 = 11. Large adds two counts of 4294967295 to 8589934590, which fits
// only because the sum is 64-bit. Mono, two mono streams, no streams and a failing read all give
// the floor of 2.
INSTANTIATE_TEST_SUITE_P(
    Properties, OutputChannels,
    ::testing::Values(Channels{"Mono", Config{{1}}, 2}, Channels{"Stereo", Config{{2}}, 2},
                      Channels{"TwoMonoStreams", Config{{1, 1}}, 2}, Channels{"Three", Config{{3}}, 3},
                      Channels{"TwoAndFour", Config{{2, 4}}, 6}, Channels{"ManyStreams", Config{{0, 1, 2, 0, 8}}, 11},
                      Channels{"NoStreams", Config{{}}, 2}, Channels{"Unreadable", FakePlatform::Failing{}, 2},
                      Channels{"Large", Config{{0xFFFFFFFFu, 0xFFFFFFFFu}}, 2 * std::int64_t{0xFFFFFFFFu}}),
    test::byName);

// With nothing stored, the read fails and the floor of 2 comes back.
TEST_F(Properties, OutputChannelsOfADeviceWithoutTheProperty) {
    EXPECT_EQ(outputChannels(kDevice), 2);
    // Present in the global scope only: the output scope is what counts.
    hal.set(kDevice, selector::streamConfiguration, Config{{2, 4}}, scope::global);
    EXPECT_EQ(outputChannels(kDevice), 2);
}

// A reported size of 0 stops the helper before any data read, and gives the floor of 2.
TEST_F(Properties, OutputChannelsWhenTheSizeReadLies) {
    hal.set(kDevice, selector::streamConfiguration, Config{{2, 4}}, scope::output);
    hal.setSize(kDevice, selector::streamConfiguration, 0, scope::output);
    EXPECT_EQ(outputChannels(kDevice), 2);
    EXPECT_EQ((hal.dataReads[{kDevice, selector::streamConfiguration}]), 0);
    // Too small for the list the layer holds: the read fails, and gives 2.
    hal.setSize(kDevice, selector::streamConfiguration, 8, scope::output);
    EXPECT_EQ(outputChannels(kDevice), 2);
}

}  // namespace
}  // namespace quenvar::audio

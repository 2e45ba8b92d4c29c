// Audio block processing: which buffers and channels become the stereo
// stream, the energy-based group choice over many blocks, the gain, the
// one-time "diag" event, the output buffer's growth, allocation-free blocks,
// and the end of the stream (a failed write, a stalled reader).
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "runtime/termination.h"
#include "test_support.h"

// Allocation counting for this test binary: only the calling thread, and only
// while a test has switched counting on.
namespace {
thread_local bool tCounting = false;
thread_local std::size_t tAllocations = 0;
}  // namespace

void* operator new(std::size_t size) {
    if (tCounting) ++tAllocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
// The library's nothrow forms (std::stable_sort's buffer) must pair with the
// deletes below too.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (tCounting) ++tAllocations;
    return std::malloc(size ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return ::operator new(size, tag); }
// Out of line, so that the compiler does not see malloc'd memory reach free()
// through an inlined operator delete and take it for a mismatch.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace quenvar {
namespace {

using audio::AudioBuffer;
using audio::AudioBufferList;

// One buffer of a block: its channel count and samples; `null` gives a null
// data pointer, `bytes` a byte size other than that of the samples.
struct Buf {
    std::uint32_t channels = 1;
    std::vector<float> data;
    bool null = false;
    std::optional<std::uint32_t> bytes;
};

// Sample k of buffer b: distinct for every (b, k), close to 1 + b, scaled.
float sample(std::size_t b, std::size_t k, float amp = 1.0f) { return amp * (1.0f + float(b) + float(k) / 65536.0f); }

// Buffer b of a block: `floats` samples with `channels` per frame.
Buf ramp(std::size_t b, std::uint32_t channels, std::size_t floats, float amp = 1.0f) {
    Buf buf{channels, {}, false, {}};
    for (std::size_t k = 0; k < floats; ++k) buf.data.push_back(sample(b, k, amp));
    return buf;
}

// Non-interleaved buffers 0..count-1 of `frames` samples each; buffer `loud`
// (if any) twenty times louder.
std::vector<Buf> monos(std::size_t count, std::size_t frames, std::optional<std::size_t> loud = {}) {
    std::vector<Buf> bufs;
    for (std::size_t b = 0; b < count; ++b) bufs.push_back(ramp(b, 1, frames, loud == b ? 20.0f : 1.0f));
    return bufs;
}

// A block's buffer list over buffers it owns.
class Block {
public:
    explicit Block(std::vector<Buf> bufs) : bufs_(std::move(bufs)) {
        for (auto& buf : bufs_) {
            AudioBuffer buffer;
            buffer.mNumberChannels = buf.channels;
            buffer.mDataByteSize = buf.bytes.value_or(std::uint32_t(buf.data.size() * sizeof(float)));
            buffer.mData = buf.null ? nullptr : buf.data.data();
            buffers_.push_back(buffer);
        }
        list_.mNumberBuffers = std::uint32_t(buffers_.size());
        list_.mBuffers = buffers_.empty() ? nullptr : buffers_.data();
    }
    const AudioBufferList* list() const { return &list_; }
    const std::vector<float>& data(std::size_t b) const { return bufs_[b].data; }

private:
    std::vector<Buf> bufs_;
    std::vector<AudioBuffer> buffers_;
    AudioBufferList list_;
};

// An unnamed file: in memory on Linux, an unlinked temporary file elsewhere.
inline int anonymousFile() {
#if defined(__linux__)
    return ::memfd_create("pcm", 0);
#else
    char path[] = "/tmp/quenvar-pcm-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd >= 0) ::unlink(path);
    return fd;
#endif
}

// Where the stream goes: an anonymous file, read back whole.
class Sink {
public:
    Sink() : fd(anonymousFile()) {}
    ~Sink() { ::close(fd); }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    std::string bytes() const {
        struct stat info {};
        ::fstat(fd, &info);
        std::string content(std::size_t(info.st_size), '\0');
        [[maybe_unused]] auto got = ::pread(fd, content.data(), content.size(), 0);
        return content;
    }
    std::vector<float> floats() const {
        const std::string raw = bytes();
        std::vector<float> values(raw.size() / sizeof(float));
        std::memcpy(values.data(), raw.data(), values.size() * sizeof(float));
        return values;
    }
    void clear() const {
        [[maybe_unused]] auto ok = ::ftruncate(fd, 0);
        ::lseek(fd, 0, SEEK_SET);
    }

    const int fd;
};

class BlockProcessing : public ::testing::Test {
protected:
    BlockProcessing() {
        capture.outFd = sink.fd;
        capture.reported = true;  // the "diag" event is tested on its own
    }
    Sink sink;
    Capture capture;
};

// ---------------------------------------------------------------------------
// Stereo extraction: which buffer and channel feed each side.

struct Source {
    std::size_t buffer;
    std::size_t channel;  // within a frame of that buffer
    std::size_t stride;   // floats per frame in that buffer
};

struct Extraction {
    const char* name;
    std::vector<Buf> buffers;
    bool nonInterleaved;
    std::int64_t tapCh;
    std::int64_t pair;
    Source left;
    Source right;
    std::size_t frames;
};

// The stereo frames a row's block should become, before any gain.
std::vector<float> selected(const Block& block, const Extraction& row) {
    std::vector<float> frames;
    for (std::size_t i = 0; i < row.frames; ++i) {
        frames.push_back(block.data(row.left.buffer)[i * row.left.stride + row.left.channel]);
        frames.push_back(block.data(row.right.buffer)[i * row.right.stride + row.right.channel]);
    }
    return frames;
}

class Extract : public BlockProcessing, public ::testing::WithParamInterface<Extraction> {};

TEST_P(Extract, InterleavesTheSelectedChannels) {
    const Extraction& row = GetParam();
    const Block block(row.buffers);
    capture.pair = row.pair;
    capture.handle(block.list(), row.nonInterleaved, row.tapCh);
    EXPECT_EQ(sink.floats(), selected(block, row));
}

Buf withBytes(Buf buf, std::uint32_t bytes) {
    buf.bytes = bytes;
    return buf;
}
Buf nullBuf(std::uint32_t channels, std::uint32_t bytes) { return Buf{channels, {}, true, bytes}; }

INSTANTIATE_TEST_SUITE_P(
    BlockProcessing, Extract,
    ::testing::Values(
        // Interleaved: one buffer per group, channels within it.
        Extraction{"Stereo", {ramp(0, 2, 8)}, false, 2, 0, {0, 0, 2}, {0, 1, 2}, 4},
        Extraction{"MonoDuplicated", {ramp(0, 1, 5)}, false, 1, 0, {0, 0, 1}, {0, 0, 1}, 5},
        Extraction{"ZeroChannelsTakenAsMono", {ramp(0, 0, 5)}, false, 1, 0, {0, 0, 1}, {0, 0, 1}, 5},
        Extraction{"SixChannelsPairTwo", {ramp(0, 6, 18)}, false, 6, 2, {0, 2, 6}, {0, 3, 6}, 3},
        Extraction{"PairAtLastChannel", {ramp(0, 4, 12)}, false, 4, 3, {0, 3, 4}, {0, 3, 4}, 3},
        Extraction{"PairBeyondChannels", {ramp(0, 2, 6)}, false, 2, 5, {0, 1, 2}, {0, 1, 2}, 3},
        Extraction{
            "TrailingPartialFrameIgnored", {withBytes(ramp(0, 2, 1025), 4100)}, false, 2, 0, {0, 0, 2}, {0, 1, 2}, 512},
        Extraction{"ByteSizeShorterThanData", {withBytes(ramp(0, 2, 16), 20)}, false, 2, 0, {0, 0, 2}, {0, 1, 2}, 2},
        Extraction{"TwoBuffersLastByDefault", {ramp(0, 2, 8), ramp(1, 2, 8)}, false, 2, 0, {1, 0, 2}, {1, 1, 2}, 4},
        Extraction{
            "TwoBuffersFirstWhenLoud", {ramp(0, 2, 8, 20.0f), ramp(1, 2, 8)}, false, 2, 0, {0, 0, 2}, {0, 1, 2}, 4},
        Extraction{
            "NullBufferOutsideTheChosenOne", {nullBuf(2, 64), ramp(1, 2, 8)}, false, 2, 0, {1, 0, 2}, {1, 1, 2}, 4},
        // Non-interleaved: one channel per buffer, groups of min(tapCh, count).
        Extraction{"PairOfMonoBuffersShortestWins",
                   {ramp(0, 1, 1024), ramp(1, 1, 512)},
                   true,
                   2,
                   0,
                   {0, 0, 1},
                   {1, 0, 1},
                   512},
        Extraction{"SingleBufferDuplicated", monos(1, 6), true, 2, 0, {0, 0, 1}, {0, 0, 1}, 6},
        Extraction{"FourBuffersLastGroup", monos(4, 6), true, 2, 0, {2, 0, 1}, {3, 0, 1}, 6},
        Extraction{"FourBuffersFirstGroupWhenLoud", monos(4, 6, 0), true, 2, 0, {0, 0, 1}, {1, 0, 1}, 6},
        Extraction{"ThreeBuffersOverlapLast", monos(3, 6), true, 2, 0, {1, 0, 1}, {2, 0, 1}, 6},
        Extraction{"ThreeBuffersOverlapFirstWhenLoud", monos(3, 6, 0), true, 2, 0, {0, 0, 1}, {1, 0, 1}, 6},
        Extraction{"EightBuffersTwoGroupsPairOne", monos(8, 6), true, 4, 1, {5, 0, 1}, {6, 0, 1}, 6},
        Extraction{"EightBuffersOneGroupPairSix", monos(8, 6), true, 8, 6, {6, 0, 1}, {7, 0, 1}, 6},
        Extraction{"PairBeyondGroupClamps", monos(4, 6), true, 2, 3, {3, 0, 1}, {3, 0, 1}, 6},
        Extraction{"TapChannelsAboveBufferCount", monos(2, 6), true, 8, 0, {0, 0, 1}, {1, 0, 1}, 6},
        Extraction{"ChannelCountOfBuffersIgnored", {ramp(0, 2, 8), ramp(1, 2, 8)}, true, 2, 0, {0, 0, 1}, {1, 0, 1}, 8},
        Extraction{"NullBufferInsideTheLoudGroupSkipped",
                   {nullBuf(1, 24), ramp(1, 1, 6, 20.0f), ramp(2, 1, 6), ramp(3, 1, 6)},
                   true,
                   2,
                   1,
                   {1, 0, 1},
                   {1, 0, 1},
                   6},
        Extraction{"NullBufferOutsideTheChosenGroup",
                   {nullBuf(1, 24), ramp(1, 1, 6), ramp(2, 1, 6), ramp(3, 1, 6)},
                   true,
                   2,
                   0,
                   {2, 0, 1},
                   {3, 0, 1},
                   6}),
    test::byName);

// Blocks that add nothing to the stream.
struct Nothing {
    const char* name;
    std::vector<Buf> buffers;
    bool nonInterleaved;
    std::int64_t tapCh;
};

class WritesNothing : public BlockProcessing, public ::testing::WithParamInterface<Nothing> {};

TEST_P(WritesNothing, AndKeepsTheOutputBuffer) {
    const Block block(GetParam().buffers);
    const float* before = capture.out.data();
    capture.handle(block.list(), GetParam().nonInterleaved, GetParam().tapCh);
    EXPECT_EQ(sink.bytes(), "");
    EXPECT_EQ(capture.out.size(), 32768u);
    EXPECT_EQ(capture.out.data(), before);
}

INSTANTIATE_TEST_SUITE_P(
    BlockProcessing, WritesNothing,
    ::testing::Values(Nothing{"NoBuffers", {}, false, 2}, Nothing{"NullData", {nullBuf(2, 4096)}, false, 2},
                      Nothing{"ZeroBytes", {withBytes(ramp(0, 2, 8), 0)}, false, 2},
                      Nothing{"LessThanOneFrame", {withBytes(ramp(0, 2, 8), 7)}, false, 2},
                      Nothing{"LeftNull", {nullBuf(1, 2048), ramp(1, 1, 512)}, true, 2},
                      Nothing{"RightNull", {ramp(0, 1, 512), nullBuf(1, 2048)}, true, 2},
                      Nothing{"OneSideEmpty", {ramp(0, 1, 512), withBytes(ramp(1, 1, 512), 3)}, true, 2}),
    test::byName);

TEST_F(BlockProcessing, BlockWithoutBuffersChangesNothing) {
    capture.reported = false;
    capture.energyFirst = 0.5f;
    capture.energyLast = 0.25f;
    capture.useFirst = true;
    test::StderrCapture events;
    capture.handle(Block({}).list(), true, 2);
    EXPECT_TRUE(events.writes().empty());
    EXPECT_FALSE(capture.reported);
    EXPECT_EQ(capture.energyFirst, 0.5f);
    EXPECT_EQ(capture.energyLast, 0.25f);
    EXPECT_TRUE(capture.useFirst);
}

// ---------------------------------------------------------------------------
// Sample values: bit for bit at gain 1.0, multiplied otherwise.

std::vector<float> oddBitPatterns(std::size_t count) {
    const std::uint32_t patterns[] = {0x7F800001u /* signalling NaN */,
                                      0xFFC00123u /* NaN, payload */,
                                      0x80000000u /* -0 */,
                                      0x00000001u /* denormal */,
                                      0x7F800000u /* inf */,
                                      0xFF7FFFFFu,
                                      0x3F800000u,
                                      0xC2F6E979u};
    std::vector<float> values;
    std::uint32_t noise = 0x12345678u;
    for (std::size_t i = 0; i < count; ++i) {
        noise = noise * 1664525u + 1013904223u;
        values.push_back(std::bit_cast<float>(i % 3 == 0 ? patterns[(i / 3) % 8] : noise));
    }
    return values;
}

struct PassThrough {
    const char* name;
    std::uint32_t channels;
    bool nonInterleaved;
    std::int64_t pair;
    std::size_t frames;
};

class BitExact : public BlockProcessing, public ::testing::WithParamInterface<PassThrough> {};

TEST_P(BitExact, AtGainOne) {
    const PassThrough& row = GetParam();
    std::vector<Buf> bufs;
    const std::size_t frames = row.frames;
    if (row.nonInterleaved) {
        for (std::uint32_t b = 0; b < row.channels; ++b) bufs.push_back(Buf{1, oddBitPatterns(frames + b), false, {}});
    } else {
        bufs.push_back(Buf{row.channels, oddBitPatterns(frames * row.channels), false, {}});
    }
    const Block block(bufs);
    capture.pair = row.pair;
    capture.handle(block.list(), row.nonInterleaved, row.channels);

    std::string expected;
    for (std::size_t i = 0; i < frames; ++i) {
        for (std::int64_t side : {row.pair, row.pair + 1}) {
            const float* from = row.nonInterleaved ? &block.data(std::size_t(side))[i]
                                                   : &block.data(0)[i * row.channels + std::size_t(side)];
            expected.append(reinterpret_cast<const char*>(from), sizeof(float));
        }
    }
    EXPECT_EQ(sink.bytes().size(), frames * 8);
    EXPECT_TRUE(sink.bytes() == expected) << "samples changed on the way";
}

INSTANTIATE_TEST_SUITE_P(BlockProcessing, BitExact,
                         ::testing::Values(PassThrough{"InterleavedStereo", 2, false, 0, 512},
                                           PassThrough{"InterleavedFourPairOne", 4, false, 1, 515},
                                           PassThrough{"NonInterleavedStereo", 2, true, 0, 517}),
                         test::byName);

class Gain : public BlockProcessing, public ::testing::WithParamInterface<float> {};

TEST_P(Gain, MultipliesEverySample) {
    const float gain = GetParam();
    Buf stereo = ramp(0, 2, 1030);
    stereo.data[3] = 0.0f;
    stereo.data[5] = -0.75f;
    stereo.data[7] = std::numeric_limits<float>::infinity();
    // Every way a block becomes frames, with frame counts off the step of eight.
    const Extraction shapes[] = {
        {"InterleavedStereo", {stereo}, false, 2, 0, {0, 0, 2}, {0, 1, 2}, 515},
        {"InterleavedMono", {ramp(0, 1, 21)}, false, 1, 0, {0, 0, 1}, {0, 0, 1}, 21},
        {"SixChannelsPairTwo", {ramp(0, 6, 6 * 19)}, false, 6, 2, {0, 2, 6}, {0, 3, 6}, 19},
        {"SeparateBuffers", {ramp(0, 1, 1027), ramp(1, 1, 1030)}, true, 2, 0, {0, 0, 1}, {1, 0, 1}, 1027},
    };
    capture.gain = gain;
    for (const Extraction& shape : shapes) {
        SCOPED_TRACE(shape.name);
        sink.clear();
        const Block block(shape.buffers);
        capture.pair = shape.pair;
        capture.handle(block.list(), shape.nonInterleaved, shape.tapCh);

        const std::vector<float> written = sink.floats();
        const std::vector<float> input = selected(block, shape);
        ASSERT_EQ(written.size(), input.size());
        for (std::size_t i = 0; i < written.size(); ++i) {
            const float expected = input[i] * gain;
            if (std::isnan(expected)) EXPECT_TRUE(std::isnan(written[i])) << i;
            else EXPECT_EQ(std::bit_cast<std::uint32_t>(written[i]), std::bit_cast<std::uint32_t>(expected)) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BlockProcessing, Gain,
                         ::testing::Values(0.5f, 2.0f, -1.0f, 0.0f, 1.0000001f, 0.99999994f,
                                           std::numeric_limits<float>::quiet_NaN()));

// ---------------------------------------------------------------------------
// The group choice over many blocks. Two mono buffers, tapCh 1: the first
// group is buffer 0, the last buffer 1. Only every fourth float counts toward
// a group's energy, so the floats in between are loud decoys.

struct Phase {
    int blocks;
    std::vector<float> first;  // floats 0, 4, 8, ... of buffer 0
    std::vector<float> last;   // floats 0, 4, 8, ... of buffer 1
};

struct Choice {
    const char* name;
    float energyFirst;
    float energyLast;
    std::vector<Phase> phases;
    std::string expected;  // the choice after each block: F first group, L last group
};

Buf energyBuffer(const std::vector<float>& counted) {
    Buf buf{1, std::vector<float>(64, 1000.0f), false, {}};
    for (std::size_t k = 0; k < 64; k += 4) buf.data[k] = k / 4 < counted.size() ? counted[k / 4] : 0.0f;
    return buf;
}

class GroupChoice : public BlockProcessing, public ::testing::WithParamInterface<Choice> {};

TEST_P(GroupChoice, FollowsTheSmoothedEnergies) {
    const Choice& row = GetParam();
    capture.energyFirst = row.energyFirst;
    capture.energyLast = row.energyLast;
    std::string choices;
    for (const Phase& phase : row.phases) {
        const Block block({energyBuffer(phase.first), energyBuffer(phase.last)});
        for (int i = 0; i < phase.blocks; ++i) {
            sink.clear();
            capture.handle(block.list(), true, 1);
            choices += capture.useFirst ? 'F' : 'L';
            // The bytes come from the group just chosen.
            ASSERT_EQ(std::bit_cast<std::uint32_t>(sink.floats().at(0)),
                      std::bit_cast<std::uint32_t>(block.data(capture.useFirst ? 0 : 1)[0]));
        }
    }
    EXPECT_EQ(choices, row.expected);
}

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

const float kNaNf = std::numeric_limits<float>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    BlockProcessing, GroupChoice,
    ::testing::Values(
        Choice{"SwitchesAtThe32ndBlock", 0.0f, 1.0f, {{40, {1.0f}, {}}}, repeat('L', 31) + repeat('F', 9)},
        Choice{"BothSilentKeepsLast", 0.0f, 0.0f, {{50, {}, {}}}, repeat('L', 50)},
        Choice{"EqualEnergiesKeepLast", 0.0f, 0.0f, {{50, {1.0f, 2.0f}, {2.0f, 1.0f}}}, repeat('L', 50)},
        Choice{"ExactlyFourTimesKeepsLast", 0.0f, 0.0f, {{50, {2.0f}, {1.0f}}}, repeat('L', 50)},
        Choice{"AboveFourTimesAtTheFirstBlock", 0.0f, 0.0f, {{10, {2.0f, 0.01f}, {1.0f}}}, repeat('F', 10)},
        Choice{"ChoiceIsRetakenEveryBlock", 0.0f, 0.0f, {{5, {10.0f}, {}}, {4, {}, {10.0f}}}, "FFFFFFLLL"},
        Choice{"NaNNeverChoosesFirst", 0.0f, 0.0f, {{1, {kNaNf}, {}}, {20, {100.0f}, {}}}, repeat('L', 21)},
        Choice{"NaNOnTheLastSideNeither", 0.0f, 0.0f, {{1, {}, {kNaNf}}, {20, {100.0f}, {}}}, repeat('L', 21)}),
    test::byName);

// The capture device's layout known (two buffers: the clock device's input,
// then the tap): the tap's group is streamed however loud the first is, and
// the energies are left alone; a list of another shape falls back to them.
TEST_F(BlockProcessing, KnownLayoutStreamsTheTapsGroup) {
    capture.layoutBuffers = 2;
    const Block loudInput({energyBuffer({100.0f}), energyBuffer({0.01f})});
    for (int i = 0; i < 40; ++i) {
        sink.clear();
        capture.handle(loudInput.list(), true, 1);
        ASSERT_EQ(sink.floats().at(0), 0.01f) << "block " << i;
    }
    EXPECT_EQ(capture.energyFirst, 0.0f);
    const Block otherShape({energyBuffer({100.0f}), energyBuffer({}), energyBuffer({0.01f})});
    sink.clear();
    capture.handle(otherShape.list(), true, 1);
    EXPECT_TRUE(capture.useFirst);
    EXPECT_EQ(sink.floats().at(0), 100.0f);
}

// A group's energy: the plain sum of squares of floats 0, 4, 8, ... within each
// buffer's byte size, null buffers skipped, the group cut at the list's end.
TEST_F(BlockProcessing, GroupEnergySumsEveryFourthFloat) {
    const Block block({Buf{1, {1, 100, 100, 100, 2, 100, 100, 100, 3}, false, {}}, nullBuf(1, 64),
                       Buf{1, {4, 100, 100, 100, 5, 6}, false, 20}, Buf{2, {0.5f, 100}, false, {}}});
    const struct {
        std::int64_t first, count;
        float energy;
    } rows[] = {{0, 1, 14.0f},   {0, 2, 14.0f}, {0, 3, 55.0f}, {1, 1, 0.0f}, {2, 2, 41.25f},
                {2, 10, 41.25f}, {3, 1, 0.25f}, {4, 1, 0.0f},  {0, 0, 0.0f}};
    for (const auto& row : rows)
        EXPECT_EQ(capture.groupEnergy(block.list(), row.first, row.count), row.energy)
            << "first " << row.first << ", count " << row.count;
}

// Long buffers: every length around the summing loop's step, byte sizes that
// end inside a float, floats past the byte size that must not count, and
// groups of several buffers. The counted floats are multiples of 0.5 whose
// squares add up exactly in any order; the others are loud decoys.
TEST_F(BlockProcessing, GroupEnergyOfLongBuffers) {
    const std::vector<std::vector<std::uint32_t>> groups = {
        {124}, {128}, {132}, {143}, {252}, {256}, {260}, {389}, {16384}, {16390}, {1000, 132, 16384, 389}};
    for (const auto& byteSizes : groups) {
        std::vector<Buf> bufs;
        double expected = 0.0;
        for (std::uint32_t bytes : byteSizes) {
            Buf buf{1, std::vector<float>(bytes / 4 + 8, 1000.0f), false, bytes};
            for (std::size_t k = 0; k < bytes / 4; k += 4) {
                buf.data[k] = 0.5f * float(k / 4 % 5 + 1);
                expected += double(buf.data[k]) * double(buf.data[k]);
            }
            bufs.push_back(std::move(buf));
        }
        const Block block(std::move(bufs));
        EXPECT_EQ(capture.groupEnergy(block.list(), 0, std::int64_t(byteSizes.size())), float(expected))
            << "buffers of " << ::testing::PrintToString(byteSizes) << " bytes";
    }
}

// What a block adds to the smoothed energies is groupEnergy() of each group,
// bit for bit, for the shapes of groups a capture device presents.
TEST_F(BlockProcessing, HandleSmoothsTheGroupEnergies) {
    const struct {
        std::size_t buffers;
        std::int64_t tapCh;
        std::size_t frames;
    } shapes[] = {{2, 1, 1000}, {3, 2, 517}, {4, 2, 512}, {8, 4, 4096}, {8, 4, 33}};
    std::uint32_t noise = 0x2468ACE1u;
    for (const auto& shape : shapes) {
        std::vector<Buf> bufs;
        for (std::size_t b = 0; b < shape.buffers; ++b) {
            Buf buf{1, {}, false, {}};
            for (std::size_t i = 0; i < shape.frames; ++i) {
                noise = noise * 1664525u + 1013904223u;
                buf.data.push_back((float(noise >> 8) / 16777216.0f - 0.5f) * float(b + 1));
            }
            bufs.push_back(std::move(buf));
        }
        const Block block(std::move(bufs));
        const std::int64_t n = std::min<std::int64_t>(shape.tapCh, std::int64_t(shape.buffers));
        const std::int64_t lastStart = std::int64_t(shape.buffers) - n;
        capture.energyFirst = 0.5f;
        capture.energyLast = 0.25f;
        capture.handle(block.list(), true, shape.tapCh);
        EXPECT_EQ(capture.energyFirst, capture.groupEnergy(block.list(), 0, n) * 0.05f + 0.5f * 0.95f)
            << shape.buffers << " buffers of " << shape.frames;
        EXPECT_EQ(capture.energyLast, capture.groupEnergy(block.list(), lastStart, n) * 0.05f + 0.25f * 0.95f)
            << shape.buffers << " buffers of " << shape.frames;
    }
}

TEST_F(BlockProcessing, SingleGroupLeavesTheChoiceAlone) {
    capture.energyFirst = 3.0f;
    capture.energyLast = 1.0f;
    capture.useFirst = false;
    const Block stereo(monos(2, 8, 1));
    capture.handle(stereo.list(), true, 2);
    capture.handle(Block({ramp(0, 2, 8)}).list(), false, 2);
    EXPECT_EQ(capture.energyFirst, 3.0f);
    EXPECT_EQ(capture.energyLast, 1.0f);
    EXPECT_FALSE(capture.useFirst);
}

// ---------------------------------------------------------------------------
// The one-time "diag" event.

TEST_F(BlockProcessing, DiagIsSentOnceAtTheFirstBlockWithABuffer) {
    capture.reported = false;
    test::StderrCapture events;
    capture.handle(Block({}).list(), false, 2);                                    // no buffer: no event
    capture.handle(Block({nullBuf(4, 4096), nullBuf(2, 4096)}).list(), false, 2);  // event, no bytes
    EXPECT_EQ(sink.bytes(), "");
    const Block good({ramp(0, 1, 16), ramp(1, 6, 48), ramp(2, 2, 32)});
    capture.handle(good.list(), false, 2);
    capture.handle(Block(monos(3, 8)).list(), true, 2);

    const auto writes = events.writes();
    ASSERT_EQ(writes.size(), 1u);
    ASSERT_TRUE(writes[0].ends_with("\n"));
    EXPECT_EQ(
        nlohmann::json::parse(writes[0]),
        (nlohmann::json{
            {"event", "diag"}, {"buffers", 2}, {"channelsFirst", 4}, {"channelsLast", 2}, {"nonInterleaved", false}}));
    EXPECT_EQ(sink.floats().size(), 2u * 16 + 2u * 8);  // 16 stereo frames, then 8
}

TEST_F(BlockProcessing, DiagReportsNonInterleavedShape) {
    capture.reported = false;
    test::StderrCapture events;
    capture.handle(Block({ramp(0, 1, 8), ramp(1, 3, 8), ramp(2, 5, 8)}).list(), true, 2);
    const auto writes = events.writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(
        nlohmann::json::parse(writes[0]),
        (nlohmann::json{
            {"event", "diag"}, {"buffers", 3}, {"channelsFirst", 1}, {"channelsLast", 5}, {"nonInterleaved", true}}));
}

// ---------------------------------------------------------------------------
// The output buffer: grows to exactly what a block needs, never shrinks.

TEST_F(BlockProcessing, EnsureGrowsToExactlyTheCountAsked) {
    const float* initial = capture.out.data();
    capture.ensure(0);
    capture.ensure(32768);
    EXPECT_EQ(capture.out.size(), 32768u);
    EXPECT_EQ(capture.out.data(), initial);
    capture.ensure(32769);
    EXPECT_EQ(capture.out.size(), 32769u);
    capture.ensure(100);
    EXPECT_EQ(capture.out.size(), 32769u);
}

TEST_F(BlockProcessing, LargeBlockGrowsTheBufferOnce) {
    const Block large({ramp(0, 2, 40000)});  // 20000 frames
    capture.handle(large.list(), false, 2);
    EXPECT_EQ(capture.out.size(), 40000u);
    EXPECT_EQ(sink.floats(), large.data(0));

    sink.clear();
    const Block small({ramp(3, 2, 1024)});  // 512 frames
    const float* grown = capture.out.data();
    capture.handle(small.list(), false, 2);
    EXPECT_EQ(capture.out.size(), 40000u);
    EXPECT_EQ(capture.out.data(), grown);
    EXPECT_EQ(sink.floats(), small.data(0));
}

// ---------------------------------------------------------------------------
// No allocation once `out` is large enough.

std::size_t allocationsIn(const std::function<void()>& work) {
    tAllocations = 0;
    tCounting = true;
    work();
    tCounting = false;
    return tAllocations;
}

TEST(BlockAllocation, NoneOnceTheBufferIsLargeEnough) {
    Capture capture;
    const int devNull = ::open("/dev/null", O_WRONLY);
    capture.outFd = devNull;

    const Block stereo({ramp(0, 2, 1024)});
    const Block sixChannels({ramp(0, 6, 3072)});
    const Block eightMono(monos(8, 512, 0));
    const Block largest({ramp(0, 2, 32768)});  // 16384 frames: exactly the initial room
    const Block beyond({ramp(0, 2, 32770)});

    test::StderrCapture events;
    capture.handle(stereo.list(), false, 2);  // the first block sends the "diag" event

    capture.gain = 0.5f;
    capture.pair = 2;
    const std::size_t steady = allocationsIn([&] {
        for (int i = 0; i < 64; ++i) {
            capture.handle(stereo.list(), false, 2);
            capture.handle(sixChannels.list(), false, 6);
            capture.handle(eightMono.list(), true, 4);
            capture.handle(largest.list(), false, 2);
        }
    });
    EXPECT_EQ(steady, 0u);
    // The counter does see the one block that needs more room.
    EXPECT_GT(allocationsIn([&] { capture.handle(beyond.list(), false, 2); }), 0u);
    EXPECT_EQ(allocationsIn([&] { capture.handle(beyond.list(), false, 2); }), 0u);
    ::close(devNull);
}

// ---------------------------------------------------------------------------
// The end of the stream. A failed write tears nothing down from the audio side:
// it asks for termination (the process then ends on the main queue) and no
// further byte is written. A termination request wakes a block that waits on a
// reader that stopped reading. A request is once per process, so each case
// runs in a child process and reports what it saw as lines on standard error.

enum class Broken { closedPipe, fullDevice, badDescriptor };

class FailedWrite : public ::testing::TestWithParam<Broken> {};

void say(const std::string& line) {
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, (line + "\n").data(), line.size() + 1);
}

[[noreturn]] void handleIntoBrokenOutput(Broken how) {
    ::signal(SIGPIPE, SIG_IGN);
    test::FakePlatform& fake = test::installFake();
    Capture capture;
    capture.reported = true;
    capture.tapID = 5;
    capture.aggID = 6;
    capture.procID = 7;
    switch (how) {
        case Broken::closedPipe: {
            int fds[2];
            [[maybe_unused]] int ok = ::pipe(fds);
            ::close(fds[0]);
            capture.outFd = fds[1];
            break;
        }
        case Broken::fullDevice: capture.outFd = ::open("/dev/full", O_WRONLY); break;
        case Broken::badDescriptor: capture.outFd = 1000; break;
    }
    Block block({ramp(0, 2, 1024)});
    capture.handle(block.list(), false, 2);
    say(termination::requested() ? "requested" : "not requested");
    say(fake.calls.empty() && capture.tapID == 5 && capture.aggID == 6 && capture.procID == 7u ? "nothing torn down"
                                                                                               : "torn down");
    // A good descriptor now: the ended stream still writes nothing.
    int fds[2];
    [[maybe_unused]] int ok = ::pipe(fds);
    capture.outFd = fds[1];
    capture.handle(block.list(), false, 2);
    ::close(fds[1]);
    char byte;
    say(::read(fds[0], &byte, 1) == 0 ? "nothing more written" : "written after the failure");
    ::_exit(3);
}

TEST_P(FailedWrite, AsksForTerminationAndWritesNothingMore) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(handleIntoBrokenOutput(GetParam()), ::testing::ExitedWithCode(3),
                "^requested\nnothing torn down\nnothing more written\n$");
}

INSTANTIATE_TEST_SUITE_P(BlockProcessing, FailedWrite,
                         ::testing::Values(Broken::closedPipe, Broken::fullDevice, Broken::badDescriptor));

// The reader stopped reading: the block waits until a termination request
// wakes it, then returns with the rest unwritten. Whether the pipe or socket
// is full, or empty but with less room than the block (a reader may shrink
// its pipe; a socket may have a small send buffer), the block never waits
// inside write(2).
enum class Stall { fullPipe, emptyPipeSmallerThanBlock, fullSocket, emptySocketSmallBuffer };

class StalledReader : public ::testing::TestWithParam<Stall> {};

[[noreturn]] void stalledReaderThenRequest(Stall how) {
    test::installFake();
    Capture capture;
    capture.reported = true;
    int fds[2];
    const bool socket = how == Stall::fullSocket || how == Stall::emptySocketSmallBuffer;
    [[maybe_unused]] int ok = socket ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : ::pipe(fds);
    const std::vector<char> chunk(4096, 'x');
    switch (how) {
        case Stall::fullPipe:
            ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
            while (::write(fds[1], chunk.data(), chunk.size()) > 0) {}
            ::fcntl(fds[1], F_SETFL, 0);
            break;
        case Stall::emptyPipeSmallerThanBlock:
#ifdef F_SETPIPE_SZ
            if (::fcntl(fds[1], F_SETPIPE_SZ, 4096) < 0) say("pipe not resized");
#endif
            break;
        case Stall::fullSocket:
            while (::send(fds[1], chunk.data(), chunk.size(), MSG_DONTWAIT) > 0) {}
            break;
        case Stall::emptySocketSmallBuffer: {
            const int size = 4096;
            if (::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) say("buffer not set");
            break;
        }
    }
    capture.outFd = fds[1];
    Block block({ramp(0, 2, 4096)});  // 32 KiB
    std::atomic<bool> returned{false};
    std::thread audio([&] {
        capture.handle(block.list(), false, 2);
        returned = true;
    });
    ::usleep(100 * 1000);
    say(returned ? "returned before the request" : "waiting");
    termination::request();
    audio.join();  // a block stuck in write(2) would hang here
    say(capture.streamEnded ? "woken, stream ended" : "woken, stream open");
    ::_exit(3);
}

TEST_P(StalledReader, TerminationRequestWakesTheBlock) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(stalledReaderThenRequest(GetParam()), ::testing::ExitedWithCode(3), "^waiting\nwoken, stream ended\n$");
}

const std::vector<Stall> kStalls = {Stall::fullPipe,
#ifdef F_SETPIPE_SZ  // a pipe's size is set on Linux only
                                    Stall::emptyPipeSmallerThanBlock,
#endif
                                    Stall::fullSocket, Stall::emptySocketSmallBuffer};

INSTANTIATE_TEST_SUITE_P(BlockProcessing, StalledReader, ::testing::ValuesIn(kStalls));

}  // namespace
}  // namespace quenvar

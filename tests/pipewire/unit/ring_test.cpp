// The frame ring between the server's data thread and the IO proc's queue,
// at its edges: empty, exact fit, full, wrap-around, several channels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backends/pipewire/stream/ring.h"

namespace quenvar::audio::pw {
namespace {

// One step: write `frames` (planar, numbered on from the last frame written)
// or read up to `frames`; what the call returns and the ring's state after.
struct Step {
    enum Kind { write, read } kind;
    std::size_t frames;
    std::size_t result;
    std::uint64_t droppedAfter;
    bool emptyAfter;
};

struct RingCase {
    const char* name;
    std::size_t capacity;  // asked for; rounded up to a power of two
    std::uint32_t channels;
    std::vector<Step> steps;
};

void PrintTo(const RingCase& c, std::ostream* os) { *os << c.name; }

class Ring : public ::testing::TestWithParam<RingCase> {};

// Sample of frame f, channel c.
float sample(std::size_t f, std::uint32_t c) { return float(f * 10 + c); }

TEST_P(Ring, KeepsOrderDropsWhatDoesNotFit) {
    const RingCase& test = GetParam();
    FrameRing ring(test.capacity, test.channels);
    const std::uint32_t channels = ring.channels();
    ASSERT_EQ(channels, test.channels == 0 ? 1u : test.channels);
    std::size_t written = 0;  // frames the ring took
    std::size_t offered = 0;  // frames offered, taken or not
    std::size_t taken = 0;    // frames read out
    for (std::size_t i = 0; i < test.steps.size(); ++i) {
        const Step& step = test.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        if (step.kind == Step::write) {
            // The frames offered are numbered from `written`: those dropped
            // never come out, so the numbers read stay consecutive.
            std::vector<std::vector<float>> planes(channels, std::vector<float>(step.frames));
            std::vector<const float*> pointers;
            for (std::uint32_t c = 0; c < channels; ++c) {
                for (std::size_t f = 0; f < step.frames; ++f) planes[c][f] = sample(written + f, c);
                pointers.push_back(planes[c].data());
            }
            const std::size_t count = ring.writePlanar(pointers.data(), step.frames);
            EXPECT_EQ(count, step.result);
            written += count;
            offered += step.frames;
        } else {
            std::vector<float> out(step.frames * channels + 1, -1.0f);
            const std::size_t count = ring.read(out.data(), step.frames);
            EXPECT_EQ(count, step.result);
            for (std::size_t f = 0; f < count; ++f)
                for (std::uint32_t c = 0; c < channels; ++c)
                    ASSERT_EQ(out[f * channels + c], sample(taken + f, c)) << "frame " << f << " channel " << c;
            EXPECT_EQ(out[count * channels], -1.0f) << "read wrote past what it returned";
            taken += count;
        }
        EXPECT_EQ(ring.dropped(), step.droppedAfter);
        EXPECT_EQ(ring.empty(), step.emptyAfter);
    }
    EXPECT_EQ(offered - written, ring.dropped());
}

using W = Step;
INSTANTIATE_TEST_SUITE_P(
    FrameRing, Ring,
    ::testing::Values(RingCase{"emptyReadsNothing", 8, 2, {{W::read, 4, 0, 0, true}, {W::write, 0, 0, 0, true}}},
                      RingCase{"exactFitThenFull",
                               8,
                               2,
                               {{W::write, 8, 8, 0, false}, {W::write, 1, 0, 1, false}, {W::read, 8, 8, 1, true}}},
                      RingCase{"overflowKeepsTheFirstFrames",
                               8,
                               2,
                               {{W::write, 11, 8, 3, false}, {W::read, 16, 8, 3, true}, {W::write, 2, 2, 3, false}}},
                      RingCase{"wrapAround",
                               8,
                               2,
                               {{W::write, 6, 6, 0, false},
                                {W::read, 6, 6, 0, true},
                                {W::write, 5, 5, 0, false},  // frames at slots 6, 7, 0, 1, 2
                                {W::read, 5, 5, 0, true}}},
                      RingCase{"wrapAroundFullAndPartialReads",
                               8,
                               2,
                               {{W::write, 5, 5, 0, false},
                                {W::read, 3, 3, 0, false},
                                {W::write, 7, 6, 1, false},  // fills to the brim across the end
                                {W::read, 1, 1, 1, false},
                                {W::read, 4, 4, 1, false},
                                {W::write, 2, 2, 1, false},
                                {W::read, 9, 5, 1, true}}},
                      RingCase{"capacityRoundsUp", 5, 2, {{W::write, 9, 8, 1, false}, {W::read, 9, 8, 1, true}}},
                      RingCase{"threeChannelsWrap",
                               4,
                               3,
                               {{W::write, 3, 3, 0, false},
                                {W::read, 2, 2, 0, false},
                                {W::write, 4, 3, 1, false},
                                {W::read, 4, 4, 1, true}}},
                      RingCase{"zeroChannelsCountAsOne", 2, 0, {{W::write, 2, 2, 0, false}, {W::read, 2, 2, 0, true}}}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace quenvar::audio::pw

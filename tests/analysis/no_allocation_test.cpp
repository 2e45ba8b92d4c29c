// What runs on the audio path allocates nothing once set up: the analysis fed
// blocks of any size and read at any time, and the simulated system's
// signals (examples/music.json, every kind in it) sampled frame by frame.
// Every allocation of this test program goes through the counting malloc
// below (glibc only; sanitizer builds keep their own allocator and skip).
#include <analysis/analysis.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <fstream>
#include <sstream>
#include <vector>

#include "backends/sim/scenario.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUENVAR_OWN_MALLOC 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__GLIBC__)
#define QUENVAR_OWN_MALLOC 1
#endif

namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
[[maybe_unused]] void count() {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

#ifndef QUENVAR_OWN_MALLOC
// glibc's own allocator under its internal names: the program's malloc
// counts, then hands over.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t size) {
    count();
    return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) {
    count();
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size) {
    count();
    return __libc_realloc(p, size);
}
void* memalign(std::size_t alignment, std::size_t size) {
    count();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
    count();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    count();
    *out = __libc_memalign(alignment, size);
    return *out ? 0 : 12;  // ENOMEM
}
void free(void* p) { __libc_free(p); }
}
#endif

namespace quenvar::analysis::test {
namespace {

class NoAllocation : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef QUENVAR_OWN_MALLOC
        GTEST_SKIP() << "allocations are counted only over glibc's allocator, without sanitizers";
#endif
    }
    // Allocations made by `work`.
    template <class Work>
    long allocationsOf(Work&& work) {
        allocations = 0;
        counting = true;
        work();
        counting = false;
        return allocations.load();
    }
};

TEST_F(NoAllocation, AnalysisOfAnyBlocksAndSnapshots) {
    Analyzer analyzer(44100);
    std::vector<float> block(2 * 5000);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = float(i % 97) / 97.0f - 0.5f;
    // The counter works: a new rate sets up anew.
    EXPECT_GT(allocationsOf([&] { analyzer.setRate(48000); }), 0);
    const long during = allocationsOf([&] {
        double sink = 0;
        for (std::size_t n = 0; n < 48000 * 10;) {
            const std::size_t frames = 1 + (n * 7919) % 5000;
            analyzer.add(block.data(), frames);
            n += frames;
            const Snapshot s = analyzer.snapshot();
            sink += s.momentary + s.range + s.bands[3].db;
        }
        EXPECT_NE(sink, 0);
    });
    EXPECT_EQ(during, 0);
    // A reset (the meter's r) forgets everything in place.
    EXPECT_EQ(allocationsOf([&] { analyzer.reset(); }), 0);
}

TEST_F(NoAllocation, SimulatedMusicSampledFrameByFrame) {
    std::ifstream file(std::string(QUENVAR_SOURCE_DIR) + "/examples/music.json");
    std::stringstream text;
    text << file.rdbuf();
    const auto scenario = audio::sim::parseScenario(text.str());
    const audio::sim::Signal& music = scenario.processes.at(0).signal;
    const long during = allocationsOf([&] {
        double sum = 0;
        for (std::uint64_t f = 0; f < 48000 * 2; ++f) sum += music.sample(0, f, 48000) + music.sample(1, f, 48000);
        EXPECT_NE(sum, 0);
    });
    EXPECT_EQ(during, 0);
}

}  // namespace
}  // namespace quenvar::analysis::test

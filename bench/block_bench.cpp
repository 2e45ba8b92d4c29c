// Block processing against a plain copy of the same bytes, in the same run.
// For each case, `handle/…` runs Capture::handle on one block and `copy/…`
// copies the bytes that become the block's stream (the very input bytes the
// capture takes) into an output buffer and writes them. Both write to
// /dev/null and report bytes per second of stream output; at the end the
// ratio handle / copy of the medians is printed for each case, with the load
// average (a busy machine blurs both sides alike, but not exactly).
//
// The buffers sit at fixed places within pages (one page-aligned arena), so
// that a run does not depend on where the heap happens to put them: the copy's
// output starts half a page away from its source, which keeps memcpy out of
// 4 KiB store-to-load aliasing.
//
// Repetitions of both sides are interleaved in random order, so that a change
// of load during the run touches both.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "capture/capture.h"

namespace {

using quenvar::Capture;
using quenvar::audio::AudioBuffer;
using quenvar::audio::AudioBufferList;

constexpr std::size_t kFrames = 512;
constexpr std::size_t kOutputBytes = kFrames * 8;
constexpr std::size_t kPage = 4096;

int devNull() {
    static const int fd = ::open("/dev/null", O_WRONLY);
    return fd;
}

std::size_t roundUp(std::size_t bytes, std::size_t to) { return (bytes + to - 1) / to * to; }

struct Case {
    const char* name;
    std::size_t buffers;
    std::uint32_t channels;  // per buffer
    bool nonInterleaved;
    std::int64_t tapCh;
    float gain;
    std::vector<float> levels;  // per buffer
    // The buffers whose bytes become the stream (as the capture chooses them),
    // copied one after the other by the reference.
    std::vector<std::size_t> streamed;
    bool firstGroup;  // the group the capture must have chosen
};

// (a) interleaved stereo at gain 1.0, one buffer that is already the stream;
// (b) eight non-interleaved channels in two groups of four, the first group
// the louder one, at gain 2.0: the stream is buffers 0 and 1.
const Case kCases[] = {
    {"stereo_interleaved_gain1", 1, 2, false, 2, 1.0f, {0.5f}, {0}, false},
    {"eight_noninterleaved_two_groups_gain2",
     8,
     1,
     true,
     4,
     2.0f,
     {0.8f, 0.8f, 0.8f, 0.8f, 0.05f, 0.05f, 0.05f, 0.05f},
     {0, 1},
     true},
};

// A block's buffers and the copy's output in one page-aligned arena: the
// input buffers from the start, each on a 64-byte boundary, then the output
// half a page past a page boundary.
class Block {
public:
    explicit Block(const Case& c) {
        const std::size_t bufferBytes = kFrames * c.channels * sizeof(float);
        const std::size_t stride = roundUp(bufferBytes, 64);
        const std::size_t outputAt = roundUp(stride * c.buffers, kPage) + kPage / 2;
        const std::size_t size = roundUp(outputAt + kOutputBytes, kPage);
        arena_ = static_cast<char*>(std::aligned_alloc(kPage, size));
        std::memset(arena_, 0, size);
        output = arena_ + outputAt;

        std::mt19937 random(42);
        std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
        for (std::size_t b = 0; b < c.buffers; ++b) {
            auto* samples = reinterpret_cast<float*>(arena_ + b * stride);
            for (std::size_t k = 0; k < kFrames * c.channels; ++k) samples[k] = noise(random) * c.levels[b];
            AudioBuffer buffer;
            buffer.mNumberChannels = c.channels;
            buffer.mDataByteSize = std::uint32_t(bufferBytes);
            buffer.mData = samples;
            buffers_.push_back(buffer);
        }
        list.mNumberBuffers = std::uint32_t(buffers_.size());
        list.mBuffers = buffers_.data();
    }
    ~Block() { std::free(arena_); }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;

    const char* bytes(std::size_t b) const { return static_cast<const char*>(buffers_[b].mData); }
    std::size_t size(std::size_t b) const { return buffers_[b].mDataByteSize; }

    AudioBufferList list;
    char* output = nullptr;

private:
    char* arena_ = nullptr;
    std::vector<AudioBuffer> buffers_;
};

void handleBlocks(benchmark::State& state, const Case& c) {
    Block block(c);
    Capture capture;
    capture.outFd = devNull();
    capture.gain = c.gain;
    capture.reported = true;  // keep the one-time event out of the output
    for (auto _ : state) {
        capture.handle(&block.list, c.nonInterleaved, c.tapCh);
        benchmark::ClobberMemory();
    }
    if (capture.useFirst != c.firstGroup) state.SkipWithError("the capture chose the other group");
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kOutputBytes));
}

void copyBytes(benchmark::State& state, const Case& c) {
    Block block(c);
    std::size_t total = 0;
    for (std::size_t b : c.streamed) total += block.size(b);
    if (total != kOutputBytes) state.SkipWithError("the copied buffers are not the stream's size");
    for (auto _ : state) {
        char* to = block.output;
        for (std::size_t b : c.streamed) {
            std::memcpy(to, block.bytes(b), block.size(b));
            to += block.size(b);
        }
        benchmark::DoNotOptimize(block.output);
        [[maybe_unused]] auto written = ::write(devNull(), block.output, kOutputBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kOutputBytes));
}

double medianOf(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

// The console report, plus the throughput of every repetition kept by name.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            auto rate = run.counters.find("bytes_per_second");
            if (rate == run.counters.end()) continue;
            const std::string& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Iteration) rates[name].push_back(rate->second.value);
            else if (run.aggregate_name == "median")
                medians[name] = rate->second.value;  // when only aggregates are reported
        }
    }
    // Median bytes per second of a benchmark over its repetitions.
    double median(const std::string& name) const {
        if (auto it = rates.find(name); it != rates.end() && !it->second.empty()) return medianOf(it->second);
        auto it = medians.find(name);
        return it == medians.end() ? 0.0 : it->second;
    }
    std::size_t repetitions(const std::string& name) const {
        auto it = rates.find(name);
        return it == rates.end() ? 0 : it->second.size();
    }

private:
    std::map<std::string, std::vector<double>> rates;
    std::map<std::string, double> medians;
};

std::string loadAverage() {
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) != 3) return "unknown";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    for (const Case& c : kCases) {
        benchmark::RegisterBenchmark((std::string("handle/") + c.name).c_str(), handleBlocks, c);
        benchmark::RegisterBenchmark((std::string("copy/") + c.name).c_str(), copyBytes, c);
    }
    // Defaults that the command line can override: nine repetitions of each
    // side, interleaved in random order.
    std::vector<char*> args(argv, argv + argc);
    char repetitions[] = "--benchmark_repetitions=9";
    char interleaving[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, {repetitions, interleaving});
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

    const std::string loadBefore = loadAverage();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nload average before %s, after %s (%ld processors online)\n", loadBefore.c_str(),
                loadAverage().c_str(), ::sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("throughput of handle relative to a plain copy of the same bytes (medians):\n");
    for (const Case& c : kCases) {
        const std::string handle = std::string("handle/") + c.name;
        const std::string copy = std::string("copy/") + c.name;
        const double handleRate = reporter.median(handle);
        const double copyRate = reporter.median(copy);
        if (handleRate > 0.0 && copyRate > 0.0)
            std::printf("  %-40s %.3f  (%zu repetitions)\n", c.name, handleRate / copyRate,
                        std::min(reporter.repetitions(handle), reporter.repetitions(copy)));
    }
    return 0;
}

// Block processing against a plain copy of the same bytes, in the same run:
// for each case, Capture::handle writing to /dev/null, and a memcpy of the
// block's output bytes into a buffer followed by a write of them to
// /dev/null. Both report bytes per second of stream output; the ratio
// handle / copy of each case is printed at the end.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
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

int devNull() {
    static const int fd = ::open("/dev/null", O_WRONLY);
    return fd;
}

// A block's buffers, filled with noise of a given level per buffer.
struct Block {
    Block(std::size_t buffers, std::uint32_t channels, const std::vector<float>& levels) {
        std::mt19937 random(42);
        std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
        for (std::size_t b = 0; b < buffers; ++b) {
            std::vector<float> samples(kFrames * channels);
            for (float& s : samples) s = noise(random) * levels[b];
            data.push_back(std::move(samples));
        }
        for (auto& samples : data) {
            AudioBuffer buffer;
            buffer.mNumberChannels = channels;
            buffer.mDataByteSize = std::uint32_t(samples.size() * sizeof(float));
            buffer.mData = samples.data();
            list.push_back(buffer);
        }
        header.mNumberBuffers = std::uint32_t(list.size());
        header.mBuffers = list.data();
    }
    std::vector<std::vector<float>> data;
    std::vector<AudioBuffer> list;
    AudioBufferList header;
};

struct Case {
    const char* name;
    std::size_t buffers;
    std::uint32_t channels;  // per buffer
    bool nonInterleaved;
    std::int64_t tapCh;
    float gain;
    std::vector<float> levels;  // per buffer
};

// (a) interleaved stereo at gain 1.0; (b) eight non-interleaved channels in two
// groups of four, the first group the louder one, at gain 2.0.
const Case kCases[] = {
    {"stereo_interleaved_gain1", 1, 2, false, 2, 1.0f, {0.5f}},
    {"eight_noninterleaved_two_groups_gain2", 8, 1, true, 4, 2.0f,
     {0.8f, 0.8f, 0.8f, 0.8f, 0.05f, 0.05f, 0.05f, 0.05f}},
};

void handleBlocks(benchmark::State& state, const Case& c) {
    Block block(c.buffers, c.channels, c.levels);
    Capture capture;
    capture.outFd = devNull();
    capture.gain = c.gain;
    capture.reported = true;  // keep the one-time event out of the output
    for (auto _ : state) {
        capture.handle(&block.header, c.nonInterleaved, c.tapCh);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kOutputBytes));
}

void copyBytes(benchmark::State& state, const Case& c) {
    Block block(c.buffers, c.channels, c.levels);
    std::vector<char> out(kOutputBytes);
    const char* from = reinterpret_cast<const char*>(block.data[0].data());
    for (auto _ : state) {
        std::memcpy(out.data(), from, kOutputBytes);
        benchmark::DoNotOptimize(out.data());
        [[maybe_unused]] auto written = ::write(devNull(), out.data(), kOutputBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kOutputBytes));
}

// The console report, plus the throughput of every run kept by name.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            auto rate = run.counters.find("bytes_per_second");
            if (rate == run.counters.end()) continue;
            const std::string& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Iteration) {
                auto& [sum, count] = rates[name];
                sum += rate->second.value;
                ++count;
            } else if (run.aggregate_name == "mean") {
                means[name] = rate->second.value;  // when only aggregates are reported
            }
        }
    }
    // Mean bytes per second of a benchmark over its repetitions.
    double mean(const std::string& name) const {
        if (auto it = rates.find(name); it != rates.end() && it->second.second > 0)
            return it->second.first / it->second.second;
        auto it = means.find(name);
        return it == means.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, std::pair<double, int>> rates;
    std::map<std::string, double> means;
};

}  // namespace

int main(int argc, char** argv) {
    for (const Case& c : kCases) {
        benchmark::RegisterBenchmark((std::string("handle/") + c.name).c_str(), handleBlocks, c);
        benchmark::RegisterBenchmark((std::string("copy/") + c.name).c_str(), copyBytes, c);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nthroughput of handle relative to a plain copy of the same bytes:\n");
    for (const Case& c : kCases) {
        const double handle = reporter.mean(std::string("handle/") + c.name);
        const double copy = reporter.mean(std::string("copy/") + c.name);
        if (handle > 0.0 && copy > 0.0) std::printf("  %-40s %.3f\n", c.name, handle / copy);
    }
    return 0;
}

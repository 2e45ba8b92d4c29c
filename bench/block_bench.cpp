// The block path against the least the same work could cost, in the same run.
//
// - stereo_interleaved_gain1_pipe: Capture::handle on one block of interleaved
//   stereo at gain 1 (written from where it lies), into a pipe its reader has
//   drained, against a bare write(2) of the same bytes into the same drained
//   pipe. Our side includes the room checks, since they are part of the path.
//   Both sides then read the block back out of the pipe (the drain, the same
//   on both).
// - eight_noninterleaved_two_groups_gain2: the processing of a block of eight
//   non-interleaved channels in two groups of four at gain 2, without the
//   write (Capture::stereoFrames: the energy of both groups, the group choice,
//   the interleave and scaling of two channels), against a memcpy of the bytes
//   that processing must read. The energy pass needs every fourth float of
//   every buffer of both groups: one float in each 16 bytes, so it touches
//   every 64-byte cache line of all eight buffers and moves as much memory as
//   reading them whole. The reference copies all eight buffers.
//
// At the end the ratio of the medians (our time / the reference's time per
// block) is printed for each case, with the load average: 1.0 would be free.
//
// The buffers sit at fixed places within pages (one page-aligned arena), so
// that a run does not depend on where the heap happens to put them: the copy's
// output starts half a page away from its source, which keeps memcpy out of
// 4 KiB store-to-load aliasing. Repetitions of both sides are interleaved in
// random order, so that a change of load during the run touches both.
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

std::size_t roundUp(std::size_t bytes, std::size_t to) { return (bytes + to - 1) / to * to; }

enum class Path {
    drainedPipe,  // handle() into a drained pipe, against a bare write of the stream
    processing,   // stereoFrames(), against a memcpy of every buffer
};

struct Case {
    const char* name;
    Path path;
    std::size_t buffers;
    std::uint32_t channels;  // per buffer
    bool nonInterleaved;
    std::int64_t tapCh;
    float gain;
    std::vector<float> levels;  // per buffer
    bool firstGroup;            // the group the capture must choose
};

const Case kCases[] = {
    {"stereo_interleaved_gain1_pipe", Path::drainedPipe, 1, 2, false, 2, 1.0f, {0.5f}, false},
    {"eight_noninterleaved_two_groups_gain2",
     Path::processing,
     8,
     1,
     true,
     4,
     2.0f,
     {0.8f, 0.8f, 0.8f, 0.8f, 0.05f, 0.05f, 0.05f, 0.05f},
     true},
};

// A block's buffers and an output area in one page-aligned arena: the input
// buffers from the start, each on a 64-byte boundary, then the output (room
// for all of the input) half a page past a page boundary.
class Block {
public:
    explicit Block(const Case& c) {
        const std::size_t bufferBytes = kFrames * c.channels * sizeof(float);
        const std::size_t stride = roundUp(bufferBytes, 64);
        const std::size_t outputAt = roundUp(stride * c.buffers, kPage) + kPage / 2;
        const std::size_t size = roundUp(outputAt + std::max(kOutputBytes, stride * c.buffers), kPage);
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
    std::size_t count() const { return buffers_.size(); }

    AudioBufferList list;
    char* output = nullptr;

private:
    char* arena_ = nullptr;
    std::vector<AudioBuffer> buffers_;
};

// A pipe of the default size, drained by the same thread after each block.
class Pipe {
public:
    Pipe() {
        if (::pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
    }
    ~Pipe() {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    int writeEnd() const { return fds_[1]; }
    // Reads back what the block wrote; false when it was not the whole block.
    bool drain(std::size_t bytes) {
        std::size_t got = 0;
        while (got < bytes) {
            const ssize_t n = ::read(fds_[0], scratch_, std::min(sizeof scratch_, bytes - got));
            if (n <= 0) return false;
            got += std::size_t(n);
        }
        return true;
    }

private:
    int fds_[2];
    char scratch_[kOutputBytes];
};

void ours(benchmark::State& state, const Case& c) {
    Block block(c);
    Pipe pipe;
    Capture capture;
    capture.outFd = pipe.writeEnd();
    capture.gain = c.gain;
    capture.reported = true;  // keep the one-time event out of the output
    bool whole = true;
    for (auto _ : state) {
        if (c.path == Path::drainedPipe) {
            capture.handle(&block.list, c.nonInterleaved, c.tapCh);
            whole = pipe.drain(kOutputBytes) && whole;
        } else {
            const Capture::StereoFrames stereo = capture.stereoFrames(&block.list, c.nonInterleaved, c.tapCh);
            benchmark::DoNotOptimize(stereo.samples);
            if (std::size_t(stereo.frames) != kFrames) whole = false;
        }
        benchmark::ClobberMemory();
    }
    if (!whole) state.SkipWithError("a block did not give the whole stream");
    if (capture.useFirst != c.firstGroup) state.SkipWithError("the capture chose the other group");
}

void reference(benchmark::State& state, const Case& c) {
    Block block(c);
    Pipe pipe;
    bool whole = true;
    for (auto _ : state) {
        if (c.path == Path::drainedPipe) {
            whole = ::write(pipe.writeEnd(), block.bytes(0), kOutputBytes) == ssize_t(kOutputBytes) && whole;
            whole = pipe.drain(kOutputBytes) && whole;
        } else {
            char* to = block.output;
            for (std::size_t b = 0; b < block.count(); ++b) {
                std::memcpy(to, block.bytes(b), block.size(b));
                to += block.size(b);
            }
            benchmark::DoNotOptimize(block.output);
        }
        benchmark::ClobberMemory();
    }
    if (!whole) state.SkipWithError("a write did not take the whole block");
}

double medianOf(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

// The console report, plus the CPU time per block of every repetition, by name.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const std::string& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Iteration) times[name].push_back(run.GetAdjustedCPUTime());
            else if (run.aggregate_name == "median")
                medians[name] = run.GetAdjustedCPUTime();  // when only aggregates are reported
        }
    }
    // Median CPU time per block (ns) over the repetitions.
    double median(const std::string& name) const {
        if (auto it = times.find(name); it != times.end() && !it->second.empty()) return medianOf(it->second);
        auto it = medians.find(name);
        return it == medians.end() ? 0.0 : it->second;
    }
    std::size_t repetitions(const std::string& name) const {
        auto it = times.find(name);
        return it == times.end() ? 0 : it->second.size();
    }

private:
    std::map<std::string, std::vector<double>> times;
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
        benchmark::RegisterBenchmark((std::string("ours/") + c.name).c_str(), ours, c)->Unit(benchmark::kNanosecond);
        benchmark::RegisterBenchmark((std::string("reference/") + c.name).c_str(), reference, c)
            ->Unit(benchmark::kNanosecond);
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
    std::printf("CPU time per block, ours / reference (medians; 1.0 would be free):\n");
    std::printf("  stereo: handle() into a drained pipe / a bare write into it, both drained after\n");
    std::printf("  eight:  processing without the write / a memcpy of the eight buffers it reads\n");
    for (const Case& c : kCases) {
        const std::string mine = std::string("ours/") + c.name;
        const std::string theirs = std::string("reference/") + c.name;
        const double ourTime = reporter.median(mine);
        const double referenceTime = reporter.median(theirs);
        if (ourTime > 0.0 && referenceTime > 0.0)
            std::printf("  %-40s %.2f  (%.0f ns / %.0f ns, %zu repetitions)\n", c.name, ourTime / referenceTime,
                        ourTime, referenceTime, std::min(reporter.repetitions(mine), reporter.repetitions(theirs)));
    }
    return 0;
}

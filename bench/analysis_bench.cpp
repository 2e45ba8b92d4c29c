// The meter's analysis on one core: 48 kHz stereo music (examples/music.json
// rendered by the simulated system) in the capture's 512-frame blocks, every
// measure on. Prints the speed as a multiple of real time, the cost of one
// block and the share of a core that live metering takes, and the final
// loudness figures; with --write FILE, also writes the input as raw f32le for
// the comparison in analysis_bench.py.
//
//   bench_analysis [--seconds N] [--write FILE]
#include <analysis/analysis.h>
#include <ebur128.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "backends/sim/scenario.h"

namespace {

constexpr unsigned kRate = 48000;
constexpr std::size_t kBlock = 512;

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Best of `runs`: on a shared machine the fastest run is the least disturbed.
double bestSeconds(int runs, const std::function<void()>& run) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const double start = cpuSeconds();
        run();
        best = std::min(best, cpuSeconds() - start);
    }
    return best;
}

std::vector<float> renderMusic(double seconds) {
    std::ifstream file(std::string(QUENVAR_SOURCE_DIR) + "/examples/music.json");
    std::stringstream text;
    text << file.rdbuf();
    const auto scenario = quenvar::audio::sim::parseScenario(text.str());
    const auto& signal = scenario.processes.at(0).signal;
    const auto frames = std::size_t(seconds * kRate);
    std::vector<float> pcm(2 * frames);
    for (std::size_t f = 0; f < frames; ++f) {
        pcm[2 * f] = signal.sample(0, f, kRate);
        pcm[2 * f + 1] = signal.sample(1, f, kRate);
    }
    return pcm;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 120;
    const char* write = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (!std::strcmp(argv[i], "--write") && i + 1 < argc) {
            write = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--seconds N] [--write FILE]\n", argv[0]);
            return 2;
        }
    }
    if (!(seconds >= 1 && seconds <= 3600)) {
        std::fprintf(stderr, "bench_analysis: --seconds must be 1 to 3600\n");
        return 2;
    }
    const std::vector<float> pcm = renderMusic(seconds);
    const std::size_t frames = pcm.size() / 2;
    if (write) {
        std::ofstream out(write, std::ios::binary);
        out.write(reinterpret_cast<const char*>(pcm.data()), std::streamsize(pcm.size() * sizeof(float)));
        if (!out) {
            std::fprintf(stderr, "bench_analysis: cannot write %s\n", write);
            return 1;
        }
    }

    quenvar::analysis::Snapshot last;
    const double ours = bestSeconds(3, [&] {
        quenvar::analysis::Analyzer analyzer(kRate);
        for (std::size_t f = 0; f + kBlock <= frames; f += kBlock) analyzer.add(pcm.data() + 2 * f, kBlock);
        last = analyzer.snapshot();
    });
    // libebur128 alone, for scale: the loudness part (as the analysis runs
    // it) and the same with libebur128's own true peak.
    const auto libebur128 = [&](int mode) {
        return bestSeconds(3, [&] {
            ebur128_state* st = ebur128_init(2, kRate, mode);
            for (std::size_t f = 0; f + kBlock <= frames; f += kBlock)
                ebur128_add_frames_float(st, pcm.data() + 2 * f, kBlock);
            ebur128_destroy(&st);
        });
    };
    const int loudness = EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_HISTOGRAM;
    const double ebu = libebur128(loudness);
    const double ebuTruePeak = libebur128(loudness | EBUR128_MODE_TRUE_PEAK);

    const double blocks = double(frames / kBlock);
    std::printf("analysis of %.0f s of 48 kHz stereo music, %zu-frame blocks, one core (CPU time, best of 3):\n",
                seconds, kBlock);
    std::printf("  every measure (ours)                 %8.0f x real time  %6.2f us/block  %5.3f %% of a core live\n",
                seconds / ours, ours / blocks * 1e6, ours / seconds * 100);
    std::printf("  libebur128 M/S/I/LRA only            %8.0f x real time\n", seconds / ebu);
    std::printf("  libebur128 M/S/I/LRA + its true peak %8.0f x real time\n", seconds / ebuTruePeak);
    std::printf("  integrated %.2f LUFS, range %.2f LU, true peak %.2f / %.2f dBTP\n", last.integrated, last.range,
                last.truePeak[0], last.truePeak[1]);
    std::printf(
        "{\"seconds\": %.1f, \"speed\": %.1f, \"usPerBlock\": %.3f, \"corePercent\": %.4f, \"integrated\": %.3f, "
        "\"range\": %.3f, \"truePeak\": [%.3f, %.3f], \"libebur128Speed\": %.1f, \"libebur128TruePeakSpeed\": %.1f}\n",
        seconds, seconds / ours, ours / blocks * 1e6, ours / seconds * 100, last.integrated, last.range,
        last.truePeak[0], last.truePeak[1], seconds / ebu, seconds / ebuTruePeak);
    return 0;
}

// The meter's analysis on one core: 48 kHz stereo music (examples/music.json
// rendered by the simulated system) in the capture's 512-frame blocks, every
// measure on. Prints the speed as a multiple of real time, the cost of one
// block and the share of a core that live metering takes, and the final
// loudness figures; then where the time goes: each part of the analysis run
// alone on the same blocks, reading the figures ten times a second, and
// libebur128 by mode. With --write FILE, also writes the input as raw f32le
// for the comparison in analysis_bench.py.
//
//   bench_analysis [--seconds N] [--write FILE]
//   bench_analysis --true-peak RATE FILE
#include <analysis/analysis.h>
#include <analysis/bands.h>
#include <analysis/clean.h>
#include <analysis/levels.h>
#include <analysis/loudness.h>
#include <analysis/true_peak.h>
#include <ebur128.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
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

// The median of `runs`.
double medianSeconds(int runs, const std::function<void()>& run) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const double start = cpuSeconds();
        run();
        times.push_back(cpuSeconds() - start);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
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

// --true-peak RATE FILE: the true peak of raw stereo float32 PCM, ours and
// libebur128's, one JSON line (for true_peak_accuracy.py).
int truePeakOf(unsigned rate, const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<float> pcm;
    for (float x; in.read(reinterpret_cast<char*>(&x), sizeof x);) pcm.push_back(x);
    const std::size_t frames = pcm.size() / 2;
    quenvar::analysis::Analyzer analyzer(rate);
    analyzer.add(pcm.data(), frames);
    ebur128_state* st = ebur128_init(2, rate, EBUR128_MODE_TRUE_PEAK);
    ebur128_add_frames_float(st, pcm.data(), frames);
    double theirs[2] = {0, 0};
    for (unsigned c = 0; c < 2; ++c) ebur128_true_peak(st, c, &theirs[c]);
    ebur128_destroy(&st);
    const auto s = analyzer.snapshot();
    std::printf("{\"ours\": [%.4f, %.4f], \"libebur128\": [%.4f, %.4f]}\n", s.maxTruePeak[0].value_or(-999),
                s.maxTruePeak[1].value_or(-999), 20 * std::log10(theirs[0]), 20 * std::log10(theirs[1]));
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 4 && !std::strcmp(argv[1], "--true-peak")) return truePeakOf(unsigned(std::atoi(argv[2])), argv[3]);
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

    namespace analysis = quenvar::analysis;
    const double blocks = double(frames / kBlock);
    // One measure (or the whole analysis) fed the whole input in kBlock-frame
    // blocks, made afresh before each run and outside the timing.
    const auto timeFed = [&]<class Measure>(const std::vector<float>& samples, const auto& make) {
        std::vector<double> runs;
        for (int run = 0; run < 5; ++run) {
            Measure measure = make();
            const double start = cpuSeconds();
            for (std::size_t f = 0; f + kBlock <= frames; f += kBlock) measure.add(samples.data() + 2 * f, kBlock);
            runs.push_back(cpuSeconds() - start);
        }
        std::sort(runs.begin(), runs.end());
        return runs[runs.size() / 2];  // the median
    };
    const auto alone = [&]<class Measure>(const std::vector<float>& samples) {
        return timeFed.template operator()<Measure>(samples, [] {
            Measure m;
            m.setRate(kRate);
            return m;
        });
    };

    const double ours = timeFed.template operator()<analysis::Analyzer>(pcm, [] { return analysis::Analyzer(kRate); });
    analysis::Analyzer whole(kRate);
    for (std::size_t f = 0; f + kBlock <= frames; f += kBlock) whole.add(pcm.data() + 2 * f, kBlock);
    const analysis::Snapshot last = whole.snapshot();

    // The parts, each alone on the same blocks, already clean as the analysis
    // hands them on.
    std::vector<float> clean(pcm.size());
    analysis::SampleCounts counts;
    analysis::cleanSamples(pcm.data(), clean.data(), pcm.size(), counts);
    struct Cleaning {
        std::vector<float> chunk = std::vector<float>(2 * kBlock);
        analysis::SampleCounts counts;
        void setRate(unsigned) {}
        void add(const float* samples, std::size_t n) { analysis::cleanSamples(samples, chunk.data(), 2 * n, counts); }
    };
    struct Part {
        const char* name;
        const char* key;  // in the JSON line
        double seconds;
    };
    const std::vector<Part> parts{
        {"loudness (ours, 10 ms pieces)", "loudness", alone.template operator()<analysis::Loudness>(clean)},
        {"true peak (ours, 16x polyphase)", "truePeak", alone.template operator()<analysis::TruePeak>(clean)},
        {"tonal balance (FFTW)", "bands", alone.template operator()<analysis::Bands>(clean)},
        {"peak, RMS, correlation", "levels", alone.template operator()<analysis::Levels>(clean)},
        {"cleaning (NaN, inf, denormals)", "cleaning", alone.template operator()<Cleaning>(pcm)},
    };
    double sum = 0;
    for (const Part& part : parts) sum += part.seconds;

    // Reading the figures every 100 ms of audio, as the meter does: timed
    // apart from the feeding.
    double reading = 0;
    std::size_t reads = 0;
    {
        analysis::Analyzer analyzer(kRate);
        const std::size_t every = kRate / 10;
        double sink = 0;
        for (std::size_t f = 0; f + every <= frames; f += every) {
            analyzer.add(pcm.data() + 2 * f, every);
            const double start = cpuSeconds();
            sink += analyzer.snapshot().shortTerm;
            reading += cpuSeconds() - start;
            ++reads;
        }
        if (sink == 0) std::printf(" ");
    }
    const double perRead = reads ? reading / double(reads) : 0;

    // libebur128 alone, by mode: what each of its stages costs, and its own
    // true peak for scale.
    const auto libebur128 = [&](int mode) {
        return medianSeconds(3, [&] {
            ebur128_state* st = ebur128_init(2, kRate, mode);
            for (std::size_t f = 0; f + kBlock <= frames; f += kBlock)
                ebur128_add_frames_float(st, pcm.data() + 2 * f, kBlock);
            ebur128_destroy(&st);
        });
    };
    const int loudnessMode =
        EBUR128_MODE_M | EBUR128_MODE_S | EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_HISTOGRAM;
    const std::vector<std::pair<const char*, int>> modes{
        {"M: K-weighting, 400 ms window", EBUR128_MODE_M},
        {"M/I: + a gating block each 100 ms", EBUR128_MODE_M | EBUR128_MODE_I | EBUR128_MODE_HISTOGRAM},
        {"M/S/I/LRA: + a 3 s block each second", loudnessMode},
        {"M/S/I/LRA + its own true peak", loudnessMode | EBUR128_MODE_TRUE_PEAK},
    };
    std::vector<double> modeSeconds;
    for (const auto& [name, mode] : modes) modeSeconds.push_back(libebur128(mode));
    const double ebu = modeSeconds[2];
    const double ebuTruePeak = modeSeconds[3];

    const auto row = [&](const char* name, double t) {
        std::printf("  %-38s %8.0f x real time  %6.2f us/block\n", name, seconds / t, t / blocks * 1e6);
    };
    std::printf("analysis of %.0f s of 48 kHz stereo music, %zu-frame blocks, one core (CPU time, median of 5):\n",
                seconds, kBlock);
    std::printf("  %-38s %8.0f x real time  %6.2f us/block  %5.3f %% of a core live\n", "every measure (ours)",
                seconds / ours, ours / blocks * 1e6, ours / seconds * 100);
    std::printf("  integrated %.2f LUFS, range %.2f LU, true peak %.2f / %.2f dBTP\n", last.integrated, last.range,
                last.truePeak[0], last.truePeak[1]);
    std::printf("where the time goes (each part alone, same blocks):\n");
    for (const Part& part : parts) row(part.name, part.seconds);
    row("sum of the parts", sum);
    row("the parts but loudness", sum - parts[0].seconds);
    std::printf("  %-38s %8.1f us each: %.3f %% of a core at 10 a second\n", "reading the figures (snapshot)",
                perRead * 1e6, perRead * 10 * 100);
    std::printf("libebur128 alone, by mode:\n");
    for (std::size_t m = 0; m < modes.size(); ++m) row(modes[m].first, modeSeconds[m]);
    std::printf(
        "{\"seconds\": %.1f, \"speed\": %.1f, \"usPerBlock\": %.3f, \"corePercent\": %.4f, \"integrated\": %.3f, "
        "\"range\": %.3f, \"truePeak\": [%.3f, %.3f], \"libebur128Speed\": %.1f, \"libebur128TruePeakSpeed\": %.1f, "
        "\"snapshotUs\": %.1f, \"parts\": {",
        seconds, seconds / ours, ours / blocks * 1e6, ours / seconds * 100, last.integrated, last.range,
        last.truePeak[0], last.truePeak[1], seconds / ebu, seconds / ebuTruePeak, perRead * 1e6);
    for (std::size_t p = 0; p < parts.size(); ++p)
        std::printf("%s\"%s\": %.3f", p ? ", " : "", parts[p].key, parts[p].seconds / blocks * 1e6);
    std::printf("}}\n");
    return 0;
}

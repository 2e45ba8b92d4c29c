// One tick of the tap refresh on the simulated audio system, on machines of
// 500, 2000 and 4000 audio processes of which eight belong to the captured
// application, in steady state (the list has not changed, as on almost every
// tick). Measured in the same run as a reference: reading the process list
// once (its size, then its data), the least any refresh must do.
//
// Printed at the end, per size: the tick and the reference in microseconds,
// the tick per process, the tick over the reference, and how the tick grows
// from one size to the next beside how the process count grows (linear: the
// two ratios agree). "muting" runs the same tick while the capture tap mutes
// what it taps and its capture device runs, so the listener is being
// simulated too.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audio/aggregate_description.h"
#include "audio/platform.h"
#include "audio/properties.h"
#include "backends/sim/sim_platform.h"
#include "capture/capture.h"

namespace {

namespace audio = quenvar::audio;
using audio::ObjectID;

constexpr int kSizes[] = {500, 2000, 4000};
constexpr int kAppProcesses = 8;
const std::vector<std::string> kPrefixes{"com.apple.music"};

// A machine with `count` audio processes, kAppProcesses of them the
// application's, spread over the list.
audio::sim::Scenario machine(int count) {
    audio::sim::Scenario s;
    audio::sim::Device speakers;
    speakers.id = 10;
    speakers.uid = "Speakers-UID";
    speakers.name = "Haut-parleurs";
    s.devices.push_back(speakers);
    s.defaultOutput = s.systemOutput = speakers.id;
    s.sleepScale = 0;
    s.manualIO = true;  // no IO cycles: only the refresh is measured
    for (int i = 0; i < count; ++i) {
        audio::sim::Process p;
        p.id = ObjectID(0x100 + i);
        p.pid = 1000 + i;
        const int stride = count / kAppProcesses;
        p.bundleID = i % stride == 0 && i / stride < kAppProcesses ? "com.apple.Music.helper" + std::to_string(i)
                                                                   : "com.example.other" + std::to_string(i);
        p.devices = {speakers.id};
        s.processes.push_back(std::move(p));
    }
    return s;
}

// A capture of the application running on a freshly installed simulated system.
struct Rig {
    explicit Rig(int count, bool muting) {
        audio::install(std::make_unique<audio::sim::SimPlatform>(machine(count)));
        auto& hal = audio::platform();
        capture = std::make_shared<quenvar::Capture>();
        capture->prefixes = kPrefixes;
        capture->muteObjs = audio::audioProcesses(kPrefixes);
        auto description = audio::TapDescription::stereoMixdownOfProcesses(capture->muteObjs);
        description.setMuteBehavior(muting ? audio::MuteBehavior::mutedWhenTapped : audio::MuteBehavior::unmuted);
        description.setPrivate(true);
        description.setName("Quenvar");
        capture->tapDesc = description;
        hal.createProcessTap(description, capture->tapID);
        if (muting) {
            hal.createAggregateDevice(audio::aggregateDescription("Quenvar", "Speakers-UID", description.UUID()),
                                      capture->aggID);
            audio::IOProcID proc = 0;
            hal.createIOProcIDWithBlock(proc, capture->aggID, capture->queue, [](auto...) {});
            capture->procID = proc;
            hal.deviceStart(capture->aggID, proc);
        }
    }
    ~Rig() {
        capture->cleanup();
        audio::install(nullptr);
    }
    std::shared_ptr<quenvar::Capture> capture;
};

void refreshTick(benchmark::State& state, int count, bool muting) {
    Rig rig(count, muting);
    if (rig.capture->muteObjs.size() != std::size_t(kAppProcesses)) {
        state.SkipWithError("the application's processes were not found");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(rig.capture->refresh());
}

void processList(benchmark::State& state, int count) {
    Rig rig(count, false);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            audio::getObjectIDs(audio::SYSTEM, audio::selector::processObjectList, audio::scope::global));
}

// The console report, plus the mean time per iteration of every benchmark by name.
class TimeReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const double time = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            const std::string& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Iteration) {
                auto& [sum, n] = seconds[name];
                sum += time;
                ++n;
            } else if (run.aggregate_name == "mean") {
                means[name] = time;  // when only aggregates are reported
            }
        }
    }
    // Mean seconds per iteration over the repetitions.
    double mean(const std::string& name) const {
        if (auto it = seconds.find(name); it != seconds.end() && it->second.second > 0)
            return it->second.first / it->second.second;
        auto it = means.find(name);
        return it == means.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, std::pair<double, int>> seconds;
    std::map<std::string, double> means;
};

std::string tickName(const char* kind, int count) {
    return std::string("refresh/") + kind + "/" + std::to_string(count);
}
std::string listName(int count) { return "processList/" + std::to_string(count); }

}  // namespace

int main(int argc, char** argv) {
    for (int count : kSizes) {
        benchmark::RegisterBenchmark(tickName("steady", count).c_str(), refreshTick, count, false)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(tickName("muting", count).c_str(), refreshTick, count, true)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(listName(count).c_str(), processList, count)->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    TimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    for (const char* kind : {"steady", "muting"}) {
        std::printf("\nrefresh tick (%s) against one read of the process list:\n", kind);
        std::printf("  %9s %12s %12s %14s %12s %22s\n", "processes", "tick us", "list us", "tick/process ns",
                    "tick/list", "growth (tick, count)");
        double previousTick = 0;
        int previousCount = 0;
        for (int count : kSizes) {
            const double tick = reporter.mean(tickName(kind, count));
            const double list = reporter.mean(listName(count));
            if (tick <= 0) continue;
            std::printf("  %9d %12.1f %12.1f %14.0f %12.2f", count, tick * 1e6, list * 1e6, tick * 1e9 / count,
                        list > 0 ? tick / list : 0.0);
            if (previousTick > 0)
                std::printf("       %5.2f, %5.2f", tick / previousTick, double(count) / previousCount);
            std::printf("\n");
            previousTick = tick;
            previousCount = count;
        }
    }
    return 0;
}

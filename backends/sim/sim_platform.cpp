// The simulated audio system: construction, simulated time, the workspace's
// running applications and the calling thread's sleep. The other operations
// live beside this file, one concern each (see sim_state.h).
#include "backends/sim/sim_platform.h"

#include <algorithm>
#include <thread>

#include "backends/sim/sim_state.h"

namespace quenvar::audio::sim {

Clock::duration span(double seconds) {
    constexpr double kLongest = 1e9;  // about 30 years, far within the clock's range
    if (!(seconds > 0)) return Clock::duration::zero();
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(seconds, kLongest)));
}

double SimPlatform::State::nowLocked() const {
    return std::chrono::duration<double>(Clock::now() - epoch).count() + offset;
}

SimPlatform::SimPlatform(Scenario scenario) : state_(std::make_shared<State>(std::move(scenario))) {}

SimPlatform::SimPlatform(std::string_view scenarioJson) : SimPlatform(parseScenario(scenarioJson)) {}

SimPlatform::~SimPlatform() {
    std::unique_lock lock(state_->mutex);
    for (Proc& p : state_->procs) State::detach(p);
    if (blockDepth == 0) state_->idle.wait(lock, [&] { return state_->inFlight == 0; });
}

double SimPlatform::now() const {
    std::lock_guard lock(state_->mutex);
    return state_->nowLocked();
}

// --- the workspace -------------------------------------------------------------------

std::vector<RunningApplication> SimPlatform::runningApplications() {
    std::lock_guard lock(state_->mutex);
    return state_->apps;
}

std::optional<RunningApplication> SimPlatform::runningApplicationWithProcessIdentifier(std::int32_t pid) {
    std::lock_guard lock(state_->mutex);
    for (const RunningApplication& app : state_->apps)
        if (app.processIdentifier == pid) return app;
    return std::nullopt;
}

PipeFacts SimPlatform::pipeFacts() {
    std::lock_guard lock(state_->mutex);
    return state_->scenario.pipe.value_or(PipeFacts::host());
}

// --- sleeps --------------------------------------------------------------------------

void SimPlatform::sleepForTimeInterval(double seconds) {
    double scale;
    {
        std::lock_guard lock(state_->mutex);
        state_->record({{"op", "sleep"}, {"seconds", seconds}});
        scale = state_->scenario.sleepScale;
    }
    const double asked = seconds > 0 ? seconds : 0.0;  // NaN and negative: no wait
    const double real = asked * scale;
    const auto deadline = Clock::now() + span(real);
    // Interrupted sleeps go on until the whole time has passed.
    for (auto now = Clock::now(); now < deadline; now = Clock::now()) std::this_thread::sleep_for(deadline - now);
    std::lock_guard lock(state_->mutex);
    state_->offset += std::max(0.0, asked - real);
    state_->updateListener();
}

}  // namespace quenvar::audio::sim

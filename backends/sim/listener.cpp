// What the listener hears. A process is silent for the listener while a tap
// that covers it mutes: a tap whose mute behaviour is "muted", or "muted when
// tapped" while an aggregate device listing it runs an IO proc. Every change
// is journalled as a "listener" event with the silent process objects.
//
// The answer changes only when the taps or the running IO procs change, or
// when simulated time passes a process's `from` or `until`; it is recomputed
// then and only then, so the many reads between changes cost nothing here.
// Passing a `from` or `until` also tells the listeners of the process list.
#include <algorithm>

#include "backends/sim/sim_state.h"

namespace quenvar::audio::sim {

bool SimPlatform::State::beingRead(const Tap& t) const {
    for (const Proc& p : procs) {
        if (!p.run) continue;
        for (const Aggregate& a : aggregates)
            if (a.id == p.device && std::find(a.taps.begin(), a.taps.end(), t.description.UUID()) != a.taps.end())
                return true;
    }
    return false;
}

void SimPlatform::State::updateListener() { updateListener(nowLocked()); }

void SimPlatform::State::updateListener(double t) {
    bool crossed = false;
    while (nextBoundary < boundaries.size() && boundaries[nextBoundary] <= t) {
        ++nextBoundary;
        listenerStale = crossed = true;
        if (nextBoundary == boundaries.size()) settledAt = t;
    }
    // A process object came or went: the process list has changed.
    if (crossed) notify(SYSTEM, selector::processObjectList);
    if (!listenerStale) return;
    listenerStale = false;

    mutedScratch.clear();
    bool any = false;
    for (const Tap& tp : taps) {
        const MuteBehavior mute = tp.description.isMuted();
        const bool silencing = mute == MuteBehavior::muted || (mute == MuteBehavior::mutedWhenTapped && beingRead(tp));
        if (!silencing) continue;
        for (std::size_t i : tp.covered) {
            if (mark[i] || !scenario.processes[i].existsAt(t)) continue;
            mark[i] = 1;
            any = true;
            mutedScratch.push_back(scenario.processes[i].id);
        }
    }
    if (any)
        for (ObjectID id : mutedScratch) mark[processIndex.at(id)] = 0;
    std::sort(mutedScratch.begin(), mutedScratch.end());
    if (mutedScratch == muted) return;
    muted.swap(mutedScratch);
    record({{"op", "listener"}, {"muted", muted}});
}

}  // namespace quenvar::audio::sim

#include "app/lifecycle.h"

#include <unistd.h>

#include "audio/platform.h"
#include "audio/properties.h"
#include "capture/capture.h"
#include "mute/muter.h"
#include "runtime/process_exit.h"
#include "runtime/termination.h"

namespace quenvar {

void endAfterTeardown(Muter& muter, Capture& capture) {
    QUENVAR_ON_MAIN_THREAD();
    muter.off();
    capture.cleanup();
    exitProcess(0);
}

bool parentGone(pid_t parentAtStart, pid_t parentNow) { return parentNow == 1 || parentNow != parentAtStart; }

void parentWatchdogTick(pid_t parentAtStart) {
    if (parentGone(parentAtStart, getppid())) termination::request();
}

void refreshTick(Muter& muter, Capture& capture) {
    QUENVAR_ON_MAIN_THREAD();
    if (capture.refresh() && muter.active()) {
        muter.off();
        muter.on(capture.processesToMute());
    }
    capture.watchSource();
}

void refreshOnProcessChanges(const std::shared_ptr<Muter>& muter, const std::shared_ptr<Capture>& capture) {
    QUENVAR_ON_MAIN_THREAD();
    audio::ListenerID id = 0;
    // Kept for the life of the process, like the timer; a backend that
    // cannot tell leaves the timer alone at work.
    audio::platform().addPropertyListener(
        audio::SYSTEM, audio::address(audio::selector::processObjectList), dispatch::mainQueue(),
        [weakMuter = std::weak_ptr<Muter>(muter), weakCapture = std::weak_ptr<Capture>(capture)] {
            auto m = weakMuter.lock();
            auto c = weakCapture.lock();
            if (m && c) refreshTick(*m, *c);
        },
        id);
}

void outputMoved(Muter& muter, Capture& capture) {
    QUENVAR_ON_MAIN_THREAD();
    if (muter.active()) {
        muter.off();
        muter.on(capture.processesToMute());
    }
}

}  // namespace quenvar

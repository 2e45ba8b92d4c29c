#include "app/lifecycle.h"

#include <unistd.h>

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
}

void outputMoved(Muter& muter, Capture& capture) {
    QUENVAR_ON_MAIN_THREAD();
    if (muter.active()) {
        muter.off();
        muter.on(capture.processesToMute());
    }
}

}  // namespace quenvar

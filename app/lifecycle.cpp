#include "app/lifecycle.h"

#include <unistd.h>

#include "runtime/process_exit.h"
#include "capture/capture.h"
#include "mute/muter.h"

namespace quenvar {

void endAfterTeardown(Muter& muter, Capture& capture) {
    muter.off();
    capture.cleanup();
    exitProcess(0);
}

bool parentGone(pid_t parentAtStart, pid_t parentNow) { return parentNow == 1 || parentNow != parentAtStart; }

void parentWatchdogTick(pid_t parentAtStart, Muter& muter, Capture& capture) {
    if (parentGone(parentAtStart, getppid())) endAfterTeardown(muter, capture);
}

void refreshTick(Muter& muter, Capture& capture) {
    if (capture.refresh() && muter.tap != audio::UNKNOWN) {
        muter.off();
        muter.on(capture.muteObjs);
    }
}

}  // namespace quenvar

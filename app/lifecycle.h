// What runs on the main queue to keep the process going and to end it: the
// end-of-process handler, the parent watchdog and the refresh timer handler.
#pragma once

#include <sys/types.h>

#include <memory>

namespace quenvar {

class Capture;
class Muter;

// The end-of-process handler, run once on the main queue for every way out
// (SIGTERM, SIGINT, the parent's death, a failed write of the stream):
// switches muting off, tears the capture down and exits with status 0.
[[noreturn]] void endAfterTeardown(Muter& muter, Capture& capture);

// The parent is gone when the process was handed to process 1 or to another
// reaper (a subreaper such as a user's service manager).
bool parentGone(pid_t parentAtStart, pid_t parentNow);

// Asks for termination when the parent is gone.
void parentWatchdogTick(pid_t parentAtStart);

// Refreshes the tap; when the captured processes changed while muting is on,
// rebuilds the muting for the new list.
void refreshTick(Muter& muter, Capture& capture);

// After the capture device moved to another output device: muting, when on,
// is built again there (it was kept going by the old device).
void outputMoved(Muter& muter, Capture& capture);
// Refreshes at once, besides the timer, whenever the audio system says its
// list of processes changed (where it can tell): a source that starts again
// loses no more of its sound than that notice takes.
void refreshOnProcessChanges(const std::shared_ptr<Muter>& muter, const std::shared_ptr<Capture>& capture);

}  // namespace quenvar

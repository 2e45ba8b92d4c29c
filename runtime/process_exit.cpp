#include "runtime/process_exit.h"

#include <unistd.h>

#include <atomic>

namespace quenvar {

namespace {
std::atomic<void (*)()> exitHook{nullptr};
}  // namespace

void setExitHook(void (*hook)()) { exitHook.store(hook); }

void exitProcess(int status) {
    // Only the first caller runs the hook; a second thread that gets here
    // meanwhile waits for the first one's exit.
    static std::atomic<bool> exiting{false};
    if (exiting.exchange(true)) {
        for (;;) pause();
    }
    if (auto hook = exitHook.load()) hook();
    _exit(status);
}

}  // namespace quenvar

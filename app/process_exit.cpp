#include "app/process_exit.h"

#include <unistd.h>

#include <atomic>

#include "audio/platform.h"

namespace quenvar {

void exitProcess(int status) {
    // Only the first caller tears the backend down; a second thread that gets
    // here meanwhile waits for the first one's exit.
    static std::atomic<bool> exiting{false};
    if (exiting.exchange(true)) {
        for (;;) pause();
    }
    if (audio::installed()) audio::platform().willExit();
    _exit(status);
}

}  // namespace quenvar

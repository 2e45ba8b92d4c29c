/*
 * Turns SIGINT, SIGTERM and SIGHUP into a flag plus one byte written to a non-blocking self-pipe.
 * A main loop can then either test stopRequested or poll stopFd beside its input. Fatal signals
 * first restore the terminal, then go back to their default action and are raised again, so the
 * process still ends by that signal.
 */
#include "stop.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "screen/screen.h"

namespace quenvar::meter {

namespace {

volatile sig_atomic_t stopFlag = 0;
int stopPipe[2] = {-1, -1};

void onStop(int) {
    // The handler can interrupt code that is about to read errno, and write may change it.
    const int saved = errno;
    stopFlag = 1;
    const char byte = 1;
    // The pipe is non-blocking: a full pipe already says "stop".
    ssize_t ignored = write(stopPipe[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

void onFatal(int signo) {
    restoreTerminalFromSignal();
    // With the default action back in place, raise ends the process the way the original signal
    // would have.
    signal(signo, SIG_DFL);
    raise(signo);
}

}  // namespace

void installSignals() {
    // The pipe is made only once. If pipe fails, stopPipe stays at -1, stopFd returns -1, and the
    // handler's write fails harmlessly.
    if (stopPipe[0] < 0 && pipe(stopPipe) == 0) {
        for (int fd : stopPipe) {
            // Close-on-exec keeps these descriptors out of any child that is spawned later.
            fcntl(fd, F_SETFD, FD_CLOEXEC);
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
    }
    struct sigaction stop {};
    stop.sa_handler = onStop;
    sigemptyset(&stop.sa_mask);
    // No SA_RESTART: a blocking call returns, and the loop sees the flag.
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) sigaction(signo, &stop, nullptr);
    struct sigaction fatal {};
    fatal.sa_handler = onFatal;
    sigemptyset(&fatal.sa_mask);
    fatal.sa_flags = SA_RESETHAND;
    for (int signo : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGQUIT}) sigaction(signo, &fatal, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

bool stopRequested() { return stopFlag != 0; }

int stopFd() { return stopPipe[0]; }

}  // namespace quenvar::meter

#include "runtime/termination.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "runtime/dispatch.h"

namespace quenvar::termination {

namespace {

// The wake pipe: one byte is written by the first request and never read, so
// the read end stays readable for the rest of the process's life.
struct Wake {
    int read = -1;
    int write = -1;
};

Wake makeWake() {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    for (int fd : fds) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    return Wake{fds[0], fds[1]};
}

const Wake& wake() {
    static const Wake pipe = makeWake();  // lives until exit
    return pipe;
}

std::atomic<bool> wasRequested{false};

// Start-up phases as the signal thread sees them. `early` → `dying` when a
// signal arrives before arm(); `early` → `armed` in arm(). Whichever change
// happens first wins, so a signal can never end the process by its default
// action once arm() has returned (when objects may exist to be torn down).
enum Phase : int { early, armed, dying };
std::atomic<int> phase{early};

[[noreturn]] void dieAsTheDefaultActionWould(int signo) {
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signo);
    ::signal(signo, SIG_DFL);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(signo);
    ::_exit(128 + signo);  // not reached: the default action ends the process
}

void signalThread() {
    const sigset_t set = dispatch::terminationSignals();
    for (;;) {
        int signo = 0;
        if (::sigwait(&set, &signo) != 0) continue;
        int expected = early;
        if (phase.compare_exchange_strong(expected, dying)) dieAsTheDefaultActionWould(signo);
        request();
    }
}

}  // namespace

void takeSignals() {
    const sigset_t set = dispatch::terminationSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // An "ignore" inherited from the parent would discard every arrival.
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    wake();
    std::thread thread([] {
#if defined(__APPLE__)
        ::pthread_setname_np("quenvar.signal");
#else
        ::pthread_setname_np(::pthread_self(), "quenvar.signal");
#endif
        signalThread();
    });
    thread.detach();
}

void arm(std::function<void()> handler) {
    int expected = early;
    if (!phase.compare_exchange_strong(expected, armed) && expected == dying) {
        // A signal arrived first: the signal thread is ending the process.
        for (;;) ::pause();
    }
    // The main queue waits for the wake pipe to become readable; the handler
    // runs once, as a block of the main queue.
    static auto* reader = new asio::posix::stream_descriptor(dispatch::mainQueue().context(), ::dup(wake().read));
    static auto* end = new std::function<void()>(std::move(handler));
    asio::post(dispatch::mainQueue().context(), [] {
        reader->async_wait(asio::posix::stream_descriptor::wait_read, [](const asio::error_code& error) {
            if (!error) (*end)();
        });
    });
}

void request() {
    if (wasRequested.exchange(true)) return;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake().write, &byte, 1);
}

bool requested() { return wasRequested.load(); }

int descriptor() { return wake().read; }

}  // namespace quenvar::termination

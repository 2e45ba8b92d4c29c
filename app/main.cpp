// The capture process: started by the meter application as its child, it
// streams the chosen source's sound on standard output, reports on standard
// error, takes commands on standard input and lives as long as its parent.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/control_commands.h"
#include "app/lifecycle.h"
#include "audio/platform.h"
#include "capture/capture.h"
#include "events/events.h"
#include "mute/muter.h"
#include "runtime/dispatch.h"
#include "runtime/process_exit.h"
#include "runtime/termination.h"

#ifndef QUENVAR_VERSION
#define QUENVAR_VERSION "unknown"
#endif

namespace {

// The very first thing the process does, before any library's initialisers
// and our own static constructors:
//  - SIGTERM and SIGINT back to their default action. A parent may start us
//    with them ignored (a background job of a non-interactive shell is), and
//    an ignored disposition survives exec: a stop sent meanwhile would be
//    discarded. Until the line below runs, it still is (docs/capture.md: a parent
//    must not start us with the stop signals ignored).
//  - On Linux, the kernel sends SIGTERM when the parent dies, however the
//    orphan is then adopted (process 1 or a subreaper), during start-up as
//    well. The 1.0 s watchdog stays as the portable check.
void earliest() {
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    sigaction(SIGTERM, &byDefault, nullptr);
    sigaction(SIGINT, &byDefault, nullptr);
#if defined(__linux__)
    prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
}

#if defined(__linux__)
// Run by the dynamic loader before the initialisers of every shared library
// and of the executable itself.
void earliestFromLoader(int, char**, char**) { earliest(); }
[[gnu::section(".preinit_array"), gnu::used]] void (*const kEarliest)(int, char**, char**) = &earliestFromLoader;
#elif defined(__GNUC__) || defined(__clang__)
// Elsewhere, among the first static constructors.
[[gnu::constructor]] void earliestConstructor() { earliest(); }
#endif

}  // namespace

int main(int argc, char** argv) {
    using namespace quenvar;

    // Done already where the toolchain allows; once more costs nothing.
    earliest();

    const std::vector<std::string> args(argv, argv + argc);
    // --help and --version are answered before anything starts: no backend,
    // no guardian, no audio object.
    if (const Request request = requestOf(args); request != Request::capture) {
        const std::string text = request == Request::help
                                     ? usageText(args.empty() ? std::string_view{} : std::string_view{args[0]})
                                     : std::string(QUENVAR_VERSION) + "\n";
        const bool written = fputs(text.c_str(), stdout) >= 0 && fflush(stdout) == 0;
        return written ? 0 : 1;
    }

    // Raw floats on a terminal are of no use to anyone and garble it: the
    // stream goes to /dev/null instead, before the backend or the capture
    // looks at descriptor 1, and a "diag" event says so once capture runs.
    bool stdoutTerminal = isatty(STDOUT_FILENO) == 1;
    if (stdoutTerminal) {
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            close(null);
        } else {
            stdoutTerminal = false;
        }
    }

    // A parent that died before earliest() asked for it sent nothing. If we were
    // already handed to process 1, end now, as that signal would have.
    // (Adopted by a subreaper instead, the orphan cannot tell: its parent at
    // this point is taken as the one that started it.)
    const pid_t parentAtStart = getppid();
    if (parentAtStart == 1) raise(SIGTERM);

    // While this is the only thread: whatever the backend forks.
    audio::prepareBeforeThreads();

    // Before any other thread exists: SIGTERM and SIGINT reach only the signal
    // thread; until arm() below they end the process at once, as by default.
    termination::takeSignals();
    dispatch::declareMainThread();
    audio::install(audio::makePlatform());
    setExitHook([] { audio::platform().willExit(); });

    setvbuf(stderr, nullptr, _IONBF, 0);
    signal(SIGPIPE, SIG_IGN);

    const Options options = parseOptions(args);
    std::vector<std::any> keep;

    auto capture = std::make_shared<Capture>();
    auto muter = std::make_shared<Muter>();
    QUENVAR_ON_MAIN_THREAD();
    capture->pair = options.pairArg - 1;
    capture->muteSource = options.mute;

    // From here on there is something to tear down: every way out (SIGTERM,
    // SIGINT, the parent's death, a failed write of the stream) is a
    // termination request, and the end-of-process handler runs once on the
    // main queue, which start-up hands the main thread to at its end: a
    // request made during the start-up waits is acted on then.
    termination::arm([muter, capture] { endAfterTeardown(*muter, *capture); });
    auto& main = dispatch::mainQueue();
    // The silence check rides on the watchdog's wake-up: one wake-up of the
    // main thread a second for both.
    auto watchdog = std::make_shared<dispatch::TimerSource>(main, 1.0, 1.0, [parentAtStart, capture] {
        parentWatchdogTick(parentAtStart);
        capture->watchSilence();
    });
    watchdog->resume();
    keep.emplace_back(watchdog);
    keep.emplace_back(capture);
    keep.emplace_back(muter);

    capture->afterOutputMoved = [weakMuter = std::weak_ptr<Muter>(muter),
                                 weakCapture = std::weak_ptr<Capture>(capture)] {
        auto m = weakMuter.lock();
        auto c = weakCapture.lock();
        if (m && c) outputMoved(*m, *c);
    };
    capture->start(options.target);
    if (stdoutTerminal) emit({{"event", "diag"}, {"stdout", "terminal"}});

    auto refresh =
        std::make_shared<dispatch::TimerSource>(main, 1.5, 1.5, [muter, capture] { refreshTick(*muter, *capture); });
    refresh->resume();
    keep.emplace_back(refresh);
    refreshOnProcessChanges(muter, capture);

    dispatch::globalAsync([muter, capture] { readCommands(muter, capture); });

    dispatch::dispatchMain();
}

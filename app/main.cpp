// The capture process: started by the meter application as its child, it
// streams the chosen source's sound on standard output, reports on standard
// error, takes commands on standard input and lives as long as its parent.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/control_commands.h"
#include "runtime/dispatch.h"
#include "runtime/process_exit.h"
#include "app/lifecycle.h"
#include "audio/platform.h"
#include "capture/capture.h"
#include "mute/muter.h"

int main(int argc, char** argv) {
    using namespace quenvar;

    // Before any thread exists: SIGTERM and SIGINT stay blocked in every
    // thread, so they can only reach their signal sources.
    dispatch::blockTerminationSignals();
    const pid_t parentAtStart = getppid();
    audio::install(audio::makePlatform());
    setExitHook([] { audio::platform().willExit(); });

    setvbuf(stderr, nullptr, _IONBF, 0);
    signal(SIGPIPE, SIG_IGN);

    const std::vector<std::string> args(argv, argv + argc);
    const Options options = parseOptions(args);
    std::vector<std::any> keep;

    auto capture = std::make_shared<Capture>();
    auto muter = std::make_shared<Muter>();
    capture->pair = options.pairArg - 1;
    capture->muteSource = options.mute;

    signal(SIGTERM, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    auto& main = dispatch::mainQueue();
    for (int signo : {SIGTERM, SIGINT}) {
        auto source = std::make_shared<dispatch::SignalSource>(signo, main, [muter, capture] {
            endAfterTeardown(*muter, *capture);
        });
        source->resume();
        keep.emplace_back(source);
    }
    auto watchdog = std::make_shared<dispatch::TimerSource>(main, 1.0, 1.0, [parentAtStart, muter, capture] {
        parentWatchdogTick(parentAtStart, *muter, *capture);
    });
    watchdog->resume();
    keep.emplace_back(watchdog);
    keep.emplace_back(capture);
    keep.emplace_back(muter);

    capture->start(options.target);

    auto refresh = std::make_shared<dispatch::TimerSource>(main, 1.5, 1.5, [muter, capture] {
        refreshTick(*muter, *capture);
    });
    refresh->resume();
    keep.emplace_back(refresh);

    dispatch::globalAsync([muter, capture] { readCommands(muter, capture); });

    dispatch::dispatchMain();
}

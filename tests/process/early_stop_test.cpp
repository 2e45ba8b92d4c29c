// A parent that starts the process with SIGINT and SIGTERM ignored (a
// background job of a non-interactive shell does) still stops it: the
// disposition it inherits through exec is set back to the default before
// anything of ours runs. A stop sent while the kernel and the dynamic loader
// are still starting the program can be discarded by the kernel, unless the
// parent also blocked the signals (then it waits, pending, and is taken).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

struct EarlyStopCase {
    const char* name;
    int signo;
    bool blocked;  // the parent blocks the signals as well as ignoring them
    int delayMs;   // after the spawn returned
};

void PrintTo(const EarlyStopCase& c, std::ostream* os) { *os << c.name; }

class EarlyStop : public ::testing::TestWithParam<EarlyStopCase> {};

// The process ends within `limit`: the exit status, or 128 + the signal.
int endedWithin(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

TEST_P(EarlyStop, StopsAParentThatIgnoresTheSignals) {
    const EarlyStopCase& c = GetParam();
    const char* binary = std::getenv("QUENVAR_TAP_BINARY");
    std::string path = binary != nullptr && *binary != '\0' ? binary : QUENVAR_TAP_SIM;
    std::vector<char*> argv = {path.data(), nullptr};

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&files, fd, "/dev/null", O_RDWR, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    if (c.blocked) {
        posix_spawnattr_setsigmask(&attributes, &stops);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    }
    // The child inherits "ignored" from us, as from such a parent.
    struct sigaction ignore {
    }, oldInt{}, oldTerm{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ignore, &oldInt);
    sigaction(SIGTERM, &ignore, &oldTerm);
    // Without QUENVAR_SIM: the built-in scenario, which runs until stopped.
    std::vector<char*> environment;
    for (char** variable = environ; *variable != nullptr; ++variable)
        if (std::string(*variable).rfind("QUENVAR_SIM=", 0) != 0) environment.push_back(*variable);
    environment.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, path.c_str(), &files, &attributes, argv.data(), environment.data());
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    ASSERT_EQ(spawned, 0);

    if (c.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.delayMs));
    kill(pid, c.signo);
    // Killed by the signal (before start-up has anything to tear down) or
    // exit status 0 after the teardown: either way, stopped.
    const int status = endedWithin(pid, std::chrono::seconds(5));
    EXPECT_TRUE(status == 0 || status == 128 + c.signo) << "the stop was lost (status " << status << ")";
}

// Ignored only, the stop is sent once the dynamic loader is surely done (a
// margin for a loaded machine; the window left is measured by
// bench/early_stop.py). Blocked too, it may come at once.
INSTANTIATE_TEST_SUITE_P(Spawn, EarlyStop,
                         ::testing::Values(EarlyStopCase{"sigintIgnoredAndBlockedAtOnce", SIGINT, true, 0},
                                           EarlyStopCase{"sigtermIgnoredAndBlockedAtOnce", SIGTERM, true, 0},
                                           EarlyStopCase{"sigintIgnored", SIGINT, false, 100},
                                           EarlyStopCase{"sigtermIgnored", SIGTERM, false, 100}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace

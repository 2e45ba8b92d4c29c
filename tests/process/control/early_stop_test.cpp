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
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

struct EarlyStopCase {
    const char* name;
    int signo;
    bool blocked;  // the parent blocks the signals as well as ignoring them
};

void PrintTo(const EarlyStopCase& c, std::ostream* os) { *os << c.name; }

class EarlyStop : public ::testing::TestWithParam<EarlyStopCase> {};

// The signals the process ignores, from /proc/PID/status ("SigIgn", a hex
// mask, bit N-1 for signal N); nullopt once the process is gone.
std::optional<unsigned long long> ignoredSignals(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("SigIgn:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    return std::nullopt;
}

// Waits until the process no longer ignores `signo` (its start set the
// disposition back to the default), or has gone.
bool waitUntilNotIgnored(pid_t pid, int signo, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto ignored = ignoredSignals(pid);
        if (!ignored || (*ignored & (1ULL << (signo - 1))) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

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

    // Ignored only, a stop sent before the process set the disposition back
    // is discarded by the kernel, as for any program: the test sends it once
    // /proc shows the default again, however long a loaded machine (or the
    // sanitizers' start-up) takes to get there. How short the window before
    // that is, is measured by bench/early_stop.py. Blocked too, it is sent at
    // once: it waits, pending, until the process takes it.
    if (!c.blocked) {
        ASSERT_TRUE(waitUntilNotIgnored(pid, c.signo, std::chrono::seconds(30))) << "still ignored";
    }
    kill(pid, c.signo);
    // Killed by the signal (before start-up has anything to tear down) or
    // exit status 0 after the teardown: either way, stopped.
    const int status = endedWithin(pid, std::chrono::seconds(60));
    EXPECT_TRUE(status == 0 || status == 128 + c.signo) << "the stop was lost (status " << status << ")";
}

INSTANTIATE_TEST_SUITE_P(Spawn, EarlyStop,
                         ::testing::Values(EarlyStopCase{"sigintIgnoredAndBlockedAtOnce", SIGINT, true},
                                           EarlyStopCase{"sigtermIgnoredAndBlockedAtOnce", SIGTERM, true},
                                           EarlyStopCase{"sigintIgnored", SIGINT, false},
                                           EarlyStopCase{"sigtermIgnored", SIGTERM, false}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace

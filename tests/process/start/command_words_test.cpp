// What a person at a terminal meets: --help, -h and --version are answered on
// standard output before anything starts (no audio system is touched: the
// scenario named here does not exist, and reading it would end in status 2),
// and a terminal as standard output gets no PCM, only one "diag" event that
// says why.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tap_process.h"

namespace quenvar::test {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string binary() {
    const char* chosen = std::getenv("QUENVAR_TAP_BINARY");
    return chosen && *chosen ? chosen : QUENVAR_TAP_SIM;
}

std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A child with the given descriptors as its standard output and error
// (standard input /dev/null) and QUENVAR_SIM set as given ("" unset).
pid_t spawn(const std::vector<std::string>& args, int out, int err, const std::string& scenario) {
    std::vector<std::string> argStrings{binary()};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argStrings) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).substr(0, 12) != "QUENVAR_SIM=") envStrings.emplace_back(*e);
    if (!scenario.empty()) envStrings.push_back("QUENVAR_SIM=" + scenario);
    std::vector<char*> envp;
    for (auto& entry : envStrings) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(in);
    return pid;
}

// Everything readable on `fd` within `wait` (until its end, if sooner).
std::string drain(int fd, std::chrono::milliseconds wait) {
    std::string data;
    const auto end = Clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0) break;
        char buffer[65536];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        data.append(buffer, std::size_t(n));
    }
    return data;
}

// Exit status, or -1 when it did not exit on its own within `timeout`.
int waitExit(pid_t pid, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(10000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct WordCase {
    std::string name;
    std::vector<std::string> args;
    bool version;  // else the usage text
    friend void PrintTo(const WordCase& c, std::ostream* os) { *os << c.name; }
};

const WordCase kWords[] = {
    {"help", {"--help"}, false},
    {"short_help", {"-h"}, false},
    {"version", {"--version"}, true},
    {"help_among_options", {"--target", "all", "--mute", "--help"}, false},
    // Anywhere, as --mute: also where an option's value would be.
    {"version_as_a_value", {"--target", "--version"}, true},
    {"first_word_counts", {"--version", "--help"}, true},
};

class CommandWords : public ::testing::TestWithParam<WordCase> {};

TEST_P(CommandWords, AnswerOnStandardOutputBeforeAnythingStarts) {
    const WordCase& c = GetParam();
    int out[2], err[2];
    ASSERT_EQ(cloexecPipe(out), 0);
    ASSERT_EQ(cloexecPipe(err), 0);
    const pid_t pid = spawn(c.args, out[1], err[1], "/nonexistent/scenario.json");
    close(out[1]);
    close(err[1]);
    const std::string text = drain(out[0], 30s);  // until its end: these limits only end a hang
    const std::string errors = drain(err[0], 30s);
    close(out[0]);
    close(err[0]);
    EXPECT_EQ(waitExit(pid, 30s), 0);
    EXPECT_EQ(errors, "") << "standard error carries nothing";
    if (c.version) {
        EXPECT_EQ(text, std::string(QUENVAR_VERSION) + "\n");
        EXPECT_NE(std::string(QUENVAR_VERSION), "unknown");
    } else {
        EXPECT_EQ(text.rfind("usage: " + baseName(binary()) + " ", 0), 0u) << text;
        for (const char* option : {"--target", "--pair", "--mute", "--version", "stdout"})
            EXPECT_NE(text.find(option), std::string::npos) << option << " missing from:\n" << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Process, CommandWords, ::testing::ValuesIn(kWords),
                         [](const auto& row) { return row.param.name; });

TEST(CommandWords, UnwritableOutputIsAFailure) {
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0) GTEST_SKIP() << "no /dev/full here";
    const pid_t pid = spawn({"--help"}, full, full, "/nonexistent/scenario.json");
    close(full);
    EXPECT_EQ(waitExit(pid, 30s), 1);
}

// Standard output a terminal, or a pipe as a parent gives it.
struct OutputCase {
    std::string name;
    bool terminal;
    friend void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }
};

class StandardOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(StandardOutput, ATerminalGetsNoPcmAndOneDiag) {
    const bool terminal = GetParam().terminal;
    int reader = -1, writer = -1;
    if (terminal) {
        reader = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        ASSERT_EQ(grantpt(reader), 0);
        ASSERT_EQ(unlockpt(reader), 0);
        writer = open(ptsname(reader), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(writer, 0);
    } else {
        int out[2];
        ASSERT_EQ(cloexecPipe(out), 0);
        reader = out[0];
        writer = out[1];
    }
    int err[2];
    ASSERT_EQ(cloexecPipe(err), 0);
    // The built-in scenario: a DAW playing a tone, in real time.
    const pid_t pid = spawn({}, writer, err[1], "");
    close(err[1]);

    // Until the first audio block has been handled (its "diag"), then a
    // while longer: every block of that time would have reached the reader.
    std::string events;
    const auto end = Clock::now() + 60s;
    while (events.find("\"buffers\"") == std::string::npos && Clock::now() < end) events += drain(err[0], 100ms);
    std::string pcm;
    if (terminal) {
        pcm = drain(reader, 500ms);  // nothing may come, however long one looks
    } else {
        const auto until = Clock::now() + 30s;  // the stream comes: wait for it
        while (pcm.empty() && Clock::now() < until) pcm += drain(reader, 100ms);
    }
    kill(pid, SIGTERM);
    EXPECT_EQ(waitExit(pid, 30s), 0);
    events += drain(err[0], 30s);  // to its end: the process has gone
    close(err[0]);
    close(reader);
    if (writer >= 0) close(writer);

    std::vector<std::string> order;
    int notes = 0;
    std::size_t start = 0;
    for (std::size_t lf; (lf = events.find('\n', start)) != std::string::npos; start = lf + 1) {
        const json event = json::parse(events.substr(start, lf - start), nullptr, false);
        ASSERT_TRUE(event.is_object()) << events;
        order.push_back(event.value("event", ""));
        if (event.contains("stdout")) {
            ++notes;
            EXPECT_EQ(event, (json{{"event", "diag"}, {"stdout", "terminal"}}));
            EXPECT_NE(std::find(order.begin(), order.end(), "started"), order.end()) << "before \"started\"";
        }
    }
    if (terminal) {
        EXPECT_EQ(notes, 1) << events;
        EXPECT_EQ(pcm.size(), 0u) << "bytes written on the terminal";
    } else {
        EXPECT_EQ(notes, 0) << events;
        EXPECT_GT(pcm.size(), 0u) << "the stream reaches a pipe";
    }
}

INSTANTIATE_TEST_SUITE_P(Process, StandardOutput,
                         ::testing::Values(OutputCase{"terminal", true}, OutputCase{"pipe", false}),
                         [](const auto& row) { return row.param.name; });

}  // namespace
}  // namespace quenvar::test

/*
 * Runs the executable under test through parent::CaptureProcess, either as a direct child or as
 * the grandchild of a forked intermediate parent, with the scenario written to a temporary
 * directory and named in QUENVAR_SIM. Two reader threads poll standard output and standard error,
 * store whole frames and whole lines under mutex_, and wake the waiters through changed_. The
 * waits block on changed_ or poll files and pipes, and wait() records the exit, which lets the
 * standard-error reader stop. The journal is the simulated system's file, read afresh on each
 * call. The destructor kills a process that has not exited, ends the intermediate parent, stops
 * both readers and removes the directory.
 */
#include "tap_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;  // declared by no header on macOS

namespace quenvar::test {

namespace {

std::string makeTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quenvar-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// Orphans of the test process come back to it, so a tap process whose
// intermediate parent died can still be waited for.
void becomeSubreaper() {
    // Runs once per test process: the subreaper setting makes orphans come back to the test, and
    // ignoring SIGPIPE makes a write to a stdin pipe whose reader is gone fail with an error
    // instead of ending the test.
    static const bool done = [] {
#if defined(__linux__)
        prctl(PR_SET_CHILD_SUBREAPER, 1);  // macOS has none: tests of the parent's death need Linux
#endif
        signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)done;
}

// The entries whose `key` holds `value`.
std::vector<json> withKey(std::vector<json> entries, const char* key, const std::string& value) {
    // value() gives "" for an entry without the key, so asking for "" also keeps entries that lack
    // it.
    std::erase_if(entries, [&](const json& entry) { return entry.value(key, "") != value; });
    return entries;
}

}  // namespace

// On Linux pipe2 sets close-on-exec on both ends in one call; elsewhere each end gets it through
// fcntl after pipe, and -1 comes only from pipe itself.
int cloexecPipe(int fds[2]) {
#if defined(__linux__)
    return pipe2(fds, O_CLOEXEC);
#else
    if (pipe(fds) != 0) return -1;
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    return 0;
#endif
}

// sleepScale 0 makes the simulated waits instant; the DAW's process 100 plays a 1000 Hz sine of
// amplitude 0.5 on device 10, which is both the default and the system output.
json baseScenario() {
    return json{
        {"devices", {{{"id", 10}, {"uid", "Speakers-UID"}, {"name", "Haut-parleurs"}, {"rate", 48000}}}},
        {"defaultOutput", 10},
        {"systemOutput", 10},
        {"applications", {{{"pid", 4242}, {"bundleID", "com.cockos.reaper"}, {"name", "REAPER"}}}},
        {"processes",
         {{{"id", 100},
           {"pid", 4242},
           {"bundleID", "com.cockos.reaper"},
           {"devices", {10}},
           {"signal", {{"kind", "sine"}, {"hz", 1000}, {"amplitude", 0.5}}}}}},
        {"sleepScale", 0},
    };
}

// No file path, no intermediate parent and no standard input text; both pipes are read.
TapProcess::TapProcess(std::vector<std::string> args, json scenario)
    : TapProcess(Launch{std::move(args), std::move(scenario), std::nullopt, false, ""}) {}

TapProcess::TapProcess(Launch launch) {
    becomeSubreaper();
    dir_ = makeTempDir();
    journalPath_ = dir_ + "/journal.jsonl";

    std::string scenarioPath;
    // A given file wins over a scenario; with neither, scenarioPath stays empty, so QUENVAR_SIM is
    // unset and never set, and the process uses its built-in scenario.
    if (launch.scenarioPath) {
        scenarioPath = *launch.scenarioPath;
    } else if (launch.scenario) {
        json scenario = *launch.scenario;
        // A scenario that names its own journal keeps it, and journalPath_ follows it so journal()
        // reads the file the process writes; with a file path, journalPath_ stays
        // dir_/journal.jsonl.
        if (!scenario.contains("journal")) scenario["journal"] = journalPath_;
        journalPath_ = scenario["journal"].get<std::string>();
        scenarioPath = dir_ + "/scenario.json";
        // The temporary stream is flushed and closed at the end of this statement, before the
        // process starts and reads the file.
        std::ofstream(scenarioPath) << scenario.dump();
    }
    // A large scenario takes a while to free: free it now, not once the
    // process runs (a test that acts at a given moment of its start-up).
    launch.scenario.reset();

    // The binary under test: QUENVAR_TAP_BINARY when set (the same cases run
    // against another executable over the simulated system), else quenvar-tap-sim.
    const char* binary = std::getenv("QUENVAR_TAP_BINARY");
    parent::Options options;
    options.executable = binary && *binary ? binary : QUENVAR_TAP_SIM;
    options.extraArguments = launch.args;
    // A QUENVAR_SIM inherited from the test's own environment is removed, so only the line added
    // below can reach the process.
    options.unsetEnvironment = {"QUENVAR_SIM"};
    options.ownProcessGroup = false;  // as the tests always ran it
    if (!scenarioPath.empty()) options.environment = {"QUENVAR_SIM=" + scenarioPath};

    if (launch.throughIntermediateParent) {
        launchThroughIntermediateParent(options);
    } else {
        process_ = std::make_unique<parent::CaptureProcess>(options);
        pid_ = process_->pid();
    }

    // The readers start only once process_ exists, since readLoop reads its descriptors.
    if (launch.readOut) outReader_ = std::thread([this] { readLoop(true); });
    if (launch.readErr) errReader_ = std::thread([this] { readLoop(false); });
    if (!launch.stdinText.empty()) write(launch.stdinText);
}

// A parent of its own between the test and the tap process, which the test
// can make die: it forks the tap with the test's pipes, then lives until the
// test closes its control pipe. The tap is then read through the library.
void TapProcess::launchThroughIntermediateParent(const parent::Options& options) {
    // Standard input, output and error for the tap, a control pipe whose end makes the
    // intermediate exit, and a pipe that carries the tap's pid back to the test.
    int inPipe[2], outPipe[2], errPipe[2], controlPipe[2], pidPipe[2];
    if (cloexecPipe(inPipe) || cloexecPipe(outPipe) || cloexecPipe(errPipe) || cloexecPipe(controlPipe) ||
        cloexecPipe(pidPipe))
        throw std::runtime_error("pipe failed");

    std::vector<std::string> argStrings{options.executable};
    argStrings.insert(argStrings.end(), options.extraArguments.begin(), options.extraArguments.end());
    std::vector<char*> argv;
    for (auto& arg : argStrings) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    // Any inherited QUENVAR_SIM entry (12 characters is the length of "QUENVAR_SIM=") is dropped
    // before options.environment is appended, so the scenario appears at most once.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "QUENVAR_SIM=", 12) != 0) envStrings.emplace_back(*e);
    envStrings.insert(envStrings.end(), options.environment.begin(), options.environment.end());
    std::vector<char*> envp;
    for (auto& entry : envStrings) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // Everything the children need is prepared before fork: after it, only
    // async-signal-safe calls.
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        // A signal mask left by a test thread would pass through fork and execve; emptying it lets
        // the tap receive SIGTERM and SIGINT.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        const pid_t tap = fork();
        if (tap == 0) {
            // dup2 clears close-on-exec on 0, 1 and 2, so these survive execve while every other
            // pipe end closes on exec.
            dup2(inPipe[0], 0);
            dup2(outPipe[1], 1);
            dup2(errPipe[1], 2);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        // The test is not the tap's parent and so cannot learn its pid from fork; it reads it from
        // this pipe.
        ssize_t ignored = ::write(pidPipe[1], &tap, sizeof(tap));
        (void)ignored;
        // Keep only the read end of the control pipe: a write end left open
        // here (this one's, or another TapProcess's, or a stdin pipe) would
        // keep its reader from ever seeing the end.
        dup2(controlPipe[0], 0);
        // This also closes the pid pipe's write end and the tap's output ends, so only the tap
        // holds those.
        for (int fd = 1; fd < 1024; ++fd) close(fd);
        // Live until the test closes the control pipe.
        char byte;
        while (::read(0, &byte, 1) > 0) {}
        _exit(0);
    }
    // With these ends closed here, the readers see the end of standard output and error once the
    // tap's copies are gone.
    for (int fd : {inPipe[0], outPipe[1], errPipe[1], controlPipe[0], pidPipe[1]}) close(fd);
    intermediate_ = child;
    parentControl_ = controlPipe[1];
    pid_t tap = -1;
    // The read blocks until the pid arrives; an intermediate that dies first leaves no writer, the
    // read returns 0 and the launch throws.
    const bool gotPid = ::read(pidPipe[0], &tap, sizeof(tap)) == sizeof(tap);
    close(pidPipe[0]);
    if (!gotPid) throw std::runtime_error("no tap pid");
    pid_ = tap;
    process_ = std::make_unique<parent::CaptureProcess>(tap, inPipe[1], outPipe[0], errPipe[0]);
}

// The order matters: the process is killed and reaped first so its pipes reach their end, then the
// intermediate parent is released and reaped, then the readers are stopped and joined before
// process_ that they read is destroyed.
TapProcess::~TapProcess() {
    if (!exit_) {
        kill(pid_, SIGKILL);
        // Gives up after five seconds, leaving exit_ unset.
        wait(5s);
    }
    if (intermediate_ > 0) {
        if (parentControl_ >= 0) close(parentControl_);
        waitpid(intermediate_, nullptr, 0);
    }
    {
        std::lock_guard lock(mutex_);
        // Stops the standard-output reader at its next turn; the standard-error reader leaves at
        // the end of its pipe, or on an idle poll once exit_ is also set.
        outClosed_ = true;
    }
    process_->closeStdin();
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
    process_.reset();  // closes what is left open
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

// The 50 ms poll bounds how long either reader takes to notice a flag when the pipe is quiet.
void TapProcess::readLoop(bool isOut) {
    for (;;) {
        if (isOut) {
            std::lock_guard lock(mutex_);
            if (outClosed_) break;
        }
        pollfd p{isOut ? process_->stdoutFd() : process_->stderrFd(), POLLIN, 0};
        const int ready = poll(&p, 1, 50);
        if (ready == 0) {
            if (!isOut) {
                std::lock_guard lock(mutex_);
                if (outClosed_ && exit_) break;
            }
            continue;
        }
        parent::ReadResult result;
        if (isOut) {
            // Only whole frames reach samples_, while outBytes_ also counts the bytes of a frame
            // still incomplete: three stereo frames (six floats, 24 bytes) plus 5 pending bytes
            // give 29.
            result = process_->readFrames([&](std::span<const float> frames) {
                std::lock_guard lock(mutex_);
                samples_.insert(samples_.end(), frames.begin(), frames.end());
            });
            std::lock_guard lock(mutex_);
            outBytes_ = samples_.size() * sizeof(float) + process_->pendingFrameBytes();
        } else {
            // Lines are gathered without the lock and appended under it; errData_ keeps only
            // complete lines, each ending in a line feed, and errPartial_ is replaced by the
            // current unfinished one.
            std::vector<std::string> lines;
            result = process_->readLines([&](std::string_view line) { lines.emplace_back(line); });
            std::lock_guard lock(mutex_);
            for (auto& line : lines) errData_.append(line).push_back('\n');
            errPartial_ = process_->pendingLine();
        }
        if (result == parent::ReadResult::end) break;
        std::lock_guard lock(mutex_);
        changed_.notify_all();
    }
    // closeOut() only sets the flag; the descriptor is closed here, by the thread that reads it.
    if (isOut) process_->closeStdout();
    std::lock_guard lock(mutex_);
    (isOut ? outEnded_ : errEnded_) = true;
    changed_.notify_all();
}

// Splits errData_ at line feeds: "a\nb\n" gives {"a", "b"}, and the unfinished line held in
// errPartial_ is never included.
std::vector<std::string> TapProcess::errLines() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = errData_.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(errData_.substr(start, end - start));
    return lines;
}

std::string TapProcess::errText() {
    std::lock_guard lock(mutex_);
    return errData_ + errPartial_;
}

// Every call parses all lines so far; a line that is not JSON fails the test and is skipped.
std::vector<json> TapProcess::events() {
    std::vector<json> parsed;
    const auto lines = errLines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        json event = json::parse(lines[i], nullptr, false);
        EXPECT_FALSE(event.is_discarded()) << "not a JSON line on standard error: " << lines[i];
        if (event.is_discarded()) continue;
        // Each line is checked against the schema once, when first seen.
        bool check;
        {
            std::lock_guard lock(mutex_);
            // errData_ only grows, so index i names the same line on every call: a first call over
            // 3 lines checks 0 to 2 and sets 3, and a later call over 5 lines checks only 3 and 4.
            check = i >= schemaChecked_;
            if (check) schemaChecked_ = i + 1;
        }
        if (check) {
            EXPECT_EQ(schemaErrors(event), "") << "status event outside docs/status-events.schema.json: " << lines[i];
        }
        parsed.push_back(std::move(event));
    }
    return parsed;
}

std::vector<json> TapProcess::eventsOf(const std::string& kind) { return withKey(events(), "event", kind); }

std::optional<json> TapProcess::waitEvent(const std::string& kind, std::chrono::milliseconds timeout,
                                          std::function<bool(const json&)> pred) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The earliest matching event is returned, so an event seen before the wait counts.
        for (auto& event : eventsOf(kind))
            if (!pred || pred(event)) return event;
        std::unique_lock lock(mutex_);
        // Short slices: a line that arrived between the check above and this
        // wait has already sent its notification.
        changed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + 20ms));
        // The lock is released before the last check because eventsOf takes mutex_ again through
        // errLines, and std::mutex is not recursive.
        if (std::chrono::steady_clock::now() >= deadline) {
            lock.unlock();
            for (auto& event : eventsOf(kind))
                if (!pred || pred(event)) return event;
            return std::nullopt;
        }
    }
}

std::size_t TapProcess::outBytes() {
    std::lock_guard lock(mutex_);
    return outBytes_;
}

std::vector<float> TapProcess::samples() {
    std::lock_guard lock(mutex_);
    return samples_;
}

bool TapProcess::waitOutBytes(std::size_t bytes, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return outBytes_ >= bytes; });
}

// F_GETPIPE_SZ gives the pipe's capacity, and a failure returns false at once; with a 65536-byte
// pipe and room 4096, it returns true once more than 61440 bytes are unread, checking every 5 ms.
bool TapProcess::waitPipeFull(bool out, std::size_t room, std::chrono::milliseconds timeout) {
    const int fd = out ? process_->stdoutFd() : process_->stderrFd();
    const int size = fcntl(fd, F_GETPIPE_SZ);
    if (size <= 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        int unread = 0;
        if (ioctl(fd, FIONREAD, &unread) == 0 && std::size_t(unread) + room > std::size_t(size)) return true;
        std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

bool TapProcess::waitReadToEnd(bool out, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return out ? outEnded_ : errEnded_; });
}

void TapProcess::closeOut() {
    std::lock_guard lock(mutex_);
    outClosed_ = true;  // the reader closes the descriptor at its next turn
}

void TapProcess::write(const std::string& text) { process_->write(text); }

void TapProcess::closeIn() { process_->closeStdin(); }

// The whole file is read again on each call; a line that does not parse, such as one still being
// written, is left out, and a missing file gives an empty list.
std::vector<json> TapProcess::journal() {
    std::vector<json> lines;
    std::ifstream file(journalPath_);
    for (std::string line; std::getline(file, line);) {
        json entry = json::parse(line, nullptr, false);
        if (!entry.is_discarded()) lines.push_back(std::move(entry));
    }
    return lines;
}

std::vector<json> TapProcess::journalOf(const std::string& op) { return withKey(journal(), "op", op); }

// Polls every 10 ms and checks at least once, even with a zero timeout.
std::optional<json> TapProcess::waitJournal(const std::string& op, std::chrono::milliseconds timeout,
                                            std::function<bool(const json&)> pred) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        for (auto& entry : journalOf(op))
            if (!pred || pred(entry)) return entry;
        std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

// Goes to the tap itself, never to the intermediate parent.
void TapProcess::signal(int signo) { kill(pid_, signo); }

// With signo 0, closing the control pipe is what ends the intermediate parent: its read sees the
// end and it exits 0. A second call finds both fields at -1 and does nothing.
void TapProcess::killParent(int signo) {
    if (signo != 0 && intermediate_ > 0) kill(intermediate_, signo);
    if (parentControl_ >= 0) close(parentControl_);
    parentControl_ = -1;
    if (intermediate_ > 0) waitpid(intermediate_, nullptr, 0);
    intermediate_ = -1;
}

// A timeout gives Exit{} (exited false, status -1) and leaves exit_ unset, so a later call waits
// again; a recorded exit is returned as it stands.
Exit TapProcess::wait(std::chrono::milliseconds timeout) {
    if (exit_) return *exit_;
    const auto ending = process_->wait(timeout);
    if (!ending) return Exit{};
    Exit result{ending->exited, ending->code};
    std::lock_guard lock(mutex_);
    exit_ = result;
    changed_.notify_all();
    return result;
}

// Goertzel filter at w = 2πhz/rate: 1000 Hz at 48000 gives w ≈ 0.1309 and coeff ≈ 1.983. power is
// the squared magnitude of that frequency bin, and 2·√power/N gives the amplitude; max() keeps a
// tiny negative from rounding out of sqrt.
double toneLevel(const std::vector<float>& mono, double rate, double hz) {
    if (mono.empty()) return 0.0;
    const double w = 2.0 * M_PI * hz / rate;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0.0, s2 = 0.0;
    for (float x : mono) {
        const double s0 = x + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return 2.0 * std::sqrt(std::max(power, 0.0)) / double(mono.size());
}

// Starts at index `which` and steps by 2: {L0, R0, L1, R1} with which 1 gives {R0, R1}.
std::vector<float> channel(const std::vector<float>& stereo, int which) {
    std::vector<float> mono;
    mono.reserve(stereo.size() / 2);
    for (std::size_t i = std::size_t(which); i < stereo.size(); i += 2) mono.push_back(stereo[i]);
    return mono;
}

// Each key of `match` must be present and equal; an empty match finds the first line with that op,
// and the result is lines.size() when none matches.
std::size_t findLine(const std::vector<json>& lines, const std::string& op, const json& match, std::size_t from) {
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (lines[i].value("op", "") != op) continue;
        bool all = true;
        for (const auto& [key, value] : match.items()) all = all && lines[i].contains(key) && lines[i].at(key) == value;
        if (all) return i;
    }
    return lines.size();
}

// Scans from the end, so the last "listener" line wins; at() throws if that line has no "muted".
json listenerMuted(const std::vector<json>& lines) {
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if (it->value("op", "") == "listener") return it->at("muted");
    return json::array();
}

// The result of the wait is ignored: on timeout the text read so far is returned.
std::string TapProcess::errTextUpToLineFeed(std::chrono::milliseconds timeout) {
    waitReadToEnd(false, timeout);  // the process has gone: its standard error ends
    return errText();
}

// parentDies sends no signal: the intermediate exits because its control pipe ends.
void end(TapProcess& p, Ending ending) {
    switch (ending) {
        case Ending::sigterm: p.signal(SIGTERM); break;
        case Ending::sigint: p.signal(SIGINT); break;
        case Ending::parentDies: p.killParent(); break;
    }
}

}  // namespace quenvar::test

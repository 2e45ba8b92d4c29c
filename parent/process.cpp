/*
 * Starts the capture program through posix_spawn, handing it three close-on-exec pipes dup2'd onto
 * its standard input, output and error. The child also gets a filtered environment and default
 * actions for the stop signals. The parent keeps the opposite ends. Standard output and error are
 * read without blocking through readFrames and readLines or readEvents, and each pipe counts as
 * ended once read reports end of file or an error. Commands go to standard input through write,
 * with SIGPIPE held off. poll, wait and stop reap the child and cache its Ending. The destructor
 * stops a child whose ending is not yet known, then closes every pipe.
 */
#include "quenvar/parent/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

extern char** environ;  // declared by no header on macOS

namespace quenvar::parent {

namespace {

using namespace std::chrono_literals;

// A pipe whose two ends are closed on exec (the child gets its ends through
// dup2, which clears the flag).
void cloexecPipe(int fds[2]) {
#if defined(__linux__)
    // pipe2 sets close-on-exec at creation. The other branch sets it with fcntl after the pipe
    // exists.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
#else
    if (pipe(fds) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
}

// Reads on this descriptor then fail with EAGAIN instead of blocking, which readSome reports as
// wouldBlock.
void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void closeFd(int& fd) {
    // Setting fd to -1 makes a second close harmless and makes readSome report end.
    if (fd >= 0) close(fd);
    fd = -1;
}

std::vector<std::string> childEnvironment(const Options& options) {
    // An entry with no '=' has its whole text used as its name.
    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e), name = nameOf(entry);
        bool drop = false;
        // A variable is dropped when it is named in unsetEnvironment or redefined in environment.
        // For example, the parent's LANG=C and an option "LANG=C.UTF-8" leave only the option's
        // entry.
        for (const auto& unset : options.unsetEnvironment) drop = drop || unset == name;
        for (const auto& set : options.environment) drop = drop || nameOf(set) == name;
        if (!drop) env.push_back(entry);
    }
    env.insert(env.end(), options.environment.begin(), options.environment.end());
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    // The pointers refer into strings, so that vector must outlive them and must not change in the
    // meantime. The trailing nullptr ends argv and envp.
    for (auto& s : strings) result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

const char* signalName(int signo) {
    switch (signo) {
        case SIGKILL: return "SIGKILL";
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        case SIGSEGV: return "SIGSEGV";
        case SIGABRT: return "SIGABRT";
        case SIGPIPE: return "SIGPIPE";
        case SIGBUS: return "SIGBUS";
        case SIGHUP: return "SIGHUP";
        // Other signals get no name, and describe then prints only the number.
        default: return nullptr;
    }
}

}  // namespace

std::string Ending::describe() const {
    // For example, a child killed by SIGTERM describes itself as "killed by signal N (SIGTERM)",
    // where N is the platform's number for that signal.
    if (exited) return "exit status " + std::to_string(code);
    std::string text = "killed by signal " + std::to_string(code);
    if (const char* name = signalName(code)) text += std::string(" (") + name + ")";
    return text;
}

namespace {

StartProblem problemOf(int error) {
    // ENOENT and ENOTDIR mean a path component does not exist. The permission and format errors
    // mean the file exists but cannot be run.
    switch (error) {
        case ENOENT:
        case ENOTDIR: return StartProblem::missing;
        case EACCES:
        case EISDIR:
        case ENOEXEC:
        case EPERM: return StartProblem::notExecutable;
        default: return StartProblem::other;
    }
}

std::string startMessage(const std::string& path, StartProblem problem, int error) {
    // An empty path shows as "(no path given)", so the message never ends in a bare colon.
    std::string text = "cannot start the capture " + (path.empty() ? std::string("(no path given)") : path) + ": ";
    switch (problem) {
        case StartProblem::missing: return text + "no such file";
        case StartProblem::notExecutable:
            return text + (error == EISDIR ? "it is a folder" : "not an executable file") + " (" +
                   std::generic_category().message(error) + ")";
        case StartProblem::other: break;
    }
    return text + std::generic_category().message(error);
}

}  // namespace

StartError::StartError(std::string path, StartProblem problem, int error)
    : std::system_error(error, std::generic_category(), startMessage(path, problem, error)),
      path_(std::move(path)),
      problem_(problem) {}

std::optional<StartError> checkExecutable(const std::string& path) {
    // The check order is: empty path, then stat, then folder, then the execute permission. Each
    // step's own errno becomes the reason.
    if (path.empty()) return StartError(path, StartProblem::missing, ENOENT);
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return StartError(path, problemOf(errno), errno);
    if (S_ISDIR(info.st_mode)) return StartError(path, StartProblem::notExecutable, EISDIR);
    if (access(path.c_str(), X_OK) != 0) return StartError(path, problemOf(errno), errno);
    return std::nullopt;
}

CaptureProcess::CaptureProcess(const Options& options) {
    // Said before anything is made, in words that name the path.
    if (auto problem = checkExecutable(options.executable)) throw *problem;
    std::vector<std::string> args{options.executable};
    // argv[0] is the executable path. --target and --pair are added only when set, with pair only
    // when greater than 0, and the extra arguments always come last.
    if (!options.target.empty()) args.insert(args.end(), {"--target", options.target});
    if (options.pair > 0) args.insert(args.end(), {"--pair", std::to_string(options.pair)});
    if (options.mute) args.push_back("--mute");
    args.insert(args.end(), options.extraArguments.begin(), options.extraArguments.end());
    std::vector<std::string> env = childEnvironment(options);
    std::vector<char*> argv = pointers(args), envp = pointers(env);

    int in[2], out[2], err[2];
    // If a later pipe call throws, the pipes already made stay open.
    cloexecPipe(in);
    cloexecPipe(out);
    cloexecPipe(err);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's copies on descriptors 0 to 2 lose close-on-exec through dup2, so they are the
    // only pipe ends that survive exec.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The capture relies on the default actions of these signals (a stop
    // before it has anything to tear down, a closed pipe), whatever this
    // process does with them, and on no signal being blocked.
    sigset_t defaults, none;
    sigemptyset(&defaults);
    for (int signo : {SIGTERM, SIGINT, SIGPIPE, SIGHUP}) sigaddset(&defaults, signo);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.ownProcessGroup) {
        // Process group 0 makes the child lead a new group with its own pid, so signals sent to
        // this process's group, such as a terminal's Ctrl-C, do not reach it.
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
#if defined(__APPLE__)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;  // no other descriptor of ours leaks into it
#endif
    posix_spawnattr_setflags(&attr, flags);

    // posix_spawn returns its error number directly instead of setting errno, which is why failed
    // is passed on as the error.
    const int failed = posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent closes the child's ends, so end of file arrives on out and err when the child
    // exits, and writes to in fail once the child is gone.
    for (int fd : {in[0], out[1], err[1]}) close(fd);
    if (failed != 0) {
        for (int fd : {in[1], out[0], err[0]}) close(fd);
        pid_ = -1;
        throw StartError(options.executable, problemOf(failed), failed);
    }
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    // in_ stays blocking, so write waits until the whole command has been written.
    setNonBlocking(out_);
    setNonBlocking(err_);
}

// Adopts an existing child and its descriptors. A negative descriptor is kept as already closed.
CaptureProcess::CaptureProcess(pid_t pid, int stdinFd, int stdoutFd, int stderrFd)
    : pid_(pid), in_(stdinFd), out_(stdoutFd), err_(stderrFd) {
    if (out_ >= 0) setNonBlocking(out_);
    if (err_ >= 0) setNonBlocking(err_);
}

CaptureProcess::~CaptureProcess() {
    // A live child is stopped first, which may block for the grace period and then a SIGKILL wait.
    if (pid_ > 0 && !ending_) stop();
    closeFd(in_);
    closeFd(out_);
    closeFd(err_);
}

ReadResult CaptureProcess::readSome(int& fd, char* chunk, std::size_t& size) {
    // A descriptor closed earlier keeps returning end, so callers can keep calling without
    // checking.
    if (fd < 0) return ReadResult::end;
    for (;;) {
        const ssize_t got = ::read(fd, chunk, kChunkBytes);
        if (got > 0) {
            size = std::size_t(got);
            return ReadResult::data;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadResult::wouldBlock;
        // Zero bytes (end of file) and any other error both close the descriptor, and every later
        // call returns end.
        closeFd(fd);
        return ReadResult::end;
    }
}

ReadResult CaptureProcess::readFrames(const FrameSink& sink) {
    std::size_t size = 0;
    const ReadResult result = readSome(out_, outChunk_.get(), size);
    // Only the bytes actually read are passed to frames_, together with the caller's sink.
    if (result == ReadResult::data) frames_.feed(outChunk_.get(), size, sink);
    return result;
}

ReadResult CaptureProcess::readLines(const LineSink& lines) {
    std::size_t size = 0;
    const ReadResult result = readSome(err_, errChunk_.get(), size);
    if (result == ReadResult::data) lines_.feed(errChunk_.get(), size, lines);
    return result;
}

ReadResult CaptureProcess::readEvents(const std::function<void(const Event&)>& events) {
    return readLines([&](std::string_view line) {
        // Lines that are not JSON objects are dropped. An empty callback still consumes and parses
        // the lines.
        if (auto event = parseEvent(line); event && events) events(*event);
    });
}

bool CaptureProcess::write(std::string_view text) {
    if (in_ < 0) return false;
    // A closed pipe must not end this process with SIGPIPE: block it for
    // this thread during the write, and take back one it raised.
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    // With SIGPIPE blocked for this thread, a write to a closed pipe fails with EPIPE and leaves
    // the signal pending instead of ending the process.
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    sigset_t pendingBefore;
    sigpending(&pendingBefore);
    // A SIGPIPE that was already pending belongs to something else, so it is left to be delivered
    // once the old mask is back.
    const bool wasPending = sigismember(&pendingBefore, SIGPIPE);
    bool ok = true;
    while (!text.empty()) {
        const ssize_t n = ::write(in_, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write also counts as failure, so the loop cannot spin without making
        // progress.
        if (n <= 0) {
            ok = false;
            break;
        }
        text.remove_prefix(std::size_t(n));
    }
    // errno still holds the failed write's error here, because nothing that sets it runs between
    // the write and this test.
    if (!ok && errno == EPIPE && !wasPending) {
#if defined(__linux__)
        const timespec zero{0, 0};
        // A zero timeout takes the pending SIGPIPE at once, or returns at once if none is pending.
        sigtimedwait(&pipeSet, nullptr, &zero);
#else
        int taken;
        sigset_t now;
        sigpending(&now);
        // sigwait blocks, so it is called only after checking that SIGPIPE is pending.
        if (sigismember(&now, SIGPIPE)) sigwait(&pipeSet, &taken);
#endif
    }
    // The thread's earlier mask is restored in every case, including after a failed write.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

// Sends one newline-terminated command line, "mute 1" or "mute 0". The result is false when
// standard input is closed or the write failed.
bool CaptureProcess::mute(bool on) { return write(on ? "mute 1\n" : "mute 0\n"); }

void CaptureProcess::closeStdin() { closeFd(in_); }
void CaptureProcess::closeStdout() { closeFd(out_); }

void CaptureProcess::signal(int signo) {
    // No signal is sent once an ending is recorded, because a reaped pid may already belong to
    // another process.
    if (pid_ > 0 && !ending_) kill(pid_, signo);
}

std::optional<Ending> CaptureProcess::poll() {
    // The ending is cached, so repeated calls keep returning it after the child has been reaped.
    if (ending_ || pid_ <= 0) return ending_;
    int status = 0;
    pid_t done;
    do done = waitpid(pid_, &status, WNOHANG);
    while (done < 0 && errno == EINTR);
    // ECHILD: not (yet) our child, e.g. adopted as a subreaper later on.
    if (done != pid_) return std::nullopt;
    // The code field holds the exit status when the child exited, or the signal number when it was
    // killed.
    ending_ = Ending{WIFEXITED(status), WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status)};
    return ending_;
}

std::optional<Ending> CaptureProcess::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Polls every 5 ms until the deadline. A zero timeout still makes one poll.
        if (auto done = poll()) return done;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

// Sends SIGTERM and waits up to grace for the child to end, then sends SIGKILL and waits up to
// five more seconds.
Ending CaptureProcess::stop(std::chrono::milliseconds grace) {
    if (auto done = poll()) return *done;
    signal(SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto done = poll()) return *done;
        // Keep both pipes moving: a capture waiting for room ends sooner.
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        ::poll(fds, 2, 5);
        // Reading with empty sinks keeps both pipes draining, so a child that is blocked writing
        // can reach its exit.
        if (out_ >= 0) readFrames({});
        if (err_ >= 0) readLines({});
    }
    kill(pid_, SIGKILL);
    if (!wait(5000ms)) ending_ = Ending{false, SIGKILL};  // not reapable here: it is killed all the same
    // killed marks every ending reached after SIGKILL, even one whose status shows a normal exit.
    ending_->killed = true;
    return *ending_;
}

}  // namespace quenvar::parent

// Starts the capture process as its parent: three pipes, the command line,
// muting, a stop that always ends it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "events.h"
#include "stream.h"

namespace quenvar::parent {

struct Options {
    std::string executable;  // path of quenvar-tap (or quenvar-tap-sim, …)
    std::string target;      // --target; empty: the capture's default (the DAW)
    int pair = 0;            // --pair; 0: the capture's default (1)
    bool mute = false;       // --mute
    std::vector<std::string> extraArguments;
    // "NAME=value" entries set in the child's environment (replacing the
    // parent's value), and names removed from it.
    std::vector<std::string> environment;
    std::vector<std::string> unsetEnvironment;
    // The capture in a process group of its own: a Ctrl-C meant for the
    // parent's terminal does not reach it, and the parent stops it itself.
    bool ownProcessGroup = true;
};

// How the process ended.
struct Ending {
    bool exited = false;  // false: killed by a signal
    int code = 0;         // exit status, or the signal's number
    bool killed = false;  // stop() had to send SIGKILL
    bool bySignal(int signo) const { return !exited && code == signo; }
    std::string describe() const;  // "exit status 1", "killed by signal 9 (SIGKILL)"
};

enum class ReadResult { data, wouldBlock, end };

// Why the capture executable cannot be started.
enum class StartProblem {
    missing,        // no file at that path (ENOENT, ENOTDIR)
    notExecutable,  // a directory, or a file this user may not execute (EACCES, EISDIR, ENOEXEC)
    other,          // anything else the system refused (the error code says what)
};

// The capture could not be started. what() names the path and the problem,
// e.g. "cannot start the capture /usr/bin/quenvar-tap: no such file";
// code() is the system's error (ENOENT, EACCES, …). A std::system_error, so a
// parent that catches those catches this too.
class StartError : public std::system_error {
public:
    StartError(std::string path, StartProblem problem, int error);
    const std::string& path() const { return path_; }
    StartProblem problem() const { return problem_; }

private:
    std::string path_;
    StartProblem problem_;
};

// Whether `path` names a file this process may execute: nullopt if so, else
// the error starting it would give, without starting anything.
std::optional<StartError> checkExecutable(const std::string& path);

class CaptureProcess {
public:
    // Starts the executable with its standard input, output and error on
    // pipes. Throws StartError when it cannot be started (no such file, not
    // executable), std::system_error when no pipe can be made. SIGPIPE,
    // SIGTERM, SIGINT and SIGHUP have their default actions in the child, and
    // no signal is blocked there.
    explicit CaptureProcess(const Options& options);
    // Takes over a capture that was started otherwise (its ID and the
    // parent's ends of its three pipes).
    CaptureProcess(pid_t pid, int stdinFd, int stdoutFd, int stderrFd);
    // Stops the process if it still runs (see stop()).
    ~CaptureProcess();
    CaptureProcess(const CaptureProcess&) = delete;
    CaptureProcess& operator=(const CaptureProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Descriptors to poll() for input (non-blocking; -1 once closed).
    int stdoutFd() const { return out_; }
    int stderrFd() const { return err_; }

    // One read of standard output: every whole frame it completes goes to
    // `sink`. `end` once the process closed it (the descriptor is closed).
    ReadResult readFrames(const FrameSink& sink);
    std::size_t pendingFrameBytes() const { return frames_.pendingBytes(); }
    // One read of standard error: every complete line goes to `lines`.
    ReadResult readLines(const LineSink& lines);
    // Likewise, each line parsed; lines that are not JSON objects are skipped.
    ReadResult readEvents(const std::function<void(const Event&)>& events);
    const std::string& pendingLine() const { return lines_.pending(); }

    // Writes "mute 1" or "mute 0" to its standard input; false when the
    // process no longer reads it. The answer is a Mute event (for "mute 1").
    bool mute(bool on);
    // Writes raw text to its standard input.
    bool write(std::string_view text);
    void closeStdin();
    // Closes the parent's end of standard output (the capture then stops).
    void closeStdout();

    void signal(int signo);
    // The ending once the process has ended, without waiting.
    std::optional<Ending> poll();
    // Waits for the end up to `timeout`.
    std::optional<Ending> wait(std::chrono::milliseconds timeout);
    // SIGTERM, a wait of up to `grace` (standard output is drained and
    // dropped meanwhile, so that a full pipe holds nothing up), then SIGKILL.
    Ending stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
    std::optional<Ending> ending() const { return ending_; }

private:
    // One read of fd into chunk; `size` is what it gave.
    ReadResult readSome(int& fd, char* chunk, std::size_t& size);

    // One buffer per pipe: each pipe may be read on a thread of its own.
    static constexpr std::size_t kChunkBytes = 65536;
    std::unique_ptr<char[]> outChunk_ = std::make_unique_for_overwrite<char[]>(kChunkBytes);
    std::unique_ptr<char[]> errChunk_ = std::make_unique_for_overwrite<char[]>(kChunkBytes);

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    FrameReader frames_;
    LineReader lines_;
    std::optional<Ending> ending_;
};

}  // namespace quenvar::parent

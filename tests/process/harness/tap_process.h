// Runs quenvar-tap-sim (or the executable named by QUENVAR_TAP_BINARY) as its parent does, through the parent
// library: a scenario file, three pipes, the journal of the simulated audio system, signals and exit statuses.
// Every status event read is checked against docs/status-events.schema.json.
#pragma once

#include <sys/types.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "quenvar/parent/process.h"

namespace quenvar::test {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A scenario with a DAW playing on a stereo device, instant waits and a
// journal; tests change what they need.
json baseScenario();

// A pipe whose two ends are closed on exec (on every system: macOS has no
// pipe2). 0, or -1 with errno set.
int cloexecPipe(int fds[2]);

// How the process ended.
struct Exit {
    bool exited = false;  // false: killed by a signal (or still running on timeout)
    int status = -1;      // exit status, or the signal number
};

class TapProcess {
public:
    struct Launch {
        std::vector<std::string> args;
        std::optional<json> scenario;             // none: no QUENVAR_SIM, the built-in scenario
        std::optional<std::string> scenarioPath;  // use this file as it is instead
        bool throughIntermediateParent = false;   // for tests that make the parent die
        std::string stdinText;                    // written right after start
        bool readOut = true;                      // false: a reader that never reads standard output
        bool readErr = true;                      // false: likewise for standard error
    };

    explicit TapProcess(Launch launch);
    explicit TapProcess(std::vector<std::string> args, json scenario = baseScenario());
    ~TapProcess();
    TapProcess(const TapProcess&) = delete;
    TapProcess& operator=(const TapProcess&) = delete;

    pid_t pid() const { return pid_; }

    // --- standard error: status events ---
    std::vector<std::string> errLines();  // every complete line so far
    std::string errText();                // every byte so far, a partial last line included
    std::vector<json> events();           // those lines parsed (a line that is not JSON fails the test)
    // Waits until an event with this "event" value (and, if given, matching pred) arrives.
    std::optional<json> waitEvent(const std::string& kind, std::chrono::milliseconds timeout = 60s,
                                  std::function<bool(const json&)> pred = {});
    std::vector<json> eventsOf(const std::string& kind);

    // --- standard output: the PCM stream ---
    std::size_t outBytes();
    std::vector<float> samples();  // whole frames received so far, interleaved L R
    bool waitOutBytes(std::size_t bytes, std::chrono::milliseconds timeout = 60s);
    // Waits until standard output (out) or standard error has been read to
    // its end (the process has gone): nothing more will come.
    bool waitReadToEnd(bool out, std::chrono::milliseconds timeout = 60s);
    // Closes the parent's read end of standard output.
    void closeOut();
    // Waits until the unread bytes in a pipe nobody reads (readOut or readErr
    // false) leave less than `room` free: the process's writes to it wait.
    bool waitPipeFull(bool out, std::size_t room, std::chrono::milliseconds timeout = 60s);

    // --- standard input ---
    void write(const std::string& text);
    void closeIn();

    // --- journal of the simulated audio system ---
    std::vector<json> journal();
    std::vector<json> journalOf(const std::string& op);
    std::optional<json> waitJournal(const std::string& op, std::chrono::milliseconds timeout = 60s,
                                    std::function<bool(const json&)> pred = {});

    void signal(int signo);
    // Makes the intermediate parent exit, or sends it `signo` (SIGKILL: a
    // parent that dies without a word); throughIntermediateParent only.
    void killParent(int signo = 0);
    // The time limits of these waits only end a hang: each returns as soon as
    // its state is there, and a loaded machine may take long to get there.
    Exit wait(std::chrono::milliseconds timeout = 60s);
    // After the exit: standard error once the reader has drained it to its
    // end (or whatever arrived within the timeout).
    std::string errTextUpToLineFeed(std::chrono::milliseconds timeout = 60s);

    const std::string& dir() const { return dir_; }

private:
    void readLoop(bool isOut);
    void launchThroughIntermediateParent(const parent::Options& options);

    std::string dir_;
    std::string journalPath_;
    pid_t pid_ = -1;
    pid_t intermediate_ = -1;
    std::unique_ptr<parent::CaptureProcess> process_;
    int parentControl_ = -1;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<float> samples_;  // whole frames, interleaved L R
    std::size_t outBytes_ = 0;    // every byte read, a partial last frame included
    std::string errData_, errPartial_;
    std::size_t schemaChecked_ = 0;  // lines of errData_ checked against the schema
    bool outClosed_ = false;
    bool outEnded_ = false, errEnded_ = false;  // the reader of that pipe is done
    std::thread outReader_, errReader_;
    std::optional<Exit> exit_;
};

// The three ways a parent ends the process.
enum class Ending { sigterm, sigint, parentDies };

struct EndingCase {
    std::string name;
    Ending ending;
    friend void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }
};

inline const EndingCase kEndings[] = {
    {"sigterm", Ending::sigterm}, {"sigint", Ending::sigint}, {"parent_dies", Ending::parentDies}};

// Ends the process that way (parentDies: launched through an intermediate parent).
void end(TapProcess& p, Ending ending);

// Energy of a frequency in a mono signal (Goertzel), normalised so that a
// sine of amplitude a gives about a.
double toneLevel(const std::vector<float>& mono, double rate, double hz);
// One channel (0 left, 1 right) of interleaved stereo samples.
std::vector<float> channel(const std::vector<float>& stereo, int which);

// Index of the first journal line, from `from` on, whose "op" is `op` and
// which holds every key of `match` with the same value; lines.size() when none.
std::size_t findLine(const std::vector<json>& lines, const std::string& op, const json& match = json::object(),
                     std::size_t from = 0);
// What the listener no longer hears after these lines: the "muted" list of
// the last "listener" line, an empty list when there is none.
json listenerMuted(const std::vector<json>& lines);

// Why a status event does not match docs/status-events.schema.json; empty when it does.
std::string schemaErrors(const json& event);

}  // namespace quenvar::test

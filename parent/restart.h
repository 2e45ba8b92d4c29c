// When to start the capture again after it ended, and after how long.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "events.h"
#include "process.h"

namespace quenvar::parent {

// "Try again later" codes: the source is not there yet, or not playing yet
// ("daw-not-running", "daw-no-audio", "app-not-playing"), no output device
// ("device"), no audio server yet ("audio-server"). Every other code (the
// tap, the capture device, the format, the IO proc, the start, and any code
// this library does not know) is a fault that a new start will not mend.
bool isTryLater(std::string_view code);

enum class Verdict {
    retryLater,  // a "try later" error: start again after the back-off
    ended,       // it stopped on its own (status 0): e.g. its output closed
    failed,      // a fatal error, a death by a signal, or an exit without an error event
};

// What to do after the capture ended this way, with the error event it sent
// (if any). A death by a signal is always `failed`: it is reported, never
// retried silently.
Verdict judge(const std::optional<Error>& error, const Ending& ending);

// Waits between starts: `first`, doubled after each retry up to `max`;
// back to `first` once a capture has run steadily (`steady` after it said
// "started"): a capture that starts and dies at once still backs off to `max`.
class Backoff {
public:
    explicit Backoff(std::chrono::milliseconds first = std::chrono::milliseconds(500),
                     std::chrono::milliseconds max = std::chrono::milliseconds(8000),
                     std::chrono::milliseconds steady = std::chrono::milliseconds(10000))
        : first_(first), max_(max), steady_(steady), next_(first) {}
    std::chrono::milliseconds next();
    // A capture ran this long after it said "started": reset() if that is steady.
    void ran(std::chrono::steady_clock::duration sinceStarted) {
        if (sinceStarted >= steady_) reset();
    }
    void reset() { next_ = first_; }

private:
    std::chrono::milliseconds first_, max_, steady_, next_;
};

}  // namespace quenvar::parent

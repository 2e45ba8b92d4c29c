// A capture kept running as a parent application keeps it: started, read,
// muted, started again after a "try later" error (with a back-off), stopped.
// A capture whose source is gone ({"event":"diag","source":"gone"}: the DAW
// quit) is stopped and started again, as after a "try later" error; until a
// new capture has started, the back-off never waits more than
// kSourceGoneRetry, so a DAW that comes back is metered within seconds.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "events.h"
#include "process.h"
#include "restart.h"

namespace quenvar::parent {

class Session {
public:
    struct Handlers {
        FrameSink frames;                         // whole stereo frames
        std::function<void(const Event&)> event;  // every status event
        // Lines of standard error that are not JSON objects (e.g. the
        // simulated system's word on an unreadable scenario).
        std::function<void(std::string_view)> otherLine;
        // The capture ended: how, the error it sent (if any), the verdict,
        // and how long until the next start (only for retryLater).
        std::function<void(const Ending&, const std::optional<Error>&, Verdict, std::chrono::milliseconds retryIn)>
            ended;
    };

    static constexpr std::chrono::milliseconds kSourceGoneRetry{1000};

    Session(Options options, Handlers handlers, Backoff backoff = Backoff());
    ~Session();

    // Works for up to `timeout`: starts the capture when it is due, reads
    // both pipes, notices its end and schedules the next start. Each look
    // reads what waits in the pipes; run(0ms) only looks once and never
    // waits, for a parent with a loop of its own (which must look again
    // before the capture's pipe fills: 64 KiB, about 170 ms at 48 kHz). Throws
    // std::system_error when the executable cannot be started at all.
    // Returns false when nothing more will happen (the capture ended and no
    // start is scheduled): call restart() or give up.
    bool run(std::chrono::milliseconds timeout);

    // Muting, also re-applied after each new start.
    void mute(bool on);
    bool muting() const { return muting_; }
    // Stops the running capture (if any) and starts a new one at once.
    void restart();
    // Stops the capture; no new start is scheduled.
    std::optional<Ending> stop();

    bool running() const { return process_ != nullptr; }
    CaptureProcess* process() { return process_.get(); }

private:
    void start();
    void finish();
    // The source went away: this capture is done, a new one is due.
    void replaceGone();
    std::chrono::milliseconds nextRetry();
    ReadResult readErrors();

    using Clock = std::chrono::steady_clock;
    Options options_;
    Handlers handlers_;
    Backoff backoff_;
    std::unique_ptr<CaptureProcess> process_;
    std::optional<Clock::time_point> nextStart_;
    std::optional<Clock::time_point> startedAt_;  // when the running capture said "started"
    std::optional<Error> error_;
    bool muting_ = false;
    bool gone_ = false;         // the running capture said its source is gone
    bool awaitSource_ = false;  // since then, no capture has started
    bool outEnded_ = false, errEnded_ = false;
};

}  // namespace quenvar::parent

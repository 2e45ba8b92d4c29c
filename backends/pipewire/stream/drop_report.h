// Frames a capture stream drops (its ring full, the IO proc's queue held up
// by a reader that does not read) are reported as "diag" events
// {"event":"diag","dropped":N}: N frames dropped since the event before, at
// most one event a second while dropping, the last within a second of the
// last drop.
//
// The events are written from the main queue, never from the IO proc's
// queue (which is what is held up when frames drop) nor from the server's
// data thread (which only notes that a drop happened: one eventfd write,
// the first time after each event).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include "backends/pipewire/stream/ring.h"
#include "runtime/dispatch.h"

namespace quenvar::audio::pw {

class DropReport : public std::enable_shared_from_this<DropReport> {
public:
    // Reports `ring`'s drops on `queue`. Null when no eventfd can be made.
    static std::shared_ptr<DropReport> start(std::shared_ptr<FrameRing> ring, dispatch::Queue& queue);
    ~DropReport();
    DropReport(const DropReport&) = delete;
    DropReport& operator=(const DropReport&) = delete;

    // Data thread, after frames were dropped: no allocation, no lock, no wait.
    void noteDrop();
    // Any thread: no more events.
    void stop();

private:
    DropReport(std::shared_ptr<FrameRing> ring, dispatch::Queue& queue, int fd);
    void arm();
    void report();

    std::shared_ptr<FrameRing> ring_;
    int fd_;  // written by the data thread; open as long as this object lives
    asio::posix::stream_descriptor descriptor_;
    asio::steady_timer timer_;
    std::uint64_t wake_ = 0;
    std::atomic<bool> noted_{false};
    std::atomic<bool> alive_{true};
    // Main queue only.
    std::uint64_t reported_ = 0;
    std::chrono::steady_clock::time_point last_{};
    bool waiting_ = false;
};

}  // namespace quenvar::audio::pw

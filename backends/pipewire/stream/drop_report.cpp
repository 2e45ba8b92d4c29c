/*
 * Turns drops noted on the data thread into paced "diag" events. noteDrop() writes the eventfd
 * once per report, and a duplicate of that fd is read on the queue. Each read starts a timer set
 * no earlier than a second after the last report; when it expires, the ring's new drop count is
 * emitted. stop() clears alive_ and closes the descriptor and timer on the queue.
 */
#include "backends/pipewire/stream/drop_report.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <asio/post.hpp>

#include "events/events.h"

namespace quenvar::audio::pw {

namespace {
constexpr auto kInterval = std::chrono::seconds(1);
}

std::shared_ptr<DropReport> DropReport::start(std::shared_ptr<FrameRing> ring, dispatch::Queue& queue) {
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return nullptr;
    std::shared_ptr<DropReport> report(new DropReport(std::move(ring), queue, fd));
    if (!report->descriptor_.is_open()) return nullptr;
    asio::post(queue.context(), [report] { report->arm(); });
    return report;
}

DropReport::DropReport(std::shared_ptr<FrameRing> ring, dispatch::Queue& queue, int fd)
    : ring_(std::move(ring)), fd_(fd), descriptor_(queue.context()), timer_(queue.context()) {
    // The descriptor owns a duplicate, so closing it on the queue leaves fd_ open for the data
    // thread; if dup fails, start() returns null.
    const int own = dup(fd_);
    if (own >= 0) descriptor_.assign(own);
}

DropReport::~DropReport() { close(fd_); }

void DropReport::noteDrop() {
    if (noted_.exchange(true)) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = write(fd_, &one, sizeof one);
}

void DropReport::stop() {
    alive_.store(false);
    asio::post(descriptor_.get_executor(), [self = shared_from_this()] {
        asio::error_code ignored;
        self->timer_.cancel();
        self->descriptor_.close(ignored);
    });
}

void DropReport::arm() {
    descriptor_.async_read_some(
        asio::buffer(&wake_, sizeof wake_), [self = shared_from_this()](const asio::error_code& error, std::size_t) {
            if (error || !self->alive_.load()) return;
            // One event now, or a second after the one before.
            if (!self->waiting_) {
                self->waiting_ = true;
                // For example, with the last report at 10.0 s and a wake at 10.3 s, the timer
                // fires at 11.0 s; after a long quiet spell it fires at once.
                self->timer_.expires_at(std::max(std::chrono::steady_clock::now(), self->last_ + kInterval));
                self->timer_.async_wait([self](const asio::error_code& timerError) {
                    self->waiting_ = false;
                    if (!timerError && self->alive_.load()) self->report();
                });
            }
            self->arm();
        });
}

void DropReport::report() {
    // Cleared before the count is read: a drop after this point is either in
    // the count or noted anew.
    noted_.store(false);
    const std::uint64_t dropped = ring_->dropped();
    // With no new drops, last_ stays put, so the next wake may report at once.
    if (dropped == reported_) return;
    const std::uint64_t count = dropped - reported_;
    reported_ = dropped;
    last_ = std::chrono::steady_clock::now();
    emit(Event{{"event", "diag"}, {"dropped", count}});
}

}  // namespace quenvar::audio::pw

#include "backends/pipewire/stream/block_turn.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <asio/post.hpp>

#include <cassert>

namespace quenvar::audio::pw {

namespace {

// The word: the phase in its low two bits, then whether the device runs,
// then how many threads wait for a change.
enum Phase : std::uint32_t { kQueue = 0, kIdle = 1, kDirect = 2, kClosed = 3 };
constexpr std::uint32_t kPhaseBits = 3;
constexpr std::uint32_t kRunning = 4;
constexpr std::uint32_t kWatcher = 8;  // one per waiting thread

constexpr Phase phase(std::uint32_t state) { return Phase(state & kPhaseBits); }
constexpr std::uint32_t with(std::uint32_t state, Phase next) { return (state & ~kPhaseBits) | next; }

// Bytes of the capture's stereo float frames.
constexpr std::size_t kBytesPerFrame = 2 * sizeof(float);

// The block turn whose block this thread is running, if any.
thread_local const BlockTurn* insideTurn = nullptr;

}  // namespace

std::shared_ptr<BlockTurn> BlockTurn::make(dispatch::Queue& queue, std::shared_ptr<FrameRing> ring, IOBlock block,
                                           std::shared_ptr<DropReport> drops, int output) {
    const int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    const int watchFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0 || watchFd < 0) {
        if (wakeFd >= 0) ::close(wakeFd);
        if (watchFd >= 0) ::close(watchFd);
        return nullptr;
    }
    std::shared_ptr<BlockTurn> turn(
        new BlockTurn(queue, wakeFd, watchFd, std::move(ring), std::move(block), std::move(drops), output));
    asio::post(queue.context(), [turn] { turn->arm(); });
    return turn;
}

BlockTurn::BlockTurn(dispatch::Queue& queue, int wakeFd, int watchFd, std::shared_ptr<FrameRing> ring, IOBlock block,
                     std::shared_ptr<DropReport> drops, int output)
    : queue_(queue),
      wake_(queue.context(), wakeFd),
      wakeFd_(wakeFd),
      watchFd_(watchFd),
      ring_(std::move(ring)),
      block_(std::move(block)),
      drops_(std::move(drops)),
      state_(kQueue),
      samples_(kMaxBlockFrames * ring_->channels()),
      scratch_(kMaxBlockFrames * ring_->channels()),
      outputFd_(output),
      room_(output) {
    buffer_.mNumberChannels = ring_->channels();
    list_.mNumberBuffers = 1;
    list_.mBuffers = &buffer_;
}

BlockTurn::~BlockTurn() {
    // wake_ closes wakeFd_ (on the queue, in close(); or here).
    ::close(watchFd_);
}

void BlockTurn::setRunning(bool running) {
    const std::uint32_t before = running ? state_.fetch_or(kRunning) : state_.fetch_and(~kRunning);
    changed(before);
}

// The data thread. Every CAS that fails here does so because another side
// changed the word (the queue let go, a waiter came, the device stopped):
// the loop looks again.
void BlockTurn::take(const float* const* planes, std::size_t frames) {
    std::uint32_t state = state_.load(std::memory_order_acquire);
    int fits = -1;  // standard output looked at, once a cycle at most
    for (;;) {
        if (!(state & kRunning) || phase(state) == kClosed) return;
        if (phase(state) == kQueue) break;
        assert(phase(state) == kIdle && "only the data thread enters direct");
        // Frames left in the ring (the queue let go as they came) go first.
        if (fits < 0) fits = frames <= kMaxBlockFrames && ring_->empty() && room_.fitsFor(frames * kBytesPerFrame);
        if (fits == 1) {
            if (!state_.compare_exchange_weak(state, with(state, kDirect), std::memory_order_acq_rel)) continue;
            const std::uint32_t channels = ring_->channels();
            float* out = scratch_.data();
            if (channels == 2) {  // the usual case, in a loop the compiler vectorises
                const float* left = planes[0];
                const float* right = planes[1];
                for (std::size_t i = 0; i < frames; ++i) {
                    out[2 * i] = left[i];
                    out[2 * i + 1] = right[i];
                }
            } else {
                for (std::size_t i = 0; i < frames; ++i)
                    for (std::uint32_t c = 0; c < channels; ++c) *out++ = planes[c][i];
            }
            {
                const OutputRoom::Vouch vouch(outputFd_, frames * kBytesPerFrame);
                insideTurn = this;
                deliver(scratch_.data(), frames);
                insideTurn = nullptr;
            }
            // Back to idle, unless the block closed the block turn itself.
            state = with(state, kDirect);
            while (phase(state) == kDirect &&
                   !state_.compare_exchange_weak(state, with(state, kIdle), std::memory_order_acq_rel)) {}
            changed(state);
            return;
        }
        if (state_.compare_exchange_weak(state, with(state, kQueue), std::memory_order_acq_rel)) break;
    }
    // The queue's phase: the ring, and a wake-up.
    const std::size_t written = ring_->writePlanar(planes, frames);
    if (written < frames && drops_) drops_->noteDrop();
    if (written > 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t ignored = write(wakeFd_, &one, sizeof one);
    }
}

void BlockTurn::arm() {
    wake_.async_read_some(asio::buffer(&counter_, sizeof counter_),
                          [self = shared_from_this()](const asio::error_code& error, std::size_t) {
                              if (error || phase(self->state_.load()) == kClosed) return;
                              self->drain();
                              self->arm();
                          });
}

// The queue: every frame of the ring, in blocks, then lets go.
void BlockTurn::drain() {
    std::uint32_t state = state_.load(std::memory_order_acquire);
    for (;;) {
        // Frames that came while the queue let go: take the block back (the
        // data thread does not enter direct while the ring holds any).
        if (phase(state) == kIdle && !ring_->empty()) {
            if (!state_.compare_exchange_weak(state, with(state, kQueue), std::memory_order_acq_rel)) continue;
            state = with(state, kQueue);
        }
        if (phase(state) != kQueue) return;
        if (const std::size_t frames = ring_->read(samples_.data(), kMaxBlockFrames); frames > 0) {
            insideTurn = this;
            deliver(samples_.data(), frames);
            insideTurn = nullptr;
            state = state_.load(std::memory_order_acquire);
            changed(state);  // progress, for settle()
            continue;
        }
        if (state_.compare_exchange_weak(state, with(state, kIdle), std::memory_order_acq_rel)) {
            changed(state);
            state = with(state, kIdle);
        }
    }
}

void BlockTurn::deliver(float* frames, std::size_t count) {
    assert((phase(state_.load()) == kDirect || phase(state_.load()) == kQueue || phase(state_.load()) == kClosed) &&
           "a block runs only in the phase that gives it out");
    buffer_.mData = frames;
    buffer_.mDataByteSize = static_cast<std::uint32_t>(count * ring_->channels() * sizeof(float));
    AudioTimeStamp now;
    now.mSampleTime = sampleTime_;
    now.mHostTime = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
    block_(&now, &list_, &now, &output_, &now);
    sampleTime_ += static_cast<double>(count);
}

void BlockTurn::changed(std::uint32_t before) {
    if (before >= kWatcher) {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t ignored = write(watchFd_, &one, sizeof one);
    }
}

bool BlockTurn::awaitChange(std::chrono::steady_clock::duration limit) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit).count();
    pollfd watched{watchFd_, POLLIN, 0};
    if (::poll(&watched, 1, int(ms)) != 1) return false;
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t ignored = read(watchFd_, &count, sizeof count);
    return true;
}

bool BlockTurn::insideBlock() const { return insideTurn == this || queue_.isCurrent(); }

void BlockTurn::settle() {
    setRunning(false);
    if (insideBlock()) return;
    state_.fetch_add(kWatcher);
    const auto start = std::chrono::steady_clock::now();
    auto progress = start;
    for (;;) {
        const std::uint32_t state = state_.load(std::memory_order_acquire);
        if (phase(state) == kClosed || (phase(state) == kIdle && ring_->empty())) break;
        const auto now = std::chrono::steady_clock::now();
        const auto deadline = std::min(progress + kSettleNoProgress, start + kSettleLimit);
        if (now >= deadline) break;
        if (awaitChange(deadline - now)) progress = std::chrono::steady_clock::now();
    }
    state_.fetch_sub(kWatcher);
}

void BlockTurn::close() {
    const bool inside = insideBlock();
    std::uint32_t state = state_.load(std::memory_order_acquire);
    bool watching = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (phase(state) != kClosed) {
        // The data thread's own block cannot wait (its write cannot): it
        // ends in a moment. From inside it, close at once.
        if (phase(state) == kDirect && !inside) {
            if (!watching) {
                state = state_.fetch_add(kWatcher) + kWatcher;
                watching = true;
                continue;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now < deadline) {
                awaitChange(deadline - now);
                state = state_.load(std::memory_order_acquire);
                continue;
            }
            // Never expected: closed under the block, which then leaves it
            // closed as it returns.
        }
        state_.compare_exchange_weak(state, with(state, kClosed), std::memory_order_acq_rel);
    }
    if (watching) state_.fetch_sub(kWatcher);
    asio::post(wake_.get_executor(), [self = shared_from_this()] {
        asio::error_code ignored;
        self->wake_.close(ignored);
    });
}

}  // namespace quenvar::audio::pw

// Who runs the IO block: the server's data thread or the IO proc's queue.
//
// One atomic word holds the whole block turn. Its phase says who may run the
// block next:
//
//   queue   Frames wait in the ring, or are about to: the queue delivers
//           them, in order, and the data thread only appends to the ring
//           and wakes the queue. Every block turn starts here, so the first
//           block runs on the queue: a block's first call may do what the
//           data thread must not (the capture reports the layout it sees as
//           an event, which allocates and writes standard error).
//   idle    Nobody: the queue let go with the ring empty. The data thread
//           takes the block for one cycle (-> direct) when one write of the
//           cycle's frames to standard output cannot wait (OutputRoom::
//           fitsFor); otherwise it hands the cycle to the queue (-> queue).
//   direct  The data thread is inside the block; it goes back to idle.
//   closed  Uninstalled: nobody runs the block again.
//
// Only the data thread leaves idle for direct, and only when the ring is
// empty; only the queue leaves queue for idle, once it has read the ring
// empty; so blocks never overlap and frames keep their order. Beside the
// phase, the word holds whether the device is running (frames are taken
// only then) and how many threads wait for the block turn to change (in
// settle() and close()); whoever changes it while someone waits wakes them
// through an eventfd. Nothing on the data thread allocates, locks or waits:
// a queue held up by a blocked standard output only fills the ring, and
// frames that do not fit are dropped and counted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>

#include "audio/platform.h"
#include "backends/pipewire/stream/drop_report.h"
#include "backends/pipewire/stream/ring.h"
#include "runtime/dispatch.h"
#include "runtime/output_room.h"
#include "runtime/termination.h"

namespace quenvar::audio::pw {

class BlockTurn : public std::enable_shared_from_this<BlockTurn> {
public:
    // Frames handed to the IO block in one call at most: a backlog after a
    // stall arrives as several blocks, none larger than the capture's staging
    // buffer.
    static constexpr std::size_t kMaxBlockFrames = 4096;
    // How long a stop lets the frames already taken reach the block: until
    // the queue makes no progress for kSettleNoProgress (a stalled reader),
    // or kSettleLimit in all: the stop limits every writer of the stream keeps.
    static constexpr auto kSettleNoProgress = termination::kReaderStallLimit;
    static constexpr auto kSettleLimit = termination::kReaderDrainLimit;

    // The IO proc `block` on `queue`, fed from `ring`; `drops` notes frames
    // the ring could not take; `output`: where the block writes the stream.
    // Null when no eventfd can be made.
    static std::shared_ptr<BlockTurn> make(dispatch::Queue& queue, std::shared_ptr<FrameRing> ring, IOBlock block,
                                           std::shared_ptr<DropReport> drops, int output = STDOUT_FILENO);
    ~BlockTurn();
    BlockTurn(const BlockTurn&) = delete;
    BlockTurn& operator=(const BlockTurn&) = delete;

    // Data thread: one buffer's frames, one plane per channel, to the block
    // now or to the queue. No allocation, no lock, no wait.
    void take(const float* const* planes, std::size_t frames);

    // Any thread: frames are taken only while running.
    void setRunning(bool running);
    // Waits for the frames already taken to reach the block while the queue
    // makes progress (see kSettleNoProgress, kSettleLimit). Not from inside a
    // block; call it without the graph lock.
    void settle();
    // No block runs after this returns (bar the caller's own, when called
    // from inside one), nor ever again. Waits only for a block of the data
    // thread's own, which cannot wait.
    void close();
    // The calling thread is inside this block (on the queue or the data
    // thread).
    bool insideBlock() const;

private:
    BlockTurn(dispatch::Queue& queue, int wakeFd, int watchFd, std::shared_ptr<FrameRing> ring, IOBlock block,
              std::shared_ptr<DropReport> drops, int output);
    // The queue: wait for the data thread's wake-up, then drain().
    void arm();
    void drain();
    // Either side, in the phase that gives it the block.
    void deliver(float* frames, std::size_t count);
    // After a change: wakes the threads waiting in settle() or close(), if any.
    void changed(std::uint32_t before);
    // Waits for a change, up to `limit`; false on timeout.
    bool awaitChange(std::chrono::steady_clock::duration limit);

    dispatch::Queue& queue_;
    asio::posix::stream_descriptor wake_;  // the data thread's wake-up of the queue
    int wakeFd_;
    int watchFd_;  // wakes the threads in settle() and close()
    std::shared_ptr<FrameRing> ring_;
    IOBlock block_;
    std::shared_ptr<DropReport> drops_;
    std::atomic<std::uint32_t> state_;

    // The block's state: only whoever holds the phase touches these.
    std::vector<float> samples_;  // the queue's frames read from the ring
    std::vector<float> scratch_;  // the data thread's interleaved frames
    AudioBuffer buffer_{};
    AudioBufferList list_{};
    AudioBufferList output_{};
    double sampleTime_ = 0.0;
    std::uint64_t counter_ = 0;  // the queue's read of the wake-up
    // Standard output: whether the data thread's block can write it at once.
    int outputFd_;
    OutputRoom room_;
};

}  // namespace quenvar::audio::pw

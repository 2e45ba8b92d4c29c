// The capture stream behind a capture device: a float32 interleaved input
// stream that the server never connects by itself (we link it).
//
// It is not marked node.always-process: on the server versions in use, an
// always-processed stream that takes over streams removed from a sink
// silences that sink for every other stream. So a stream with nothing
// linked gets no cycles, and the IO block then gets no frames (rather than
// silence) until something it taps plays again.
//
// The hand-off to the IO block, from the process callback on the server's
// data thread (one thread woken per cycle in steady state):
//  - When the IO proc's queue is idle with nothing left for it, and standard
//    output is a pipe or local socket that its reader has drained (so the
//    block's write cannot block), the data thread runs the IO block itself,
//    at once.
//  - Otherwise it copies the cycle's frames into a FrameRing and wakes the
//    queue through an eventfd; there, the IO block receives them, in order.
//    Once the data thread has put frames in the ring it runs no block of its
//    own until the queue has taken them all and finished its block, so
//    blocks never overlap and frames keep their order.
// The very first delivery always goes through the queue. Nothing on the data
// thread allocates, locks or waits on the queue: a queue that stalls (a
// blocked standard output) only fills the ring, and frames that do not fit
// are dropped, counted and reported (drop_report.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <pipewire/pipewire.h>

#include "audio/platform.h"
#include "backends/pipewire/drop_report.h"
#include "backends/pipewire/graph.h"
#include "backends/pipewire/ring.h"
#include "runtime/dispatch.h"
#include "runtime/output_room.h"

namespace quenvar::audio::pw {

class CaptureStream {
public:
    // `positions`: channel names (FL, FR, ...), one per channel.
    CaptureStream(Graph& graph, std::string name, std::vector<std::string> positions, std::uint32_t rate);
    // Graph lock held.
    ~CaptureStream();
    CaptureStream(const CaptureStream&) = delete;
    CaptureStream& operator=(const CaptureStream&) = delete;

    // Graph lock held, off the loop thread. Connects the stream and waits
    // until its input ports exist. False on failure or timeout.
    bool connect();
    std::uint32_t nodeId() const { return nodeId_; }
    std::uint32_t channels() const { return static_cast<std::uint32_t>(positions_.size()); }
    std::uint32_t rate() const { return rate_; }
    // The stream's input ports, in port order (graph lock held).
    std::vector<const Port*> inputPorts() const;

    // Graph lock held.
    void setActive(bool active);

    // The IO proc: `block` receives each delivery of frames, on `queue` or
    // on the data thread (see above); one at a time.
    bool install(dispatch::Queue& queue, IOBlock block);
    // Stops deliveries to the block and releases it. Waits (briefly: such a
    // block cannot block) for a block running on the data thread, never for
    // one on the queue, nor from inside a block.
    void uninstall();
    // Frames are handed over only while delivering (the device runs).
    void setDelivering(bool delivering) { delivering_.store(delivering); }
    // Stops delivering, then lets the frames already taken from the server
    // reach the block, while its queue makes progress (a reader that reads);
    // gives up after 0.2 s without progress, or 0.5 s in all, so that a
    // stalled reader holds up no stop. Not from inside a block.
    void finish();

private:
    struct Reader;
    static void onProcess(void* data);
    // Data thread: one buffer's frames to the block or the ring.
    void take(const spa_buffer& buffer);
    // Data thread: the IO block on these planes now, or false (then the
    // frames go to the ring).
    bool runDirect(const float* const* planes, std::size_t frames);
    bool insideBlock() const;
    static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state, const char* error);

    Graph& graph_;
    std::string name_;
    std::vector<std::string> positions_;
    std::uint32_t rate_;
    pw_stream* stream_ = nullptr;
    spa_hook streamHook_{};
    std::uint32_t nodeId_ = SPA_ID_INVALID;
    bool failed_ = false;

    std::shared_ptr<FrameRing> ring_;
    int wakeFd_ = -1;
    std::atomic<bool> delivering_{false};
    std::shared_ptr<Reader> reader_;
    std::shared_ptr<DropReport> drops_;
    // Read by the data thread; the reader it points to lives until this
    // stream is destroyed.
    std::atomic<Reader*> direct_{nullptr};
    std::vector<std::shared_ptr<Reader>> retired_;
    // The data thread is inside (or deciding on) a block of its own.
    std::atomic<bool> directRunning_{false};
    // Interleaved frames of the data thread's own blocks.
    std::vector<float> scratch_;
    // Standard output: whether the data thread's block can write it at once.
    OutputRoom output_;
};

}  // namespace quenvar::audio::pw

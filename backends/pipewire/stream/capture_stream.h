// The capture stream behind a capture device: a float32 interleaved input
// stream that the server never connects by itself (we link it).
//
// It is not marked node.always-process: on the server versions in use, an
// always-processed stream that takes over streams removed from a sink
// silences that sink for every other stream. So a stream with nothing
// linked gets no cycles, and the IO block then gets no frames (rather than
// silence) until something it taps plays again.
//
// Each buffer's frames go to the IO block through a BlockTurn (block_turn.h):
// on the data thread at once when standard output is drained, otherwise
// through a ring to the IO proc's queue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <pipewire/pipewire.h>

#include "audio/platform.h"
#include "backends/pipewire/graph/graph.h"
#include "backends/pipewire/stream/block_turn.h"
#include "backends/pipewire/stream/drop_report.h"
#include "backends/pipewire/stream/ring.h"
#include "runtime/dispatch.h"

namespace quenvar::audio::pw {

class CaptureStream {
public:
    // `positions`: channel names (FL, FR, ...), one per channel.
    CaptureStream(Graph& graph, std::string name, std::vector<std::string> positions, std::uint32_t rate);
    // Graph lock held.
    ~CaptureStream();
    CaptureStream(const CaptureStream&) = delete;
    CaptureStream& operator=(const CaptureStream&) = delete;

    // Graph lock held, off the loop thread. Connects the stream and waits,
    // up to `waitMs`, until its input ports exist. A stream the server
    // refused (an error state) is made again after a pause, twice as long
    // each time, within the same wait. False: the wait is over, or the
    // connection to the server is gone.
    bool connect(int waitMs = 3000);
    std::uint32_t nodeId() const { return nodeId_; }
    std::uint32_t channels() const { return static_cast<std::uint32_t>(positions_.size()); }
    std::uint32_t rate() const { return rate_; }
    // The stream's input ports, in port order (graph lock held).
    std::vector<const Port*> inputPorts() const;

    // Graph lock held.
    void setActive(bool active);

    // The IO proc: `block` receives each delivery of frames, on `queue` or
    // on the data thread (see block_turn.h); one at a time.
    bool install(dispatch::Queue& queue, IOBlock block);
    // Stops deliveries to the block and gives up its block turn, for the
    // caller to close() without the graph lock (null when none is
    // installed).
    std::shared_ptr<BlockTurn> detach();
    // detach(), then close(): no block runs after this returns.
    void uninstall();
    // Frames are handed over only while delivering (the device runs).
    void setDelivering(bool delivering);
    // The block turn installed, if any: for settle() without the graph lock.
    std::shared_ptr<BlockTurn> turn() const { return turn_; }

private:
    // One attempt: creates and connects the stream, then waits for its
    // ports until `deadline`.
    bool attempt(std::chrono::steady_clock::time_point deadline);
    void destroyStream();
    static void onProcess(void* data);
    // Data thread: one buffer's frames to the block turn.
    void take(const spa_buffer& buffer);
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
    std::shared_ptr<DropReport> drops_;
    std::shared_ptr<BlockTurn> turn_;
    // What the data thread hands frames to; the block turns it may still hold
    // live until this stream is destroyed.
    std::atomic<BlockTurn*> current_{nullptr};
    std::vector<std::shared_ptr<BlockTurn>> retired_;
};

}  // namespace quenvar::audio::pw

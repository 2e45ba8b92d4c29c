// The capture stream behind a capture device: a float32 interleaved input
// stream that the server never connects by itself (we link it).
//
// It is not marked node.always-process: on the server versions in use, an
// always-processed stream that takes over streams removed from a sink
// silences that sink for every other stream. So a stream with nothing
// linked gets no cycles, and the IO block then gets no frames (rather than
// silence) until something it taps plays again.
//
// Its process callback, on the server's data thread, copies each cycle's
// frames into a FrameRing and wakes the IO proc's queue through an eventfd;
// there, the IO block receives the frames. Nothing on the data thread
// allocates, locks or waits on the queue: a queue that stalls (a blocked
// standard output) only fills the ring, and frames that do not fit are
// dropped and counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <pipewire/pipewire.h>

#include "runtime/dispatch.h"
#include "audio/pipewire/graph.h"
#include "audio/pipewire/ring.h"
#include "audio/platform.h"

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

    // The IO proc: `block` runs on `queue` with each delivery of frames. One
    // at a time. Not under the graph lock.
    bool install(dispatch::Queue& queue, IOBlock block);
    // Stops deliveries to the block and releases it; never waits for a block
    // that is running (may be called from inside it).
    void uninstall();
    bool installed() const { return reader_ != nullptr; }
    // Frames are handed over only while delivering (the device runs).
    void setDelivering(bool delivering) { delivering_.store(delivering, std::memory_order_release); }

    std::uint64_t dropped() const { return ring_->dropped(); }

private:
    struct Reader;
    static void onProcess(void* data);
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
};

}  // namespace quenvar::audio::pw

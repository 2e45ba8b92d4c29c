// Surviving a restart of the audio server: say that it went, keep the model
// (taps, capture devices, their IO procs and running state), and when the
// server is back, rebuild on the new connection what lived on the old one.
#include <chrono>
#include <thread>

#include "backends/pipewire/pw_platform.h"
#include "events/events.h"

namespace quenvar::audio::pw {

void PipeWirePlatform::serverLost() {
    assertOwner();
    if (lost_) return;
    lost_ = true;
    emit({{"event", "diag"}, {"server", "lost"}});
    // Nothing here waits for the server: the process keeps answering its
    // signals and its parent's death. The thread ends once the server is back.
    std::thread([this] { reconnectUntilBack(); }).detach();
}

// Lock held. Streams, links and proxies of the old connection go before it
// does; links muting removed went with the old server instance.
void PipeWirePlatform::dropServerObjects() {
    assertOwner();
    for (auto& [id, device] : aggregates_) {
        for (auto& [ports, link] : device->links) destroyLink(*link);
        device->links.clear();
        device->stream.reset();
    }
    for (const auto& link : fallbacks_) pw_proxy_destroy(link.proxy);
    fallbacks_.clear();
    removed_.clear();
    removing_.clear();
    savedTargets_.clear();
    saveRecord();
    // Serials start again with the new instance.
    processes_.serverReplaced();
    sinkIds_.clear();
}

// Lock held (released while a stream connects). False: try again later.
bool PipeWirePlatform::rebuildStreams() {
    assertOwner();
    std::vector<ObjectID> ids;
    for (const auto& [id, device] : aggregates_)
        if (!device->stream) ids.push_back(id);
    for (ObjectID id : ids) {
        Aggregate* device = aggregate(id);
        if (device == nullptr) continue;
        std::vector<std::string> positions = {"FL", "FR"};
        if (auto tap = taps_.find(device->tap); tap != taps_.end()) positions = tap->second.positions;
        auto stream = std::make_unique<CaptureStream>(graph_, device->name, positions, device->rate);
        if (!stream->connect()) return false;
        // Connecting let go of the lock: the device may have been destroyed.
        device = aggregate(id);
        if (device == nullptr) continue;
        if (device->proc != 0 && !stream->install(*device->queue, device->block)) return false;
        if (device->running) {
            stream->setDelivering(true);
            stream->setActive(true);
        }
        device->stream = std::move(stream);
    }
    return true;
}

void PipeWirePlatform::reconnectUntilBack() {
    {
        Graph::Lock lock(graph_);
        if (!handingBack_) dropServerObjects();
    }
    bool connected = false;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        Graph::Lock lock(graph_);
        // A hand-back on the old connection ends first (it sees the failure).
        if (handingBack_) continue;
        if (connected && graph_.failed()) connected = false;  // gone again meanwhile
        if (!connected) {
            dropServerObjects();
            connected = graph_.reconnect();
            if (!connected) continue;
        }
        if (!rebuildStreams() || graph_.failed()) continue;
        lost_ = false;
        reconcile();
        graph_.sync(1000);
        emit({{"event", "diag"}, {"server", "back"}});
        return;
    }
}

}  // namespace quenvar::audio::pw

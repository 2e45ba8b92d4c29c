#include "audio/pipewire/pw_platform.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "audio/pipewire/statuses.h"

namespace quenvar::audio::pw {

namespace {

constexpr std::string_view kOutputStream = "Stream/Output/Audio";

std::vector<const Port*> outputPorts(const Graph& graph, std::uint32_t node) {
    std::vector<const Port*> result;
    for (const auto& [id, port] : graph.ports())
        if (port.nodeId == node && port.output && !port.monitor) result.push_back(&port);
    std::sort(result.begin(), result.end(), [](const Port* a, const Port* b) { return a->index < b->index; });
    return result;
}

std::vector<const Port*> inputPorts(const Graph& graph, std::uint32_t node) {
    std::vector<const Port*> result;
    for (const auto& [id, port] : graph.ports())
        if (port.nodeId == node && !port.output && !port.monitor) result.push_back(&port);
    std::sort(result.begin(), result.end(), [](const Port* a, const Port* b) { return a->index < b->index; });
    return result;
}

// Which of the capture's channels a source channel that it does not have
// goes to, for a stereo capture.
std::string_view stereoSide(std::string_view channel) {
    if (channel == "FL" || channel == "RL" || channel == "SL" || channel == "FLC" || channel == "RLC" ||
        channel == "TFL" || channel == "TRL")
        return "FL";
    if (channel == "FR" || channel == "RR" || channel == "SR" || channel == "FRC" || channel == "RRC" ||
        channel == "TFR" || channel == "TRR")
        return "FR";
    return {};
}

// Asks the server's link factory for a link from one port to another. A
// lingering link outlives our connection; ours do not.
pw_proxy* newLink(Graph& graph, const Port& out, const Port& in, bool linger) {
    pw_properties* props = pw_properties_new(PW_KEY_OBJECT_LINGER, linger ? "true" : "false", nullptr);
    pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", out.nodeId);
    pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u", out.id);
    pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", in.nodeId);
    pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u", in.id);
    auto* proxy = static_cast<pw_proxy*>(
        pw_core_create_object(graph.core(), "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, &props->dict, 0));
    pw_properties_free(props);
    return proxy;
}

}  // namespace

PipeWirePlatform::PipeWirePlatform() = default;

PipeWirePlatform::~PipeWirePlatform() {
    if (!graph_.connected()) return;
    Graph::Lock lock(graph_);
    for (auto& [id, aggregate] : aggregates_) {
        for (auto& [ports, link] : aggregate->links) destroyLink(*link);
        aggregate->stream.reset();
    }
    aggregates_.clear();
}

bool PipeWirePlatform::start() {
    if (!graph_.connect()) return false;
    Graph::Lock lock(graph_);
    graph_.setOnChange([this] { reconcile(); });
    // Links that a process gone without putting them back left removed.
    auto orphans = MuteRecord::takeOrphans(graph_.cookie());
    for (const auto& link : orphans) putBack(link);
    if (!orphans.empty()) graph_.sync();
    started_ = true;
    return true;
}

// --- the model -----------------------------------------------------------

bool PipeWirePlatform::isSink(const Node& node) {
    return node.mediaClass == "Audio/Sink" || node.mediaClass == "Audio/Duplex";
}

ObjectID PipeWirePlatform::sinkId(const Node& sink) {
    auto [entry, inserted] = sinkIds_.try_emplace(sink.serial, nextId_);
    if (inserted) ++nextId_;
    return entry->second;
}

const Node* PipeWirePlatform::sink(ObjectID id) {
    for (const auto& [nodeId, node] : graph_.nodes())
        if (node->ready && isSink(*node) && sinkId(*node) == id) return node.get();
    return nullptr;
}

const Node* PipeWirePlatform::sinkNamed(std::string_view name) const {
    for (const auto& [nodeId, node] : graph_.nodes())
        if (node->ready && isSink(*node) && prop(node->props, PW_KEY_NODE_NAME) == name) return node.get();
    return nullptr;
}

std::vector<std::string> PipeWirePlatform::sinkPositions(const Node& sink) const {
    std::vector<std::string> positions;
    for (const Port* port : inputPorts(graph_, sink.id))
        positions.push_back(port->channel.empty() ? "AUX" + std::to_string(positions.size()) : port->channel);
    if (positions.empty()) {
        std::int64_t channels = propInt(sink.props, PW_KEY_AUDIO_CHANNELS).value_or(2);
        if (channels == 2 || channels < 1 || channels > 64) return {"FL", "FR"};
        for (std::int64_t i = 0; i < channels; ++i) positions.push_back("AUX" + std::to_string(i));
    }
    return positions;
}

// The sinks a process's streams play to, the ones muting took away included.
std::vector<ObjectID> PipeWirePlatform::devicesOf(const Process& process) {
    std::vector<ObjectID> devices;
    auto add = [&](std::uint32_t sinkNode) {
        const Node* node = graph_.node(sinkNode);
        if (node == nullptr || !node->ready || !isSink(*node)) return;
        ObjectID id = sinkId(*node);
        if (std::find(devices.begin(), devices.end(), id) == devices.end()) devices.push_back(id);
    };
    for (const Node* stream : process.nodes) {
        for (const auto& [id, link] : graph_.links())
            if (link.outNode == stream->id && !removing_.count(id)) add(link.inNode);
        for (const auto& removed : removed_) {
            const Port* out = graph_.portBySerial(removed.link.outPort);
            const Port* in = graph_.portBySerial(removed.link.inPort);
            if (out != nullptr && in != nullptr && out->nodeId == stream->id) add(in->nodeId);
        }
    }
    return devices;
}

// The output streams a tap takes in.
std::vector<const Node*> PipeWirePlatform::tappedNodes(const Tap& tap) {
    std::vector<const Node*> result;
    const auto& listed = tap.description.processList();
    auto isListed = [&](ObjectID id) { return std::find(listed.begin(), listed.end(), id) != listed.end(); };
    if (tap.description.kind() == TapDescription::Kind::global) {
        std::set<const Node*> excluded;
        for (const auto& process : processes_.processes())
            if (isListed(process.id)) excluded.insert(process.nodes.begin(), process.nodes.end());
        for (const auto& [id, node] : graph_.nodes())
            if (node->ready && node->mediaClass == kOutputStream && !excluded.count(node.get()))
                result.push_back(node.get());
        return result;
    }
    const Node* device = nullptr;
    if (tap.description.kind() == TapDescription::Kind::device) {
        device = sinkNamed(tap.description.deviceUID());
        if (device == nullptr) return result;
    }
    for (const auto& process : processes_.processes()) {
        if (!isListed(process.id)) continue;
        for (const Node* node : process.nodes) {
            if (device == nullptr) {
                result.push_back(node);
                continue;
            }
            // Per device: only the streams that play to that sink.
            bool plays = false;
            for (const auto& [id, link] : graph_.links())
                if (link.outNode == node->id && link.inNode == device->id) plays = true;
            for (const auto& removed : removed_) {
                const Port* out = graph_.portBySerial(removed.link.outPort);
                const Port* in = graph_.portBySerial(removed.link.inPort);
                if (out && in && out->nodeId == node->id && in->nodeId == device->id) plays = true;
            }
            if (plays) result.push_back(node);
        }
    }
    return result;
}

PipeWirePlatform::Aggregate* PipeWirePlatform::aggregate(ObjectID id) {
    auto it = aggregates_.find(id);
    return it == aggregates_.end() ? nullptr : it->second.get();
}

// --- links ---------------------------------------------------------------

// Brings every capture device's links in line with its tap, and removes the
// links to sinks of what a running muting tap takes in. Runs on the loop
// thread after every change of the graph, and at once when a tap changes.
void PipeWirePlatform::reconcile() {
    if (!started_) return;
    for (auto& [id, aggregate] : aggregates_) {
        auto tap = taps_.find(aggregate->tap);
        if (!aggregate->stream || aggregate->stream->nodeId() == SPA_ID_INVALID) continue;
        std::set<std::pair<std::uint32_t, std::uint32_t>> wanted;
        if (tap != taps_.end())
            for (const Node* node : tappedNodes(tap->second)) linkNode(*aggregate, *node, wanted);
        // New links first, then the old ones go: a change of description
        // never leaves the stream without its sources.
        for (const auto& ports : wanted) {
            auto existing = aggregate->links.find(ports);
            if (existing != aggregate->links.end() && existing->second->failed) {
                destroyLink(*existing->second);
                aggregate->links.erase(existing);
                existing = aggregate->links.end();
            }
            if (existing == aggregate->links.end()) createLink(*aggregate, ports.first, ports.second);
        }
        for (auto it = aggregate->links.begin(); it != aggregate->links.end();) {
            if (wanted.count(it->first) == 0) {
                destroyLink(*it->second);
                it = aggregate->links.erase(it);
            } else {
                ++it;
            }
        }
        if (aggregate->running && tap != taps_.end() &&
            tap->second.description.isMuted() == MuteBehavior::mutedWhenTapped)
            muteLinks(*aggregate);
    }
    // Forget removals the server has carried out.
    for (auto it = removing_.begin(); it != removing_.end();)
        it = graph_.links().count(*it) ? std::next(it) : removing_.erase(it);
}

void PipeWirePlatform::linkNode(Aggregate& aggregate, const Node& source,
                                std::set<std::pair<std::uint32_t, std::uint32_t>>& wanted) const {
    const auto ours = aggregate.stream->inputPorts();
    const auto outs = outputPorts(graph_, source.id);
    if (ours.empty() || outs.empty()) return;
    if (outs.size() == 1 || ours.size() == 1) {
        for (const Port* out : outs)
            for (const Port* in : ours) wanted.insert({out->id, in->id});
        return;
    }
    for (std::size_t i = 0; i < outs.size(); ++i) {
        const Port* out = outs[i];
        const Port* match = nullptr;
        for (const Port* in : ours)
            if (!out->channel.empty() && in->channel == out->channel) match = in;
        if (match == nullptr && ours.size() == 2) {
            std::string_view side = stereoSide(out->channel);
            for (const Port* in : ours)
                if (!side.empty() && in->channel == side) match = in;
            if (match == nullptr && side.empty() && (out->channel == "FC" || out->channel == "MONO")) {
                for (const Port* in : ours) wanted.insert({out->id, in->id});
                continue;
            }
            if (match == nullptr && out->channel == "LFE") continue;
        }
        if (match == nullptr) match = ours[i % ours.size()];
        wanted.insert({out->id, match->id});
    }
}

void PipeWirePlatform::createLink(Aggregate& aggregate, std::uint32_t outPort, std::uint32_t inPort) {
    static const pw_proxy_events events = [] {
        pw_proxy_events e{};
        e.version = PW_VERSION_PROXY_EVENTS;
        e.error = [](void* data, int, int, const char*) { static_cast<OwnLink*>(data)->failed = true; };
        e.removed = [](void* data) { static_cast<OwnLink*>(data)->failed = true; };
        return e;
    }();
    const Port* out = nullptr;
    const Port* in = nullptr;
    if (auto it = graph_.ports().find(outPort); it != graph_.ports().end()) out = &it->second;
    if (auto it = graph_.ports().find(inPort); it != graph_.ports().end()) in = &it->second;
    if (out == nullptr || in == nullptr) return;
    auto* proxy = newLink(graph_, *out, *in, false);
    if (proxy == nullptr) return;
    auto link = std::make_unique<OwnLink>();
    link->aggregate = &aggregate;
    link->proxy = proxy;
    pw_proxy_add_listener(proxy, &link->hook, &events, link.get());
    aggregate.links[{outPort, inPort}] = std::move(link);
}

void PipeWirePlatform::destroyLink(OwnLink& link) {
    if (link.proxy == nullptr) return;
    spa_hook_remove(&link.hook);
    pw_proxy_destroy(link.proxy);
    link.proxy = nullptr;
}

// Takes the tapped streams away from the sinks while the tap is read.
void PipeWirePlatform::muteLinks(Aggregate& aggregate) {
    auto tap = taps_.find(aggregate.tap);
    if (tap == taps_.end()) return;
    std::set<std::uint32_t> tapped;
    for (const Node* node : tappedNodes(tap->second)) tapped.insert(node->id);
    bool changed = false;
    for (const auto& [id, link] : graph_.links()) {
        if (!tapped.count(link.outNode) || removing_.count(id)) continue;
        const Node* target = graph_.node(link.inNode);
        if (target == nullptr || !isSink(*target)) continue;
        auto out = graph_.ports().find(link.outPort);
        auto in = graph_.ports().find(link.inPort);
        if (out == graph_.ports().end() || in == graph_.ports().end()) continue;
        removed_.push_back({aggregate.id, {out->second.serial, in->second.serial}});
        removing_.insert(id);
        pw_registry_destroy(graph_.registry(), id);
        changed = true;
    }
    if (changed) saveRecord();
}

// Gives back the links that a muting device removed (but those of the
// streams in `keep`), unless another running muting device takes those
// streams in: its removals then hold them.
void PipeWirePlatform::restoreLinks(ObjectID aggregateId, const std::set<std::uint32_t>* keep) {
    bool changed = false;
    for (auto& removed : removed_) {
        if (removed.aggregate != aggregateId) continue;
        const Port* out = graph_.portBySerial(removed.link.outPort);
        if (keep != nullptr && out != nullptr && keep->count(out->nodeId)) continue;
        changed = true;
        ObjectID keeper = UNKNOWN;
        for (auto& [id, other] : aggregates_) {
            if (id == aggregateId || !other->running) continue;
            auto tap = taps_.find(other->tap);
            if (tap == taps_.end() || tap->second.description.isMuted() != MuteBehavior::mutedWhenTapped) continue;
            for (const Node* node : tappedNodes(tap->second))
                if (out != nullptr && node->id == out->nodeId) keeper = id;
        }
        if (keeper != UNKNOWN) {
            removed.aggregate = keeper;
        } else {
            putBack(removed.link);
            removed.aggregate = UNKNOWN;
        }
    }
    std::erase_if(removed_, [](const Removed& removed) { return removed.aggregate == UNKNOWN; });
    if (changed) {
        saveRecord();
        // The links exist on the server before anything else happens, the
        // end of the process included.
        if (!graph_.inLoopThread()) graph_.sync(1000);
    }
}

// Makes a link again, one that outlives this process, as the session manager
// made it; unless its ports are gone or they are linked already.
void PipeWirePlatform::putBack(const RemovedLink& removed) {
    const Port* out = graph_.portBySerial(removed.outPort);
    const Port* in = graph_.portBySerial(removed.inPort);
    if (out == nullptr || in == nullptr) return;
    for (const auto& [id, link] : graph_.links())
        if (link.outPort == out->id && link.inPort == in->id && !removing_.count(id)) return;
    auto* proxy = newLink(graph_, *out, *in, true);
    // The proxy is kept: releasing it could take the link with it.
    if (proxy != nullptr) restoredLinks_.push_back(proxy);
}

void PipeWirePlatform::saveRecord() {
    std::vector<RemovedLink> links;
    for (const auto& removed : removed_) links.push_back(removed.link);
    record_.save(graph_.cookie(), links);
}

// The one property written: a tap's description. The capture device over it
// is relinked in place: same stream, same UUID, no gap.
OSStatus PipeWirePlatform::setPropertyData(ObjectID object, const PropertyAddress& address, std::uint32_t,
                                           const void*, std::uint32_t size, const void* data) {
    if (!graph_.connected()) return kNoServer;
    Graph::Lock lock(graph_);
    auto tap = taps_.find(object);
    if (tap == taps_.end()) return kBadObject;
    if (address.selector != selector::tapDescription) return kUnknownProperty;
    if (size != sizeof(const TapDescription*) || data == nullptr) return kBadSize;
    const TapDescription* description = nullptr;
    std::memcpy(&description, data, sizeof description);
    if (description == nullptr) return kBadSize;
    if (description->kind() != tap->second.description.kind()) return kIllegal;
    tap->second.description = *description;
    // Streams it no longer takes in get their sinks back.
    std::set<std::uint32_t> tapped;
    for (const Node* node : tappedNodes(tap->second)) tapped.insert(node->id);
    for (auto& [id, device] : aggregates_)
        if (device->tap == object) restoreLinks(id, &tapped);
    reconcile();
    return 0;
}

// --- taps, capture devices, IO procs -------------------------------------

OSStatus PipeWirePlatform::createProcessTap(const TapDescription& description, ObjectID& outTap) {
    if (!graph_.connected()) return kNoServer;
    Graph::Lock lock(graph_);
    Tap tap{description, {"FL", "FR"}};
    if (description.kind() == TapDescription::Kind::device) {
        const Node* device = sinkNamed(description.deviceUID());
        if (device == nullptr) return kNoDevice;
        tap.positions = sinkPositions(*device);
    }
    outTap = nextId_++;
    taps_.emplace(outTap, std::move(tap));
    return 0;
}

OSStatus PipeWirePlatform::destroyProcessTap(ObjectID tap) {
    if (!graph_.connected()) return kNoServer;
    Graph::Lock lock(graph_);
    if (taps_.erase(tap) == 0) return kBadObject;
    reconcile();
    return 0;
}

OSStatus PipeWirePlatform::createAggregateDevice(const nlohmann::json& description, ObjectID& outDevice) {
    if (!graph_.connected()) return kNoServer;
    if (!description.is_object()) return kIllegal;
    Graph::Lock lock(graph_);
    // The tap it lists, by its description's UUID.
    ObjectID tapId = UNKNOWN;
    auto taps = description.find("taps");
    if (taps != description.end() && taps->is_array() && !taps->empty() && (*taps)[0].is_object()) {
        auto uid = (*taps)[0].find("uid");
        if (uid != (*taps)[0].end() && uid->is_string()) {
            auto wanted = Uuid::parse(uid->get<std::string>());
            for (const auto& [id, tap] : taps_)
                if (wanted && tap.description.UUID() == *wanted) tapId = id;
        }
    }
    if (tapId == UNKNOWN) return kBadObject;

    auto device = std::make_unique<Aggregate>();
    device->tap = tapId;
    device->name = description.value("name", std::string("Quenvar"));
    device->uid = description.value("uid", std::string());
    device->stream =
        std::make_unique<CaptureStream>(graph_, device->name, taps_.at(tapId).positions, graph_.rate());
    if (!device->stream->connect()) return kIllegal;
    device->id = nextId_++;
    outDevice = device->id;
    aggregates_[device->id] = std::move(device);
    reconcile();
    // The links exist on the server when the device is handed out.
    graph_.sync();
    return 0;
}

OSStatus PipeWirePlatform::destroyAggregateDevice(ObjectID deviceId) {
    if (!graph_.connected()) return kNoServer;
    Graph::Lock lock(graph_);
    Aggregate* device = aggregate(deviceId);
    if (device == nullptr) return kBadObject;
    device->running = false;
    restoreLinks(deviceId);
    for (auto& [ports, link] : device->links) destroyLink(*link);
    device->links.clear();
    device->stream.reset();
    aggregates_.erase(deviceId);
    return 0;
}

OSStatus PipeWirePlatform::createIOProcIDWithBlock(IOProcID& outProc, ObjectID deviceId, dispatch::Queue& queue,
                                                   IOBlock block) {
    if (!graph_.connected()) return kNoServer;
    Graph::Lock lock(graph_);
    Aggregate* device = aggregate(deviceId);
    if (device == nullptr) return kBadObject;
    if (device->proc != 0 || !block) return kIllegal;
    if (!device->stream->install(queue, std::move(block))) return kIllegal;
    device->proc = nextProc_++;
    outProc = device->proc;
    return 0;
}

OSStatus PipeWirePlatform::destroyIOProcID(ObjectID deviceId, IOProcID proc) {
    if (!graph_.connected()) return kNoServer;
    Graph::Lock lock(graph_);
    Aggregate* device = aggregate(deviceId);
    if (device == nullptr) return kBadObject;
    if (device->proc != proc || proc == 0) return kIllegal;
    device->stream->uninstall();
    device->proc = 0;
    return 0;
}

OSStatus PipeWirePlatform::deviceStart(ObjectID deviceId, IOProcID proc) {
    if (!graph_.connected()) return kNoServer;
    Graph::Lock lock(graph_);
    Aggregate* device = aggregate(deviceId);
    if (device == nullptr) return kBadObject;
    if (proc != device->proc || proc == 0) return kIllegal;
    device->stream->setActive(true);
    device->stream->setDelivering(true);
    device->running = true;
    reconcile();
    graph_.sync();
    return 0;
}

OSStatus PipeWirePlatform::deviceStop(ObjectID deviceId, IOProcID proc) {
    if (!graph_.connected()) return kNoServer;
    Graph::Lock lock(graph_);
    Aggregate* device = aggregate(deviceId);
    if (device == nullptr) return kBadObject;
    if (proc != device->proc) return kIllegal;
    // Frames already taken from the server still reach the IO block, as long
    // as its reader reads.
    device->stream->finish();
    device->stream->setActive(false);
    device->running = false;
    restoreLinks(deviceId);
    return 0;
}

void PipeWirePlatform::sleepForTimeInterval(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Every way out of the process comes here: give the listener back every
// stream that muting took away, and make sure the server has done so before
// the connection closes.
void PipeWirePlatform::willExit() {
    if (!graph_.connected()) return;
    Graph::Lock lock(graph_);
    bool restored = false;
    for (auto& [id, device] : aggregates_) {
        device->running = false;
        device->stream->setDelivering(false);
    }
    for (auto& [id, device] : aggregates_) {
        if (std::any_of(removed_.begin(), removed_.end(), [&](const Removed& r) { return r.aggregate == id; })) {
            restoreLinks(id);
            restored = true;
        }
    }
    if (!removed_.empty()) {
        for (const auto& removed : removed_) putBack(removed.link);
        removed_.clear();
        saveRecord();
        restored = true;
    }
    if (restored) graph_.sync(1000);
}

}  // namespace quenvar::audio::pw

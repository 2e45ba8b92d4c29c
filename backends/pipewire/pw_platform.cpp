#include "backends/pipewire/pw_platform.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "audio/statuses.h"
#include "backends/pipewire/graph/identity.h"
#include "backends/pipewire/graph/link_policy.h"
#include "backends/pipewire/muting/hand_back.h"
#include "backends/pipewire/muting/record_check.h"
#include "events/events.h"

namespace quenvar::audio::pw {

PipeWirePlatform::PipeWirePlatform(std::unique_ptr<Guardian> guardian) : guardian_(std::move(guardian)) {}

PipeWirePlatform::~PipeWirePlatform() {
    if (handBackThread_.joinable()) {
        {
            std::lock_guard lock(workMutex_);
            quitting_ = true;
        }
        work_.notify_one();
        handBackThread_.join();
    }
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
    graph_.setOnChange([this] {
        assertOwner();  // on the loop thread, which holds the lock while it dispatches
        reconcile();
    });
    graph_.setOnLost([this] { serverLost(); });
    // What a process gone without giving it back left muted: ours until it
    // is back (our record and our guardian hold it meanwhile). Only what
    // muting could have taken is given back: a record asking for anything
    // else is left where it is, reported, and nothing of it is done.
    Orphans found = MuteRecord::takeOrphans(MuteRecord::serverAddress(), graph_.cookie());
    for (const auto& file : found.unreadable) reportRecord("unreadable", file);
    Muted orphans;
    std::vector<std::string> files;
    for (auto& record : found.records) {
        if (!restorable(record.muted, graph_)) {
            reportRecord("refused", record.file);
            continue;
        }
        orphans.links.insert(orphans.links.end(), record.muted.links.begin(), record.muted.links.end());
        orphans.targets.insert(orphans.targets.end(), record.muted.targets.begin(), record.muted.targets.end());
        files.push_back(record.file);
    }
    if (!orphans.empty()) {
        std::string why;
        if (!record_.save(graph_.cookie(), orphans, why)) reportRecord(why);
        if (guardian_) guardian_->hold(graph_.cookie(), orphans);
    }
    for (const auto& file : files) MuteRecord::removeFile(file);
    if (!orphans.empty()) {
        handingBack_ = true;
        fallbacks_ = handBack(graph_, orphans);
        handingBack_ = false;
        saveRecord();
    }
    handBackThread_ = std::thread([this] { handBackLoop(); });
    started_ = true;
    return true;
}

// Once per process and problem: {"event":"diag","muteRecord":why[,"file":name]}.
void PipeWirePlatform::reportRecord(const std::string& why, const std::string& file) {
    assertOwner();
    if (!recordReports_.insert(why + "/" + file).second) return;
    Event event{{"event", "diag"}, {"muteRecord", why}};
    if (!file.empty()) event["file"] = file;
    emit(event);
}

// --- the model -----------------------------------------------------------

bool PipeWirePlatform::isSink(const Node& node) { return isSinkNode(node); }

ObjectID PipeWirePlatform::sinkId(const Node& sink) {
    assertOwner();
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
    assertOwner();
    std::vector<ObjectID> devices;
    auto add = [&](std::uint32_t sinkNode) {
        assertOwner();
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
    assertOwner();
    std::vector<const Node*> result;
    const auto& listed = tap.description.processList();
    auto isListed = [&](ObjectID id) { return std::find(listed.begin(), listed.end(), id) != listed.end(); };
    if (tap.description.kind() == TapDescription::Kind::global) {
        std::set<const Node*> excluded;
        for (const auto& process : processes_.processes())
            if (isListed(process.id)) excluded.insert(process.nodes.begin(), process.nodes.end());
        for (const auto& [id, node] : graph_.nodes())
            if (isOutputStream(graph_, *node) && !excluded.count(node.get())) result.push_back(node.get());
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
    assertOwner();
    auto it = aggregates_.find(id);
    return it == aggregates_.end() ? nullptr : it->second.get();
}

// The one property written: a tap's description. The capture device over it
// is relinked in place: same stream, same UUID, no gap.
OSStatus PipeWirePlatform::setPropertyData(ObjectID object, const PropertyAddress& address, std::uint32_t, const void*,
                                           std::uint32_t size, const void* data) {
    Graph::Lock lock(graph_);
    if (!online()) return status::noServer;
    auto tap = taps_.find(object);
    if (tap == taps_.end()) return status::unknownObject;
    if (address.selector != selector::tapDescription) return status::unknownProperty;
    if (size != sizeof(const TapDescription*) || data == nullptr) return status::badSize;
    const TapDescription* description = nullptr;
    std::memcpy(&description, data, sizeof description);
    if (description == nullptr) return status::badSize;
    if (description->kind() != tap->second.description.kind()) return status::illegalOperation;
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
    Graph::Lock lock(graph_);
    if (!online()) return status::noServer;
    // Muting needs a record nobody else can touch: without one, no muting.
    if (description.isMuted() == MuteBehavior::mutedWhenTapped) {
        std::string why;
        if (!MuteRecord::usable(why)) {
            reportRecord(why);
            return status::noRecord;
        }
    }
    Tap tap{description, {"FL", "FR"}};
    if (description.kind() == TapDescription::Kind::device) {
        const Node* device = sinkNamed(description.deviceUID());
        if (device == nullptr) return status::noDevice;
        tap.positions = sinkPositions(*device);
    }
    outTap = nextId_++;
    taps_.emplace(outTap, std::move(tap));
    return 0;
}

// Destroying and stopping also work while the server is away: they change
// the model, and nothing of theirs is rebuilt when it returns.
OSStatus PipeWirePlatform::destroyProcessTap(ObjectID tap) {
    Graph::Lock lock(graph_);
    if (taps_.erase(tap) == 0) return status::unknownObject;
    reconcile();
    return 0;
}

OSStatus PipeWirePlatform::createAggregateDevice(const nlohmann::json& description, ObjectID& outDevice) {
    if (!description.is_object()) return status::illegalOperation;
    Graph::Lock lock(graph_);
    if (!online()) return status::noServer;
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
    if (tapId == UNKNOWN) return status::unknownObject;

    auto device = std::make_unique<Aggregate>();
    device->tap = tapId;
    device->name = description.value("name", std::string("Quenvar"));
    device->uid = description.value("uid", std::string());
    device->rate = graph_.rate();
    device->stream = std::make_unique<CaptureStream>(graph_, device->name, taps_.at(tapId).positions, device->rate);
    if (!device->stream->connect(serverWaitMs(3000))) return online() ? status::illegalOperation : status::noServer;
    device->id = nextId_++;
    outDevice = device->id;
    aggregates_[device->id] = std::move(device);
    reconcile();
    // The links exist on the server when the device is handed out.
    graph_.sync(serverWaitMs(2000));
    return 0;
}

OSStatus PipeWirePlatform::destroyAggregateDevice(ObjectID deviceId) {
    Graph::Lock lock(graph_);
    Aggregate* device = aggregate(deviceId);
    if (device == nullptr) return status::unknownObject;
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
    Graph::Lock lock(graph_);
    if (!online()) return status::noServer;
    Aggregate* device = aggregate(deviceId);
    if (device == nullptr) return status::unknownObject;
    if (device->proc != 0 || !block) return status::illegalOperation;
    if (!device->stream->install(queue, block)) return status::illegalOperation;
    // Kept to install it again on the stream rebuilt after a server restart.
    device->queue = &queue;
    device->block = std::move(block);
    device->proc = nextProc_++;
    outProc = device->proc;
    return 0;
}

OSStatus PipeWirePlatform::destroyIOProcID(ObjectID deviceId, IOProcID proc) {
    std::shared_ptr<BlockTurn> turn;
    {
        Graph::Lock lock(graph_);
        Aggregate* device = aggregate(deviceId);
        if (device == nullptr) return status::unknownObject;
        if (device->proc != proc || proc == 0) return status::illegalOperation;
        if (device->stream) turn = device->stream->detach();
        device->proc = 0;
        device->queue = nullptr;
        device->block = nullptr;
    }
    // Waits (for a block of the data thread's own, which cannot wait)
    // without the graph lock.
    if (turn) turn->close();
    return 0;
}

OSStatus PipeWirePlatform::deviceStart(ObjectID deviceId, IOProcID proc) {
    Graph::Lock lock(graph_);
    if (!online()) return status::noServer;
    Aggregate* device = aggregate(deviceId);
    if (device == nullptr) return status::unknownObject;
    if (proc != device->proc || proc == 0) return status::illegalOperation;
    // Delivering before the stream runs: the first cycle's frames are kept.
    device->stream->setDelivering(true);
    device->stream->setActive(true);
    device->running = true;
    reconcile();
    graph_.sync(serverWaitMs(2000));
    anyStarted_ = true;
    return 0;
}

OSStatus PipeWirePlatform::deviceStop(ObjectID deviceId, IOProcID proc) {
    std::shared_ptr<BlockTurn> turn;
    {
        Graph::Lock lock(graph_);
        Aggregate* device = aggregate(deviceId);
        if (device == nullptr) return status::unknownObject;
        if (proc != device->proc) return status::illegalOperation;
        if (device->stream) {
            device->stream->setDelivering(false);
            device->stream->setActive(false);
            turn = device->stream->turn();
        }
        device->running = false;
        restoreLinks(deviceId);
    }
    // Frames already taken from the server still reach the IO block, as long
    // as its reader reads; waited for without the graph lock.
    if (turn) turn->settle();
    return 0;
}

void PipeWirePlatform::sleepForTimeInterval(double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Every way out of the process comes here: give the listener back every
// stream that muting took away, and make sure the server has done so before
// the connection closes.
void PipeWirePlatform::willExit() {
    if (!started_) return;
    Graph::Lock lock(graph_);
    for (auto& [id, device] : aggregates_) {
        device->running = false;
        if (device->stream) device->stream->setDelivering(false);
    }
    // The server is away: what muting removed went with it.
    if (!online()) return;
    // Every device has stopped: everything removed goes back, with what is
    // on its way already, by a deadline.
    if (removed_.empty()) return;
    exitDeadline_ = std::chrono::steady_clock::now() + kExitHandBack;
    std::vector<RemovedLink> links;
    for (auto& removed : removed_) {
        if (removed.aggregate == kInFlight) continue;
        links.push_back(removed.link);
        removed.aggregate = kHandingBack;
    }
    if (!links.empty()) giveBack(links);
    else graph_.signal();
    // Past this bound the hand-back thread is stuck: the record and the
    // guardian still name what is not back.
    // waitUntil() calls the check with the lock held; taking it again (it is
    // recursive) shows the analysis as much.
    graph_.waitUntil(
        [&] {
            Graph::Lock held(graph_);
            return graph_.failed() || !handingBackAny();
        },
        int(kExitHandBack.count()) + 800);
    graph_.sync(1000);
}

}  // namespace quenvar::audio::pw

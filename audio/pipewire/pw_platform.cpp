#include "audio/pipewire/pw_platform.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "audio/pipewire/identity.h"
#include "audio/pipewire/link_policy.h"
#include "events/events.h"

namespace quenvar::audio::pw {

namespace {

// Statuses, in the audio layer's style of four-character codes.
constexpr OSStatus kBadObject = static_cast<OSStatus>(fourCC("!obj"));
constexpr OSStatus kUnknownProperty = static_cast<OSStatus>(fourCC("who?"));
constexpr OSStatus kBadSize = static_cast<OSStatus>(fourCC("!siz"));
constexpr OSStatus kUnreadable = static_cast<OSStatus>(fourCC("!dat"));
constexpr OSStatus kIllegal = static_cast<OSStatus>(fourCC("nope"));
constexpr OSStatus kNoDevice = static_cast<OSStatus>(fourCC("!dev"));
constexpr OSStatus kNoServer = static_cast<OSStatus>(fourCC("!srv"));

constexpr std::string_view kOutputStream = "Stream/Output/Audio";

template <typename T>
void append(std::vector<std::uint8_t>& bytes, const T& value) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&value);
    bytes.insert(bytes.end(), p, p + sizeof(T));
}

std::vector<std::uint8_t> idBytes(const std::vector<ObjectID>& ids) {
    std::vector<std::uint8_t> bytes;
    for (ObjectID id : ids) append(bytes, id);
    return bytes;
}

}  // namespace

// The answer to a property read: a status, then either bytes or a string.
struct PipeWirePlatform::Value {
    OSStatus status = 0;
    std::vector<std::uint8_t> bytes;
    bool isString = false;
    std::string string;

    static Value error(OSStatus status) {
        Value value;
        value.status = status;
        return value;
    }
    static Value ids(std::vector<ObjectID> ids) {
        Value value;
        value.bytes = idBytes(ids);
        return value;
    }
    static Value text(std::string text) {
        Value value;
        value.isString = true;
        value.string = std::move(text);
        return value;
    }
    template <typename T>
    static Value of(const T& data) {
        Value value;
        append(value.bytes, data);
        return value;
    }
};

PipeWirePlatform::PipeWirePlatform(std::unique_ptr<Guardian> guardian) : guardian_(std::move(guardian)) {}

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
    graph_.setOnLost([this] { serverLost(); });
    // Links that a process gone without putting them back left removed.
    auto orphans = MuteRecord::takeOrphans(graph_.cookie());
    for (const auto& link : orphans) putBack(link);
    if (!orphans.empty()) graph_.sync();
    started_ = true;
    return true;
}

// --- the model -----------------------------------------------------------

std::optional<PipeWirePlatform::ProcessKey> PipeWirePlatform::keyOf(const Node& node) {
    assertOwner();
    if (auto known = nodeKeys_.find(node.serial); known != nodeKeys_.end()) return known->second;
    if (!node.ready) return std::nullopt;
    std::optional<std::int64_t> pid = propInt(node.props, PW_KEY_APP_PROCESS_ID);
    if (!pid) {
        const Client* client = graph_.client(node.clientId);
        if (client == nullptr) return std::nullopt;
        pid = propInt(client->props, PW_KEY_SEC_PID);
        if (!pid) return std::nullopt;
    }
    ProcessKey key{static_cast<std::int32_t>(*pid), processStartTime(static_cast<std::int32_t>(*pid))};
    nodeKeys_[node.serial] = key;
    return key;
}

std::vector<PipeWirePlatform::Process> PipeWirePlatform::processes() {
    assertOwner();
    std::map<ObjectID, Process> byId;
    for (const auto& [id, node] : graph_.nodes()) {
        if (!node->ready || node->mediaClass != kOutputStream) continue;
        auto key = keyOf(*node);
        if (!key) continue;
        auto [entry, inserted] = processIds_.try_emplace(*key, nextId_);
        if (inserted) ++nextId_;
        Process& process = byId[entry->second];
        process.id = entry->second;
        process.key = *key;
        process.nodes.push_back(node.get());
    }
    std::vector<Process> result;
    for (auto& [id, process] : byId) result.push_back(std::move(process));
    return result;
}

std::optional<PipeWirePlatform::Process> PipeWirePlatform::process(ObjectID id) {
    for (auto& process : processes())
        if (process.id == id) return process;
    return std::nullopt;
}

// The properties that tell who a process is: its client's, overlaid with
// those its first stream gives.
Props PipeWirePlatform::identityProps(const Process& process) const {
    Props props;
    if (process.nodes.empty()) return props;
    if (const Client* client = graph_.client(process.nodes.front()->clientId)) props = client->props;
    for (const auto& [key, value] : process.nodes.front()->props) props[key] = value;
    return props;
}

bool PipeWirePlatform::isSink(const Node& node) {
    return node.mediaClass == "Audio/Sink" || node.mediaClass == "Audio/Duplex";
}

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
        for (const auto& process : processes())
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
    for (const auto& process : processes()) {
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

// --- properties ----------------------------------------------------------

PipeWirePlatform::Value PipeWirePlatform::read(ObjectID object, const PropertyAddress& address,
                                               std::uint32_t qualifierSize, const void* qualifier) {
    assertOwner();
    const std::uint32_t selector = address.selector;
    if (object == SYSTEM) {
        switch (selector) {
            case selector::processObjectList: {
                std::vector<ObjectID> ids;
                for (const auto& process : processes()) ids.push_back(process.id);
                return Value::ids(ids);
            }
            case selector::translatePIDToProcess: {
                if (qualifierSize < sizeof(std::int32_t) || qualifier == nullptr) return Value::error(kBadSize);
                std::int32_t pid = 0;
                std::memcpy(&pid, qualifier, sizeof pid);
                ObjectID found = UNKNOWN;
                for (const auto& process : processes())
                    if (process.key.pid == pid) found = process.id;
                return Value::of(found);
            }
            case selector::defaultOutputDevice:
            case selector::defaultSystemOutputDevice: {
                const Node* node = sinkNamed(graph_.defaultSinkName());
                if (node == nullptr) return Value::error(kUnreadable);
                return Value::of(sinkId(*node));
            }
            default: return Value::error(kUnknownProperty);
        }
    }
    if (auto tap = taps_.find(object); tap != taps_.end()) {
        if (selector == selector::tapFormat) {
            AudioStreamBasicDescription format;
            const auto channels = static_cast<std::uint32_t>(tap->second.positions.size());
            format.mSampleRate = graph_.rate();
            format.mFormatID = kAudioFormatLinearPCM;
            format.mFormatFlags = kAudioFormatFlagIsFloat | 0x8;  // float, packed, interleaved
            format.mBytesPerPacket = 4 * channels;
            format.mFramesPerPacket = 1;
            format.mBytesPerFrame = 4 * channels;
            format.mChannelsPerFrame = channels;
            format.mBitsPerChannel = 32;
            return Value::of(format);
        }
        if (selector == selector::deviceUID) return Value::text(tap->second.description.UUID().text());
        if (selector == selector::name && tap->second.description.name())
            return Value::text(*tap->second.description.name());
        return Value::error(kUnknownProperty);
    }
    if (Aggregate* device = aggregate(object)) {
        switch (selector) {
            case selector::name: return Value::text(device->name);
            case selector::deviceUID: return Value::text(device->uid);
            case selector::nominalSampleRate: return Value::of(double(device->stream->rate()));
            case selector::streamConfiguration: {
                // Input: the tap's stream; no output of its own.
                Value value;
                if (address.scope == scope::output) {
                    append(value.bytes, std::uint32_t(0));
                    append(value.bytes, std::uint32_t(0));
                } else {
                    append(value.bytes, std::uint32_t(1));
                    append(value.bytes, std::uint32_t(0));
                    AudioBuffer buffer;
                    buffer.mNumberChannels = device->stream->channels();
                    append(value.bytes, buffer);
                }
                return value;
            }
            default: return Value::error(kUnknownProperty);
        }
    }
    if (const Node* node = sink(object)) {
        switch (selector) {
            case selector::name: {
                for (const char* key : {PW_KEY_NODE_DESCRIPTION, PW_KEY_NODE_NICK, PW_KEY_NODE_NAME})
                    if (auto text = prop(node->props, key); !text.empty()) return Value::text(std::string(text));
                return Value::error(kUnreadable);
            }
            case selector::deviceUID: {
                auto text = prop(node->props, PW_KEY_NODE_NAME);
                if (text.empty()) return Value::error(kUnreadable);
                return Value::text(std::string(text));
            }
            case selector::nominalSampleRate: {
                auto rate = propInt(node->props, PW_KEY_AUDIO_RATE);
                return Value::of(double(rate && *rate > 0 ? std::uint32_t(*rate) : graph_.rate()));
            }
            case selector::streamConfiguration: {
                Value value;
                if (address.scope != scope::output) {
                    append(value.bytes, std::uint32_t(0));
                    append(value.bytes, std::uint32_t(0));
                    return value;
                }
                append(value.bytes, std::uint32_t(1));
                append(value.bytes, std::uint32_t(0));
                AudioBuffer buffer;
                buffer.mNumberChannels = static_cast<std::uint32_t>(sinkPositions(*node).size());
                append(value.bytes, buffer);
                return value;
            }
            default: return Value::error(kUnknownProperty);
        }
    }
    if (auto found = process(object)) {
        switch (selector) {
            case selector::processBundleID: {
                auto identity = identityOf(identityProps(*found), found->key.pid);
                if (!identity) return Value::error(kUnreadable);
                return Value::text(*identity);
            }
            case selector::processDevices: return Value::ids(devicesOf(*found));
            default: return Value::error(kUnknownProperty);
        }
    }
    return Value::error(kBadObject);
}

OSStatus PipeWirePlatform::getPropertyDataSize(ObjectID object, const PropertyAddress& address,
                                               std::uint32_t qualifierSize, const void* qualifier,
                                               std::uint32_t& ioSize) {
    Graph::Lock lock(graph_);
    if (!online()) return kNoServer;
    Value value = read(object, address, qualifierSize, qualifier);
    if (value.status != 0) return value.status;
    ioSize = value.isString ? std::uint32_t(sizeof(StringRef)) : static_cast<std::uint32_t>(value.bytes.size());
    return 0;
}

OSStatus PipeWirePlatform::getPropertyData(ObjectID object, const PropertyAddress& address,
                                           std::uint32_t qualifierSize, const void* qualifier, std::uint32_t& ioSize,
                                           void* data) {
    Value value;
    {
        Graph::Lock lock(graph_);
        if (!online()) return kNoServer;
        value = read(object, address, qualifierSize, qualifier);
    }
    if (value.status != 0) return value.status;
    if (data == nullptr) return kBadSize;
    if (value.isString) {
        if (ioSize < sizeof(StringRef)) return kBadSize;
        StringRef ref = new std::string(std::move(value.string));
        std::memcpy(data, &ref, sizeof ref);
        ioSize = sizeof(StringRef);
        return 0;
    }
    const auto size = std::min<std::size_t>(ioSize, value.bytes.size());
    if (size > 0) std::memcpy(data, value.bytes.data(), size);
    ioSize = static_cast<std::uint32_t>(size);
    return 0;
}

// The one property written: a tap's description. The capture device over it
// is relinked in place: same stream, same UUID, no gap.
OSStatus PipeWirePlatform::setPropertyData(ObjectID object, const PropertyAddress& address, std::uint32_t,
                                           const void*, std::uint32_t size, const void* data) {
    Graph::Lock lock(graph_);
    if (!online()) return kNoServer;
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
    Graph::Lock lock(graph_);
    if (!online()) return kNoServer;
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

// Destroying and stopping also work while the server is away: they change
// the model, and nothing of theirs is rebuilt when it returns.
OSStatus PipeWirePlatform::destroyProcessTap(ObjectID tap) {
    Graph::Lock lock(graph_);
    if (taps_.erase(tap) == 0) return kBadObject;
    reconcile();
    return 0;
}

OSStatus PipeWirePlatform::createAggregateDevice(const nlohmann::json& description, ObjectID& outDevice) {
    if (!description.is_object()) return kIllegal;
    Graph::Lock lock(graph_);
    if (!online()) return kNoServer;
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
    device->rate = graph_.rate();
    device->stream = std::make_unique<CaptureStream>(graph_, device->name, taps_.at(tapId).positions, device->rate);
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
    Graph::Lock lock(graph_);
    if (!online()) return kNoServer;
    Aggregate* device = aggregate(deviceId);
    if (device == nullptr) return kBadObject;
    if (device->proc != 0 || !block) return kIllegal;
    if (!device->stream->install(queue, block)) return kIllegal;
    // Kept to install it again on the stream rebuilt after a server restart.
    device->queue = &queue;
    device->block = std::move(block);
    device->proc = nextProc_++;
    outProc = device->proc;
    return 0;
}

OSStatus PipeWirePlatform::destroyIOProcID(ObjectID deviceId, IOProcID proc) {
    Graph::Lock lock(graph_);
    Aggregate* device = aggregate(deviceId);
    if (device == nullptr) return kBadObject;
    if (device->proc != proc || proc == 0) return kIllegal;
    if (device->stream) device->stream->uninstall();
    device->proc = 0;
    device->queue = nullptr;
    device->block = nullptr;
    return 0;
}

OSStatus PipeWirePlatform::deviceStart(ObjectID deviceId, IOProcID proc) {
    Graph::Lock lock(graph_);
    if (!online()) return kNoServer;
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
    Graph::Lock lock(graph_);
    Aggregate* device = aggregate(deviceId);
    if (device == nullptr) return kBadObject;
    if (proc != device->proc) return kIllegal;
    if (device->stream) {
        device->stream->setDelivering(false);
        device->stream->setActive(false);
    }
    device->running = false;
    restoreLinks(deviceId);
    return 0;
}

// --- the workspace -------------------------------------------------------

// Every process that has a connection to the server, with the properties
// that tell who it is (its streams' over its client's).
std::vector<std::pair<std::int32_t, Props>> PipeWirePlatform::clientsByProcess() {
    assertOwner();
    std::map<std::int32_t, Props> byPid;
    std::vector<std::int32_t> order;
    for (const auto& [id, client] : graph_.clients()) {
        auto pid = propInt(client->props, PW_KEY_APP_PROCESS_ID);
        if (!pid) pid = propInt(client->props, PW_KEY_SEC_PID);
        if (!pid || *pid <= 0) continue;
        auto key = static_cast<std::int32_t>(*pid);
        if (byPid.emplace(key, client->props).second) order.push_back(key);
    }
    for (const auto& process : processes()) {
        if (byPid.emplace(process.key.pid, Props{}).second) order.push_back(process.key.pid);
        Props& props = byPid[process.key.pid];
        for (const auto& [key, value] : identityProps(process)) props[key] = value;
    }
    std::vector<std::pair<std::int32_t, Props>> result;
    for (std::int32_t pid : order) result.emplace_back(pid, std::move(byPid[pid]));
    return result;
}

std::vector<RunningApplication> PipeWirePlatform::runningApplications() {
    std::vector<std::pair<std::int32_t, Props>> candidates;
    {
        Graph::Lock lock(graph_);
        if (online()) candidates = clientsByProcess();
    }
    // Applications of the table that have no connection yet.
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            char* end = nullptr;
            long pid = std::strtol(entry->d_name, &end, 10);
            if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
            auto key = static_cast<std::int32_t>(pid);
            if (std::any_of(candidates.begin(), candidates.end(), [&](const auto& c) { return c.first == key; }))
                continue;
            candidates.emplace_back(key, Props{});
        }
        closedir(proc);
    }
    struct Entry {
        std::uint64_t start;
        RunningApplication application;
    };
    std::vector<Entry> entries;
    const std::int32_t self = getpid();
    for (const auto& [pid, props] : candidates) {
        if (pid == self) continue;
        auto identity = identityOf(props, pid);
        if (!identity) continue;
        RunningApplication application;
        application.processIdentifier = pid;
        application.bundleIdentifier = identity;
        application.localizedName = displayNameOf(props, identity);
        entries.push_back({processStartTime(pid), std::move(application)});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.start != b.start ? a.start < b.start
                                  : a.application.processIdentifier < b.application.processIdentifier;
    });
    std::vector<RunningApplication> result;
    for (auto& entry : entries) result.push_back(std::move(entry.application));
    return result;
}

std::optional<RunningApplication> PipeWirePlatform::runningApplicationWithProcessIdentifier(std::int32_t pid) {
    for (auto& application : runningApplications())
        if (application.processIdentifier == pid) return application;
    return std::nullopt;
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
    bool restored = false;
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

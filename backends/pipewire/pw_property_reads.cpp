// Property reads of the backend's objects: the system object, taps,
// capture devices, sinks and process objects. Each read takes the graph lock
// once; what a process's identity takes from under /proc is read before,
// without it (learnIdentity).
#include <cstring>

#include "audio/statuses.h"
#include "backends/pipewire/graph/identity.h"
#include "backends/pipewire/pw_platform.h"

namespace quenvar::audio::pw {

namespace {

template <typename T>
void append(std::vector<std::uint8_t>& bytes, const T& value) {
    // Grown, then copied into: inserting the range into an empty vector set
    // off a false -Wstringop-overflow in GCC 12's Release builds.
    const std::size_t at = bytes.size();
    bytes.resize(at + sizeof(T));
    std::memcpy(bytes.data() + at, &value, sizeof(T));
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

// A process object's identity is read once, outside the graph lock (the
// reads under /proc may be slow), and kept for the object's life.
void PipeWirePlatform::learnIdentity(ObjectID object) {
    std::optional<IdentityQuery> query;
    {
        Graph::Lock lock(graph_);
        query = processes_.identityWanted(object);
    }
    if (!query) return;
    auto identity = identityOf(query->props, query->pid);
    Graph::Lock lock(graph_);
    processes_.learnIdentity(*query, std::move(identity));
}

PipeWirePlatform::Value PipeWirePlatform::read(ObjectID object, const PropertyAddress& address,
                                               std::uint32_t qualifierSize, const void* qualifier) {
    const std::uint32_t selector = address.selector;
    if (object == SYSTEM) {
        switch (selector) {
            case selector::processObjectList: {
                std::vector<ObjectID> ids;
                for (const auto& process : processes_.processes()) ids.push_back(process.id);
                return Value::ids(ids);
            }
            case selector::translatePIDToProcess: {
                if (qualifierSize < sizeof(std::int32_t) || qualifier == nullptr) return Value::error(status::badSize);
                std::int32_t pid = 0;
                std::memcpy(&pid, qualifier, sizeof pid);
                return Value::of(processes_.processOfPid(pid));
            }
            case selector::defaultOutputDevice:
            case selector::defaultSystemOutputDevice: {
                const Node* node = sinkNamed(graph_.defaultSinkName());
                if (node == nullptr) return Value::error(status::unreadable);
                return Value::of(sinkId(*node));
            }
            default: return Value::error(status::unknownProperty);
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
        return Value::error(status::unknownProperty);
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
            default: return Value::error(status::unknownProperty);
        }
    }
    if (const Node* node = sink(object)) {
        switch (selector) {
            case selector::name: {
                for (const char* key : {PW_KEY_NODE_DESCRIPTION, PW_KEY_NODE_NICK, PW_KEY_NODE_NAME})
                    if (auto text = prop(node->props, key); !text.empty()) return Value::text(std::string(text));
                return Value::error(status::unreadable);
            }
            case selector::deviceUID: {
                auto text = prop(node->props, PW_KEY_NODE_NAME);
                if (text.empty()) return Value::error(status::unreadable);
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
            default: return Value::error(status::unknownProperty);
        }
    }
    if (const Process* found = processes_.process(object)) {
        switch (selector) {
            case selector::processBundleID: {
                // Worked out by learnIdentity() before the lock was taken.
                auto identity = processes_.identity(object);
                if (!identity || identity->empty()) return Value::error(status::unreadable);
                return Value::text(*identity);
            }
            case selector::processDevices: return Value::ids(devicesOf(*found));
            case selector::processIsRunningOutput: {
                // Running output: one of its output streams is being driven by the graph.
                std::uint32_t running = 0;
                for (const Node* stream : found->nodes)
                    if (stream->state == PW_NODE_STATE_RUNNING) running = 1;
                return Value::of(running);
            }
            default: return Value::error(status::unknownProperty);
        }
    }
    return Value::error(status::unknownObject);
}

OSStatus PipeWirePlatform::getPropertyDataSize(ObjectID object, const PropertyAddress& address,
                                               std::uint32_t qualifierSize, const void* qualifier,
                                               std::uint32_t& ioSize) {
    if (!graph_.connected()) return status::noServer;
    if (address.selector == selector::processBundleID) learnIdentity(object);
    Graph::Lock lock(graph_);
    if (!online()) return status::noServer;
    Value value = read(object, address, qualifierSize, qualifier);
    if (value.status != 0) return value.status;
    ioSize = value.isString ? std::uint32_t(sizeof(StringRef)) : static_cast<std::uint32_t>(value.bytes.size());
    return 0;
}

OSStatus PipeWirePlatform::getPropertyData(ObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize,
                                           const void* qualifier, std::uint32_t& ioSize, void* data) {
    if (!graph_.connected()) return status::noServer;
    if (address.selector == selector::processBundleID) learnIdentity(object);
    Value value;
    {
        Graph::Lock lock(graph_);
        if (!online()) return status::noServer;
        value = read(object, address, qualifierSize, qualifier);
    }
    if (value.status != 0) return value.status;
    if (data == nullptr) return status::badSize;
    if (value.isString) {
        if (ioSize < sizeof(StringRef)) return status::badSize;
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

}  // namespace quenvar::audio::pw

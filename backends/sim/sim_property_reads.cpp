// Property reads of the simulated audio system, answered from the scenario at
// the current simulated time and from the objects the system created, and the
// one property write: a tap's description, replaced in place.
#include <algorithm>
#include <cstring>

#include "backends/sim/sim_state.h"

namespace quenvar::audio::sim {

using nlohmann::json;

namespace {

constexpr std::uint32_t kInputScope = fourCC("inpt");

// A property value before it is sized or copied out.
struct Value {
    enum class Kind { ids, objectID, string, bytes } kind = Kind::bytes;
    std::vector<ObjectID> ids;
    std::string text;
    std::vector<unsigned char> bytes;
};

template <typename T>
Value bytesOf(const T& value) {
    Value v;
    v.bytes.resize(sizeof(T));
    std::memcpy(v.bytes.data(), &value, sizeof(T));
    return v;
}

// The property at simulated time t.
OSStatus readProperty(SimPlatform::State& s, double t, ObjectID object, const PropertyAddress& a,
                      std::uint32_t qualifierSize, const void* qualifier, Value& out) {
    namespace sel = selector;
    if (a.element != 0) return status::unknownProperty;
    const bool global = a.scope == scope::global;

    if (object == SYSTEM) {
        if (!global) return status::unknownProperty;
        switch (a.selector) {
            case sel::processObjectList:
                out.kind = Value::Kind::ids;
                for (const Process& p : s.scenario.processes)
                    if (p.existsAt(t)) out.ids.push_back(p.id);
                return 0;
            case sel::translatePIDToProcess: {
                if (!qualifier || qualifierSize < sizeof(std::int32_t)) return status::badSize;
                std::int32_t pid;
                std::memcpy(&pid, qualifier, sizeof(pid));
                out.kind = Value::Kind::objectID;
                out.ids = {UNKNOWN};
                for (const Process& p : s.scenario.processes) {
                    if (p.pid == pid && p.existsAt(t)) {
                        out.ids = {p.id};
                        break;
                    }
                }
                return 0;
            }
            case sel::devices:
                out.kind = Value::Kind::ids;
                for (const Device& d : s.scenario.devices)
                    if (d.presentAt(t)) out.ids.push_back(d.id);
                return 0;
            case sel::defaultOutputDevice:
            case sel::defaultSystemOutputDevice: {
                const ObjectID id =
                    a.selector == sel::defaultOutputDevice ? s.scenario.defaultOutput : s.scenario.systemOutputAt(t);
                if (id == UNKNOWN) return status::unknownProperty;
                out.kind = Value::Kind::objectID;
                out.ids = {id};
                return 0;
            }
            default: return status::unknownProperty;
        }
    }

    if (const Process* p = s.existingProcess(object, t)) {
        if (a.selector == sel::processBundleID && global) {
            if (!p->bundleID) return status::unknownProperty;
            out.kind = Value::Kind::string;
            out.text = *p->bundleID;
            return 0;
        }
        if (a.selector == sel::processIsRunningOutput && global) {
            out = bytesOf(std::uint32_t(p->runningOutput ? 1 : 0));
            return 0;
        }
        if (a.selector == sel::processDevices && a.scope == scope::output) {
            out.kind = Value::Kind::ids;
            out.ids = p->devices;
            return 0;
        }
        return status::unknownProperty;
    }

    // Scenario devices and aggregate devices answer the same device properties.
    const Device* dev = s.device(object);
    const Aggregate* agg = dev ? nullptr : s.aggregate(object);
    if (dev || agg) {
        const Device* main = dev ? dev : s.device(agg->main);
        if (a.selector == sel::deviceIsAlive && global) {
            out = bytesOf(std::uint32_t(!dev || dev->presentAt(t) ? 1 : 0));
            return 0;
        }
        // A device that went away answers nothing else.
        if (dev && !dev->presentAt(t)) return status::unknownObject;
        switch (a.selector) {
            case sel::name:
            case sel::deviceUID: {
                if (!global) return status::unknownProperty;
                std::optional<std::string> text;
                if (dev) text = a.selector == sel::name ? dev->name : dev->uid;
                else text = a.selector == sel::name ? agg->name : agg->uid;
                if (!text) return status::unknownProperty;
                out.kind = Value::Kind::string;
                out.text = *text;
                return 0;
            }
            case sel::nominalSampleRate: {
                if (!global) return status::unknownProperty;
                const double rate = main ? main->rateAt(t) : 0.0;
                if (!(rate > 0)) return status::unknownProperty;
                out = bytesOf(rate);
                return 0;
            }
            case sel::streamConfiguration: {
                std::vector<std::uint32_t> streams;
                if (a.scope == scope::output) {
                    if (main) streams = main->outputStreams;
                } else if (a.scope == kInputScope) {
                    if (main) streams = main->inputStreams;
                    if (agg) {
                        // A capture device's buffers: every stream one buffer per channel when non-interleaved.
                        if (!s.scenario.tapFormat.interleaved) {
                            std::uint32_t inputs = 0;
                            for (std::uint32_t count : streams) inputs += count;
                            streams.assign(inputs, 1);
                        }
                        for (const Uuid& uuid : agg->taps) {
                            const Tap* tp = s.tapByUUID(uuid);
                            const std::uint32_t channels = tp ? tp->channels : s.scenario.tapFormat.channels;
                            if (s.scenario.tapFormat.interleaved) streams.push_back(channels);
                            else streams.insert(streams.end(), std::max<std::uint32_t>(channels, 1), 1);
                        }
                    }
                } else {
                    return status::unknownProperty;
                }
                out.kind = Value::Kind::bytes;
                out.bytes.assign(streamConfigurationBytes(streams.size()), 0);
                const auto count = std::uint32_t(streams.size());
                std::memcpy(out.bytes.data(), &count, sizeof(count));
                for (std::size_t i = 0; i < streams.size(); ++i) {
                    const AudioBuffer record{streams[i], 0, nullptr};
                    std::memcpy(out.bytes.data() + streamConfigurationBytes(i), &record, sizeof(record));
                }
                return 0;
            }
            default: return status::unknownProperty;
        }
    }

    if (const Tap* tp = s.tap(object)) {
        if (a.selector == sel::tapFormat && global) {
            out = bytesOf(s.format(*tp));
            return 0;
        }
        return status::unknownProperty;
    }
    return status::unknownObject;
}

std::uint32_t sizeOf(const Value& v) {
    switch (v.kind) {
        case Value::Kind::ids: return std::uint32_t(v.ids.size() * sizeof(ObjectID));
        case Value::Kind::objectID: return sizeof(ObjectID);
        case Value::Kind::string: return sizeof(StringRef);
        case Value::Kind::bytes: return std::uint32_t(v.bytes.size());
    }
    return 0;
}

}  // namespace

OSStatus SimPlatform::getPropertyDataSize(ObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize,
                                          const void* qualifier, std::uint32_t& ioSize) {
    std::lock_guard lock(state_->mutex);
    const double t = state_->readTime();
    state_->updateListener(t);
    Value value;
    const OSStatus result = readProperty(*state_, t, object, address, qualifierSize, qualifier, value);
    if (result == 0) ioSize = sizeOf(value);
    return result;
}

OSStatus SimPlatform::getPropertyData(ObjectID object, const PropertyAddress& address, std::uint32_t qualifierSize,
                                      const void* qualifier, std::uint32_t& ioSize, void* data) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    const double t = s.readTime();
    s.updateListener(t);
    Value value;
    OSStatus result = readProperty(s, t, object, address, qualifierSize, qualifier, value);
    const bool tapFormatRead = address.selector == selector::tapFormat && s.tap(object);
    if (result == 0 && !data) result = status::illegalOperation;
    if (result == 0) {
        switch (value.kind) {
            case Value::Kind::ids: {
                // As many entries as fit.
                const std::size_t count = std::min<std::size_t>(value.ids.size(), ioSize / sizeof(ObjectID));
                if (count > 0) std::memcpy(data, value.ids.data(), count * sizeof(ObjectID));
                ioSize = std::uint32_t(count * sizeof(ObjectID));
                break;
            }
            case Value::Kind::objectID:
            case Value::Kind::string:
            case Value::Kind::bytes: {
                if (ioSize < sizeOf(value)) {
                    result = status::badSize;
                    break;
                }
                if (tapFormatRead) {
                    result = s.fault("readTapFormat");
                    if (result != 0) break;
                }
                if (value.kind == Value::Kind::objectID) {
                    std::memcpy(data, value.ids.data(), sizeof(ObjectID));
                } else if (value.kind == Value::Kind::string) {
                    const StringRef ref = new std::string(std::move(value.text));
                    std::memcpy(data, &ref, sizeof(ref));
                } else {
                    std::memcpy(data, value.bytes.data(), value.bytes.size());
                }
                ioSize = sizeOf(value);
                break;
            }
        }
    }
    if (tapFormatRead) s.record({{"op", "readTapFormat"}, {"id", object}, {"status", result}});
    return result;
}

OSStatus SimPlatform::setPropertyData(ObjectID object, const PropertyAddress& address, std::uint32_t /*qualifierSize*/,
                                      const void* /*qualifier*/, std::uint32_t size, const void* data) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    s.updateListener();
    if (address.selector != selector::tapDescription)
        return s.tap(object) ? status::unknownProperty : status::unknownObject;

    json line = {{"op", "setTapDescription"}, {"id", object}};
    const TapDescription* description = nullptr;
    if (data && size == sizeof(description)) std::memcpy(&description, data, sizeof(description));
    if (description) line.update(describe(*description));

    OSStatus result = 0;
    Tap* tp = s.tap(object);
    if (!tp) result = status::unknownObject;
    else if (address.scope != scope::global || address.element != 0) result = status::unknownProperty;
    else if (!data || size != sizeof(description)) result = status::badSize;
    else if (!description) result = status::illegalOperation;
    else result = s.checkDescription(*description, object);
    if (result == 0) result = s.fault("setTapDescription");
    if (result == 0) {
        std::vector<std::size_t> before = std::move(tp->covered);
        *tp = s.makeTap(object, *description);  // same tap, new description (its UUID included)
        tp->coveredBefore = std::move(before);
        tp->coveredFrom = s.nowLocked();
        s.listenerChanged();
    }
    line["status"] = result;
    s.record(std::move(line));
    s.updateListener();
    return result;
}

}  // namespace quenvar::audio::sim

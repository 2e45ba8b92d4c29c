// The objects of the simulated audio system: the scenario's devices and
// processes found by ID, the process taps and aggregate devices the system
// creates and destroys, and the faults injected into those operations.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "backends/sim/sim_state.h"

namespace quenvar::audio::sim {

using nlohmann::json;

namespace {

constexpr ObjectID kFirstCreatedID = 0x1000;

// A member of a JSON object if it is a string.
std::optional<std::string> textMember(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

json optionalText(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

json describe(const TapDescription& d) {
    json out = {{"uuid", d.UUID().text()},  {"name", optionalText(d.name())}, {"mute", int(d.isMuted())},
                {"private", d.isPrivate()}, {"kind", kindName(d.kind())},     {"processes", d.processList()}};
    if (d.kind() == TapDescription::Kind::device) {
        out["deviceUID"] = d.deviceUID();
        out["stream"] = d.stream();
    }
    return out;
}

SimPlatform::State::State(Scenario s) : scenario(std::move(s)), epoch(Clock::now()) {
    ObjectID highest = 0;
    for (std::size_t i = 0; i < scenario.devices.size(); ++i) {
        const Device& d = scenario.devices[i];
        highest = std::max(highest, d.id);
        deviceIndex.emplace(d.id, i);
        if (d.uid) uidIndex.emplace(*d.uid, i);
    }
    for (std::size_t i = 0; i < scenario.processes.size(); ++i) {
        const Process& p = scenario.processes[i];
        highest = std::max(highest, p.id);
        processIndex.emplace(p.id, i);
        std::uint32_t channels = 2;
        for (ObjectID id : p.devices) {
            const Device* d = device(id);
            if (d && !d->outputStreams.empty()) {
                channels = d->outputStreams.front();
                break;
            }
        }
        processChannels.push_back(channels);
        if (p.from > 0) boundaries.push_back(p.from);
        if (std::isfinite(p.until)) boundaries.push_back(p.until);
    }
    // Property reads answer from the time once the last of these has passed:
    // a rate change is one of them.
    for (const Device& d : scenario.devices) {
        for (const RateChange& change : d.rateChanges) boundaries.push_back(change.at);
        if (std::isfinite(d.removedAt)) boundaries.push_back(d.removedAt);
    }
    for (const OutputChange& change : scenario.systemOutputChanges) boundaries.push_back(change.at);
    std::sort(boundaries.begin(), boundaries.end());
    nextID = std::max<std::uint64_t>(kFirstCreatedID, std::uint64_t(highest) + 1);
    for (const Application& a : scenario.applications)
        apps.push_back({a.parent ? std::int32_t(getppid()) : a.pid, a.bundleID, a.name});
    muted.reserve(scenario.processes.size());
    mutedScratch.reserve(scenario.processes.size());
    mark.assign(scenario.processes.size(), 0);
    openJournal();
}

// --- lookups -------------------------------------------------------------------------

const Device* SimPlatform::State::device(ObjectID id) const {
    auto it = deviceIndex.find(id);
    return it == deviceIndex.end() ? nullptr : &scenario.devices[it->second];
}

const Device* SimPlatform::State::deviceByUID(const std::string& uid) const {
    auto it = uidIndex.find(uid);
    return it == uidIndex.end() ? nullptr : &scenario.devices[it->second];
}

const Process* SimPlatform::State::existingProcess(ObjectID id, double t) const {
    auto it = processIndex.find(id);
    if (it == processIndex.end()) return nullptr;
    const Process& p = scenario.processes[it->second];
    return p.existsAt(t) ? &p : nullptr;
}

Tap* SimPlatform::State::tap(ObjectID id) {
    for (Tap& t : taps)
        if (t.id == id) return &t;
    return nullptr;
}

Tap* SimPlatform::State::tapByUUID(const Uuid& uuid) {
    for (Tap& t : taps)
        if (t.description.UUID() == uuid) return &t;
    return nullptr;
}

Aggregate* SimPlatform::State::aggregate(ObjectID id) {
    for (Aggregate& a : aggregates)
        if (a.id == id) return &a;
    return nullptr;
}

Proc* SimPlatform::State::proc(IOProcID id) {
    for (Proc& p : procs)
        if (p.id == id) return &p;
    return nullptr;
}

bool SimPlatform::State::idsLeft() const { return nextID <= std::numeric_limits<ObjectID>::max(); }

OSStatus SimPlatform::State::fault(const std::string& operation, bool* fired) {
    auto it = scenario.faults.find(operation);
    if (it == scenario.faults.end()) return 0;
    Fault& f = it->second;
    if (f.after > 0) {
        --f.after;
        return 0;
    }
    if (f.times) {
        if (*f.times == 0) return 0;
        --*f.times;
    }
    if (fired) *fired = true;
    return f.status;
}

// --- taps ----------------------------------------------------------------------------

OSStatus SimPlatform::State::checkDescription(const TapDescription& d, ObjectID self) const {
    if (d.kind() == TapDescription::Kind::device) {
        if (!deviceByUID(d.deviceUID())) return status::noDevice;
        if (d.stream() < 0) return status::illegalOperation;
    }
    for (const Tap& t : taps)
        if (t.description.UUID() == d.UUID() && t.id != self) return status::illegalOperation;
    return 0;
}

Tap SimPlatform::State::makeTap(ObjectID id, const TapDescription& d) const {
    Tap t{id, d, UNKNOWN, scenario.tapFormat.channels, {}, {}, 0};
    if (d.kind() == TapDescription::Kind::device) {
        const Device* dev = deviceByUID(d.deviceUID());
        t.device = dev ? dev->id : UNKNOWN;
        if (dev && !dev->outputStreams.empty()) t.channels = dev->outputStreams.front();
    }
    std::vector<std::size_t> listed;
    for (ObjectID process : d.processList())
        if (auto it = processIndex.find(process); it != processIndex.end()) listed.push_back(it->second);
    std::sort(listed.begin(), listed.end());
    listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
    if (d.kind() == TapDescription::Kind::global) {
        auto next = listed.begin();
        for (std::size_t i = 0; i < scenario.processes.size(); ++i) {
            if (next != listed.end() && *next == i) ++next;
            else t.covered.push_back(i);
        }
    } else {
        t.covered = std::move(listed);
    }
    return t;
}

AudioStreamBasicDescription SimPlatform::State::format(const Tap& t) const {
    const TapFormat& f = scenario.tapFormat;
    AudioStreamBasicDescription asbd;
    asbd.mSampleRate = f.rate;
    if (const Device* dev = device(t.device); dev && dev->rate > 0) asbd.mSampleRate = dev->rate;
    asbd.mFormatID = kAudioFormatLinearPCM;
    asbd.mFormatFlags =
        (f.isFloat ? kAudioFormatFlagIsFloat : 0u) | (f.interleaved ? 0u : kAudioFormatFlagIsNonInterleaved);
    const std::uint32_t bytes = (f.bits + 7) / 8;
    asbd.mBytesPerFrame = f.interleaved ? bytes * t.channels : bytes;
    asbd.mBytesPerPacket = asbd.mBytesPerFrame;
    asbd.mFramesPerPacket = 1;
    asbd.mChannelsPerFrame = t.channels;
    asbd.mBitsPerChannel = f.bits;
    return asbd;
}

OSStatus SimPlatform::createProcessTap(const TapDescription& description, ObjectID& outTap) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    s.updateListener();
    OSStatus result = s.checkDescription(description, UNKNOWN);
    // A createTap fault of status 0: success with no tap, object ID 0 (as the
    // real audio system is reported to answer a description it cannot satisfy).
    bool faulted = false;
    if (result == 0) result = s.fault("createTap", &faulted);
    const bool noObject = faulted && result == 0;
    if (result == 0 && !noObject && !s.idsLeft()) result = status::illegalOperation;
    ObjectID id = UNKNOWN;
    if (noObject) {
        outTap = UNKNOWN;
    } else if (result == 0) {
        id = ObjectID(s.nextID++);
        s.taps.push_back(s.makeTap(id, description));
        s.listenerChanged();
        outTap = id;
    }
    json line = {{"op", "createTap"}, {"id", id}};
    line.update(describe(description));
    line["status"] = result;
    s.record(std::move(line));
    s.updateListener();
    return result;
}

OSStatus SimPlatform::destroyProcessTap(ObjectID tap) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    s.updateListener();
    auto it = std::find_if(s.taps.begin(), s.taps.end(), [&](const Tap& t) { return t.id == tap; });
    const OSStatus result = it == s.taps.end() ? status::unknownObject : 0;
    if (result == 0) {
        s.taps.erase(it);
        s.listenerChanged();
    }
    s.record({{"op", "destroyTap"}, {"id", tap}, {"status", result}});
    s.updateListener();
    return result;
}

// --- aggregate devices -------------------------------------------------------------------

OSStatus SimPlatform::createAggregateDevice(const nlohmann::json& description, ObjectID& outDevice) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    s.updateListener();

    const std::optional<std::string> name = textMember(description, "name");
    const std::optional<std::string> uid = textMember(description, "uid");
    std::optional<std::string> main = textMember(description, "master");
    OSStatus result = description.is_object() ? 0 : status::illegalOperation;

    std::vector<std::string> subdevices;
    // The input channels asked of each sub-device (null: not said). Recorded
    // only: what macOS does with it is not known, so the simulated system
    // keeps the clock device's inputs in the capture device's buffers whatever
    // is asked.
    json inputChannels = json::array();
    if (result == 0 && description.contains("subdevices")) {
        const json& list = description.at("subdevices");
        if (!list.is_array()) result = status::illegalOperation;
        else
            for (const json& entry : list) {
                auto sub = textMember(entry, "uid");
                if (!sub) result = status::illegalOperation;
                else subdevices.push_back(*sub);
                const bool said = entry.is_object() && entry.contains("channels-in");
                inputChannels.push_back(said ? entry.at("channels-in") : json());
            }
    }
    json tapUIDs = json::array();
    std::vector<Uuid> taps;
    if (result == 0 && description.contains("taps")) {
        const json& list = description.at("taps");
        if (!list.is_array()) result = status::illegalOperation;
        else
            for (const json& entry : list) {
                auto text = textMember(entry, "uid");
                if (!text) {
                    result = status::illegalOperation;
                    continue;
                }
                tapUIDs.push_back(*text);
                const auto uuid = Uuid::parse(*text);
                if (!uuid) result = status::illegalOperation;
                else if (!s.tapByUUID(*uuid)) result = status::unknownObject;
                else taps.push_back(*uuid);
            }
    }
    if (!main && !subdevices.empty()) main = subdevices.front();
    const Device* clock = main ? s.deviceByUID(*main) : nullptr;
    if (result == 0 && !main) result = status::illegalOperation;
    const double t = s.nowLocked();
    if (result == 0 && (!clock || !clock->presentAt(t))) result = status::noDevice;
    for (const std::string& sub : subdevices)
        if (const Device* d = s.deviceByUID(sub); result == 0 && (!d || !d->presentAt(t))) result = status::noDevice;
    if (result == 0 && uid && !uid->empty())
        for (const Aggregate& a : s.aggregates)
            if (a.uid == *uid) result = status::illegalOperation;
    if (result == 0) result = s.fault("createAggregate");
    if (result == 0 && !s.idsLeft()) result = status::illegalOperation;

    ObjectID id = UNKNOWN;
    if (result == 0) {
        id = ObjectID(s.nextID++);
        s.aggregates.push_back({id, uid.value_or(""), name.value_or(""), clock->id, std::move(taps)});
        outDevice = id;
    }
    s.record({{"op", "createAggregate"},
              {"id", id},
              {"uid", optionalText(uid)},
              {"name", optionalText(name)},
              {"main", optionalText(main)},
              {"taps", tapUIDs},
              {"inputChannels", inputChannels},
              {"status", result}});
    return result;
}

OSStatus SimPlatform::destroyAggregateDevice(ObjectID device) {
    std::unique_lock lock(state_->mutex);
    State& s = *state_;
    s.updateListener();
    auto it =
        std::find_if(s.aggregates.begin(), s.aggregates.end(), [&](const Aggregate& a) { return a.id == device; });
    const OSStatus result = it == s.aggregates.end() ? status::unknownObject : 0;
    std::vector<std::shared_ptr<Run>> ended;
    if (result == 0) {
        // Its IO procs go with it.
        for (Proc& p : s.procs)
            if (p.device == device) ended.push_back(State::detach(p));
        std::erase_if(s.procs, [&](const Proc& p) { return p.device == device; });
        s.aggregates.erase(it);
        std::erase_if(s.listeners, [&](const State::Listener& l) { return l.object == device; });
        s.listenerChanged();
    }
    s.record({{"op", "destroyAggregate"}, {"id", device}, {"status", result}});
    s.updateListener();
    for (const auto& run : ended) s.waitFor(lock, run);
    return result;
}

}  // namespace quenvar::audio::sim

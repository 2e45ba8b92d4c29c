#include "backends/sim/scenario.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>

namespace quenvar::audio::sim {

using nlohmann::json;

namespace {

std::string typeName(const json& value) {
    if (value.is_number_integer()) return "an integer";
    if (value.is_number()) return "a number";
    if (value.is_string()) return "a string";
    if (value.is_boolean()) return "a boolean";
    if (value.is_null()) return "null";
    if (value.is_array()) return "a list";
    return "an object";
}

// A JSON value with the path that leads to it, for error messages.
class Field {
public:
    Field(const json& value, std::string path) : value_(value), path_(std::move(path)) {}

    [[noreturn]] void fail(const std::string& problem) const {
        throw ScenarioError(path_.empty() ? problem : path_ + ": " + problem);
    }
    [[noreturn]] void expected(const char* what) const {
        fail(std::string("expected ") + what + ", got " + typeName(value_));
    }

    const json& value() const { return value_; }

    // Members of an object, each checked against the allowed names.
    void requireObject(std::initializer_list<std::string_view> allowed) const {
        if (!value_.is_object()) expected("an object");
        for (const auto& [key, unused] : value_.items()) {
            if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
                Field(unused, child(key)).fail("unknown field");
        }
    }
    std::optional<Field> member(const char* key) const {
        auto it = value_.find(key);
        if (it == value_.end()) return std::nullopt;
        return Field(*it, child(key));
    }
    std::vector<Field> elements() const {
        if (!value_.is_array()) expected("a list");
        std::vector<Field> out;
        for (std::size_t i = 0; i < value_.size(); ++i)
            out.emplace_back(value_[i], path_ + "[" + std::to_string(i) + "]");
        return out;
    }

    double number() const {
        if (!value_.is_number()) expected("a number");
        const double d = value_.get<double>();
        if (!std::isfinite(d)) fail("expected a finite number");
        return d;
    }
    double nonNegative() const {
        const double d = number();
        if (d < 0) fail("must not be negative");
        return d;
    }
    std::int64_t integer(std::int64_t low, std::int64_t high) const {
        if (!value_.is_number_integer()) expected("an integer");
        if (value_.is_number_unsigned() && value_.get<std::uint64_t>() > std::uint64_t(high)) fail("out of range");
        const std::int64_t i =
            value_.is_number_unsigned() ? std::int64_t(value_.get<std::uint64_t>()) : value_.get<std::int64_t>();
        if (i < low || i > high) fail("out of range (" + std::to_string(low) + " to " + std::to_string(high) + ")");
        return i;
    }
    std::uint32_t uint32(std::uint32_t low = 0, std::uint32_t high = UINT32_MAX) const {
        return std::uint32_t(integer(low, high));
    }
    bool boolean() const {
        if (!value_.is_boolean()) expected("a boolean");
        return value_.get<bool>();
    }
    std::string string() const {
        if (!value_.is_string()) expected("a string");
        return value_.get<std::string>();
    }
    std::optional<std::string> nullableString() const {
        if (value_.is_null()) return std::nullopt;
        if (!value_.is_string()) expected("a string or null");
        return value_.get<std::string>();
    }

private:
    std::string child(const std::string& key) const { return path_.empty() ? key : path_ + "." + key; }

    const json& value_;
    std::string path_;
};

constexpr std::int64_t kInt32Min = INT32_MIN, kInt32Max = INT32_MAX;

ObjectID objectID(const Field& field) {
    const std::uint32_t id = field.uint32();
    if (id == UNKNOWN || id == SYSTEM) field.fail("object IDs 0 and 1 are reserved");
    if (id > kLastScenarioID)
        field.fail("out of range (at most " + std::to_string(kLastScenarioID) +
                   "; the IDs above are left to the objects the system creates)");
    return id;
}

// A sample rate in Hz; with `zeroUnreadable`, 0 stands for a rate that cannot be read.
double rate(const Field& field, bool zeroUnreadable) {
    const double r = field.number();
    if (zeroUnreadable && r == 0) return r;
    if (r < 1 || r > kMaxRate)
        field.fail("out of range (1 to " + std::to_string(std::int64_t(kMaxRate)) + " Hz" +
                   (zeroUnreadable ? ", or 0: unreadable)" : ")"));
    return r;
}

// A sample value or amplitude: within what a 32-bit float carries with room to spare.
double level(const Field& field) {
    const double v = field.number();
    if (std::fabs(v) > kMaxLevel) field.fail("out of range (-1000000 to 1000000)");
    return v;
}

// A curve: a number (constant), or {"points": [[seconds, value], …], "repeat": seconds}.
Curve parseCurve(const Field& field, std::int64_t low, std::int64_t high) {
    const auto value = [&](const Field& f) {
        const double v = f.number();
        if (v < double(low) || v > double(high))
            f.fail("out of range (" + std::to_string(low) + " to " + std::to_string(high) + ")");
        return v;
    };
    Curve curve;
    if (field.value().is_number()) {
        curve.value = value(field);
        return curve;
    }
    if (!field.value().is_object()) field.expected("a number or {\"points\", \"repeat\"}");
    field.requireObject({"points", "repeat"});
    const auto points = field.member("points");
    if (!points) field.fail("missing \"points\"");
    for (const Field& point : points->elements()) {
        const std::vector<Field> pair = point.elements();
        if (pair.size() != 2) point.fail("expected [seconds, value]");
        const double seconds = pair[0].nonNegative();
        if (!curve.points.empty() && seconds < curve.points.back().seconds)
            pair[0].fail("points must be in time order");
        curve.points.push_back({seconds, value(pair[1])});
    }
    if (curve.points.empty()) points->fail("expected at least one point");
    if (auto repeat = field.member("repeat")) {
        curve.repeat = repeat->nonNegative();
        if (curve.repeat > 0 && curve.repeat < curve.points.back().seconds)
            repeat->fail("shorter than the points (" + json(curve.points.back().seconds).dump() + " s)");
    }
    return curve;
}

Signal parseSignal(const Field& field, std::size_t depth = 0) {
    field.requireObject(
        {"kind", "values", "hz", "amplitude", "color", "seed", "partials", "signals", "envelope", "pan"});
    Signal signal;
    const auto kind = field.member("kind");
    if (!kind) field.fail("missing \"kind\"");
    const std::string name = kind->string();
    if (name == "silence") signal.kind = Signal::Kind::silence;
    else if (name == "dc") signal.kind = Signal::Kind::dc;
    else if (name == "sine") signal.kind = Signal::Kind::sine;
    else if (name == "noise") signal.kind = Signal::Kind::noise;
    else if (name == "partials") signal.kind = Signal::Kind::partials;
    else if (name == "mix") signal.kind = Signal::Kind::mix;
    else kind->fail("unknown signal kind \"" + name + "\" (silence, dc, sine, noise, partials or mix)");
    const auto frequency = [](const Field& f) {
        const double hz = f.nonNegative();
        if (hz > kMaxRate) f.fail("out of range (0 to 1000000 Hz)");
        return hz;
    };
    if (auto values = field.member("values")) {
        for (const Field& v : values->elements()) signal.values.push_back(level(v));
    }
    if (auto hz = field.member("hz")) signal.hz = frequency(*hz);
    if (auto amplitude = field.member("amplitude")) signal.amplitude = level(*amplitude);
    if (auto color = field.member("color")) {
        const std::string c = color->string();
        if (c == "white") signal.color = Signal::Color::white;
        else if (c == "pink") signal.color = Signal::Color::pink;
        else color->fail("unknown noise color \"" + c + "\" (white or pink)");
    }
    if (auto seed = field.member("seed")) signal.seed = std::uint64_t(seed->integer(0, INT64_MAX));
    if (auto partials = field.member("partials")) {
        // A number: the amplitude of the next harmonic of `hz`; an object: {"hz", "amplitude"}.
        for (const Field& p : partials->elements()) {
            if (p.value().is_number()) {
                signal.partials.push_back({signal.hz * double(signal.partials.size() + 1), level(p)});
                continue;
            }
            p.requireObject({"hz", "amplitude"});
            Signal::Partial partial{440.0, 1.0};
            if (auto hz = p.member("hz")) partial.hz = frequency(*hz);
            if (auto amplitude = p.member("amplitude")) partial.amplitude = level(*amplitude);
            signal.partials.push_back(partial);
        }
    }
    if (auto signals = field.member("signals")) {
        if (depth + 1 >= kMaxSignalDepth)
            signals->fail("mixes nested more than " + std::to_string(kMaxSignalDepth) + " deep");
        for (const Field& s : signals->elements()) signal.signals.push_back(parseSignal(s, depth + 1));
    }
    if (auto envelope = field.member("envelope"))
        signal.envelope = parseCurve(*envelope, -std::int64_t(kMaxLevel), std::int64_t(kMaxLevel));
    if (auto pan = field.member("pan")) signal.pan = parseCurve(*pan, -1, 1);
    return signal;
}

std::vector<std::uint32_t> channelCounts(const Field& field) {
    std::vector<std::uint32_t> counts;
    for (const Field& c : field.elements()) counts.push_back(c.uint32(1, 1024));
    return counts;
}

Device parseDevice(const Field& field, std::size_t index) {
    field.requireObject(
        {"id", "uid", "name", "rate", "outputStreams", "inputStreams", "input", "rateChanges", "removedAt"});
    Device device;
    device.id = ObjectID(0x40 + index);
    if (auto f = field.member("id")) device.id = objectID(*f);
    device.uid = "SimDevice" + std::to_string(device.id);
    device.name = "Simulated device " + std::to_string(device.id);
    if (auto f = field.member("uid")) device.uid = f->nullableString();
    if (auto f = field.member("name")) device.name = f->nullableString();
    if (auto f = field.member("rate")) device.rate = rate(*f, true);
    if (auto f = field.member("outputStreams")) device.outputStreams = channelCounts(*f);
    if (auto f = field.member("inputStreams")) device.inputStreams = channelCounts(*f);
    if (auto f = field.member("input")) device.input = parseSignal(*f);
    if (auto f = field.member("rateChanges")) {
        for (const Field& c : f->elements()) {
            c.requireObject({"at", "rate", "aggregateTold"});
            const auto at = c.member("at");
            const auto to = c.member("rate");
            if (!at || !to) c.fail("expected {\"at\", \"rate\"}");
            const auto told = c.member("aggregateTold");
            device.rateChanges.push_back({at->nonNegative(), rate(*to, false), told ? told->boolean() : true});
        }
        std::stable_sort(device.rateChanges.begin(), device.rateChanges.end(),
                         [](const RateChange& a, const RateChange& b) { return a.at < b.at; });
    }
    if (auto f = field.member("removedAt"); f && !f->value().is_null()) device.removedAt = f->nonNegative();
    return device;
}

Application parseApplication(const Field& field) {
    field.requireObject({"pid", "bundleID", "name", "parent"});
    Application app;
    if (auto f = field.member("pid")) app.pid = std::int32_t(f->integer(kInt32Min, kInt32Max));
    if (auto f = field.member("bundleID")) app.bundleID = f->nullableString();
    if (auto f = field.member("name")) app.name = f->nullableString();
    if (auto f = field.member("parent")) app.parent = f->boolean();
    return app;
}

Process parseProcess(const Field& field, std::size_t index) {
    field.requireObject({"id", "pid", "bundleID", "devices", "signal", "from", "until", "runningOutput"});
    Process process;
    process.id = ObjectID(0x100 + index);
    if (auto f = field.member("id")) process.id = objectID(*f);
    if (auto f = field.member("pid")) process.pid = std::int32_t(f->integer(kInt32Min, kInt32Max));
    if (auto f = field.member("bundleID")) process.bundleID = f->nullableString();
    if (auto f = field.member("devices")) {
        for (const Field& d : f->elements()) process.devices.push_back(d.uint32());
    }
    if (auto f = field.member("signal")) process.signal = parseSignal(*f);
    if (auto f = field.member("from")) process.from = f->nonNegative();
    if (auto f = field.member("until"); f && !f->value().is_null()) process.until = f->nonNegative();
    if (auto f = field.member("runningOutput")) process.runningOutput = f->boolean();
    return process;
}

TapFormat parseTapFormat(const Field& field) {
    field.requireObject({"bits", "float", "interleaved", "channels", "rate"});
    TapFormat format;
    if (auto f = field.member("bits")) format.bits = f->uint32(1, 64);
    if (auto f = field.member("float")) format.isFloat = f->boolean();
    if (auto f = field.member("interleaved")) format.interleaved = f->boolean();
    if (auto f = field.member("channels")) format.channels = f->uint32(0, 1024);
    if (auto f = field.member("rate")) format.rate = rate(*f, false);
    return format;
}

Fault parseFault(const Field& field) {
    Fault fault;
    if (field.value().is_number()) {
        fault.status = OSStatus(field.integer(kInt32Min, kInt32Max));
        return fault;
    }
    if (!field.value().is_object()) field.expected("a status or {\"status\", \"times\", \"after\"}");
    field.requireObject({"status", "times", "after"});
    const auto status = field.member("status");
    if (!status) field.fail("missing \"status\"");
    fault.status = OSStatus(status->integer(kInt32Min, kInt32Max));
    if (auto times = field.member("times")) fault.times = std::uint64_t(times->integer(0, INT64_MAX));
    if (auto after = field.member("after")) fault.after = std::uint64_t(after->integer(0, INT64_MAX));
    return fault;
}

// The buffers of one IO cycle hold ioFrames frames of every input channel of
// the main sub-device and of the tap's channels. Refuses a scenario in which
// some capture device could need more than kMaxCycleBytes.
void checkCycleSize(const Scenario& scenario) {
    std::uint64_t tapChannels = scenario.tapFormat.channels;
    std::uint64_t inputChannels = 0;
    for (const Device& device : scenario.devices) {
        if (!device.outputStreams.empty())
            tapChannels = std::max<std::uint64_t>(tapChannels, device.outputStreams.front());
        std::uint64_t sum = 0;
        for (std::uint32_t count : device.inputStreams) sum += count;
        inputChannels = std::max(inputChannels, sum);
    }
    const std::uint64_t channels = std::max<std::uint64_t>(tapChannels, 1) + inputChannels;
    const std::uint64_t bytes = std::uint64_t(scenario.ioFrames) * channels * sizeof(float);
    if (bytes > kMaxCycleBytes)
        throw ScenarioError("ioFrames: " + std::to_string(scenario.ioFrames) + " frames of " +
                            std::to_string(channels) + " channels need " + std::to_string(bytes) +
                            " bytes per IO cycle, more than " + std::to_string(kMaxCycleBytes));
}

}  // namespace

Scenario scenarioFromJson(const json& root) {
    const Field top(root, "");
    top.requireObject({"devices", "defaultOutput", "systemOutput", "applications", "processes", "tapFormat", "ioFrames",
                       "faults", "sleepScale", "journal", "manualIO", "consent", "pipe", "systemOutputChanges"});
    Scenario scenario;
    if (auto f = top.member("devices")) {
        const auto list = f->elements();
        for (std::size_t i = 0; i < list.size(); ++i) scenario.devices.push_back(parseDevice(list[i], i));
    }
    const ObjectID first = scenario.devices.empty() ? UNKNOWN : scenario.devices.front().id;
    scenario.defaultOutput = first;
    scenario.systemOutput = first;
    if (auto f = top.member("defaultOutput")) scenario.defaultOutput = f->uint32();
    if (auto f = top.member("systemOutput")) scenario.systemOutput = f->uint32();
    if (auto f = top.member("systemOutputChanges")) {
        for (const Field& c : f->elements()) {
            c.requireObject({"at", "device"});
            const auto at = c.member("at");
            const auto to = c.member("device");
            if (!at || !to) c.fail("expected {\"at\", \"device\"}");
            scenario.systemOutputChanges.push_back({at->nonNegative(), to->uint32()});
        }
        std::stable_sort(scenario.systemOutputChanges.begin(), scenario.systemOutputChanges.end(),
                         [](const OutputChange& a, const OutputChange& b) { return a.at < b.at; });
    }
    if (auto f = top.member("applications")) {
        for (const Field& a : f->elements()) scenario.applications.push_back(parseApplication(a));
    }
    if (auto f = top.member("processes")) {
        const auto list = f->elements();
        for (std::size_t i = 0; i < list.size(); ++i) scenario.processes.push_back(parseProcess(list[i], i));
    }
    if (auto f = top.member("tapFormat")) scenario.tapFormat = parseTapFormat(*f);
    if (auto f = top.member("ioFrames")) scenario.ioFrames = f->uint32(1, 1u << 20);
    if (auto f = top.member("faults")) {
        if (!f->value().is_object()) f->expected("an object");
        for (const auto& [name, value] : f->value().items()) {
            const Field fault(value, "faults." + name);
            if (std::find(std::begin(kFaultOperations), std::end(kFaultOperations), name) == std::end(kFaultOperations))
                fault.fail("unknown operation");
            scenario.faults[name] = parseFault(fault);
        }
    }
    if (auto f = top.member("sleepScale")) {
        scenario.sleepScale = f->nonNegative();
        if (scenario.sleepScale > kMaxSleepScale) f->fail("out of range (0 to 1000)");
    }
    if (auto f = top.member("journal")) scenario.journal = f->string();
    if (auto f = top.member("manualIO")) scenario.manualIO = f->boolean();
    if (auto f = top.member("consent")) scenario.consent = f->boolean();
    if (auto f = top.member("pipe")) {
        f->requireObject({"atomicBytes", "sizeReadable"});
        PipeFacts facts = PipeFacts::host();
        if (auto a = f->member("atomicBytes")) facts.atomicBytes = a->uint32(8, 1u << 20);
        if (auto r = f->member("sizeReadable")) facts.sizeReadable = r->boolean();
        scenario.pipe = facts;
    }

    // Object IDs name one object each; device UIDs name one device each.
    std::set<ObjectID> ids;
    std::set<std::string> uids;
    for (const Device& device : scenario.devices) {
        if (!ids.insert(device.id).second)
            throw ScenarioError("devices: object ID " + std::to_string(device.id) + " used twice");
        if (device.uid && !uids.insert(*device.uid).second)
            throw ScenarioError("devices: uid \"" + *device.uid + "\" used twice");
    }
    for (const Process& process : scenario.processes) {
        if (!ids.insert(process.id).second)
            throw ScenarioError("processes: object ID " + std::to_string(process.id) + " used twice");
    }
    checkCycleSize(scenario);
    return scenario;
}

Scenario parseScenario(std::string_view text) {
    json root;
    try {
        root = json::parse(text);
    } catch (const json::exception& error) {
        // Drop the library's "[json.exception.parse_error.101] " tag.
        std::string message = error.what();
        if (const auto end = message.find("] "); message.starts_with("[json.exception") && end != std::string::npos)
            message.erase(0, end + 2);
        throw ScenarioError(message);
    }
    return scenarioFromJson(root);
}

Scenario defaultScenario() {
    Scenario scenario;
    Device speakers;
    speakers.id = 0x40;
    speakers.uid = "BuiltInSpeakerDevice";
    speakers.name = "Haut-parleurs";
    speakers.rate = 48000.0;
    speakers.outputStreams = {2};
    scenario.devices.push_back(speakers);
    scenario.defaultOutput = speakers.id;
    scenario.systemOutput = speakers.id;

    scenario.applications.push_back({4242, "com.cockos.reaper", "REAPER", false});

    Process daw;
    daw.id = 0x100;
    daw.pid = 4242;
    daw.bundleID = "com.cockos.reaper";
    daw.devices = {speakers.id};
    daw.signal.kind = Signal::Kind::sine;
    daw.signal.hz = 440.0;
    daw.signal.amplitude = 0.5;
    scenario.processes.push_back(daw);
    return scenario;
}

}  // namespace quenvar::audio::sim

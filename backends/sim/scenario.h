// The scenario of the simulated audio system: the machine it pretends to be
// (devices, running applications, audio processes and what they play), the
// tap stream format, injected faults, time scale and journal file.
//
// Every field of the JSON form is optional. Unknown fields, wrong types and
// out-of-range values are rejected with a ScenarioError naming the field.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "audio/types.h"
#include "runtime/output_room.h"

namespace quenvar::audio::sim {

class ScenarioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A value that changes over time: linear between points (seconds, value),
// the first value before the first point and the last after the last; with
// `repeat`, the whole curve starts again every `repeat` seconds. No points:
// the constant `value`.
struct Curve {
    struct Point {
        double seconds;
        double value;
    };
    std::vector<Point> points;  // by time; two at the same time make a jump
    double value = 1.0;
    double repeat = 0.0;  // 0: once

    double at(double seconds) const;
};

// What a process plays, or what a device's inputs carry.
struct Signal {
    enum class Kind { silence, dc, sine, noise, partials, mix };
    enum class Color { white, pink };
    struct Partial {
        double hz;
        double amplitude;
    };

    Kind kind = Kind::silence;
    std::vector<double> values;  // dc: channel c carries values[c], the last one repeating
    double hz = 440.0;           // sine: channel c has frequency hz * (c + 1)
    double amplitude = 1.0;      // sine, noise, partials
    Color color = Color::white;  // noise
    std::uint64_t seed = 0;      // noise: each channel has its own sequence
    std::vector<Partial> partials;
    std::vector<Signal> signals;  // mix: their sum
    // Applied to any kind: a gain over time, and a pan that places the
    // signal's first channel between left (-1) and right (+1), at equal power.
    std::optional<Curve> envelope;
    std::optional<Curve> pan;

    // Sample of channel `channel` at frame `frame` (counted from the first
    // frame the source exists) at `rate` frames per second. Allocates
    // nothing: it runs on the IO path.
    float sample(std::uint32_t channel, std::uint64_t frame, double rate) const;

private:
    double raw(std::uint32_t channel, std::uint64_t frame, double rate) const;
};

// The device's nominal rate becomes `rate` at `at` seconds after start (the
// user picked another rate, or the clock changed).
struct RateChange {
    double at = 0.0;
    double rate = 48000.0;
    // Whether the listeners of a capture device this device clocks hear of
    // the change (some Macs tell only the device itself).
    bool aggregateTold = true;
};

struct Device {
    ObjectID id = UNKNOWN;
    std::optional<std::string> uid;   // null: unreadable
    std::optional<std::string> name;  // null: unreadable
    double rate = 48000.0;            // 0: unreadable
    std::vector<std::uint32_t> outputStreams{2};
    std::vector<std::uint32_t> inputStreams;
    Signal input;
    std::vector<RateChange> rateChanges;  // in time order
    // Seconds after start at which the device goes away (unplugged): from
    // then on it is absent from the device list, answers "not alive" (and
    // nothing else), and a capture device it clocks delivers nothing.
    double removedAt = std::numeric_limits<double>::infinity();

    bool presentAt(double t) const { return t < removedAt; }

    // The nominal rate at simulated time t (0: unreadable).
    double rateAt(double t) const {
        double r = rate;
        for (const RateChange& change : rateChanges)
            if (t >= change.at) r = change.rate;
        return r;
    }
    // Whether the change in effect at t is told to the capture devices it
    // clocks (no change yet: yes).
    bool aggregateToldAt(double t) const {
        bool told = true;
        for (const RateChange& change : rateChanges)
            if (t >= change.at) told = change.aggregateTold;
        return told;
    }
};

// The default system output device becomes `device` at `at` seconds after
// start (the user picked another output, or macOS did after a removal).
struct OutputChange {
    double at = 0.0;
    ObjectID device = UNKNOWN;  // 0: none, the read fails
};

struct Application {
    std::int32_t pid = 0;
    std::optional<std::string> bundleID;
    std::optional<std::string> name;
    bool parent = false;  // takes the real parent process's ID at run time
};

struct Process {
    ObjectID id = UNKNOWN;
    std::int32_t pid = 0;
    std::optional<std::string> bundleID;  // null: unreadable
    std::vector<ObjectID> devices;
    Signal signal;
    double from = 0.0;                                       // seconds after start
    double until = std::numeric_limits<double>::infinity();  // exclusive
    // Its IO runs with an active output stream while it exists ("is running
    // output"), whatever it plays, silence included.
    bool runningOutput = true;

    bool existsAt(double t) const { return t >= from && t < until; }
};

struct TapFormat {
    std::uint32_t bits = 32;
    bool isFloat = true;
    bool interleaved = true;
    std::uint32_t channels = 2;
    double rate = 48000.0;
};

struct Fault {
    OSStatus status = 0;
    std::optional<std::uint64_t> times;  // none: every call fails
    std::uint64_t after = 0;             // the first `after` calls succeed
};

struct Scenario {
    std::vector<Device> devices;
    // Absent from the JSON form: the first device's ID (0 without devices).
    ObjectID defaultOutput = UNKNOWN;               // 0: unreadable
    ObjectID systemOutput = UNKNOWN;                // 0: unreadable
    std::vector<OutputChange> systemOutputChanges;  // in time order

    // The system output device at simulated time t, after its changes.
    ObjectID systemOutputAt(double t) const {
        ObjectID id = systemOutput;
        for (const OutputChange& change : systemOutputChanges)
            if (t >= change.at) id = change.device;
        return id;
    }
    std::vector<Application> applications;
    std::vector<Process> processes;
    TapFormat tapFormat;
    std::uint32_t ioFrames = 512;
    std::map<std::string, Fault> faults;  // by operation name
    double sleepScale = 1.0;
    // false: the user has not let this process capture others' audio. Taps
    // are made and read as usual but deliver exact zeros; a muting tap still
    // mutes.
    bool consent = true;
    std::optional<std::string> journal;
    // IO cycles only through SimPlatform::runCycles, never on a timer
    // (in-process tests that drive the IO themselves).
    bool manualIO = false;
    // What the machine's pipes promise a writer (PIPE_BUF, whether a
    // pipe's size can be read): none, this machine's. A scenario can play a
    // Mac's pipes ({"atomicBytes": 512, "sizeReadable": false}).
    std::optional<PipeFacts> pipe;
    // Not in the JSON form: keep every journal line in memory for journal().
    // quenvar-tap-sim keeps none, so that a long run does not grow with its events.
    bool journalInMemory = true;
};

// Limits of what the simulated system models; a scenario beyond them is refused.
inline constexpr ObjectID kLastScenarioID = 0x7FFFFFFF;  // the IDs above are for created objects
inline constexpr double kMaxRate = 1e6;                  // Hz, for rates and signal frequencies
inline constexpr double kMaxLevel = 1e6;                 // sample values and amplitudes, either sign
inline constexpr double kMaxSleepScale = 1000;
inline constexpr std::size_t kMaxSignalDepth = 16;                        // mixes within mixes
inline constexpr std::uint64_t kMaxCycleBytes = std::uint64_t(64) << 20;  // the buffers of one IO cycle

// Operation names a fault may be given for.
inline constexpr std::string_view kFaultOperations[] = {"createTap",    "createAggregate", "readTapFormat",
                                                        "createIOProc", "start",           "setTapDescription"};

Scenario scenarioFromJson(const nlohmann::json& json);
Scenario parseScenario(std::string_view text);  // also rejects text that is not JSON

// The built-in scenario: the DAW REAPER (bundle "com.cockos.reaper", pid
// 4242, process object 0x100) plays a 440 Hz sine of amplitude 0.5 (880 Hz on
// the right channel) on the stereo output device "Haut-parleurs" (object 0x40,
// uid "BuiltInSpeakerDevice", 48000 Hz), which is both the default output and
// the system output. Real-time waits (sleepScale 1), no journal.
Scenario defaultScenario();

}  // namespace quenvar::audio::sim

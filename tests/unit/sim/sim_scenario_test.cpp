// Scenario files of the simulated audio system: defaults, and rejection of
// malformed input with a message that names the field.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "audio/platform.h"
#include "backends/sim/scenario.h"

namespace quenvar::audio::sim {
namespace {

// An empty object sets no field, so this test fixes every default in one place: no devices or
// processes, both output selections UNKNOWN, 512 frames per IO cycle, real-time sleeping, no
// journal, and a 32-bit float interleaved stereo tap format at 48 kHz.
TEST(SimScenario, EmptyObjectGivesTheDocumentedDefaults) {
    const Scenario s = parseScenario("{}");
    EXPECT_TRUE(s.devices.empty());
    EXPECT_TRUE(s.processes.empty());
    EXPECT_EQ(s.defaultOutput, UNKNOWN);
    EXPECT_EQ(s.systemOutput, UNKNOWN);
    EXPECT_EQ(s.ioFrames, 512u);
    EXPECT_EQ(s.sleepScale, 1.0);
    EXPECT_FALSE(s.journal.has_value());
    EXPECT_EQ(s.tapFormat.bits, 32u);
    EXPECT_TRUE(s.tapFormat.isFloat);
    EXPECT_TRUE(s.tapFormat.interleaved);
    EXPECT_EQ(s.tapFormat.channels, 2u);
    EXPECT_EQ(s.tapFormat.rate, 48000.0);
}

// An explicit null reads the same as an omitted field. The test also separates an omitted
// defaultOutput, which falls back to a device, from a systemOutput of 0, which does not.
TEST(SimScenario, EntryDefaultsAndNulls) {
    const Scenario s = parseScenario(R"({
        "devices": [{"id": 10}, {"id": 11, "name": null, "uid": null, "rate": 0}],
        "processes": [{"id": 20, "bundleID": null, "until": null}, {"id": 21, "from": 1.5, "until": 3}],
        "applications": [{"pid": 7, "parent": true}],
        "systemOutput": 0,
        "faults": {"start": -1, "createTap": {"status": 1852797029, "times": 2}}
    })");
    // Device 10 gives only its id, so it takes the entry defaults: a 48 kHz rate, one output
    // stream of 2 channels, no input streams and a silent input signal.
    ASSERT_EQ(s.devices.size(), 2u);
    EXPECT_EQ(s.devices[0].rate, 48000.0);
    EXPECT_EQ(s.devices[0].outputStreams, std::vector<std::uint32_t>{2});
    EXPECT_TRUE(s.devices[0].inputStreams.empty());
    EXPECT_EQ(s.devices[0].input.kind, Signal::Kind::silence);
    // Device 11's null name and uid leave the optionals empty. Its rate of 0 is accepted, the
    // value the range message calls unreadable.
    EXPECT_FALSE(s.devices[1].name.has_value());
    EXPECT_FALSE(s.devices[1].uid.has_value());
    // Without a value, the first device is the default output; 0 stays unreadable.
    EXPECT_EQ(s.defaultOutput, 10u);
    EXPECT_EQ(s.systemOutput, UNKNOWN);

    // Process 20 has a null until, so it exists from time 0 with no end. Even 1e9 seconds is still
    // inside its life.
    EXPECT_TRUE(s.processes[0].existsAt(0.0));
    EXPECT_TRUE(s.processes[0].existsAt(1e9));
    // Process 21 lives over [1.5, 3). At 1.0 it has not started, and 1.5 is included because from
    // is inclusive.
    EXPECT_FALSE(s.processes[1].existsAt(1.0));
    EXPECT_TRUE(s.processes[1].existsAt(1.5));
    EXPECT_FALSE(s.processes[1].existsAt(3.0));  // until is exclusive
    EXPECT_TRUE(s.applications[0].parent);

    // A bare integer as a fault is only its status, with no times. The platform tests show that
    // such a fault fails every call.
    EXPECT_EQ(s.faults.at("start").status, -1);
    EXPECT_FALSE(s.faults.at("start").times.has_value());
    // The object form carries both status and times. The status is kept as a signed 32-bit value;
    // the rejection cases refuse 2147483648.
    EXPECT_EQ(s.faults.at("createTap").status, 1852797029);
    EXPECT_EQ(s.faults.at("createTap").times, 2u);
}

// Each case pairs a malformed scenario text with a substring of the message its ScenarioError must
// carry. A substring lets a case match only the start of a longer message, as with "expected a
// number or".
struct Rejected {
    const char* text;
    const char* message;  // part of the error message
};

// N is deduced from the array reference, so each test passes its plain case array with no size.
template <std::size_t N>
void expectRejected(const Rejected (&cases)[N]) {
    for (const Rejected& c : cases) {
        // All cases run inside one test, so the trace names the offending scenario text on any
        // failure in this iteration.
        SCOPED_TRACE(c.text);
        try {
            parseScenario(c.text);
            // This is reached only if parseScenario returns. An exception other than ScenarioError
            // is not caught and fails the test too.
            ADD_FAILURE() << "accepted";
        } catch (const ScenarioError& error) {
            // The whole message is streamed on a mismatch, so the failure shows what the parser
            // actually said.
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

// Each message starts with a path to the bad value: object members are joined with dots, and list
// items are indexed in brackets, for example processes[0].signal.envelope.points[1][0]. Only an
// unparsable text and a non-object root get messages without a path.
TEST(SimScenario, MalformedInputIsRejectedNamingTheProblem) {
    // A few rules here reach across entries. Object IDs must be unique over devices and processes
    // together, and device uids must be unique. Envelope times must not decrease, so
    // [[1,0],[0.5,1]] fails at the second time, 0.5. A repeat must span the points: repeat 1 fails
    // against a last point at 2 s. A point needs both seconds and value, so [[0]] is rejected.
    const Rejected cases[] = {
        {"", "parse error"},
        {"{\"devices\": [", "parse error"},
        {"[]", "expected an object"},
        {R"({"devices": 3})", "devices: expected a list, got an integer"},
        {R"({"devicez": []})", "devicez: unknown field"},
        {R"({"devices": [{"rate": "fast"}]})", "devices[0].rate: expected a number, got a string"},
        {R"({"devices": [{"rate": -1}]})", "devices[0].rate: out of range (1 to 1000000 Hz, or 0: unreadable)"},
        {R"({"devices": [{"outputStreams": [2, 0]}]})", "devices[0].outputStreams[1]: out of range"},
        {R"({"devices": [{"id": 1}]})", "devices[0].id: object IDs 0 and 1 are reserved"},
        {R"({"devices": [{"id": 5}], "processes": [{"id": 5}]})", "object ID 5 used twice"},
        {R"({"devices": [{"uid": "a"}, {"uid": "a"}]})", "uid \"a\" used twice"},
        {R"({"processes": [{"signal": {"kind": "square"}}]})", "processes[0].signal.kind: unknown signal kind"},
        {R"({"processes": [{"signal": {"values": [1]}}]})", "processes[0].signal: missing \"kind\""},
        {R"({"processes": [{"pid": 3000000000}]})", "processes[0].pid: out of range"},
        {R"({"processes": [{"devices": [1.5]}]})", "processes[0].devices[0]: expected an integer"},
        {R"({"applications": [{"parent": "yes"}]})", "applications[0].parent: expected a boolean"},
        {R"({"tapFormat": {"float": 1}})", "tapFormat.float: expected a boolean"},
        {R"({"ioFrames": 0})", "ioFrames: out of range"},
        {R"({"sleepScale": -0.5})", "sleepScale: must not be negative"},
        {R"({"faults": {"destroyTap": 1}})", "faults.destroyTap: unknown operation"},
        {R"({"faults": {"start": 2147483648}})", "faults.start: out of range"},
        {R"({"faults": {"start": {"times": 1}}})", "faults.start: missing \"status\""},
        {R"({"faults": {"start": {"status": 1, "times": -1}}})", "faults.start.times: out of range"},
        {R"({"faults": {"start": "boom"}})", "faults.start: expected a status"},
        {R"({"journal": 5})", "journal: expected a string"},
        {R"({"processes": [{"signal": {"kind": "noise", "color": "brown"}}]})",
         "processes[0].signal.color: unknown noise color"},
        {R"({"processes": [{"signal": {"kind": "noise", "seed": -1}}]})", "processes[0].signal.seed: out of range"},
        {R"({"processes": [{"signal": {"kind": "sine", "pan": 1.5}}]})",
         "processes[0].signal.pan: out of range (-1 to 1)"},
        {R"({"processes": [{"signal": {"kind": "sine", "pan": {"points": [[0, -1], [1, 2]]}}}]})",
         "processes[0].signal.pan.points[1][1]: out of range"},
        {R"({"processes": [{"signal": {"kind": "sine", "envelope": {"points": [[1, 0], [0.5, 1]]}}}]})",
         "processes[0].signal.envelope.points[1][0]: points must be in time order"},
        {R"({"processes": [{"signal": {"kind": "sine", "envelope": {"points": [[0, 1]], "repeat": -1}}}]})",
         "processes[0].signal.envelope.repeat: must not be negative"},
        {R"({"processes": [{"signal": {"kind": "sine", "envelope": {"points": [[0, 1], [2, 0]], "repeat": 1}}}]})",
         "processes[0].signal.envelope.repeat: shorter than the points"},
        {R"({"processes": [{"signal": {"kind": "sine", "envelope": {"points": []}}}]})",
         "processes[0].signal.envelope.points: expected at least one point"},
        {R"({"processes": [{"signal": {"kind": "sine", "envelope": {"points": [[0]]}}}]})",
         "processes[0].signal.envelope.points[0]: expected [seconds, value]"},
        {R"({"processes": [{"signal": {"kind": "sine", "envelope": "loud"}}]})",
         "processes[0].signal.envelope: expected a number or"},
        {R"({"processes": [{"signal": {"kind": "partials", "partials": [{"hz": -5}]}}]})",
         "processes[0].signal.partials[0].hz: must not be negative"},
        {R"({"processes": [{"signal": {"kind": "mix", "signals": [{"hz": 3}]}}]})",
         "processes[0].signal.signals[0]: missing \"kind\""},
    };
    expectRejected(cases);
}

// Values the simulated system cannot model: IDs its created objects would
// wrap into, rates and time scales whose arithmetic overflows, buffers whose
// size overflows.
TEST(SimScenario, OutOfRangeValuesAreRejectedNamingTheField) {
    // IDs may be at most 2147483647. Rates must lie in 1 to 1000000 Hz, so 1e-300 fails as well as
    // 1e300. A tap format rate may not be 0, although a device rate may. The last cases multiply
    // ioFrames by a channel count: 3074 is the three 1024-channel inputs, which come first in the
    // capture buffers, plus the 2 channels of the default tap format.
    const Rejected cases[] = {
        {R"({"devices": [{"id": 4294967295}]})", "devices[0].id: out of range (at most 2147483647"},
        {R"({"processes": [{"id": 2147483648}]})", "processes[0].id: out of range"},
        {R"({"devices": [{"rate": 1e-300}]})", "devices[0].rate: out of range"},
        {R"({"devices": [{"rate": 1e300}]})", "devices[0].rate: out of range"},
        {R"({"tapFormat": {"rate": 0}})", "tapFormat.rate: out of range (1 to 1000000 Hz)"},
        {R"({"tapFormat": {"rate": -48000}})", "tapFormat.rate: out of range"},
        {R"({"sleepScale": 1e300})", "sleepScale: out of range (0 to 1000)"},
        {R"({"processes": [{"from": -1}]})", "processes[0].from: must not be negative"},
        {R"({"processes": [{"until": -0.5}]})", "processes[0].until: must not be negative"},
        {R"({"processes": [{"signal": {"kind": "sine", "hz": 1e300}}]})", "processes[0].signal.hz: out of range"},
        {R"({"processes": [{"signal": {"kind": "sine", "amplitude": -1e39}}]})",
         "processes[0].signal.amplitude: out of range"},
        {R"({"devices": [{"input": {"kind": "dc", "values": [0, 1e300]}}]})",
         "devices[0].input.values[1]: out of range"},
        {R"({"ioFrames": 1048576, "tapFormat": {"channels": 1024}})", "ioFrames: 1048576 frames of 1024 channels"},
        {R"({"ioFrames": 1048576, "devices": [{"outputStreams": [1024]}]})",
         "ioFrames: 1048576 frames of 1024 channels"},
        {R"({"ioFrames": 65536, "devices": [{"inputStreams": [1024, 1024, 1024]}]})",
         "ioFrames: 65536 frames of 3074 channels"},
    };
    expectRejected(cases);
}

// Signals are checked at chosen frames through sample(channel, frame, rate).
TEST(SimScenario, SignalsSampleAsDocumented) {
    // The signal is wrapped in a one-process scenario, so the parser validates it and fills its
    // defaults just as it would for a file.
    const auto signalOf = [](const char* json) {
        return parseScenario(std::string(R"({"processes": [{"signal": )") + json + "}]}").processes[0].signal;
    };
    // A dc signal ignores the frame. Channel n takes the n-th value, and channels past the end of
    // the list reuse the last one.
    const Signal dc = signalOf(R"({"kind": "dc", "values": [0.25, -0.5]})");
    EXPECT_EQ(dc.sample(0, 99, 48000), 0.25f);
    EXPECT_EQ(dc.sample(1, 99, 48000), -0.5f);
    EXPECT_EQ(dc.sample(5, 99, 48000), -0.5f);  // the last value repeats

    // With hz 1000, channel 0 plays 1 kHz and channel 1 plays 2 kHz, as the next checks show.
    const Signal sine = signalOf(R"({"kind": "sine", "hz": 1000, "amplitude": 0.5})");
    EXPECT_EQ(sine.sample(0, 0, 48000), 0.0f);          // phase 0 at the first frame
    EXPECT_NEAR(sine.sample(0, 12, 48000), 0.5, 1e-6);  // quarter period of 1 kHz at 48 kHz
    // At 48 kHz a 2 kHz period is 24 frames, so frame 6 is its quarter period and the sample peaks
    // at the amplitude 0.5.
    EXPECT_NEAR(sine.sample(1, 6, 48000), 0.5, 1e-6);   // channel 1 at 2 kHz
    // A long-running stream stays exact.
    EXPECT_NEAR(sine.sample(0, 48000ull * 3600 * 24 + 12, 48000), 0.5, 1e-6);
}

// The built-in scenario, and examples/daw.json which writes it out as a file.
TEST(SimScenario, DefaultScenarioIsADawPlayingOnTheSpeakers) {
    // The example is read from the source tree. The assertion stops the test before parsing if the
    // file cannot be opened.
    std::ifstream file(std::string(QUENVAR_SOURCE_DIR) + "/examples/daw.json");
    ASSERT_TRUE(file);
    // The extra parentheses keep this a variable definition rather than a function declaration.
    // The iterator pair reads the whole file, whitespace included.
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The built-in scenario and the parsed file go through the same checks, so a change to one of
    // them must also be made to the other.
    for (const Scenario& s : {defaultScenario(), parseScenario(text)}) {
        ASSERT_EQ(s.devices.size(), 1u);
        EXPECT_EQ(s.devices[0].id, 0x40u);
        EXPECT_EQ(s.devices[0].uid, "BuiltInSpeakerDevice");
        EXPECT_EQ(s.devices[0].name, "Haut-parleurs");
        EXPECT_EQ(s.devices[0].rate, 48000.0);
        EXPECT_EQ(s.devices[0].outputStreams, std::vector<std::uint32_t>{2});
        // Both the default output and the system output name the single device.
        EXPECT_EQ(s.defaultOutput, s.devices[0].id);
        EXPECT_EQ(s.systemOutput, s.devices[0].id);
        ASSERT_EQ(s.applications.size(), 1u);
        ASSERT_EQ(s.processes.size(), 1u);
        EXPECT_EQ(s.applications[0].pid, 4242);
        EXPECT_EQ(s.applications[0].bundleID, "com.cockos.reaper");
        EXPECT_EQ(s.applications[0].name, "REAPER");
        EXPECT_EQ(s.processes[0].id, 0x100u);
        // The process shares the application's pid, which ties the playing process to the listed
        // application.
        EXPECT_EQ(s.processes[0].pid, s.applications[0].pid);
        EXPECT_EQ(s.processes[0].bundleID, "com.cockos.reaper");
        EXPECT_EQ(s.processes[0].devices, std::vector<ObjectID>{s.devices[0].id});
        EXPECT_EQ(s.processes[0].signal.kind, Signal::Kind::sine);
        EXPECT_EQ(s.processes[0].signal.hz, 440.0);
        EXPECT_EQ(s.processes[0].signal.amplitude, 0.5);
        // Timing fields and the journal are left unset here, so they keep the defaults checked in
        // the first test.
        EXPECT_EQ(s.sleepScale, 1.0);
        EXPECT_EQ(s.ioFrames, 512u);
        EXPECT_FALSE(s.journal.has_value());
    }
}

// With QUENVAR_SIM naming an unusable scenario, makePlatform must end the process with exit code 2
// after writing one line to standard error. The test covers both a missing file and a file that
// fails to parse.
TEST(SimScenario, UnusableScenarioFileEndsTheProcessWithOneLine) {
    // The threadsafe style re-runs the test binary for the child, instead of forking a process
    // that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto dir = std::filesystem::temp_directory_path();
    // The file holds ioFrames as a string, so the parse error it causes is known exactly.
    const std::string bad = (dir / "quenvar-sim-bad-scenario.json").string();
    std::ofstream(bad) << R"({"ioFrames": "many"})";
    struct Case {
        std::string path;
        std::string line;  // regex of all of standard error
    };
    const Case cases[] = {
        {"/nonexistent/scenario.json",
         "^quenvar-tap-sim: cannot read scenario /nonexistent/scenario\\.json: No such file or directory\n$"},
        {bad, "^quenvar-tap-sim: cannot parse scenario " + bad + ": ioFrames: expected an integer, got a string\n$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The overwrite flag of 1 replaces the previous case's path, so each child sees only its
        // own scenario.
        setenv("QUENVAR_SIM", c.path.c_str(), 1);
        // The regex is anchored at both ends and covers all of standard error, so any extra output
        // fails the case.
        EXPECT_EXIT(makePlatform(), ::testing::ExitedWithCode(2), c.line);
    }
    // The variable and the file are cleared so later tests in this process do not load this
    // scenario.
    unsetenv("QUENVAR_SIM");
    std::filesystem::remove(bad);
}

}  // namespace
}  // namespace quenvar::audio::sim

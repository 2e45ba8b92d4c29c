// quenvar-meter as a user runs it: --raw and --json on made signals, bad
// input, a capture that cannot run, and the screen in a real terminal (tmux).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "meter_support.h"

namespace {

using namespace meter_test;

using json = nlohmann::json;
using namespace std::chrono_literals;

// Outcome of one run(): status stays -1 unless run() sets it, and out and err hold the whole of
// each stream as read back from files.
struct Result {
    int status = -1;  // exit status; 128 + N for a signal
    std::string out, err;
    // Splits out on '\n' with getline, which drops each newline; a trailing newline does not add
    // an empty last element, so "a\nb\n" gives two lines.
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }
};

// Runs a shell command line; its standard output and error are kept.
Result run(const std::string& command, const std::string& dir) {
    // Fixed names inside dir, so each run in the same TempDir overwrites the previous run's out
    // and err; cases sharing a folder must read their Result before the next run.
    const std::string out = dir + "/out", err = dir + "/err";
    // The parentheses make a subshell, so the redirections cover a whole pipeline or script, such
    // as the sox pipe or the background-and-wait loop in the capture test, and not only its last
    // command.
    const int raw = std::system(("( " + command + " ) >" + out + " 2>" + err).c_str());
    Result r;
    // A normal exit keeps its code. An end by signal becomes 128 + N, so SIGKILL (9) reads as 137,
    // the same number a shell reports for it.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    r.out = readFile(out);
    r.err = readFile(err);
    return r;
}

// Stereo float32 frames: a sine of `dbfs` peak at `hz` on both channels (or
// silence for dbfs = -inf), `seconds` long, plus `extraBytes` bytes.
void writeRaw(const std::string& path, double seconds, double hz, double dbfs, std::size_t extraBytes = 0) {
    // Peak dBFS to linear amplitude: -23 gives 10^(-23/20) ≈ 0.0708 and +12 gives ≈ 3.98. Minus
    // infinity is not finite, so the amplitude is 0 and the file is silence of the same length.
    const double amplitude = std::isfinite(dbfs) ? std::pow(10.0, dbfs / 20.0) : 0.0;
    // The rate is fixed at 48000 Hz, so 3.0 s is 144000 frames. Each frame is two interleaved
    // floats (left, right), hence frames * 2 samples.
    const std::size_t frames = std::size_t(seconds * 48000);
    std::vector<float> samples(frames * 2);
    for (std::size_t i = 0; i < frames; ++i)
        samples[2 * i] = samples[2 * i + 1] = float(amplitude * std::sin(2 * M_PI * hz * double(i) / 48000));
    std::ofstream file(path, std::ios::binary);
    // Writes the floats' in-memory bytes (native byte order), 8 bytes per stereo frame, with no
    // header, as --raw reads them.
    file.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
    // Appends extraBytes zero bytes taken from the literal, so extraBytes must not exceed its
    // length. Three bytes is less than one 8-byte frame, which gives the partial last frame case.
    file.write("\0\0\0\0\0\0\0", std::streamsize(extraBytes));
}

// nlohmann::json keeps object keys sorted, and items() walks them in that order, so this list must
// stay in alphabetical order for the equality in jsonLines to hold.
const std::vector<std::string> kJsonKeys{
    "bands",       "correlation", "integrated", "invalid",     "maxMomentary", "maxPeak", "maxShortTerm",
    "maxTruePeak", "momentary",   "muted",      "overCeiling", "overs",        "peak",    "range",
    "rms",         "shortTerm",   "t",          "truePeak",    "width"};

// Every line is a JSON object with exactly the documented keys; the last
// one, and only it, has "final": true as well.
std::vector<json> jsonLines(const Result& r) {
    std::vector<json> lines;
    const auto all = r.lines();
    for (std::size_t n = 0; n < all.size(); ++n) {
        const std::string& line = all[n];
        // Parsing without exceptions yields a discarded value for bad text. That value is not an
        // object, so a malformed line is reported as a failure and skipped instead of aborting the
        // test.
        json j = json::parse(line, nullptr, false);
        EXPECT_TRUE(j.is_object()) << line;
        if (!j.is_object()) continue;
        const bool last = n + 1 == all.size();
        // "final" must be present on the last line and absent on every other line, so a final
        // record printed early, or missing, fails here.
        EXPECT_EQ(j.contains("final"), last) << line;
        if (last) {
            EXPECT_EQ(j["final"], true) << line;
        }
        std::vector<std::string> keys;
        // "final" is left out so the last line is held to the same key list as all the others.
        for (const auto& [key, value] : j.items())
            if (key != "final") keys.push_back(key);
        EXPECT_EQ(keys, kJsonKeys) << line;
        // Each line must carry exactly 10 band entries.
        EXPECT_EQ(j["bands"].size(), 10u) << line;
        lines.push_back(std::move(j));
    }
    // Only the lines that parsed as objects are returned, so a caller comparing the count also
    // notices dropped lines.
    return lines;
}

TEST(MeterRaw, AnalysesInputAndEndsWithTheFinalFigures) {
    TempDir dir;
    const std::string sine = dir.path + "/sine.f32", silence = dir.path + "/silence.f32", odd = dir.path + "/odd.f32";
    writeRaw(sine, 3.0, 1000, -23.0);  // EBU Tech 3341 case 1: -23 LUFS
    writeRaw(silence, 1.0, 1000, -INFINITY);
    // Three stray bytes after 1 s of -20 dBFS sine. The meter must ignore the incomplete frame,
    // warn once, and still read the peak.
    writeRaw(odd, 1.0, 1000, -20.0, 3);  // a partial last frame
    struct Case {
        const char* name;
        std::string command;
        // One line per 100 ms plus the final one: 3 s gives 30 + 1 = 31, 1 s gives 11, and empty
        // input gives only the final line.
        std::size_t lines;  // 100 ms lines + the final one
        double finalT;
        std::function<void(const json& last)> check;
        const char* err;  // what standard error says ("" for nothing)
    };
    const Case cases[] = {
        {"sine file", kMeter + " --raw 48000 " + sine + " --json", 31, 3.0,
         [](const json& last) {
             EXPECT_NEAR(last["integrated"].get<double>(), -23.0, 0.1);
             EXPECT_NEAR(last["momentary"].get<double>(), -23.0, 0.1);
             EXPECT_NEAR(last["shortTerm"].get<double>(), -23.0, 0.1);
             // At 48 kHz a 1 kHz sine has 48 samples per cycle, and sample 12 lands on the crest,
             // so the sample peak equals the -23 dBFS amplitude.
             EXPECT_NEAR(last["peak"][0].get<double>(), -23.0, 0.1);
             // Both channels are identical, so correlation is 1.
             EXPECT_NEAR(last["correlation"].get<double>(), 1.0, 0.01);
             EXPECT_EQ(last["muted"], false);
         },
         ""},
        {"silence: null levels", kMeter + " --raw 48000 " + silence + " --json", 11, 1.0,
         [](const json& last) {
             // Silence has no finite level, and these figures come out as JSON null rather than a
             // number.
             for (const char* key : {"momentary", "shortTerm", "integrated", "correlation"})
                 EXPECT_TRUE(last[key].is_null()) << key;
             EXPECT_TRUE(last["peak"][0].is_null());
             EXPECT_TRUE(last["rms"][1].is_null());
             EXPECT_TRUE(last["bands"][5]["db"].is_null());
         },
         ""},
        {"partial last frame", kMeter + " --raw 48000 " + odd + " --json", 11, 1.0,
         [](const json& last) { EXPECT_NEAR(last["peak"][0].get<double>(), -20.0, 0.1); }, "partial frame"},
        {"standard input from sox",
         "sox -n -r 48000 -c 2 -t f32 - synth 2 sine 1000 vol -23 dB | " + kMeter + " --raw 48000 --json -", 21, 2.0,
         [](const json& last) { EXPECT_NEAR(last["integrated"].get<double>(), -23.0, 0.1); }, ""},
        {"empty input", kMeter + " --raw 48000 --json - </dev/null", 1, 0.0,
         [](const json& last) { EXPECT_TRUE(last["integrated"].is_null()); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = run(c.command, dir.path);
        EXPECT_EQ(r.status, 0) << r.err;
        const auto lines = jsonLines(r);
        // An ASSERT inside the loop returns from the whole test, so a wrong line count also skips
        // the remaining cases.
        ASSERT_EQ(lines.size(), c.lines) << r.out;
        // Every line but the last has t = 0.1 × (i + 1): 0.1, 0.2, and so on. The last line
        // carries the input's duration instead.
        for (std::size_t i = 0; i + 1 < lines.size(); ++i)
            EXPECT_NEAR(lines[i]["t"].get<double>(), 0.1 * double(i + 1), 1e-6);
        EXPECT_NEAR(lines.back()["t"].get<double>(), c.finalT, 1e-6);
        c.check(lines.back());
        if (*c.err) {
            // Said once.
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
            // The first and last occurrences are at the same position only when the message
            // appears exactly once.
            EXPECT_EQ(r.err.find(c.err), r.err.rfind(c.err)) << r.err;
        } else {
            EXPECT_EQ(r.err, "");
        }
    }
}

// The programme figures as printed: a sine whose true peak is -0.96 dBTP
// (its samples 3 dB lower) never reads below it, is over the default
// ceiling of -1.0 and under -0.5; samples that are not numbers are counted;
// a +12 dBFS float sine's samples are overs.
TEST(MeterRaw, ProgrammeFiguresRoundedUpAndCeiling) {
    TempDir dir;
    const std::string quiet = dir.path + "/tp.f32", loud = dir.path + "/loud.f32";
    {
        // 10^(-0.96/20) ≈ 0.8954, the true peak the sine is built to reach between its samples.
        const double amplitude = std::pow(10.0, -0.96 / 20.0);
        // One second of stereo frames at 48 kHz, zero-initialised.
        std::vector<float> samples(2 * 48000);
        // Faded in over 100 ms: a sine that starts at full level is a step,
        // whose ringing is a true peak of its own.
        for (std::size_t i = 0; i < 48000; ++i)
            samples[2 * i] = samples[2 * i + 1] =
                float(std::min(1.0, double(i) / 4800) * amplitude * std::sin(M_PI / 2 * double(i) + M_PI / 4));
        // Interleaved indices: 1001 is odd, so it is the right channel of frame 500; 2002 is the
        // left channel of frame 1001; 3000 below is the left channel of frame 1500. That gives
        // invalid counts of 2 left and 1 right, as checked below.
        samples[1001] = samples[2002] = NAN;  // right, left
        samples[3000] = INFINITY;             // left
        std::ofstream file(quiet, std::ios::binary);
        file.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
    }
    // Float samples may exceed ±1.0; at +12 dBFS the amplitude is about 3.98.
    writeRaw(loud, 1.0, 1000, 12.0);
    struct Case {
        const char* name;
        std::string args;
        std::function<void(const json& last)> check;
    };
    const Case cases[] = {
        {"-0.96 dBTP, default ceiling", quiet,
         [](const json& last) {
             for (int ch = 0; ch < 2; ++ch) {
                 // The true peak may be rounded up but never reported below the real -0.96. The
                 // upper bound of -0.93 keeps that rounding small.
                 EXPECT_GE(last["maxTruePeak"][ch].get<double>(), -0.96) << last;
                 EXPECT_LE(last["maxTruePeak"][ch].get<double>(), -0.93) << last;
                 // The sine's phase steps by π/2 per sample from π/4, so every sample is
                 // ±amplitude·sin 45°, which is 3.01 dB under the crest: -0.96 - 3.01 = -3.97.
                 EXPECT_NEAR(last["maxPeak"][ch].get<double>(), -3.97, 0.01) << last;
                 // The samples stay below full scale, so there are no overs.
                 EXPECT_EQ(last["overs"][ch], 0) << last;
             }
             EXPECT_EQ(last["invalid"], json::array({2, 1})) << last;
             // -0.96 is above the default ceiling of -1.0.
             EXPECT_EQ(last["overCeiling"], true) << last;
         }},
        {"-0.96 dBTP, ceiling -0.5", quiet + " --ceiling -0.5",
         [](const json& last) { EXPECT_EQ(last["overCeiling"], false) << last; }},
        {"+12 dBFS float sine", loud,
         [](const json& last) {
             EXPECT_NEAR(last["maxPeak"][0].get<double>(), 12.0, 0.01) << last;
             // A sample is an over when |sin| > 1/3.98 ≈ 0.251. That holds for about 84% of a
             // cycle, so roughly 40000 of the 48000 samples per channel, well above 30000.
             EXPECT_GT(last["overs"][0].get<int>(), 30000) << last;
             EXPECT_EQ(last["overs"][0], last["overs"][1]) << last;
             // A sine that is merely loud has no NaN or infinite samples.
             EXPECT_EQ(last["invalid"], json::array({0, 0})) << last;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = run(kMeter + " --raw 48000 --json " + c.args, dir.path);
        EXPECT_EQ(r.status, 0) << r.err;
        const auto lines = jsonLines(r);
        ASSERT_FALSE(lines.empty()) << r.out;
        c.check(lines.back());
    }
    // A ceiling that is not a number is a usage error (status 2), and the message must name the
    // option.
    const Result bad = run(kMeter + " --raw 48000 " + quiet + " --ceiling loud", dir.path);
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--ceiling"), std::string::npos) << bad.err;
}

TEST(MeterBadInput, ClearMessageAndNonZeroExit) {
    TempDir dir;
    // Executables that stand in for a capture that cannot run.
    const std::string dies = dir.path + "/dies", fails = dir.path + "/fails", notExec = dir.path + "/not-exec";
    // $$ is the script's own shell, so the capture dies by SIGKILL before writing anything.
    std::ofstream(dies) << "#!/bin/sh\nkill -KILL $$\n";
    // Imitates a capture that fails: it prints a JSON error event to standard error and exits 1.
    // The "capture fails" case expects the meter to show its message with the code and the exit
    // status.
    std::ofstream(fails) << "#!/bin/sh\necho '{\"event\":\"error\",\"code\":\"tap\",\"message\":\"Création de la "
                            "capture impossible.\",\"status\":-50}' >&2\nexit 1\n";
    // An empty file, never made executable. It is used both as a capture that cannot be run and as
    // a file that is not audio.
    std::ofstream(notExec) << "";
    chmod(dies.c_str(), 0755);
    chmod(fails.c_str(), 0755);
    struct Case {
        const char* name;
        std::string args;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"unknown argument", "--frobnicate", 2, "unknown argument: --frobnicate"},
        {"rate not a number", "--raw abc -", 2, "not a rate"},
        {"rate out of range", "--raw 0 -", 2, "not a rate"},
        {"raw without a file", "--raw 48000", 2, "--raw needs a file"},
        {"two inputs for --raw", "--raw 48000 a.f32 b.f32", 2, "--raw reads one input: b.f32"},
        {"standard input without --raw", "-", 2, "standard input (-) is read with --raw RATE -"},
        {"summary of a capture", "--summary --json", 2, "--summary is for --raw and audio files"},
        {"a file and a capture's options", "x.wav --target all", 2, "--target, --pair and --mute do not apply"},
        {"an audio file that is not there", dir.path + "/none.wav", 1,
         "cannot open " + dir.path + "/none.wav: No such file"},
        {"an audio file that is not audio", notExec + " --json", 1, "cannot open " + notExec + ": "},
        {"json and plain", "--json --plain", 2, "cannot be combined"},
        {"bad pair", "--pair 0 --json", 2, "--pair"},
        {"missing file", "--raw 48000 " + dir.path + "/none.f32", 1,
         "cannot read " + dir.path + "/none.f32: No such file"},
        {"a folder", "--raw 48000 " + dir.path, 1, "Is a directory"},
        {"no such capture", "--tap " + dir.path + "/none --json", 1, "cannot run the capture"},
        {"capture not executable", "--tap " + notExec + " --json", 1, "cannot run the capture"},
        {"capture killed", "--tap " + dies + " --json", 1, "killed by signal 9 (SIGKILL)"},
        {"capture fails", "--tap " + fails + " --plain", 1, "Création de la capture impossible. (tap, exit status 1)"},
        {"screen without a terminal", "--tap " + fails, 2, "needs a terminal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Standard input comes from /dev/null, so "-" reads nothing, and standard output is a
        // file, so no terminal is present. timeout kills a hung meter after 20 s, which then reads
        // as status 137 and fails the status check.
        const Result r = run("timeout -s KILL 20 " + kMeter + " " + c.args + " </dev/null", dir.path);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        // Usage errors (status 2) must also print the usage text, except the terminal case, which
        // is status 2 without it.
        if (c.status == 2 && c.err != "needs a terminal") {
            EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.err;
        }
    }
}

// A scenario file for quenvar-tap-sim.
std::string scenario(const TempDir& dir, json s) {
    // Always the same file name in dir. A later call in the same folder replaces the earlier
    // scenario.
    const std::string path = dir.path + "/scenario.json";
    // The journal path is set here for every scenario. s is a copy, so the caller's json is left
    // unchanged.
    s["journal"] = dir.path + "/journal.jsonl";
    std::ofstream(path) << s.dump();
    return path;
}

// Without a DAW the scenario keeps the output device but has no application or process. The
// capture test uses this for its "no DAW yet" retry case.
json dawScenario(bool withDaw = true) {
    json apps = json::array(), processes = json::array();
    if (withDaw) {
        apps.push_back({{"pid", 4242}, {"bundleID", "com.cockos.reaper"}, {"name", "REAPER"}});
        // Process 100 belongs to pid 4242, the REAPER application, and plays into device 10.
        // Muting is later checked against this id 100.
        processes.push_back({{"id", 100},
                             {"pid", 4242},
                             {"bundleID", "com.cockos.reaper"},
                             {"devices", {10}},
                             {"signal", {{"kind", "sine"}, {"hz", 1000}, {"amplitude", 0.5}}}});
    }
    return {{"devices", {{{"id", 10}, {"uid", "Speakers-UID"}, {"name", "Haut-parleurs"}, {"rate", 48000}}}},
            {"applications", apps},
            {"processes", processes},
            {"sleepScale", 0}};
}

// Reads the simulated system's journal, one JSON record per line.
std::vector<json> journal(const TempDir& dir) {
    std::vector<json> lines;
    std::ifstream file(dir.path + "/journal.jsonl");
    for (std::string line; std::getline(file, line);)
        if (auto j = json::parse(line, nullptr, false); !j.is_discarded()) lines.push_back(j);
    return lines;
}

TEST(MeterCapture, JsonAndPlainOverTheSimulatedSystem) {
    struct Case {
        const char* name;
        json scenario;
        std::string args;
        std::string until;  // a shell condition on "$out" (what was written): then SIGTERM
        std::function<void(const Result&)> check;
    };
    const Case cases[] = {
        {"json", dawScenario(), "--json", "grep -q '\"t\":1.1' \"$out\"",
         [](const Result& r) {
             const auto lines = jsonLines(r);
             // The condition waits for t 1.1, so at least ten 100 ms lines plus the final one are
             // expected.
             ASSERT_GE(lines.size(), 11u) << r.err;  // ten 100 ms lines, then the final one
             // lines[9] is the tenth line: 0.1 × 10 = 1.0 s.
             EXPECT_NEAR(lines[9]["t"].get<double>(), 1.0, 1e-6);
             // An amplitude of 0.5 is 20·log10(0.5) ≈ -6.02 dBFS.
             EXPECT_NEAR(lines.back()["peak"][0].get<double>(), -6.0, 0.2);
             EXPECT_EQ(lines.back()["muted"], false);
         }},
        {"json, muted", dawScenario(), "--json --mute", "grep -q '\"muted\":true' \"$out\"",
         [](const Result& r) {
             const auto lines = jsonLines(r);
             ASSERT_FALSE(lines.empty()) << r.err;
             EXPECT_EQ(lines.back()["muted"], true);
         }},
        {"plain", dawScenario(), "--plain", "grep -q '^t 1.0 s' \"$out\"",
         [](const Result& r) {
             EXPECT_NE(r.out.find("capture: started: REAPER"), std::string::npos) << r.out;
             EXPECT_NE(r.out.find("t 1.0 s  peak -6.0/-6.0 dBFS"), std::string::npos) << r.out;
         }},
        {"plain, no DAW yet: retries", dawScenario(false), "--plain", "[ $(grep -c 'next try in' \"$out\") -ge 2 ]",
         [](const Result& r) {
             const std::string said =
                 "Aucun DAW n'est ouvert. (daw-not-running): no DAW running: start it, or use --target all; next "
                 "try in";
             const auto first = r.out.find(said);
             ASSERT_NE(first, std::string::npos) << r.out;
             // A second occurrence after the first proves the meter retried instead of giving up.
             EXPECT_NE(r.out.find(said, first + 1), std::string::npos) << "tried once only: " << r.out;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = scenario(dir, c.scenario);
        // Stopped once it wrote what the case needs (30 s at most), not after a fixed time.
        const Result r = run("out=" + dir.path + "/out; QUENVAR_SIM=" + path + " " + kMeter + " --tap " + kTapSim +
                                 " " + c.args + " & pid=$!; i=0; until " + c.until +
                                 " || [ $i -ge 300 ]; do sleep 0.1; i=$((i + 1)); done; kill -TERM $pid; wait $pid",
                             dir.path);
        // wait $pid is the script's last command, so r.status is the meter's own exit status.
        EXPECT_EQ(r.status, 0) << r.err;  // SIGTERM: the capture stopped, then exit 0
        c.check(r);
        // Whatever the capture made is gone.
        for (const auto& line : journal(dir))
            if (line.value("op", "") == "exit") {
                // Each exit record of the simulated system must list nothing still live.
                EXPECT_EQ(line["live"], json::array()) << line;
            }
    }
}

// --- the screen, in a real terminal ------------------------------------------------

TEST(MeterScreen, BarsFiguresMutingAndQuit) {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    TempDir dir;
    const std::string path = scenario(dir, dawScenario());
    Tmux t;
    // The pane's shell keeps running (sleep 60) after the meter ends, so the meter's exit status
    // goes to this file while the pane's text stays readable.
    const std::string marker = dir.path + "/exited";
    // \$ reaches tmux as a literal $?, so it expands in the pane's shell after the meter ends, not
    // in the shell that runs tmux.
    t.tmux("new-session -d -s meter -x 80 -y 24 \"QUENVAR_SIM=" + path + " " + kMeter + " --tap " + kTapSim +
           "; echo exit status \\$? > " + marker + "; echo meter ended; sleep 60\"");
    // A sine of amplitude 0.5 at 1 kHz on the left and 2 kHz on the right: -4.7 LUFS.
    ASSERT_TRUE(t.waitFor([](const std::string& s) { return contains(s, "Integrated   -4.7 LUFS"); })) << t.screen();
    std::string s = t.screen();
    EXPECT_TRUE(contains(s, "REAPER  device  48000 Hz")) << s;
    EXPECT_TRUE(contains(s, "##########")) << s;  // bars
    EXPECT_TRUE(contains(s, "Momentary")) << s;
    EXPECT_TRUE(contains(s, "-6.0 dBFS")) << s;
    // Nothing is muted before m is pressed.
    EXPECT_FALSE(contains(s, "muted")) << s;
    // The programme's maxima, and the last minute of short-term loudness once
    // there is one (3 s): the loudest cells of the strip (a full block; ASCII: 8).
    EXPECT_TRUE(contains(s, "Max  peak -6.0/-6.0 dBFS  true peak -6.0/-6.0 dBTP (ceiling -1.0)  overs 0/0")) << s;
    // The one-minute strip appears only once there are 3 s of short-term loudness, so it is waited
    // for separately.
    ASSERT_TRUE(t.waitFor([](const std::string& screen) {
        return contains(screen, "8 -60 s .. now") || contains(screen, "\u2588 -60 s .. now");
    })) << t.screen();

    t.tmux("send-keys -t meter m");
    ASSERT_TRUE(t.waitFor([](const std::string& screen) { return contains(screen, "muted"); })) << t.screen();
    // Muted means the journal holds a listener record muting exactly process 100, the DAW in
    // dawScenario.
    const auto muted = [&] {
        for (const auto& line : journal(dir))
            if (line.value("op", "") == "listener" && line["muted"] == json::array({100})) return true;
        return false;
    };
    EXPECT_TRUE(muted());

    t.tmux("send-keys -t meter q");
    ASSERT_TRUE(t.waitFor([](const std::string& screen) { return contains(screen, "meter ended"); })) << t.screen();
    // The marker holds the meter's exit status; q must end it with 0.
    EXPECT_EQ(readFile(marker), "exit status 0\n");
    // The terminal is back to the shell's normal screen.
    EXPECT_FALSE(contains(t.screen(), "Momentary")) << t.screen();
    // The capture was stopped properly: it tore everything down and unmuted.
    const auto lines = journal(dir);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().value("op", ""), "exit");
    EXPECT_EQ(lines.back()["live"], json::array());
    // Stays an empty array if no listener record is found. The mute step above already required
    // one.
    json lastListener = json::array();
    for (const auto& line : lines)
        if (line.value("op", "") == "listener") lastListener = line["muted"];
    EXPECT_EQ(lastListener, json::array());
}

}  // namespace

namespace {

// However the screen ends, the terminal is given back: the normal screen, and
// the line mode with echo (stty), the capture stopped or gone.
TEST(MeterScreen, TerminalGivenBackOnEveryWayOut) {
#if !defined(__linux__)
    // Only the skip runs on other systems: the test reads the process tree from /proc.
    GTEST_SKIP() << "finds the meter's processes under /proc";
#endif
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    struct Case {
        const char* name;
        // Each case ends the meter in its own way, given the meter's pid and its capture's pid.
        std::function<void(Tmux&, pid_t meter, pid_t capture)> end;
        const char* status;   // what the shell says of the meter's end
        const char* message;  // on the terminal afterwards ("" for nothing)
    };
    // A crash by SIGSEGV (11) is reported by the shell as 128 + 11 = 139.
    const Case cases[] = {
        {"SIGTERM", [](Tmux&, pid_t meter, pid_t) { kill(meter, SIGTERM); }, "exit status 0", ""},
        {"the capture killed", [](Tmux&, pid_t, pid_t capture) { kill(capture, SIGKILL); }, "exit status 1",
         "the capture was killed by signal 9 (SIGKILL)"},
        {"a crash", [](Tmux&, pid_t meter, pid_t) { kill(meter, SIGSEGV); }, "exit status 139", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = scenario(dir, dawScenario());
        Tmux t;
        const std::string marker = dir.path + "/exited";
        // stty -a records the terminal modes after the meter is gone, so the test can check that
        // line mode and echo were given back.
        t.tmux("new-session -d -s meter -x 80 -y 24 \"QUENVAR_SIM=" + path + " " + kMeter + " --tap " + kTapSim +
               "; echo exit status \\$? > " + marker + "; stty -a >> " + marker + "; echo meter ended; sleep 60\"");
        ASSERT_TRUE(t.waitFor([](const std::string& s) { return contains(s, "Integrated"); })) << t.screen();
        // pane_pid is the pid of the shell tmux started for the pane, the meter's parent.
        const pid_t shell = std::stoi(t.tmux("display -p -t meter '#{pane_pid}'"));
        // Reads the first pid in the main thread's children list under /proc. It returns -1 when
        // the file is missing or empty.
        const auto childOf = [](pid_t parent) {
            std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
            pid_t child = -1;
            children >> child;
            return child;
        };
        const pid_t meter = childOf(shell);
        // The capture is looked for as the meter's direct child.
        const pid_t capture = childOf(meter);
        ASSERT_GT(meter, 0);
        ASSERT_GT(capture, 0);
        c.end(t, meter, capture);
        ASSERT_TRUE(t.waitFor([](const std::string& s) { return contains(s, "meter ended"); })) << t.screen();
        const std::string after = readFile(marker);
        // The first line of the marker is the "exit status N" written by the pane's shell.
        EXPECT_EQ(after.substr(0, after.find('\n')), c.status);
        // stty -a writes disabled modes as -icanon and -echo. The leading space matches only the
        // enabled forms.
        EXPECT_TRUE(contains(after, " icanon") && contains(after, " echo ")) << after;
        const std::string s = t.screen();
        // Momentary is gone only if the meter left its full-screen view.
        EXPECT_FALSE(contains(s, "Momentary")) << s;
        if (*c.message) {
            EXPECT_TRUE(contains(s, c.message)) << s;
        }
        // No capture left behind.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (kill(capture, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
        // kill with signal 0 sends nothing and only tests whether the process exists. The loop
        // above waits up to 5 s, polling every 50 ms, for it to be gone.
        EXPECT_NE(kill(capture, 0), 0) << "the capture still runs";
    }
}

}  // namespace

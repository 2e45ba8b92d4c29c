// quenvar-meter's inputs as a user gives them: raw samples from a FIFO or a
// pipe stopped by a signal, audio files given as raw samples, and a capture
// that dies as soon as it starts (the restart back-off).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "meter_support.h"

namespace {

using namespace meter_test;

using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Waits for `done`, at most `timeout`; true when it came.
bool waitFor(const std::function<bool()>& done, std::chrono::seconds timeout = 20s) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The meter run as a child: standard input from `in` (or /dev/null),
// standard output and error into files of `dir`.
class Meter {
public:
    Meter(const TempDir& dir, const std::vector<std::string>& args, int in = -1)
        : out_(dir.path + "/out"), err_(dir.path + "/err") {
        std::vector<std::string> argv{kMeter};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = fork();
        if (pid_ == 0) {
            const int input = in >= 0 ? in : open("/dev/null", O_RDONLY);
            dup2(input, STDIN_FILENO);
            dup2(open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDOUT_FILENO);
            dup2(open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
            std::vector<char*> cargv;
            for (auto& a : argv) cargv.push_back(a.data());
            cargv.push_back(nullptr);
            execv(cargv[0], cargv.data());
            _exit(127);
        }
    }
    ~Meter() {
        if (!status_ && pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    // Its handler for `signo` is in place (/proc/PID/status, SigCgt).
    bool catches(int signo) const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (signo - 1)) & 1;
        return false;
    }
    // The exit status (128 + N for a signal), once it ended, within `timeout`.
    std::optional<int> wait(std::chrono::seconds timeout = 20s) {
        waitFor(
            [&] {
                int raw;
                if (waitpid(pid_, &raw, WNOHANG) != pid_) return false;
                status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
                return true;
            },
            timeout);
        return status_;
    }
    std::string out() const { return readFile(out_); }
    std::string err() const { return readFile(err_); }

private:
    std::string out_, err_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// Stereo float32 frames of a 1 kHz sine at `dbfs` peak, 48 kHz.
std::vector<float> sine(double seconds, double dbfs) {
    const double amplitude = std::pow(10.0, dbfs / 20.0);
    std::vector<float> samples(std::size_t(seconds * 48000) * 2);
    for (std::size_t i = 0; i < samples.size() / 2; ++i)
        samples[2 * i] = samples[2 * i + 1] = float(amplitude * std::sin(2 * M_PI * 1000 * double(i) / 48000));
    return samples;
}

// --- a stop on --raw ---------------------------------------------------------

// A stop is not a failure: SIGTERM or SIGINT on --raw from a FIFO that never
// writes (the meter still waits in open() for a writer) or from a pipe ends
// with status 0 after the final line with what was analysed.
TEST(MeterRawStop, SignalEndsWithTheFinalLineAndStatusZero) {
    struct Case {
        const char* name;
        bool fifo;
        double seconds;  // of audio written before the signal
        int signo;
    };
    const Case cases[] = {
        {"FIFO never written, SIGTERM", true, 0, SIGTERM},
        {"FIFO never written, SIGINT", true, 0, SIGINT},
        {"pipe never written, SIGTERM", false, 0, SIGTERM},
        {"pipe after 1 s of audio, SIGINT", false, 1.0, SIGINT},
        {"FIFO after 1 s of audio, SIGTERM", true, 1.0, SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        int writer = -1, readEnd = -1;
        std::string input = "-";
        if (c.fifo) {
            input = dir.path + "/fifo";
            ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
        } else {
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            readEnd = fds[0];
            writer = fds[1];
        }
        Meter meter(dir, {"--raw", "48000", input, "--json"}, readEnd);
        if (readEnd >= 0) close(readEnd);
        if (c.seconds > 0) {
            // A writer comes (for a FIFO, once the meter opened it) and stays.
            if (c.fifo) writer = open(input.c_str(), O_WRONLY);
            ASSERT_GE(writer, 0);
            const auto samples = sine(c.seconds, -20.0);
            const auto* bytes = reinterpret_cast<const char*>(samples.data());
            for (std::size_t at = 0, size = samples.size() * sizeof(float); at < size;) {
                const ssize_t wrote = write(writer, bytes + at, size - at);
                ASSERT_GT(wrote, 0);
                at += std::size_t(wrote);
            }
            const std::size_t lines = std::size_t(std::lround(c.seconds * 10));
            ASSERT_TRUE(waitFor([&] { return linesOf(meter.out()).size() >= lines; })) << meter.out();
        } else {
            ASSERT_TRUE(waitFor([&] { return meter.catches(c.signo); }));
        }
        kill(meter.pid(), c.signo);
        EXPECT_EQ(meter.wait(), 0) << meter.err();
        if (writer >= 0) close(writer);
        EXPECT_EQ(meter.err(), "");
        const auto lines = linesOf(meter.out());
        ASSERT_EQ(lines.size(), std::size_t(std::lround(c.seconds * 10)) + 1) << meter.out();
        const json last = json::parse(lines.back(), nullptr, false);
        ASSERT_TRUE(last.is_object()) << lines.back();
        EXPECT_NEAR(last["t"].get<double>(), c.seconds, 1e-6);
        EXPECT_EQ(last["final"], true) << last;
        if (c.seconds > 0) {
            EXPECT_NEAR(last["peak"][0].get<double>(), -20.0, 0.1);
        } else {
            EXPECT_TRUE(last["integrated"].is_null()) << last;
        }
    }
}

// --- audio files given as raw samples ---------------------------------------

// Two MPEG-1 layer III frames (128 kbit/s, 44.1 kHz: 417 bytes each) with no tag.
std::string mpegFrames() {
    std::string frames(2 * 417 + 100, '\0');
    for (std::size_t at : {std::size_t(0), std::size_t(417)}) {
        frames[at] = char(0xFF);
        frames[at + 1] = char(0xFB);
        frames[at + 2] = char(0x90);
        frames[at + 3] = char(0x00);
    }
    return frames;
}

TEST(MeterRawInput, AudioFileHeadersAreSaidAndRefused) {
    TempDir dir;
    const std::string d = dir.path + "/";
    const std::string sox = "sox -V1 -n -r 48000 -c 2 ";
    struct Case {
        const char* name;
        std::string make;  // a shell command that makes d + "in"
        int status;        // of quenvar-meter --raw 48000 FILE --json
        const char* err;   // said on standard error ("" for nothing)
    };
    const Case cases[] = {
        {"16-bit WAV", sox + "-b 16 " + d + "in.wav synth 1 sine 1000 && mv " + d + "in.wav " + d + "in", 2,
         "is an audio file (WAV), not raw samples: give the file to quenvar-meter without --raw"},
        {"float WAV", sox + "-e floating-point -b 32 -t wav " + d + "in synth 1 sine 1000", 2, "(WAV)"},
        {"AIFF", sox + "-t aiff " + d + "in synth 1 sine 1000", 2, "(AIFF)"},
        {"FLAC", sox + "-t flac " + d + "in synth 1 sine 1000", 2, "(FLAC)"},
        {"Ogg Vorbis", sox + "-t ogg " + d + "in synth 1 sine 1000", 2, "(Ogg)"},
        {"CAF", sox + "-t caf " + d + "in synth 1 sine 1000", 2, "(Core Audio (CAF))"},
        {"shorter than the look ahead", sox + "-b 16 -t wav " + d + "in synth 0.01 sine 1000", 2, "(WAV)"},
        {"MPEG audio frames", "cp " + d + "mpeg " + d + "in", 2, "(MPEG audio (MP3))"},
        {"ID3 tag",
         "printf 'ID3\\004\\000\\000\\000\\000\\001\\000' > " + d + "in && head -c 9000 /dev/zero >> " + d + "in", 2,
         "(MP3 (ID3 tag))"},
        {"raw float samples", sox + "-t f32 " + d + "in synth 1 sine 1000", 0, ""},
        // One MPEG-like header and no second one a frame later: samples.
        {"raw samples that begin like an MPEG header",
         "printf '\\377\\373\\220\\000' > " + d + "in && head -c 8004 /dev/zero >> " + d + "in", 0, ""},
        {"an odd byte count", sox + "-t f32 " + d + "in synth 1 sine 1000 && printf 'abc' >> " + d + "in", 0,
         "the input ends with a partial frame (3 bytes of 8), ignored"},
    };
    std::ofstream(d + "mpeg", std::ios::binary) << mpegFrames();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(d + "in");
        ASSERT_EQ(std::system(c.make.c_str()), 0) << c.make;
        for (const bool fromStdin : {false, true}) {
            SCOPED_TRACE(fromStdin ? "standard input" : "a file");
            const int in = fromStdin ? open((d + "in").c_str(), O_RDONLY) : -1;
            Meter meter(dir, {"--raw", "48000", fromStdin ? "-" : d + "in", "--json"}, in);
            if (in >= 0) close(in);
            EXPECT_EQ(meter.wait(), c.status) << meter.err();
            if (*c.err) {
                EXPECT_TRUE(contains(meter.err(), c.err)) << meter.err();
            } else {
                EXPECT_EQ(meter.err(), "");
            }
            if (c.status == 2) {
                EXPECT_EQ(meter.out(), "");  // not a line of figures
                EXPECT_TRUE(contains(meter.err(), fromStdin ? "standard input is" : d + "in is")) << meter.err();
            } else {
                EXPECT_FALSE(linesOf(meter.out()).empty());
            }
        }
    }
}

// --- a capture that dies as soon as it starts ----------------------------------

// It says "started", then a "try later" error, and ends: each new start
// waits twice as long as the one before (it never ran steadily), rather than
// starting again every 0.5 s for ever.
TEST(MeterCaptureRestart, BackoffGrowsForACaptureThatDiesAtOnce) {
    TempDir dir;
    const std::string tap = dir.path + "/tap";
    std::ofstream(tap) << "#!/bin/sh\n"
                          "echo '{\"event\":\"started\",\"target\":\"REAPER\"}' >&2\n"
                          "echo '{\"event\":\"error\",\"code\":\"daw-not-running\",\"message\":\"Aucun DAW n'\"'\"'est "
                          "ouvert.\",\"status\":0}' >&2\n"
                          "exit 1\n";
    chmod(tap.c_str(), 0755);
    Meter meter(dir, {"--tap", tap, "--plain"});
    ASSERT_TRUE(waitFor([&] { return contains(meter.out(), "next try in 2.0 s"); })) << meter.out();
    kill(meter.pid(), SIGTERM);
    EXPECT_EQ(meter.wait(), 0) << meter.err();
    std::vector<std::string> waits;
    for (const auto& line : linesOf(meter.out()))
        if (const auto at = line.find("next try in "); at != std::string::npos) waits.push_back(line.substr(at + 12));
    ASSERT_GE(waits.size(), 3u) << meter.out();
    EXPECT_EQ(std::vector<std::string>(waits.begin(), waits.begin() + 3),
              (std::vector<std::string>{"0.5 s", "1.0 s", "2.0 s"}))
        << meter.out();
}

}  // namespace

namespace {

// --- the capture's errors said to the user -------------------------------------

// Every code the capture can send (the schema's list) is said with its code,
// its French message and an English explanation of what to do; a code the
// meter does not know still gets its code and message.
TEST(MeterCaptureErrors, EveryCodeIsExplainedInEnglish) {
    std::ifstream schemaFile(std::string(QUENVAR_SOURCE_DIR) + "/docs/status-events.schema.json");
    const json schema = json::parse(schemaFile);
    std::vector<std::string> codes = schema["definitions"]["error"]["properties"]["code"]["enum"];
    ASSERT_GE(codes.size(), 10u);
    codes.push_back("some-new-code");
    const std::vector<std::string> later{"daw-not-running", "daw-no-audio", "app-not-playing", "device",
                                         "audio-server"};
    for (const auto& code : codes) {
        SCOPED_TRACE(code);
        TempDir dir;
        const std::string tap = dir.path + "/tap", message = "Message en français « " + code + " ».";
        std::ofstream(tap) << "#!/bin/sh\necho '{\"event\":\"error\",\"code\":\"" << code << "\",\"message\":\""
                           << message << "\",\"status\":0}' >&2\nexit 1\n";
        chmod(tap.c_str(), 0755);
        Meter meter(dir, {"--tap", tap, "--plain"});
        const bool retried = std::find(later.begin(), later.end(), code) != later.end();
        if (retried) {
            // Said on standard output as it happens, and tried again.
            ASSERT_TRUE(waitFor([&] { return contains(meter.out(), "next try in"); })) << meter.out();
            kill(meter.pid(), SIGTERM);
            EXPECT_EQ(meter.wait(), 0);
        } else {
            EXPECT_EQ(meter.wait(), 1);
        }
        const std::string said = retried ? meter.out() : meter.err();
        EXPECT_TRUE(contains(said, message + " (" + code)) << said;
        const bool known = code != "some-new-code";
        EXPECT_EQ(contains(said, "an error this meter does not know"), !known) << said;
        if (code == "daw-not-running") {
            EXPECT_TRUE(contains(said, "no DAW running: start it, or use --target all")) << said;
        }
    }
}

}  // namespace

namespace {

// --- audio files ----------------------------------------------------------------

// Made files of EBU Tech 3341's reference level (a 1 kHz sine of -23 dBFS
// peak on both speakers: -23.0 LUFS), in the formats and shapes people give.
TEST(MeterFiles, MadeFilesMeasureTheReferenceLevel) {
    TempDir dir;
    const std::string d = dir.path + "/";
    struct Case {
        const char* name;
        std::string file;
        std::string sox;  // what makes it, before the file's name
        double seconds;
        const char* said;  // on standard error ("" for nothing)
        double tolerance;
    };
    const Case cases[] = {
        {"24-bit WAV, 48 kHz", "a.wav", "-r 48000 -c 2 -b 24", 5, "", 0.1},
        {"16-bit FLAC, 44.1 kHz", "b.flac", "-r 44100 -c 2 -b 16", 5, "", 0.1},
        {"mono WAV: dual mono", "m.wav", "-r 48000 -c 1 -b 16", 5,
         "m.wav is mono: measured as dual mono (the same signal on both speakers)", 0.1},
        {"32-bit float AIFF, 96 kHz", "c.aiff", "-r 96000 -c 2 -e floating-point -b 32", 4, "", 0.1},
        {"six channels: the first two", "s.wav", "-r 48000 -c 6 -b 24", 4,
         "s.wav has 6 channels: the first two are measured (left, right)", 0.1},
        {"Ogg Vorbis", "v.ogg", "-r 48000 -c 2", 4, "", 0.3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string make =
            "sox -V1 -n " + c.sox + " " + d + c.file + " synth " + std::to_string(c.seconds) + " sine 1000 vol -23 dB";
        ASSERT_EQ(std::system(make.c_str()), 0) << make;
        // Every 100 ms of the file, in file time, then the final line.
        Meter meter(dir, {d + c.file, "--json"});
        EXPECT_EQ(meter.wait(), 0) << meter.err();
        const auto lines = linesOf(meter.out());
        ASSERT_EQ(lines.size(), std::size_t(std::lround(c.seconds * 10)) + 1) << meter.err();
        EXPECT_NEAR(json::parse(lines[9])["t"].get<double>(), 1.0, 1e-6);
        const json last = json::parse(lines.back());
        EXPECT_NEAR(last["t"].get<double>(), c.seconds, 1e-6);
        EXPECT_EQ(last["final"], true) << last;
        EXPECT_FALSE(json::parse(lines[lines.size() - 2]).contains("final"));
        EXPECT_NEAR(last["integrated"].get<double>(), -23.0, c.tolerance) << last;
        EXPECT_NEAR(last["shortTerm"].get<double>(), -23.0, c.tolerance) << last;
        EXPECT_NEAR(last["correlation"].get<double>(), 1.0, 0.01) << last;
        if (*c.said) {
            EXPECT_TRUE(contains(meter.err(), c.said)) << meter.err();
        } else {
            EXPECT_EQ(meter.err(), "");
        }
    }
    // Several files with --summary: one final line each, in order; one that
    // cannot be read is said, the others still measured, status 1.
    std::ofstream(d + "text.wav") << "not audio\n";
    Meter meter(dir, {d + "a.wav", d + "text.wav", d + "m.wav", "--summary", "--json"});
    EXPECT_EQ(meter.wait(), 1);
    const auto lines = linesOf(meter.out());
    ASSERT_EQ(lines.size(), 2u) << meter.out();
    for (const auto& line : lines) {
        EXPECT_NEAR(json::parse(line)["t"].get<double>(), 5.0, 1e-6);
        EXPECT_EQ(json::parse(line)["final"], true);
    }
    EXPECT_TRUE(contains(meter.err(), "cannot open " + d + "text.wav: ")) << meter.err();
}

}  // namespace

namespace {

// --- --record ---------------------------------------------------------------------

// The samples of a WAV file of 32-bit float or 24-bit integer samples, read
// here (a converting tool could round): the "fmt " chunk's bits, the "data" chunk.
std::vector<float> wavSamples(const std::string& path) {
    const std::string bytes = readFile(path);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(bytes.substr(8, 4), "WAVE");
    auto u32 = [&](std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    int bits = 0;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id = bytes.substr(at, 4);
        const std::size_t size = u32(at + 4);
        if (id == "fmt ") bits = static_cast<unsigned char>(bytes[at + 22]);
        if (id == "data") {
            EXPECT_LE(at + 8 + size, bytes.size());
            std::vector<float> samples;
            const std::size_t width = std::size_t(bits / 8);
            for (std::size_t i = at + 8; width && i + width <= at + 8 + size; i += width) {
                if (bits == 32) {
                    float f;
                    std::memcpy(&f, bytes.data() + i, 4);
                    samples.push_back(f);
                } else {
                    const std::int32_t v =
                        std::int32_t(std::uint32_t(static_cast<unsigned char>(bytes[i])) << 8 |
                                     std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 16 |
                                     std::uint32_t(static_cast<unsigned char>(bytes[i + 2])) << 24) >>
                        8;
                    samples.push_back(float(double(v) / 8388608.0));
                }
            }
            return samples;
        }
        at += 8 + size + (size & 1);
    }
    ADD_FAILURE() << "no data chunk in " << path;
    return {};
}

// What was metered comes back from the file: bit for bit in 32-bit float,
// within half a step of 24 bits (and clipped) in 24-bit; the file is never
// made over an existing file or through a symlink unless --force.
TEST(MeterRecord, RoundTripAndNoFileReplaced) {
    TempDir dir;
    const std::string d = dir.path + "/";
    auto samples = sine(2.0, -3.0);
    samples[1000] = 1.5f;  // an over: kept in float, clipped in 24-bit
    std::ofstream(d + "in.f32", std::ios::binary)
        .write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
    struct Case {
        const char* name;
        std::vector<std::string> format;
        double tolerance;  // per sample
    };
    const Case cases[] = {
        {"32-bit float (default)", {}, 0.0},
        {"24-bit", {"--record-format", "24"}, 1.0 / 8388608.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(d + "rec.wav");
        std::vector<std::string> args{"--raw", "48000", d + "in.f32", "--summary", "--json", "--record", d + "rec.wav"};
        args.insert(args.end(), c.format.begin(), c.format.end());
        Meter meter(dir, args);
        ASSERT_EQ(meter.wait(), 0) << meter.err();
        struct stat st {};
        ASSERT_EQ(stat((d + "rec.wav").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(std::system(("sox -V1 " + d + "rec.wav -n").c_str()), 0);  // a tool reads it
        const auto back = wavSamples(d + "rec.wav");
        ASSERT_EQ(back.size(), samples.size());
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const float expected = c.tolerance > 0 ? std::min(samples[i], float(8388607.0 / 8388608.0)) : samples[i];
            ASSERT_NEAR(back[i], expected, c.tolerance + 1e-9) << "sample " << i;
        }
    }
    // An existing file is kept; a symlink is not followed; --force replaces
    // the file or the symlink itself.
    std::ofstream(d + "victim") << "precious\n";
    std::filesystem::create_symlink(d + "victim", d + "link.wav");
    for (const std::string& target : {d + "rec.wav", d + "link.wav", d + "victim"}) {
        SCOPED_TRACE(target);
        const auto before = readFile(target);
        Meter meter(dir, {"--raw", "48000", d + "in.f32", "--summary", "--record", target});
        EXPECT_EQ(meter.wait(), 1);
        EXPECT_TRUE(contains(meter.err(), target + " exists: give --force to replace it")) << meter.err();
        EXPECT_EQ(readFile(target), before);
        EXPECT_EQ(meter.out(), "");
    }
    Meter forced(dir, {"--raw", "48000", d + "in.f32", "--summary", "--record", d + "link.wav", "--force"});
    EXPECT_EQ(forced.wait(), 0) << forced.err();
    EXPECT_EQ(readFile(d + "victim"), "precious\n");
    EXPECT_FALSE(std::filesystem::is_symlink(d + "link.wav"));
    EXPECT_EQ(std::system(("sox -V1 " + d + "link.wav -n").c_str()), 0);
}

// A live recording is a valid file whatever ends it: SIGTERM, SIGINT, and
// even SIGKILL (its header is kept up to date as it grows).
TEST(MeterRecord, LiveRecordingValidAfterAnyStop) {
    for (const int signo : {SIGTERM, SIGINT, SIGKILL}) {
        SCOPED_TRACE(strsignal(signo));
        TempDir dir;
        setenv("QUENVAR_SIM", writeDawScenario(dir, {.rate = 44100}).c_str(), 1);
        const std::string wav = dir.path + "/live.wav";
        Meter meter(dir, {"--tap", QUENVAR_TAP_SIM, "--json", "--record", wav});
        unsetenv("QUENVAR_SIM");
        ASSERT_TRUE(waitFor([&] { return linesOf(meter.out()).size() >= 10; })) << meter.err();
        kill(meter.pid(), signo);
        EXPECT_EQ(meter.wait(), signo == SIGKILL ? 128 + SIGKILL : 0) << meter.err();
        // sox reads it whole: 44.1 kHz, two channels, at least the second metered.
        const std::string info = dir.path + "/info";
        ASSERT_EQ(std::system(("soxi -V1 -r " + wav + " > " + info + " && soxi -V1 -c " + wav + " >> " + info +
                               " && soxi -V1 -s " + wav + " >> " + info + " && sox -V1 " + wav + " -n")
                                  .c_str()),
                  0);
        const auto said = linesOf(readFile(info));
        ASSERT_EQ(said.size(), 3u);
        EXPECT_EQ(said[0], "44100");
        EXPECT_EQ(said[1], "2");
        EXPECT_GE(std::stol(said[2]), 44100);
    }
}

}  // namespace

namespace {

// --- --report -------------------------------------------------------------------

// The report of a file: an SVG that an XML parser reads, with its curves
// (momentary and short-term, told by their colours) over the whole file, the
// target and integrated lines; PNG and PDF by the name's ending; never
// written over an existing file.
TEST(MeterReport, SvgParsesWithItsCurvesPngAndPdfToo) {
    TempDir dir;
    const std::string d = dir.path + "/";
    // Pink noise: a curve that moves (a straight run would be drawn as one segment).
    ASSERT_EQ(std::system(("sox -V1 -n -r 48000 -c 2 -b 24 " + d + "a.wav synth 6 pinknoise vol -20 dB").c_str()), 0);
    Meter meter(dir, {d + "a.wav", "--summary", "--json", "--report", d + "report.svg"});
    ASSERT_EQ(meter.wait(), 0) << meter.err();
    EXPECT_EQ(linesOf(meter.out()).size(), 1u);
    // Python's XML parser: the paths drawn in each curve's colour, and the
    // points of the longest one.
    const std::string script = d + "svg.py";
    std::ofstream(script) << "import re, sys, xml.etree.ElementTree as ET\n"
                             "root = ET.parse(sys.argv[1]).getroot()\n"
                             "assert root.tag.endswith('svg'), root.tag\n"
                             "for colour in sys.argv[2:]:\n"
                             "    points = [len(re.findall(r'[ML]', p.get('d', ''))) for p in root.iter()\n"
                             "              if p.tag.endswith('path') and 'stroke:' + colour in p.get('style', '')]\n"
                             "    print(max(points, default=0))\n";
    const std::string counts = d + "counts";
    ASSERT_EQ(std::system(("python3 " + script + " " + d + "report.svg 'rgb(100%,60%,0%)' 'rgb(0%,30%,80%)' " +
                           "'rgb(50%,0%,60%)' 'rgb(0%,60%,20%)' > " + counts)
                              .c_str()),
              0)
        << readFile(d + "report.svg").substr(0, 400);
    const auto points = linesOf(readFile(counts));
    ASSERT_EQ(points.size(), 4u);
    EXPECT_GE(std::stoi(points[0]), 50) << "momentary: from 0.4 s to 6 s, every 100 ms";
    EXPECT_GE(std::stoi(points[1]), 25) << "short-term: from 3 s to 6 s, every 100 ms";
    EXPECT_GE(std::stoi(points[2]), 2) << "the integrated line";
    EXPECT_GE(std::stoi(points[3]), 2) << "the target line";
    for (const auto& [name, magic] :
         {std::pair<std::string, std::string>{"report.png", "\x89PNG"}, {"report.pdf", "%PDF"}}) {
        SCOPED_TRACE(name);
        Meter other(dir, {d + "a.wav", "--summary", "--report", d + name});
        ASSERT_EQ(other.wait(), 0) << other.err();
        EXPECT_EQ(readFile(d + name).substr(0, 4), magic);
    }
    Meter again(dir, {d + "a.wav", "--summary", "--report", d + "report.svg"});
    EXPECT_EQ(again.wait(), 1);
    EXPECT_TRUE(contains(again.err(), d + "report.svg exists")) << again.err();
}

}  // namespace

namespace {

// A live session's report is made when it stops (SIGTERM here), from the
// capture's name and what was metered.
TEST(MeterReport, LiveSessionReportAtTheStop) {
    TempDir dir;
    setenv("QUENVAR_SIM", writeDawScenario(dir, {}).c_str(), 1);
    Meter meter(dir, {"--tap", QUENVAR_TAP_SIM, "--json", "--report", dir.path + "/live.svg"});
    unsetenv("QUENVAR_SIM");
    ASSERT_TRUE(waitFor([&] { return linesOf(meter.out()).size() >= 10; })) << meter.err();
    kill(meter.pid(), SIGTERM);
    EXPECT_EQ(meter.wait(), 0) << meter.err();
    EXPECT_EQ(std::system(("python3 -c 'import sys, xml.etree.ElementTree as ET; "
                           "sys.exit(0 if ET.parse(sys.argv[1]).getroot().tag.endswith(\"svg\") else 1)' " +
                           dir.path + "/live.svg")
                              .c_str()),
              0);
}

}  // namespace

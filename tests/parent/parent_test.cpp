// The parent library: its readers and event parser on tables of input, and
// the library against quenvar-tap-sim as a parent uses it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <cstring>
#include <fstream>

#include "quenvar/parent/session.h"
#include "tap_process.h"

namespace quenvar::test {
namespace {

using namespace parent;

// --- the readers ---------------------------------------------------------------

TEST(ParentReaders, FramesComeWholeAndInOrderWhateverTheReadSizes) {
    std::vector<float> sent;
    for (int i = 0; i < 2000; ++i) sent.push_back(float(i) * 0.25f - 100.0f);
    std::string bytes(sent.size() * sizeof(float), '\0');
    std::memcpy(bytes.data(), sent.data(), bytes.size());
    for (std::size_t chunk : {1u, 3u, 7u, 8u, 9u, 13u, 4095u, 65536u}) {
        FrameReader reader;
        std::vector<float> got;
        for (std::size_t at = 0; at < bytes.size(); at += chunk)
            reader.feed(bytes.data() + at, std::min(chunk, bytes.size() - at), [&](std::span<const float> f) {
                EXPECT_EQ(f.size() % 2, 0u) << "chunk " << chunk << ": half a frame handed out";
                got.insert(got.end(), f.begin(), f.end());
            });
        EXPECT_EQ(got, sent) << "chunk " << chunk;
        EXPECT_EQ(reader.pendingBytes(), 0u);
    }
    FrameReader partial;
    partial.feed(bytes.data(), 13, {});
    EXPECT_EQ(partial.pendingBytes(), 5u);
}

TEST(ParentReaders, LinesAcrossReads) {
    const std::string text =
        "{\"event\":\"started\",\"target\":\"REAPER\"}\nwarning: x\n\n{\"event\":\"mute\",\"ok\":true}\npart";
    for (std::size_t chunk : {1u, 2u, 5u, 100u}) {
        LineReader reader;
        std::vector<std::string> lines;
        for (std::size_t at = 0; at < text.size(); at += chunk)
            reader.feed(text.data() + at, std::min(chunk, text.size() - at),
                        [&](std::string_view line) { lines.emplace_back(line); });
        EXPECT_EQ(lines, (std::vector<std::string>{"{\"event\":\"started\",\"target\":\"REAPER\"}", "warning: x", "",
                                                   "{\"event\":\"mute\",\"ok\":true}"}))
            << "chunk " << chunk;
        EXPECT_EQ(reader.pending(), "part");
    }
}

// --- the events ------------------------------------------------------------------

TEST(ParentEvents, EachKindIsTypedAndOtherLinesAreSkipped) {
    struct Case {
        const char* line;
        std::size_t kind;  // index in Payload; npos: skipped (not a JSON object)
    };
    constexpr std::size_t skipped = std::string::npos;
    auto index = [](auto type) { return Payload(type).index(); };
    const Case cases[] = {
        {R"({"event":"format","rate":48000.0,"channels":2,"interleaved":true,"pair":1,"target":"REAPER","output":"HP","mode":"device","muted":false,"apps":[]})",
         index(Format{})},
        {R"({"event":"started","target":"REAPER"})", index(Started{})},
        {R"({"event":"diag","buffers":1,"channelsFirst":2,"channelsLast":2,"nonInterleaved":false})",
         index(BuffersDiag{})},
        {R"({"event":"diag","update":"apps","apps":["com.spotify.client"]})", index(AppsDiag{})},
        {R"({"event":"diag","update":"failed","status":-50})", index(UpdateFailedDiag{})},
        {R"({"event":"diag","server":"lost"})", index(ServerDiag{})},
        {R"({"event":"diag","dropped":512})", index(DroppedDiag{})},
        {R"({"event":"diag","silence":"source-playing"})", index(SilenceDiag{})},
        {R"({"event":"diag","deviceRate":44100})", index(DeviceRateDiag{})},
        {R"({"event":"diag","stdout":"terminal"})", index(StdoutDiag{})},
        {R"({"event":"diag","source":"gone"})", index(SourceGoneDiag{})},
        {R"({"event":"diag","source":"back"})", index(Unknown{})},
        {R"({"event":"mute","ok":false})", index(Mute{})},
        {R"({"event":"error","code":"app-not-playing","message":"Spotify ne joue pas encore de son.","status":0})",
         index(Error{})},
        {"{\"event\":\"started\",\"target\":\"REAPER\"}\r", index(Started{})},
        {R"({"event":"diag","muteRecord":"shared-runtime-dir"})", index(MuteRecordDiag{})},
        {R"({"event":"diag","muteRecord":"refused","file":"muted-12.json"})", index(MuteRecordDiag{})},
        {R"({"event":"diag","muteRecord":"refused","file":12})", index(Unknown{})},
        {R"({"event":"diag","output":"Casque"})", index(OutputDiag{})},
        {R"({"event":"diag","output":null})", index(OutputDiag{})},
        {R"({"event":"diag","clockInputs":2})", index(ClockInputsDiag{})},
        {R"({"event":"diag","output":7})", index(Unknown{})},
        // A JSON object of a kind, or with keys, this library does not know.
        {R"({"event":"format","rate":"fast"})", index(Unknown{})},
        {R"({"event":"future","x":1})", index(Unknown{})},
        {R"({"hello":1})", index(Unknown{})},
        // Not JSON objects: skipped.
        {"ALSA lib pcm.c: some warning", skipped},
        {"", skipped},
        {"[1,2]", skipped},
        {"\"text\"", skipped},
        {R"({"event":"started")", skipped},
    };
    for (const auto& c : cases) {
        const auto event = parseEvent(c.line);
        if (c.kind == skipped) {
            EXPECT_FALSE(event) << c.line;
        } else {
            ASSERT_TRUE(event) << c.line;
            EXPECT_EQ(event->payload.index(), c.kind) << c.line;
        }
    }
    const auto error = parseEvent(cases[13].line);
    EXPECT_EQ(error->get<Error>()->message, "Spotify ne joue pas encore de son.");
    EXPECT_EQ(parseEvent(cases[4].line)->get<UpdateFailedDiag>()->status, -50);
    EXPECT_EQ(parseEvent(cases[8].line)->get<DeviceRateDiag>()->rate, 44100.0);
    EXPECT_EQ(parseEvent(cases[16].line)->get<MuteRecordDiag>()->file, "muted-12.json");
    EXPECT_EQ(parseEvent(cases[18].line)->get<OutputDiag>()->device, "Casque");
    EXPECT_EQ(parseEvent(cases[19].line)->get<OutputDiag>()->device, std::nullopt);
    EXPECT_EQ(parseEvent(cases[20].line)->get<ClockInputsDiag>()->channels, 2);
}

TEST(ParentRestart, TryLaterCodesAreRetriedAndDeathsAreNot) {
    struct Case {
        std::optional<std::string> code;
        parent::Ending ending;
        Verdict verdict;
    };
    const Case cases[] = {
        {"daw-not-running", {true, 1}, Verdict::retryLater},
        {"daw-no-audio", {true, 1}, Verdict::retryLater},
        {"app-not-playing", {true, 1}, Verdict::retryLater},
        {"audio-server", {true, 2}, Verdict::retryLater},
        {"tap", {true, 1}, Verdict::failed},
        {"format", {true, 1}, Verdict::failed},
        {"some-new-code", {true, 1}, Verdict::failed},
        {std::nullopt, {true, 2}, Verdict::failed},  // an unreadable scenario: no event
        {std::nullopt, {true, 0}, Verdict::ended},   // its output closed, or stopped by someone else
        {std::nullopt, {false, SIGKILL}, Verdict::failed},
        {"daw-not-running", {false, SIGSEGV}, Verdict::failed},  // a death is never hidden as "later"
    };
    for (const auto& c : cases) {
        std::optional<Error> error;
        if (c.code) error = Error{*c.code, "", 0};
        EXPECT_EQ(judge(error, c.ending), c.verdict) << c.code.value_or("(none)") << ", " << c.ending.describe();
    }
    Backoff backoff(std::chrono::milliseconds(100), std::chrono::milliseconds(350), std::chrono::seconds(10));
    EXPECT_EQ(backoff.next().count(), 100);
    EXPECT_EQ(backoff.next().count(), 200);
    backoff.ran(std::chrono::milliseconds(9999));  // started, died before it ran steadily: no reset
    EXPECT_EQ(backoff.next().count(), 350);
    EXPECT_EQ(backoff.next().count(), 350);
    backoff.ran(std::chrono::seconds(10));  // ran steadily: the next wait is the first again
    EXPECT_EQ(backoff.next().count(), 100);
    backoff.next();
    backoff.reset();
    EXPECT_EQ(backoff.next().count(), 100);
}

// --- against the real process ------------------------------------------------

// A scenario file in a folder of its own, which a test may rewrite.
struct ScenarioFile {
    std::string dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "quenvar-parent-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        return pattern;
    }();
    std::string path = dir + "/scenario.json";
    std::string journal = dir + "/journal.jsonl";
    explicit ScenarioFile(json scenario) { write(std::move(scenario)); }
    ~ScenarioFile() { std::filesystem::remove_all(dir); }
    void write(json scenario) {
        scenario["journal"] = journal;
        std::ofstream(path + ".new") << scenario.dump();
        std::filesystem::rename(path + ".new", path);  // whole, for a start that reads it now
    }
    Options options(std::vector<std::string> args = {}) const {
        Options o;
        const char* binary = std::getenv("QUENVAR_TAP_BINARY");
        o.executable = binary && *binary ? binary : QUENVAR_TAP_SIM;
        o.extraArguments = std::move(args);
        o.environment = {"QUENVAR_SIM=" + path};
        return o;
    }
    // Whether the journal holds a line of this operation yet.
    bool journalHas(const std::string& op) const {
        std::ifstream file(journal);
        for (std::string line; std::getline(file, line);)
            if (auto entry = json::parse(line, nullptr, false); !entry.is_discarded() && entry.value("op", "") == op)
                return true;
        return false;
    }
    json lastListener() const {
        std::vector<json> lines;
        std::ifstream file(journal);
        for (std::string line; std::getline(file, line);)
            if (auto entry = json::parse(line, nullptr, false); !entry.is_discarded()) lines.push_back(entry);
        return listenerMuted(lines);
    }
};

// Reads a CaptureProcess until `done` holds or the time is up.
template <class Done>
bool pump(CaptureProcess& p, std::vector<Event>& events, std::vector<float>& frames, Done done,
          std::chrono::milliseconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        pollfd fds[2] = {{p.stdoutFd(), POLLIN, 0}, {p.stderrFd(), POLLIN, 0}};
        poll(fds, 2, 20);
        p.readFrames([&](std::span<const float> f) { frames.insert(frames.end(), f.begin(), f.end()); });
        p.readEvents([&](const Event& e) {
            EXPECT_EQ(schemaErrors(json::parse(e.line)), "") << e.line;
            events.push_back(e);
        });
    }
    return true;
}

template <class T>
const T* find(const std::vector<Event>& events) {
    for (const auto& e : events)
        if (auto* t = e.get<T>()) return t;
    return nullptr;
}

TEST(ParentProcess, EventsFramesMuteAndStop) {
    ScenarioFile scenario(baseScenario());
    CaptureProcess p(scenario.options());
    std::vector<Event> events;
    std::vector<float> frames;
    ASSERT_TRUE(pump(p, events, frames, [&] { return find<Started>(events) && frames.size() >= 2 * 48000; }));
    const Format* format = find<Format>(events);
    ASSERT_TRUE(format);
    EXPECT_EQ(format->rate, 48000.0);
    EXPECT_EQ(format->mode, "device");
    EXPECT_EQ(find<Started>(events)->target, "REAPER");
    EXPECT_TRUE(find<BuffersDiag>(events));
    // Whole frames of the DAW's sine of amplitude 0.5: 1 kHz on the left, 2 kHz on the right.
    EXPECT_EQ(frames.size() % 2, 0u);
    EXPECT_NEAR(toneLevel(channel(frames, 0), 48000, 1000), 0.5, 0.02);
    EXPECT_NEAR(toneLevel(channel(frames, 1), 48000, 2000), 0.5, 0.02);

    ASSERT_TRUE(p.mute(true));
    ASSERT_TRUE(pump(p, events, frames, [&] { return find<Mute>(events) != nullptr; }));
    EXPECT_TRUE(find<Mute>(events)->ok);
    EXPECT_EQ(scenario.lastListener(), json::array({100}));
    ASSERT_TRUE(p.mute(false));
    ASSERT_TRUE(pump(p, events, frames, [&] { return scenario.lastListener().empty(); }));

    // Ended by SIGTERM, with its teardown: not killed. (How long a stop takes
    // is not a loaded machine's business: the limit here only ends a hang.)
    const parent::Ending ending = p.stop(60s);
    EXPECT_TRUE(ending.exited);
    EXPECT_EQ(ending.code, 0);
    EXPECT_FALSE(ending.killed);
    // Writing to a capture that has gone fails; it does not end this process.
    EXPECT_FALSE(p.mute(true));
}

TEST(ParentProcess, StopKillsACaptureThatDoesNotEndInTime) {
    // A DAW without audio: the capture waits for it (about 10 s) and acts on
    // SIGTERM only once started.
    json s = baseScenario();
    s["processes"] = json::array();
    s["sleepScale"] = 1;
    ScenarioFile scenario(s);
    CaptureProcess p(scenario.options());
    // Into the wait (its first sleep is in the journal): SIGTERM is then held
    // until the capture has started, which it will not within the stop's time.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!scenario.journalHas("sleep") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(scenario.journalHas("sleep"));
    const parent::Ending ending = p.stop(500ms);
    EXPECT_TRUE(ending.killed);
    EXPECT_TRUE(ending.bySignal(SIGKILL)) << ending.describe();
    EXPECT_EQ(ending.describe(), "killed by signal 9 (SIGKILL)");
}

// A capture that cannot be started is a StartError naming the path and the
// problem, found before anything is made (checkExecutable) or by the start.
struct UnstartableCase {
    const char* name;
    std::string path;  // "DIR/" is the test's own folder
    parent::StartProblem problem;
    int error;
    const char* words;
};

void PrintTo(const UnstartableCase& c, std::ostream* os) { *os << c.name; }

class Unstartable : public ::testing::TestWithParam<UnstartableCase> {};

TEST_P(Unstartable, IsAStartErrorNamingThePath) {
    const UnstartableCase& c = GetParam();
    ScenarioFile folder(baseScenario());  // a folder of our own
    std::ofstream(folder.dir + "/plain") << "#!/bin/sh\n";
    std::filesystem::permissions(folder.dir + "/plain", std::filesystem::perms(0644));
    std::string path = c.path;
    if (path.rfind("DIR/", 0) == 0) path = folder.dir + path.substr(3);

    const auto checked = parent::checkExecutable(path);
    ASSERT_TRUE(checked);
    Options o;
    o.executable = path;
    try {
        CaptureProcess p(o);
        FAIL() << "started";
    } catch (const parent::StartError& e) {
        EXPECT_EQ(e.problem(), c.problem);
        EXPECT_EQ(e.code().value(), c.error);
        EXPECT_EQ(e.path(), path);
        const std::string named = path.empty() ? "(no path given)" : path;
        EXPECT_EQ(std::string(e.what()).rfind("cannot start the capture " + named + ": " + c.words, 0), 0u) << e.what();
        EXPECT_STREQ(e.what(), checked->what());
    }
    // A session says the same from run().
    Session session(o, Session::Handlers{});
    EXPECT_THROW(session.run(0ms), parent::StartError);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, Unstartable,
    ::testing::Values(
        UnstartableCase{"missing", "/nonexistent/quenvar-tap", parent::StartProblem::missing, ENOENT, "no such file"},
        UnstartableCase{"missingInOurFolder", "DIR/quenvar-tap", parent::StartProblem::missing, ENOENT, "no such file"},
        UnstartableCase{"aFolder", "DIR/", parent::StartProblem::notExecutable, EISDIR, "it is a folder"},
        UnstartableCase{"notExecutable", "DIR/plain", parent::StartProblem::notExecutable, EACCES,
                        "not an executable file"},
        UnstartableCase{"noPath", "", parent::StartProblem::missing, ENOENT, "no such file"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(ParentProcess, AnExecutableCaptureChecksOut) { EXPECT_FALSE(parent::checkExecutable(QUENVAR_TAP_SIM)); }

struct Ended {
    parent::Ending ending;
    std::optional<Error> error;
    Verdict verdict;
};

TEST(ParentSession, RetriesAfterTryLaterThenRuns) {
    json noDaw = baseScenario();
    noDaw["applications"] = json::array();
    noDaw["processes"] = json::array();
    ScenarioFile scenario(noDaw);
    std::vector<Ended> ended;
    std::vector<Event> events;
    std::size_t frames = 0;
    Session::Handlers on;
    on.frames = [&](std::span<const float> f) { frames += f.size() / 2; };
    on.event = [&](const Event& e) { events.push_back(e); };
    on.ended = [&](const parent::Ending& ending, const std::optional<Error>& error, Verdict verdict,
                   std::chrono::milliseconds) {
        ended.push_back({ending, error, verdict});
    };
    Session session(scenario.options(), on, Backoff(50ms, 200ms));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (ended.size() < 2 && std::chrono::steady_clock::now() < deadline) ASSERT_TRUE(session.run(20ms));
    ASSERT_GE(ended.size(), 2u);
    for (const auto& e : ended) {
        EXPECT_EQ(e.verdict, Verdict::retryLater);
        ASSERT_TRUE(e.error);
        EXPECT_EQ(e.error->code, "daw-not-running");
        EXPECT_EQ(e.error->message, "Aucun DAW n'est ouvert.");
    }
    // The DAW opens: the next start runs, muting asked for meanwhile included.
    session.mute(true);
    scenario.write(baseScenario());
    while (!(find<Started>(events) && find<Mute>(events) && frames > 4800) &&
           std::chrono::steady_clock::now() < deadline)
        ASSERT_TRUE(session.run(20ms));
    EXPECT_TRUE(find<Started>(events));
    ASSERT_TRUE(find<Mute>(events));
    EXPECT_TRUE(find<Mute>(events)->ok);
    const auto ending = session.stop();
    ASSERT_TRUE(ending);
    EXPECT_TRUE(ending->exited && ending->code == 0) << ending->describe();
    EXPECT_EQ(scenario.lastListener(), json::array());  // muting undone by the stop
}

// The DAW quits: the session stops that capture and starts new ones, never
// waiting longer than kSourceGoneRetry however long its back-off has grown,
// until one finds the DAW back.
TEST(ParentSession, ACaptureWhoseSourceIsGoneIsStartedAgainSoon) {
    json quits = baseScenario();
    quits["sleepScale"] = 1.0;
    quits["processes"][0]["until"] = 0.5;
    json noDaw = baseScenario();
    noDaw["applications"] = json::array();
    ScenarioFile scenario(quits);
    std::vector<Ended> ended;
    std::vector<std::chrono::milliseconds> waits;
    std::size_t starts = 0, gone = 0;
    Session::Handlers on;
    on.event = [&](const Event& e) {
        if (e.get<Started>()) ++starts;
        // The next starts find no DAW.
        if (e.get<SourceGoneDiag>() && ++gone == 1) scenario.write(noDaw);
    };
    on.ended = [&](const parent::Ending& ending, const std::optional<Error>& error, Verdict verdict,
                   std::chrono::milliseconds retryIn) {
        ended.push_back({ending, error, verdict});
        waits.push_back(retryIn);
        // The DAW is back for the start after the next one.
        if (ended.size() == 2) scenario.write(baseScenario());
    };
    Session session(scenario.options(), on, Backoff(4000ms, 8000ms));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (starts < 2 && std::chrono::steady_clock::now() < deadline) ASSERT_TRUE(session.run(20ms));
    ASSERT_EQ(starts, 2u);
    EXPECT_EQ(gone, 1u);
    ASSERT_EQ(ended.size(), 2u);
    // The capture whose source went: stopped by the session, no error.
    EXPECT_EQ(ended[0].verdict, Verdict::retryLater);
    EXPECT_FALSE(ended[0].error);
    EXPECT_TRUE(ended[0].ending.killed || (ended[0].ending.exited && ended[0].ending.code == 0))
        << ended[0].ending.describe();
    // No DAW yet: tried again, soon.
    EXPECT_EQ(ended[1].verdict, Verdict::retryLater);
    ASSERT_TRUE(ended[1].error);
    EXPECT_EQ(ended[1].error->code, "daw-not-running");
    for (const auto wait : waits) EXPECT_LE(wait, Session::kSourceGoneRetry);
    session.stop();
}

TEST(ParentSession, DeathBySignalIsReportedNotRetried) {
    ScenarioFile scenario(baseScenario());
    std::vector<Ended> ended;
    bool started = false;
    Session::Handlers on;
    on.event = [&](const Event& e) { started = started || e.get<Started>(); };
    on.ended = [&](const parent::Ending& ending, const std::optional<Error>& error, Verdict verdict,
                   std::chrono::milliseconds) {
        ended.push_back({ending, error, verdict});
    };
    Session session(scenario.options(), on, Backoff(50ms, 200ms));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!started && std::chrono::steady_clock::now() < deadline) session.run(20ms);
    ASSERT_TRUE(started);
    kill(session.process()->pid(), SIGKILL);
    bool more = true;
    while (more && ended.empty() && std::chrono::steady_clock::now() < deadline) more = session.run(20ms);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_TRUE(ended[0].ending.bySignal(SIGKILL)) << ended[0].ending.describe();
    EXPECT_FALSE(ended[0].ending.killed);  // not by the library
    EXPECT_EQ(ended[0].verdict, Verdict::failed);
    EXPECT_FALSE(session.run(200ms));  // no new start
    EXPECT_FALSE(session.running());
}

}  // namespace
}  // namespace quenvar::test

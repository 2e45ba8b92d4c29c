// After muting, the user's routing is as if nobody had muted: whichever way
// muting ended, the session manager owns the source's links again, so a
// later move of the source, a change of the default sink, or its sink going
// away and coming back lands the source exactly where it lands a source that
// was never muted (the control, playing beside it and put through the same
// steps). Judged on the server's graph: which sink ports each one reaches.
// The same holds when the session manager is slow to act at the end of
// muting, and after bursts of mute commands.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "../pw_fixture.h"
#include "saved_state.h"

namespace pwtest {
namespace {

constexpr const char* kSecondSink = "quenvar-second-sink";
constexpr double kBackWithin = 2.0;

enum class Ending { mute0, sigterm, guardian, nextStartOwnerUnreaped };
enum class Change { move, defaultSink, sinkGoneAndBack };

struct RoutingCase {
    const char* name;
    Ending ending;
    Change change;
};

void PrintTo(const RoutingCase& c, std::ostream* os) { *os << c.name; }

// A process's state letter in /proc ('Z': ended, not yet reaped); 0 when it
// cannot be read.
char processState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '\0';
}

class RoutingFixture : public PipeWireTest {
protected:
    void SetUp() override {
        PipeWireTest::SetUp();
        shell("pw-cli create-node adapter '{ factory.name = support.null-audio-sink node.name = \"" +
              std::string(kSecondSink) +
              "\" media.class = Audio/Sink audio.position = [ FL FR ] audio.rate = 48000 object.linger = true }' "
              ">/dev/null 2>&1");
        ASSERT_TRUE(server->waitFor([&] { return nodeId(kSecondSink) >= 0; }, 5.0)) << "no second sink";
    }
    void TearDown() override {
        PipeWireTest::TearDown();
        // The default sink and the sinks as a fresh server has them.
        shell("pw-metadata -d 0 default.configured.audio.sink >/dev/null 2>&1");
        server->down();
        server->up();
    }

    long nodeId(const std::string& name) {
        for (const auto& object : server->dump())
            if (object.value("type", "").ends_with("Node") && propsOf(object).value("node.name", "") == name)
                return object["id"].get<long>();
        return -1;
    }

    // The sink ports a stream's outputs are linked to, as "output -> sink:port"
    // with the stream's own name left out; a port linked twice shows twice.
    std::multiset<std::string> reach(const std::string& stream) {
        std::multiset<std::string> result;
        for (const auto& [out, in] : server->links()) {
            if (!out.starts_with(stream + ":")) continue;
            if (in.starts_with("quenvar-null-sink:") || in.starts_with(std::string(kSecondSink) + ":"))
                result.insert(out.substr(stream.size()) + " -> " + in);
        }
        return result;
    }

    static std::string show(const std::multiset<std::string>& links) {
        std::string text;
        for (const auto& link : links) text += link + "; ";
        return text.empty() ? "(nothing)" : text;
    }

    // Records of muting left under the runtime directory.
    std::vector<std::string> records() {
        std::vector<std::string> found;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(server->dir() + "/run/quenvar-tap", error))
            if (entry.path().filename().string().starts_with("muted-")) found.push_back(entry.path().filename());
        return found;
    }

    void change(Change what) {
        switch (what) {
            case Change::move:
                for (const char* stream : {"spotify", "Chrome"})
                    shell("pw-metadata " + std::to_string(nodeId(stream)) + " target.object " + kSecondSink +
                          " >/dev/null");
                break;
            case Change::defaultSink:
                shell(std::string("pw-metadata 0 default.configured.audio.sink '{ \"name\": \"") + kSecondSink +
                      "\" }' Spa:String:JSON >/dev/null");
                break;
            case Change::sinkGoneAndBack:
                // The sink both play on, unplugged and plugged back. (The
                // harness's own "sink on" waits for it to be the default
                // again, which the second sink may stay.)
                shell("pw-cli destroy " + std::to_string(nodeId("quenvar-null-sink")) + " >/dev/null");
                ASSERT_TRUE(server->waitFor([&] { return nodeId("quenvar-null-sink") < 0; }, 5.0));
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                shell(
                    "pw-cli create-node adapter '{ factory.name = support.null-audio-sink node.name = "
                    "\"quenvar-null-sink\" node.description = \"Quenvar test output\" media.class = Audio/Sink "
                    "audio.position = [ FL FR ] audio.rate = 48000 object.linger = true "
                    "monitor.channel-volumes = true }' >/dev/null");
                ASSERT_TRUE(server->waitFor([&] { return nodeId("quenvar-null-sink") >= 0; }, 5.0));
                break;
        }
    }

    // Once both have settled (linked somewhere, and the same for half a
    // second), the source reaches exactly what the control reaches.
    void expectSourceAsControl(Change what) {
        std::multiset<std::string> source, control;
        int same = 0;
        server->waitFor(
            [&] {
                auto nowSource = reach("spotify"), nowControl = reach("Chrome");
                same = (nowSource == source && nowControl == control && !nowControl.empty()) ? same + 1 : 0;
                source = std::move(nowSource);
                control = std::move(nowControl);
                return same >= 10;
            },
            6.0);
        EXPECT_FALSE(control.empty()) << "the control stream is linked nowhere";
        EXPECT_EQ(source, control) << "the once-muted source: " << show(source) << "\nnever muted: " << show(control);
        if (what != Change::sinkGoneAndBack) {
            EXPECT_NE(show(control).find(kSecondSink), std::string::npos) << "the change did not reach the control";
        }
    }

    pid_t wireplumber() {
        std::ifstream pids(server->dir() + "/pids");
        std::string line;
        std::getline(pids, line);
        std::getline(pids, line);
        return pid_t(std::stol(line));
    }
};

class Routing : public RoutingFixture, public ::testing::WithParamInterface<RoutingCase> {};

TEST_P(Routing, AfterMutingIsAsIfNeverMuted) {
    const RoutingCase& c = GetParam();
    play({{"spotify", kSpotify}, {"chrome", kChrome}});
    const auto neverMuted = reach("Chrome");
    ASSERT_EQ(reach("spotify"), neverMuted);

    auto tap = std::make_unique<Tap>(std::vector<std::string>{"--target", "spotify"});
    ASSERT_TRUE(tap->waitEvent("started", 20.0));
    const auto guardians = childrenNamed(tap->pid(), "quenvar-guard");
    ASSERT_EQ(guardians.size(), 1u);
    const auto saved = savedTargetsAndDefaults(*server);
    tap->send("mute 1");
    ASSERT_TRUE(tap->waitEvent("mute", 5.0));
    ASSERT_TRUE(server->waitFor([&] { return reach("spotify").empty(); }, 3.0)) << "mute 1 did not mute";

    std::unique_ptr<Tap> next;  // the next start, in that case
    switch (c.ending) {
        case Ending::mute0: tap->send("mute 0"); break;
        case Ending::sigterm:
            tap->signal(SIGTERM);
            EXPECT_EQ(tap->wait(5.0), 0);
            break;
        case Ending::guardian:
            tap->signal(SIGKILL);
            tap->wait(5.0);
            break;
        case Ending::nextStartOwnerUnreaped:
            // The guardian first, then the process, which stays a zombie:
            // nobody waits for it before the next start.
            ::kill(guardians.front(), SIGKILL);
            ASSERT_TRUE(server->waitFor([&] { return childrenNamed(tap->pid(), "quenvar-guard").empty(); }, 3.0));
            tap->signal(SIGKILL);
            ASSERT_TRUE(server->waitFor([&] { return processState(tap->pid()) == 'Z'; }, 5.0));
            EXPECT_TRUE(reach("spotify").empty()) << "nothing could give the source back yet";
            next = std::make_unique<Tap>(std::vector<std::string>{"--target", "chrome"});
            ASSERT_TRUE(next->waitEvent("started", 20.0));
            break;
    }
    EXPECT_TRUE(server->waitFor([&] { return reach("spotify") == neverMuted; }, kBackWithin))
        << "not given back as it was: " << show(reach("spotify")) << " against " << show(neverMuted);
    if (c.ending == Ending::guardian) {
        EXPECT_TRUE(waitGone(guardians.front(), 3.0)) << "the guardian outlived its work";
    }
    EXPECT_TRUE(server->waitFor([&] { return records().empty(); }, 2.0))
        << "a record of muting outlived the links' return: " << records().front();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // WirePlumber saves after a short delay
    EXPECT_EQ(savedTargetsAndDefaults(*server), saved) << "WirePlumber's stored targets or defaults changed";

    change(c.change);
    expectSourceAsControl(c.change);

    if (next) {
        next->signal(SIGTERM);
        EXPECT_EQ(next->wait(5.0), 0);
    }
    if (c.ending == Ending::mute0) {
        tap->signal(SIGTERM);
        EXPECT_EQ(tap->wait(5.0), 0);
    }
}

std::vector<RoutingCase> allCases() {
    const std::pair<const char*, Ending> endings[] = {{"mute0", Ending::mute0},
                                                      {"sigterm", Ending::sigterm},
                                                      {"guardian", Ending::guardian},
                                                      {"nextStartOwnerUnreaped", Ending::nextStartOwnerUnreaped}};
    const std::pair<const char*, Change> changes[] = {{"ThenMove", Change::move},
                                                      {"ThenDefaultSink", Change::defaultSink},
                                                      {"ThenSinkGoneAndBack", Change::sinkGoneAndBack}};
    static std::vector<std::string> names;
    names.reserve(std::size(endings) * std::size(changes));
    std::vector<RoutingCase> cases;
    for (const auto& [endName, ending] : endings)
        for (const auto& [changeName, what] : changes) {
            names.push_back(std::string(endName) + changeName);
            cases.push_back({names.back().c_str(), ending, what});
        }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(PipeWire, Routing, ::testing::ValuesIn(allCases()),
                         [](const auto& param) { return std::string(param.param.name); });

// The session manager stopped (as a busy or swapping one is) when muting
// ends, and going on after a while: if it did not relink the source in time,
// our own links put it back meanwhile, and they go once the session manager
// acts, so that a later change lands it where it lands the control.
struct SlowCase {
    const char* name;
    double stoppedFor;  // seconds
    bool sigterm;       // muting ends by the process's end, not "mute 0"
    Change change;
};
void PrintTo(const SlowCase& c, std::ostream* os) { *os << c.name; }

class SlowSessionManager : public RoutingFixture, public ::testing::WithParamInterface<SlowCase> {};

TEST_P(SlowSessionManager, OurLinksGiveWayToItsOwn) {
    const SlowCase& c = GetParam();
    play({{"spotify", kSpotify}, {"chrome", kChrome}});
    const auto neverMuted = reach("Chrome");
    ASSERT_EQ(reach("spotify"), neverMuted);
    Tap tap({"--target", "spotify"});
    ASSERT_TRUE(tap.waitEvent("started", 20.0));
    tap.send("mute 1");
    ASSERT_TRUE(tap.waitEvent("mute", 5.0));
    ASSERT_TRUE(server->waitFor([&] { return reach("spotify").empty(); }, 3.0)) << "mute 1 did not mute";

    const pid_t manager = wireplumber();
    ASSERT_GT(manager, 0);
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{manager};
    ASSERT_EQ(::kill(manager, SIGSTOP), 0);
    if (c.sigterm) {
        tap.signal(SIGTERM);
        EXPECT_EQ(tap.wait(5.0), 0);
    } else {
        tap.send("mute 0");
    }
    // The session manager asleep that long, whatever we do meanwhile.
    std::this_thread::sleep_for(std::chrono::duration<double>(c.stoppedFor));
    ::kill(manager, SIGCONT);
    EXPECT_TRUE(server->waitFor([&] { return reach("spotify") == neverMuted; }, kBackWithin))
        << "not given back as it was: " << show(reach("spotify")) << " against " << show(neverMuted);

    change(c.change);
    expectSourceAsControl(c.change);
    if (!c.sigterm) {
        tap.signal(SIGTERM);
        EXPECT_EQ(tap.wait(5.0), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(PipeWire, SlowSessionManager,
                         ::testing::Values(SlowCase{"for0_7sThenMove", 0.7, false, Change::move},
                                           SlowCase{"for1_2sThenMove", 1.2, false, Change::move},
                                           SlowCase{"for2sThenMove", 2.0, false, Change::move},
                                           SlowCase{"for2sThenDefaultSink", 2.0, false, Change::defaultSink},
                                           SlowCase{"for1_2sAtSigtermThenMove", 1.2, true, Change::move}),
                         [](const auto& param) { return std::string(param.param.name); });

// Mute commands in bursts (a user tapping the meter's mute key), then a stop:
// every "mute 1" answered, muting as the last line asks, the stop obeyed (at
// once, lines still waiting dropped, when it comes right after the burst),
// and the source back where the control plays, after a move too.
struct BurstCase {
    const char* name;
    int linesPerSecond;
    bool stopRightAfter;
};
void PrintTo(const BurstCase& c, std::ostream* os) { *os << c.name; }

class MuteBursts : public RoutingFixture, public ::testing::WithParamInterface<BurstCase> {};

TEST_P(MuteBursts, AnsweredThenStoppedAndGivenBack) {
    const BurstCase& c = GetParam();
    play({{"spotify", kSpotify}, {"chrome", kChrome}});
    const auto neverMuted = reach("Chrome");
    Tap tap({"--target", "spotify"});
    ASSERT_TRUE(tap.waitEvent("started", 20.0));
    // Two seconds of lines, alternating, the last one "mute 1".
    const int lines = 2 * c.linesPerSecond + 1;
    std::size_t switchOns = 0;
    auto next = Clock::now();
    for (int i = 0; i < lines; ++i) {
        tap.send(i % 2 == 0 ? "mute 1" : "mute 0");
        switchOns += i % 2 == 0;
        next += std::chrono::microseconds(1'000'000 / c.linesPerSecond);
        std::this_thread::sleep_until(next);
    }
    auto answers = [&] {
        std::vector<nlohmann::json> found;
        for (const auto& event : tap.events())
            if (event.value("event", "") == "mute") found.push_back(event);
        return found;
    };
    if (!c.stopRightAfter) {
        // Hang guards only (a loaded machine slows the session manager's
        // relinking); how soon the answers come is bench/mute_burst.py's.
        EXPECT_TRUE(server->waitFor([&] { return answers().size() >= switchOns; }, 30.0))
            << answers().size() << " answers of " << switchOns;
        EXPECT_TRUE(server->waitFor([&] { return reach("spotify").empty(); }, 15.0))
            << "the last line asked for muting";
    }
    tap.signal(SIGTERM);
    EXPECT_EQ(tap.wait(5.0), 0) << "the stop was not obeyed";
    if (c.stopRightAfter) EXPECT_LE(answers().size(), switchOns);
    else EXPECT_EQ(answers().size(), switchOns);
    for (const auto& answer : answers()) EXPECT_EQ(answer.value("ok", false), true) << answer.dump();
    EXPECT_TRUE(server->waitFor([&] { return reach("spotify") == neverMuted; }, kBackWithin))
        << "not given back as it was: " << show(reach("spotify")) << " against " << show(neverMuted);
    EXPECT_TRUE(server->waitFor([&] { return records().empty(); }, 2.0)) << "a record of muting outlived the stop";
    change(Change::move);
    expectSourceAsControl(Change::move);
}

INSTANTIATE_TEST_SUITE_P(PipeWire, MuteBursts,
                         ::testing::Values(BurstCase{"at10Hz", 10, false}, BurstCase{"at50Hz", 50, false},
                                           BurstCase{"at50HzStoppedRightAfter", 50, true}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace pwtest

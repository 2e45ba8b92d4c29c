// Links an application made itself come back exactly as they were when
// muting ends, at once and without the session manager. A JACK DAW links its
// own outputs to the sink (the session manager leaves JACK clients alone):
// with the session manager stopped (SIGSTOP) all through the hand-back, the
// DAW's links are back, the same port pairs, lasting ones (they outlive
// quenvar-tap and are nobody's to take away), and once the session manager
// runs again nothing of it is doubled and the DAW is heard at the sink.
// Whichever way muting ends: "mute 0", a signal, a failed write, the
// parent's death, SIGKILL (the guardian), SIGKILL of both the process and its
// guardian (the next start, from the record). With the session manager
// running, nothing is sent through it either: the DAW's target.object is
// never written (a hand-back through it sends the stream away and back).
// After a SIGKILL the session manager runs: a process that connects to the
// server while it is stopped may wait for it (the guardian and the next
// start connect anew).
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "pw_fixture.h"

namespace pwtest {
namespace {

enum class Ending { mute0, sigterm, sigint, stdoutClosed, parentDeath, guardian, nextStart };

struct OwnLinksCase {
    const char* name;
    Ending ending;
    bool managerStopped;  // the session manager is stopped through the hand-back
};

void PrintTo(const OwnLinksCase& c, std::ostream* os) { *os << c.name; }

// The JACK DAW plays a sample counter (frame n: n on the left, -n on the
// right): at the sink it shows as samples far above any tone's level.
bool dawHeard(const std::vector<float>& heard) {
    for (float sample : heard)
        if (std::abs(sample) > 2.0f) return true;
    return false;
}

// What the session manager's "default" metadata says while this lives (a
// monitor of it, from the moment it has read the metadata).
class MetadataLog {
public:
    explicit MetadataLog(const std::string& path) : path_(path) {
        pid_ = pid_t(std::atol(shell("pw-metadata -m -n default > '" + path_ + "' 2>/dev/null & echo $!").c_str()));
        Server::get().waitFor([&] { return text().find("Found") != std::string::npos; }, 5.0);
    }
    ~MetadataLog() {
        if (pid_ > 0) ::kill(pid_, SIGTERM);
        waitGone(pid_, 5.0);
    }
    MetadataLog(const MetadataLog&) = delete;
    MetadataLog& operator=(const MetadataLog&) = delete;
    std::string text() const {
        std::ifstream in(path_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::string path_;
    pid_t pid_ = 0;
};

// The session manager stopped for as long as this lives (none: 0).
class Stopped {
public:
    explicit Stopped(pid_t pid) : pid_(pid) {
        if (pid_ > 0) ::kill(pid_, SIGSTOP);
    }
    ~Stopped() { resume(); }
    Stopped(const Stopped&) = delete;
    Stopped& operator=(const Stopped&) = delete;
    void resume() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
        pid_ = 0;
    }

private:
    pid_t pid_;
};

class OwnLinks : public PipeWireTest, public ::testing::WithParamInterface<OwnLinksCase> {
protected:
    void SetUp() override {
        PipeWireTest::SetUp();
        setenv("QUENVAR_DAW_CLIENT", QUENVAR_DAW_CLIENT, 1);
    }

    // The DAW's links to the sink, as "output port -> input port".
    std::set<std::pair<std::string, std::string>> dawLinks() {
        std::set<std::pair<std::string, std::string>> found;
        for (const auto& [out, in] : server->links())
            if (out.starts_with("REAPER:") && in.starts_with("quenvar-null-sink:")) found.emplace(out, in);
        return found;
    }

    // Whether each of the DAW's links to the sink lingers (belongs to no
    // client, as those the DAW made): read once the session manager answers.
    bool dawLinksLinger() {
        std::set<long> daw, sink;
        const auto objects = server->dump();
        for (const auto& object : objects) {
            if (!object.value("type", "").ends_with("Node")) continue;
            const std::string name = propsOf(object).value("node.name", "");
            if (name == "REAPER") daw.insert(object["id"].get<long>());
            if (name == "quenvar-null-sink") sink.insert(object["id"].get<long>());
        }
        int lingering = 0, all = 0;
        for (const auto& object : objects) {
            const auto info = infoOf(object);
            if (!object.value("type", "").ends_with("Link") || !daw.count(info.value("output-node-id", -1L)) ||
                !sink.count(info.value("input-node-id", -1L)))
                continue;
            ++all;
            const auto props = propsOf(object);
            if (props.value("object.linger", false) && !props.contains("client.id")) ++lingering;
        }
        return all > 0 && lingering == all;
    }

    pid_t wireplumber() {
        std::ifstream pids(server->dir() + "/pids");
        std::string line;
        std::getline(pids, line);
        std::getline(pids, line);
        return pid_t(std::stol(line));
    }

    // The session manager answers again (it keeps the "default" metadata).
    bool sessionManagerAnswers() {
        return shell("timeout 2 pw-metadata -n default 0 default.audio.sink 2>/dev/null").find("quenvar-null-sink") !=
               std::string::npos;
    }

    // The links this process's record of muting holds, as written.
    nlohmann::json recordedLinks(pid_t process) {
        std::ifstream in(server->dir() + "/run/quenvar-tap/muted-" + std::to_string(process) + ".json");
        const auto record = nlohmann::json::parse(in, nullptr, false);
        return record.is_object() && record.contains("links") ? record["links"] : nlohmann::json();
    }

    std::vector<std::string> records() {
        std::vector<std::string> found;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(server->dir() + "/run/quenvar-tap", error))
            if (entry.path().filename().string().starts_with("muted-")) found.push_back(entry.path().filename());
        return found;
    }
};

TEST_P(OwnLinks, AreBackAsTheyWereWithoutTheSessionManager) {
    const OwnLinksCase& c = GetParam();
    // The DAW, and a player the next start captures in that case. The DAW's
    // node names it as Spotify: the capture finds it on this server alone
    // (a DAW target is the machine's oldest DAW process, which on a machine
    // running other tests may be another server's).
    setenv("PIPEWIRE_PROPS", "{ application.id = com.spotify.Client }", 1);
    play({{"jack", 0}});
    unsetenv("PIPEWIRE_PROPS");
    play({{"chrome", kChrome}});
    const auto made = dawLinks();
    ASSERT_EQ(made.size(), 2u) << "the DAW links each output to the sink";
    ASSERT_TRUE(dawHeard(server->listen(0.3)));

    const std::string pids = server->dir() + "/tap.pid";
    std::filesystem::remove(pids);
    setenv("QUENVAR_TEST_PIDS", pids.c_str(), 1);
    auto tap = std::make_unique<Tap>(std::vector<std::string>{"--target", "spotify"},
                                     c.ending == Ending::parentDeath ? parentWrapper(0) : std::string());
    ASSERT_TRUE(tap->waitEvent("started", 20.0)) << [&] {
        std::string all;
        for (const auto& event : tap->events()) all += event.dump() + "\n";
        return all;
    }();
    const pid_t process = c.ending == Ending::parentDeath ? readPid(pids) : tap->pid();
    ASSERT_GT(process, 0);
    const auto guardians = childrenNamed(process, "quenvar-guard");
    ASSERT_EQ(guardians.size(), 1u);
    tap->send("mute 1");
    auto mute = tap->waitEvent("mute", 5.0);
    ASSERT_TRUE(mute);
    EXPECT_EQ((*mute)["ok"], true);
    ASSERT_TRUE(server->waitFor([&] { return dawLinks().empty(); }, 3.0)) << "mute 1 did not take the DAW away";
    EXPECT_FALSE(dawHeard(server->listen(0.3))) << "the listener still hears the DAW";
    // Both links kept for a process that cannot give them back, each as the
    // DAW's own.
    const auto recorded = recordedLinks(process);
    ASSERT_TRUE(recorded.is_array()) << "no record of muting";
    EXPECT_EQ(recorded.size(), 2u) << recorded.dump();
    for (const auto& link : recorded)
        EXPECT_TRUE(link.is_array() && link.size() == 3 && link[2] == "app") << "not the DAW's own: " << link.dump();

    // Whatever sends the DAW through the session manager (away and back)
    // writes its target.object.
    MetadataLog metadata(server->dir() + "/metadata.log");
    // From here on the session manager does nothing until resumed.
    Stopped manager(c.managerStopped ? wireplumber() : 0);
    std::unique_ptr<Tap> next;
    switch (c.ending) {
        case Ending::mute0: tap->send("mute 0"); break;
        case Ending::sigterm:
            tap->signal(SIGTERM);
            EXPECT_EQ(tap->wait(5.0), 0);
            break;
        case Ending::sigint:
            tap->signal(SIGINT);
            EXPECT_EQ(tap->wait(5.0), 0);
            break;
        case Ending::stdoutClosed:
            tap->closeOutput();
            EXPECT_EQ(tap->wait(5.0), 0);
            break;
        case Ending::parentDeath:
            tap->signal(SIGKILL);
            tap->wait(5.0);
            EXPECT_EQ(reap(process, 5.0), 0);
            break;
        case Ending::guardian:
            tap->signal(SIGKILL);
            tap->wait(5.0);
            break;
        case Ending::nextStart:
            // The guardian first: then nothing can give the DAW back until
            // the next start reads the record.
            ::kill(guardians.front(), SIGKILL);
            ASSERT_TRUE(server->waitFor([&] { return childrenNamed(process, "quenvar-guard").empty(); }, 3.0));
            tap->signal(SIGKILL);
            tap->wait(5.0);
            EXPECT_TRUE(dawLinks().empty()) << "nothing could give the DAW back yet";
            next = std::make_unique<Tap>(std::vector<std::string>{"--target", "chrome"});
            break;
    }
    // Hang guard only: how soon is bench/pipewire/pw_bench.py's (own-links).
    EXPECT_TRUE(server->waitFor([&] { return dawLinks() == made; }, 3.0))
        << "the DAW's own links are not back as they were"
        << (c.managerStopped ? " while the session manager is stopped" : "");
    if (c.ending == Ending::mute0) {
        tap->signal(SIGTERM);
        EXPECT_EQ(tap->wait(5.0), 0);
    }
    if (next) {
        manager.resume();
        ASSERT_TRUE(next->waitEvent("started", 20.0));
        next->signal(SIGTERM);
        EXPECT_EQ(next->wait(5.0), 0);
    }
    // Ours are gone with every process of ours; the DAW's stay.
    if (c.ending == Ending::guardian) {
        EXPECT_TRUE(waitGone(guardians.front(), 3.0)) << "the guardian outlived its work";
    }
    EXPECT_EQ(dawLinks(), made) << "the links put back went with quenvar-tap";

    manager.resume();
    ASSERT_TRUE(server->waitFor([&] { return sessionManagerAnswers(); }, 5.0));
    EXPECT_EQ(dawLinks(), made) << "the DAW's links changed once the session manager ran again";
    EXPECT_EQ(metadata.text().find("target.object"), std::string::npos)
        << "the DAW was sent through the session manager:\n"
        << metadata.text();
    EXPECT_TRUE(dawLinksLinger()) << "the links put back are not lasting ones, as the DAW's were";
    EXPECT_TRUE(server->waitFor([&] { return dawHeard(server->listen(0.3)); }, 3.0)) << "the DAW is not heard again";
    EXPECT_TRUE(records().empty()) << "a record of muting outlived the links' return";
    expectNothingOfOurs();
}

INSTANTIATE_TEST_SUITE_P(PipeWire, OwnLinks,
                         ::testing::Values(OwnLinksCase{"mute0", Ending::mute0, true},
                                           OwnLinksCase{"mute0ManagerRunning", Ending::mute0, false},
                                           OwnLinksCase{"sigterm", Ending::sigterm, true},
                                           OwnLinksCase{"sigtermManagerRunning", Ending::sigterm, false},
                                           OwnLinksCase{"sigint", Ending::sigint, true},
                                           OwnLinksCase{"stdoutClosed", Ending::stdoutClosed, true},
                                           OwnLinksCase{"parentDeath", Ending::parentDeath, true},
                                           OwnLinksCase{"sigkillGuardian", Ending::guardian, false},
                                           OwnLinksCase{"sigkillBothNextStart", Ending::nextStart, false}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace pwtest

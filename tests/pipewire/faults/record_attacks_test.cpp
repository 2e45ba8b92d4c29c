// The mute record as another local user or a forger would use it: a shared
// runtime folder with links planted by another user, a forged record naming
// a microphone, a FIFO named like a record, and a second server sharing the
// runtime folder. Nothing is written through a link, nothing is linked that
// muting did not take, nothing hangs, and a record stays with its server.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../pw_fixture.h"

namespace pwtest {
namespace {

namespace fs = std::filesystem;

constexpr double kBackWithin = 2.0;

std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a shell command as the local user "nobody": true when it succeeded.
bool asNobody(const std::string& command) {
    std::string quoted = "'";
    for (char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return shell("runuser -u nobody -- /bin/sh -c " + quoted + "' 2>&1 && echo done") == "done";
}

class RecordAttacks : public PipeWireTest {
protected:
    void SetUp() override {
        PipeWireTest::SetUp();
        if (geteuid() != 0 || getpwnam("nobody") == nullptr) GTEST_SKIP() << "needs root and the nobody account";
        runtime = server->dir() + "/run";
        // A runtime folder of this test's own, shared or not as each case says.
        // (Outside the server's folder, which nobody else may enter.)
        char name[] = "/tmp/quenvar-records-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        own = name;
        fs::permissions(own, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        setenv("XDG_RUNTIME_DIR", own.c_str(), 1);
    }
    void TearDown() override {
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        std::error_code ignored;
        fs::remove_all(own, ignored);
        PipeWireTest::TearDown();
    }

    fs::path records() const { return own / "quenvar-tap"; }

    // Links from `node`'s ports to the sink.
    bool linkedToSink(const std::string& node) { return playsToSink(node); }

    // Diags about the record.
    static std::vector<nlohmann::json> recordDiags(Tap& tap) {
        std::vector<nlohmann::json> found;
        for (const auto& event : tap.events())
            if (event.value("event", "") == "diag" && event.contains("muteRecord")) found.push_back(event);
        return found;
    }

    std::string runtime;
    fs::path own;
};

// --- a runtime folder another user can write ---------------------------------

struct SharedCase {
    const char* name;
    bool stickyShared;  // the runtime folder is a sticky /tmp-like folder; else ours, with another's quenvar-tap/
    bool muteOption;    // --mute from the start, else "mute 1"
    const char* why;
};

void PrintTo(const SharedCase& c, std::ostream* os) { *os << c.name; }

class SharedFolders : public RecordAttacks, public ::testing::WithParamInterface<SharedCase> {};

// Another user has made quenvar-tap/ and planted links to a file of ours
// where the record and its temporary file go: muting is refused, said once,
// and nothing is written through the links.
TEST_P(SharedFolders, RefuseToMuteAndWriteNothing) {
    const SharedCase& c = GetParam();
    play({{"spotify", kSpotify}});
    const fs::path victim = own / "victim";
    std::ofstream(victim) << "the victim's file";
    if (c.stickyShared) {
        fs::permissions(own, fs::perms::all | fs::perms::sticky_bit);
        ASSERT_TRUE(asNobody("mkdir -m 777 " + records().string()));
    } else {
        fs::create_directory(records());
        ASSERT_EQ(chown(records().c_str(), getpwnam("nobody")->pw_uid, getpwnam("nobody")->pw_gid), 0);
        fs::permissions(records(), fs::perms::all);
    }
    // The links for every PID the capture may get: planted before it starts.
    std::vector<std::string> args = {"--target", "spotify"};
    if (c.muteOption) args.push_back("--mute");
    // The capture is a shell's exec: its PID is known before quenvar-tap runs.
    const fs::path go = own / "go";
    ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
    Tap tap(args, "read line < " + go.string() + "; exec \"$0\" \"$@\"");
    const std::string pid = std::to_string(tap.pid());
    ASSERT_TRUE(asNobody("ln -s " + victim.string() + " " + (records() / ("muted-" + pid + ".json.tmp")).string() +
                         " && ln -s " + victim.string() + " " + (records() / ("muted-" + pid + ".json")).string()));
    std::ofstream(go) << "go\n";

    if (c.muteOption) {
        auto error = tap.waitEvent("error", 20.0);
        ASSERT_TRUE(error) << "--mute should be refused";
        EXPECT_EQ((*error)["code"], "tap");
        EXPECT_EQ(tap.wait(5.0), 1);
    } else {
        ASSERT_TRUE(tap.waitEvent("started", 20.0));
        for (int i = 0; i < 2; ++i) tap.send("mute 1");
        ASSERT_TRUE(server->waitFor(
            [&] {
                int answers = 0;
                for (const auto& event : tap.events()) answers += event.value("event", "") == "mute";
                return answers == 2;
            },
            5.0));
        for (const auto& event : tap.events()) {
            if (event.value("event", "") == "mute") {
                EXPECT_EQ(event["ok"], false);
            }
        }
        EXPECT_TRUE(linkedToSink("spotify")) << "the source was muted without a record";
    }
    const auto diags = recordDiags(tap);
    ASSERT_EQ(diags.size(), 1u) << "the reason, said once";
    EXPECT_EQ(diags[0]["muteRecord"], c.why);
    EXPECT_EQ(slurp(victim), "the victim's file") << "written through another user's link";
}

INSTANTIATE_TEST_SUITE_P(PipeWire, SharedFolders,
                         ::testing::Values(SharedCase{"stickyShared", true, false, "shared-runtime-dir"},
                                           SharedCase{"stickySharedMuteOption", true, true, "shared-runtime-dir"},
                                           SharedCase{"folderOfAnother", false, false, "unsafe-folder"}),
                         [](const auto& param) { return std::string(param.param.name); });

// --- what lies in our own folder -------------------------------------------

// The server's cookie and each node's and port's serial, from pw-dump.
struct Serials {
    std::uint32_t cookie = 0;
    std::map<std::string, std::uint64_t> nodes;                 // node.name -> object.serial
    std::map<std::string, std::vector<std::uint64_t>> outputs;  // node.name -> output port serials
    std::map<std::string, std::vector<std::uint64_t>> inputs;
};

Serials serials(Server& server) {
    Serials result;
    std::map<long, std::string> names;
    const auto objects = server.dump();
    for (const auto& object : objects) {
        const std::string type = object.value("type", "");
        if (type.ends_with("Core")) result.cookie = infoOf(object).value("cookie", 0u);
        if (type.ends_with("Node")) {
            const auto props = propsOf(object);
            names[object.value("id", -1L)] = props.value("node.name", "");
            result.nodes[props.value("node.name", "")] = props.value("object.serial", 0ull);
        }
    }
    for (const auto& object : objects) {
        if (!object.value("type", "").ends_with("Port")) continue;
        const auto props = propsOf(object);
        const std::string node = names[props.value("node.id", -1L)];
        auto& list = props.value("port.direction", "") == "out" ? result.outputs[node] : result.inputs[node];
        list.push_back(props.value("object.serial", 0ull));
    }
    return result;
}

enum class Planted { fifo, forgedMicrophone };
struct PlantedCase {
    const char* name;
    Planted what;
    const char* why;
};

void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.name; }

class PlantedRecords : public RecordAttacks, public ::testing::WithParamInterface<PlantedCase> {
protected:
    void TearDown() override {
        shell("pw-cli destroy fake-mic >/dev/null 2>&1");
        RecordAttacks::TearDown();
    }
};

// A FIFO named like a record does not hold the start; a record of a dead
// process with this server's cookie that asks for a microphone on the sink
// links nothing. Both are reported once and left where they are.
TEST_P(PlantedRecords, AreLeftAloneAndReported) {
    const PlantedCase& c = GetParam();
    play({{"spotify", kSpotify}});
    fs::create_directory(records());
    fs::permissions(records(), fs::perms::owner_all);
    const std::string file = "muted-99999999.json";
    if (c.what == Planted::fifo) {
        ASSERT_EQ(mkfifo((records() / file).c_str(), 0600), 0);
    } else {
        shell(
            "pw-cli create-node adapter '{ factory.name = support.null-audio-sink node.name = \"fake-mic\" "
            "media.class = Audio/Source audio.position = [ FL FR ] object.linger = true }' >/dev/null");
        Serials now;
        ASSERT_TRUE(server->waitFor(
            [&] {
                now = serials(*server);
                return !now.outputs["fake-mic"].empty() && !now.inputs["quenvar-null-sink"].empty();
            },
            5.0));
        const nlohmann::json record = {{"pid", 99999999},
                                       {"start", 1},
                                       {"cookie", now.cookie},
                                       {"links", {{now.outputs["fake-mic"][0], now.inputs["quenvar-null-sink"][0]}}},
                                       {"targets", {{{"node", now.nodes["fake-mic"]}}}}};
        std::ofstream(records() / file) << record.dump();
    }

    Tap tap({"--target", "spotify"});
    ASSERT_TRUE(tap.waitEvent("started", 20.0)) << "the start was held";
    // What a start puts back is back before it says "started".
    for (const auto& [out, in] : server->links())
        EXPECT_FALSE(out.starts_with("fake-mic:")) << "linked from a microphone: " << out << " -> " << in;
    const auto diags = recordDiags(tap);
    ASSERT_EQ(diags.size(), 1u);
    EXPECT_EQ(diags[0]["muteRecord"], c.why);
    EXPECT_EQ(diags[0]["file"], file);
    EXPECT_TRUE(fs::exists(fs::symlink_status(records() / file))) << "left in place";
    // Muting itself still works beside it.
    tap.send("mute 1");
    auto mute = tap.waitEvent("mute", 5.0);
    ASSERT_TRUE(mute);
    EXPECT_EQ((*mute)["ok"], true);
    EXPECT_TRUE(server->waitFor([&] { return !linkedToSink("spotify"); }, 3.0));
    tap.signal(SIGTERM);
    EXPECT_EQ(tap.wait(5.0), 0);
    EXPECT_TRUE(server->waitFor([&] { return linkedToSink("spotify"); }, kBackWithin));
    EXPECT_EQ(recordDiags(tap).size(), 1u) << "reported once";
}

INSTANTIATE_TEST_SUITE_P(PipeWire, PlantedRecords,
                         ::testing::Values(PlantedCase{"fifo", Planted::fifo, "unreadable"},
                                           PlantedCase{"forgedMicrophone", Planted::forgedMicrophone, "refused"}),
                         [](const auto& param) { return std::string(param.param.name); });

// --- two servers, one runtime folder -----------------------------------------

// A process muting on this server dies with its guardian: its record waits
// in the shared folder. A start on another server leaves it alone; the next
// start on this server gives the source back.
TEST_F(RecordAttacks, AnotherServersStartLeavesTheRecordAlone) {
    const std::string script = std::string(QUENVAR_SOURCE_DIR) + "/tests/pipewire/harness/pw-env.sh";
    const std::string other = shell(script + " start '' " + std::to_string(getpid()));
    ASSERT_FALSE(other.empty());
    struct Stop {
        std::string command;
        ~Stop() { shell(command); }
    } stopOther{script + " stop " + other};

    play({{"spotify", kSpotify}});
    auto muting = std::make_unique<Tap>(std::vector<std::string>{"--target", "spotify"});
    ASSERT_TRUE(muting->waitEvent("started", 20.0));
    muting->send("mute 1");
    auto mute = muting->waitEvent("mute", 5.0);
    ASSERT_TRUE(mute);
    ASSERT_EQ((*mute)["ok"], true);
    ASSERT_TRUE(server->waitFor([&] { return !linkedToSink("spotify"); }, 3.0));
    const auto guardians = childrenNamed(muting->pid(), "quenvar-guard");
    ASSERT_EQ(guardians.size(), 1u);
    ::kill(guardians.front(), SIGKILL);
    ASSERT_TRUE(server->waitFor([&] { return childrenNamed(muting->pid(), "quenvar-guard").empty(); }, 3.0));
    muting->signal(SIGKILL);
    muting->wait(5.0);
    const fs::path record = records() / ("muted-" + std::to_string(muting->pid()) + ".json");
    ASSERT_TRUE(fs::exists(record));

    // The other server's start: the record is not its own.
    Tap elsewhere({"--target", "all"}, "PIPEWIRE_RUNTIME_DIR=" + other + "/run exec \"$0\" \"$@\"");
    ASSERT_TRUE(elsewhere.waitEvent("started", 20.0));
    EXPECT_TRUE(fs::exists(record)) << "another server's start took the record";
    EXPECT_FALSE(linkedToSink("spotify"));
    elsewhere.signal(SIGTERM);
    EXPECT_EQ(elsewhere.wait(5.0), 0);

    // This server's next start gives the source back.
    Tap next({"--target", "all"});
    ASSERT_TRUE(next.waitEvent("started", 20.0));
    EXPECT_TRUE(server->waitFor([&] { return linkedToSink("spotify"); }, kBackWithin)) << "the source stays muted";
    EXPECT_TRUE(server->waitFor([&] { return !fs::exists(record); }, kBackWithin));
    next.signal(SIGTERM);
    EXPECT_EQ(next.wait(5.0), 0);
}

}  // namespace
}  // namespace pwtest

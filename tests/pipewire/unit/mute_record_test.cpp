// The crash record: what the next start puts back, what it drops, what it
// leaves to a process still running; and the guardian's message.
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "backends/pipewire/graph/identity.h"
#include "backends/pipewire/muting/guardian.h"
#include "backends/pipewire/muting/mute_record.h"
#include "backends/pipewire/muting/record_check.h"

namespace quenvar::audio::pw {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kCookie = 1234;

// A PID and start time of a process that has ended; with `reaped` false it
// stays a zombie (our child, not waited for) until reap().
std::pair<pid_t, std::uint64_t> endedProcess(bool reaped = true) {
    int go[2];
    if (pipe(go) != 0) return {0, 0};
    const pid_t child = fork();
    if (child == 0) {
        close(go[1]);
        char byte;
        [[maybe_unused]] ssize_t n = read(go[0], &byte, 1);
        _exit(0);
    }
    const std::uint64_t start = processStartTime(child);
    close(go[1]);
    if (reaped) {
        waitpid(child, nullptr, 0);
    } else {
        siginfo_t info{};
        waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT);  // ended, still unreaped
    }
    close(go[0]);
    return {child, start};
}

std::string slurp(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Another local user, for what they leave in our way (root only).
bool chownToNobody(const fs::path& path) {
    const passwd* nobody = getpwnam("nobody");
    return nobody != nullptr && lchown(path.c_str(), nobody->pw_uid, nobody->pw_gid) == 0;
}

class MuteRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("quenvar-record-" + std::to_string(getpid()));
        fs::create_directories(root);
        fs::permissions(root, fs::perms::owner_all);
        ASSERT_EQ(mkdir((root / "quenvar-tap").c_str(), 0700), 0);
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        if (old != nullptr) savedRuntimeDir = old;
        setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
    }
    void TearDown() override {
        if (savedRuntimeDir) setenv("XDG_RUNTIME_DIR", savedRuntimeDir->c_str(), 1);
        else unsetenv("XDG_RUNTIME_DIR");
        fs::remove_all(root);
    }
    fs::path file(const std::string& name) const { return root / "quenvar-tap" / name; }
    void write(const std::string& name, const std::string& text) const { std::ofstream(file(name)) << text; }
    void record(const std::string& name, std::int64_t pid, std::uint64_t start, std::uint32_t cookie,
                const nlohmann::json& links, const std::string& server = kServer) const {
        write(name,
              nlohmann::json{{"pid", pid}, {"start", start}, {"server", server}, {"cookie", cookie}, {"links", links}}
                  .dump());
    }
    static std::vector<std::string> names(const Orphans& found) {
        std::vector<std::string> result;
        for (const auto& orphan : found.records) result.push_back(orphan.file);
        std::sort(result.begin(), result.end());
        return result;
    }

    static constexpr const char* kServer = "/run/test/pipewire-0";
    fs::path root;
    std::optional<std::string> savedRuntimeDir;
};

// One directory of records, every kind at once: only the orphans of this
// server instance come back; what a running process holds stays, and so do
// another server's records and those that do not read.
TEST_F(MuteRecordTest, TakesBackTheOrphansOfThisServerOnly) {
    const auto [dead, deadStart] = endedProcess();
    ASSERT_GT(dead, 0);
    const auto [zombie, zombieStart] = endedProcess(false);
    ASSERT_GT(zombie, 0);
    const pid_t parent = getppid();
    record("muted-1.json", dead, deadStart, kCookie, {{11, 21}, {12, 22}});
    record("muted-2.json", dead, deadStart, kCookie + 1, {{13, 23}});                   // this server, restarted since
    record("muted-3.json", parent, processStartTime(parent), kCookie, {{14, 24}});      // still running
    record("muted-4.json", parent, processStartTime(parent) + 1, kCookie, {{15, 25}});  // PID reused since
    // Bad entries skipped; a link the application made marked "app".
    record("muted-5.json", dead, deadStart, kCookie,
           {{16}, "x", {-1, 2}, {17, 27}, {31, 41, "app"}, {32, 42, "sm"}, {33, 43, true}, {34, 44, "app", 1}});
    write("muted-6.json", "{ not json");
    record("muted-7.json", zombie, zombieStart, kCookie, {{18, 28}});  // ended, its parent has not reaped it
    record("muted-8.json", dead, deadStart, kCookie + 2, {{19, 29}}, "/run/other/pipewire-0");  // another server
    write("notes.txt", "kept");

    const Orphans found = MuteRecord::takeOrphans(kServer, kCookie);
    waitpid(zombie, nullptr, 0);
    std::vector<RemovedLink> links;
    for (const auto& orphan : found.records)
        links.insert(links.end(), orphan.muted.links.begin(), orphan.muted.links.end());
    const std::vector<RemovedLink> expected = {{11, 21}, {12, 22}, {15, 25}, {17, 27}, {31, 41, true}, {18, 28}};
    for (const auto& link : expected)
        EXPECT_NE(std::find(links.begin(), links.end(), link), links.end())
            << link.outPort << "->" << link.inPort << (link.appOwned ? " (app)" : "");
    EXPECT_EQ(links.size(), expected.size());

    // The orphans' records are the caller's to remove once it holds what
    // they held; the stale one is gone; the rest stays.
    EXPECT_EQ(names(found), (std::vector<std::string>{"muted-1.json", "muted-4.json", "muted-5.json", "muted-7.json"}));
    EXPECT_EQ(found.unreadable, std::vector<std::string>{"muted-6.json"});
    EXPECT_FALSE(fs::exists(file("muted-2.json")));
    for (const char* kept : {"muted-3.json", "muted-6.json", "muted-8.json", "notes.txt"})
        EXPECT_TRUE(fs::exists(file(kept))) << kept;
}

// The targets to write back travel with the links: a stream that had none
// stays without one (not an empty name).
TEST_F(MuteRecordTest, KeepsEachStreamsTargetBeforeMuting) {
    const auto [dead, deadStart] = endedProcess();
    const Muted muted{{{1, 2}, {3, 4, true}},
                      {{7, Target{"", "headphones"}}, {8, Target{"Spa:Id", "42"}}, {9, std::nullopt}}};
    auto json = toJson(muted);
    json["pid"] = dead;
    json["start"] = deadStart;
    json["cookie"] = kCookie;
    write("muted-1.json", json.dump());
    const Orphans found = MuteRecord::takeOrphans(kServer, kCookie);
    ASSERT_EQ(found.records.size(), 1u);
    EXPECT_EQ(found.records[0].muted, muted);
}

// This process's own record is written (0600, through no link), replaced,
// never taken as an orphan, and removed when nothing is muted.
TEST_F(MuteRecordTest, OwnRecordIsNeverAnOrphan) {
    MuteRecord own(kServer);
    const auto name = "muted-" + std::to_string(getpid()) + ".json";
    // A link planted where the record goes is replaced, not written through.
    const fs::path victim = root / "victim";
    std::ofstream(victim) << "victim";
    fs::create_symlink(victim, file(name));
    std::string why;
    EXPECT_TRUE(own.save(kCookie, {{{1, 2}}, {}}, why));
    EXPECT_TRUE(own.save(kCookie, {{{3, 4}, {5, 6, true}}, {}}, why));
    std::ifstream in(file(name));
    const auto saved = nlohmann::json::parse(in, nullptr, false);
    EXPECT_EQ(saved["links"], nlohmann::json::parse(R"([[3,4],[5,6,"app"]])"));
    EXPECT_EQ(saved["server"], kServer);
    EXPECT_EQ(fs::status(file(name)).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(slurp(victim), "victim");
    EXPECT_TRUE(MuteRecord::takeOrphans(kServer, kCookie).records.empty());
    EXPECT_TRUE(fs::exists(file(name)));
    EXPECT_TRUE(own.save(kCookie, {}, why));
    EXPECT_FALSE(fs::exists(file(name)));
    // Nothing left aside.
    EXPECT_TRUE(fs::is_empty(root / "quenvar-tap"));
}

// --- a folder nobody else can use -----------------------------------------

struct FolderCase {
    const char* name;
    bool asRoot;      // needs another user's files (made as root, given to nobody)
    const char* why;  // the "diag"'s word
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

class UnsafeFolders : public MuteRecordTest, public ::testing::WithParamInterface<FolderCase> {};

// Whatever is wrong with the folder, muting is refused with the reason, no
// record is written anywhere (not through a planted link either), and no
// record in it is read.
TEST_P(UnsafeFolders, AreNeitherWrittenNorRead) {
    const FolderCase& c = GetParam();
    if (c.asRoot && geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const auto [dead, deadStart] = endedProcess();
    const fs::path elsewhere = root / "elsewhere";
    fs::create_directory(elsewhere);
    fs::permissions(elsewhere, fs::perms::owner_all);
    const fs::path victim = root / "victim";
    std::ofstream(victim) << "victim";
    // In the folder: an orphan record that must not be taken, and links to
    // the victim where the record and its temporary file would go.
    const std::string own = "muted-" + std::to_string(getpid()) + ".json";
    auto plant = [&](const fs::path& dir) {
        std::ofstream(dir / "muted-1.json")
            << nlohmann::json{{"pid", dead}, {"start", deadStart}, {"cookie", kCookie}, {"links", {{1, 2}}}}.dump();
        fs::create_symlink(victim, dir / own);
        fs::create_symlink(victim, dir / (own + ".tmp"));
    };
    const std::string name = c.name;
    if (name == "unset") {
        unsetenv("XDG_RUNTIME_DIR");
    } else if (name == "relative") {
        setenv("XDG_RUNTIME_DIR", "relative/run", 1);
    } else if (name == "sharedSticky") {
        fs::permissions(root, fs::perms::all | fs::perms::sticky_bit);
        plant(root / "quenvar-tap");
    } else if (name == "runtimeOfAnother") {
        ASSERT_TRUE(chownToNobody(root));
        plant(root / "quenvar-tap");
    } else if (name == "folderIsLink") {
        fs::remove(root / "quenvar-tap");
        fs::create_directory_symlink(elsewhere, root / "quenvar-tap");
        plant(elsewhere);
    } else if (name == "folderOfAnother") {
        plant(root / "quenvar-tap");
        ASSERT_TRUE(chownToNobody(root / "quenvar-tap"));
    } else if (name == "folderTooOpen") {
        fs::permissions(root / "quenvar-tap", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                  fs::perms::others_read | fs::perms::others_exec);
        plant(root / "quenvar-tap");
    } else if (name == "folderIsAFile") {
        fs::remove(root / "quenvar-tap");
        std::ofstream(root / "quenvar-tap") << "x";
    }

    std::string why;
    EXPECT_FALSE(MuteRecord::usable(why));
    EXPECT_EQ(why, c.why);
    why.clear();
    EXPECT_FALSE(MuteRecord(kServer).save(kCookie, {{{1, 2}}, {}}, why));
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(slurp(victim), "victim") << "written through a planted link";
    const Orphans found = MuteRecord::takeOrphans(kServer, kCookie);
    EXPECT_TRUE(found.records.empty());
    EXPECT_TRUE(found.unreadable.empty());
    fs::permissions(root, fs::perms::owner_all);
}

INSTANTIATE_TEST_SUITE_P(Record, UnsafeFolders,
                         ::testing::Values(FolderCase{"unset", false, "no-runtime-dir"},
                                           FolderCase{"relative", false, "no-runtime-dir"},
                                           FolderCase{"sharedSticky", false, "shared-runtime-dir"},
                                           FolderCase{"runtimeOfAnother", true, "shared-runtime-dir"},
                                           FolderCase{"folderIsLink", false, "unsafe-folder"},
                                           FolderCase{"folderOfAnother", true, "unsafe-folder"},
                                           FolderCase{"folderTooOpen", false, "unsafe-folder"},
                                           FolderCase{"folderIsAFile", false, "unsafe-folder"}),
                         [](const auto& param) { return std::string(param.param.name); });

// What lies in our folder under a record's name but is not a record of ours
// is never read (a FIFO does not make the start wait), never taken, and stays.
TEST_F(MuteRecordTest, ReadsOnlyRegularFilesOfOurs) {
    const auto [dead, deadStart] = endedProcess();
    const std::string good =
        nlohmann::json{{"pid", dead}, {"start", deadStart}, {"cookie", kCookie}, {"links", {{1, 2}}}}.dump();
    std::ofstream(root / "outside.json") << good;
    ASSERT_EQ(mkfifo(file("muted-1.json").c_str(), 0600), 0);
    fs::create_symlink(root / "outside.json", file("muted-2.json"));
    fs::create_directory(file("muted-3.json"));
    std::ofstream(file("muted-4.json")) << good << std::string(300 * 1024, ' ');  // larger than any record
    std::vector<std::string> expected = {"muted-1.json", "muted-2.json", "muted-3.json", "muted-4.json"};
    if (geteuid() == 0) {
        std::ofstream(file("muted-5.json")) << good;
        ASSERT_TRUE(chownToNobody(file("muted-5.json")));
        expected.push_back("muted-5.json");
    }
    Orphans found = MuteRecord::takeOrphans(kServer, kCookie);
    EXPECT_TRUE(found.records.empty());
    std::sort(found.unreadable.begin(), found.unreadable.end());
    EXPECT_EQ(found.unreadable, expected);
    for (const auto& name : expected) EXPECT_TRUE(fs::exists(fs::symlink_status(file(name)))) << name;
}

// --- what a record may ask for ---------------------------------------------

// A small graph: an application's stream (node 10, ports 100/101), a JACK
// DAW (node 11: outputs 110, an input 111), a sink (node 20: inputs 200/201,
// monitor 202), a microphone (node 30: 300) and a recorder (node 40: 400).
GraphFacts smallGraph() {
    static const std::map<std::uint64_t, PortFacts> ports = {
        {100, {true, false, NodeKind::application, 10}}, {101, {true, false, NodeKind::application, 10}},
        {110, {true, false, NodeKind::application, 11}}, {111, {false, false, NodeKind::application, 11}},
        {200, {false, false, NodeKind::sink, 20}},       {201, {false, false, NodeKind::sink, 20}},
        {202, {true, true, NodeKind::sink, 20}},         {300, {true, false, NodeKind::other, 30}},
        {400, {false, false, NodeKind::other, 40}},
    };
    static const std::map<std::string, NodeKind> names = {
        {"speakers", NodeKind::sink}, {"recorder", NodeKind::other}, {"spotify", NodeKind::application}};
    GraphFacts facts;
    facts.port = [](std::uint64_t serial) -> std::optional<PortFacts> {
        auto it = ports.find(serial);
        return it == ports.end() ? std::nullopt : std::optional<PortFacts>(it->second);
    };
    facts.named = [](const Target& target) -> std::optional<NodeKind> {
        auto it = names.find(target.value);
        return it == names.end() ? std::nullopt : std::optional<NodeKind>(it->second);
    };
    return facts;
}

struct CheckCase {
    const char* name;
    Muted record;
    bool restorable;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class RecordCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(RecordCheck, AllowsOnlyAnApplicationBackToItsSink) {
    EXPECT_EQ(restorable(GetParam().record, smallGraph()), GetParam().restorable);
}

const SavedTarget kStream{10, std::nullopt};
const SavedTarget kDaw{11, std::nullopt};

INSTANTIATE_TEST_SUITE_P(
    Record, RecordCheck,
    ::testing::Values(CheckCase{"streamToSink", {{{100, 200}, {101, 201}}, {kStream}}, true},
                      CheckCase{"jackOutputToSink", {{{110, 200}}, {kDaw}}, true},
                      CheckCase{"appOwnLinkToSink", {{{110, 200, true}}, {kDaw}}, true},
                      // Marked as the application's own, a link may ask for no more.
                      CheckCase{"appOwnLinkToRecorder", {{{110, 400, true}}, {kDaw}}, false},
                      CheckCase{"streamGone", {{{900, 200}}, {{90, std::nullopt}}}, true},
                      CheckCase{"sinkGone", {{{100, 900}}, {kStream}}, true},
                      CheckCase{"targetASink", {{{100, 200}}, {{10, Target{"", "speakers"}}}}, true},
                      CheckCase{"targetNothingLive", {{{100, 200}}, {{10, Target{"", "headset"}}}}, true},
                      CheckCase{"microphoneToSink", {{{300, 200}}, {{30, std::nullopt}}}, false},
                      CheckCase{"streamToRecorder", {{{100, 400}}, {kStream}}, false},
                      CheckCase{"streamToApplicationInput", {{{100, 111}}, {kStream}}, false},
                      CheckCase{"sinkMonitorToSink", {{{202, 200}}, {{20, std::nullopt}}}, false},
                      CheckCase{"inputAsOutput", {{{200, 201}}, {{20, std::nullopt}}}, false},
                      CheckCase{"streamNotNamed", {{{100, 200}}, {kDaw}}, false},
                      CheckCase{
                          "oneBadLinkAmongGood", {{{100, 200}, {300, 201}}, {kStream, {30, std::nullopt}}}, false},
                      CheckCase{"targetARecorder", {{{100, 200}}, {{10, Target{"", "recorder"}}}}, false},
                      CheckCase{"targetAnApplication", {{{100, 200}}, {{10, Target{"", "spotify"}}}}, false}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(GuardianMessage, CarriesTheCookieTheLinksAndTheTargets) {
    const Muted muted{{{1, 2}, {0xffffffffffffull, 7, true}}, {{5, Target{"", "sink \"x\""}}, {6, std::nullopt}}};
    std::uint32_t cookie = 0;
    Muted decoded;
    ASSERT_TRUE(decodeHeld(encodeHeld(kCookie, muted), cookie, decoded));
    EXPECT_EQ(cookie, kCookie);
    EXPECT_EQ(decoded, muted);
    ASSERT_TRUE(decodeHeld(encodeHeld(kCookie, {}), cookie, decoded));
    EXPECT_TRUE(decoded.empty());
    // A message cut short is refused whole.
    auto message = encodeHeld(kCookie, muted);
    for (std::size_t size : {std::size_t(0), std::size_t(3), message.size() - 1}) {
        message.resize(size);
        EXPECT_FALSE(decodeHeld(message, cookie, decoded)) << size;
    }
}

}  // namespace
}  // namespace quenvar::audio::pw

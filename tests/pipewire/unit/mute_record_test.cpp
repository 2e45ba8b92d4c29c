// The crash record: what the next start puts back, what it drops, what it
// leaves to a process still running; and the guardian's message.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "backends/pipewire/guardian.h"
#include "backends/pipewire/identity.h"
#include "backends/pipewire/mute_record.h"

namespace quenvar::audio::pw {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kCookie = 1234;

// A PID and start time of a process that has ended.
std::pair<pid_t, std::uint64_t> endedProcess() {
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
    waitpid(child, nullptr, 0);
    close(go[0]);
    return {child, start};
}

class MuteRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("quenvar-record-" + std::to_string(getpid()));
        fs::create_directories(root / "quenvar-tap");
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
                const nlohmann::json& links) const {
        write(name, nlohmann::json{{"pid", pid}, {"start", start}, {"cookie", cookie}, {"links", links}}.dump());
    }

    fs::path root;
    std::optional<std::string> savedRuntimeDir;
};

// One directory of records, every kind at once: only the orphans of this
// server instance come back; what a running process holds stays.
TEST_F(MuteRecordTest, TakesBackTheOrphansOfThisServerOnly) {
    const auto [dead, deadStart] = endedProcess();
    ASSERT_GT(dead, 0);
    const pid_t parent = getppid();
    record("muted-1.json", dead, deadStart, kCookie, {{11, 21}, {12, 22}});
    record("muted-2.json", dead, deadStart, kCookie + 1, {{13, 23}});                   // another server instance
    record("muted-3.json", parent, processStartTime(parent), kCookie, {{14, 24}});      // still running
    record("muted-4.json", parent, processStartTime(parent) + 1, kCookie, {{15, 25}});  // PID reused since
    record("muted-5.json", dead, deadStart, kCookie, {{16}, "x", {-1, 2}, {17, 27}});   // bad entries skipped
    write("muted-6.json", "{ not json");
    write("notes.txt", "kept");

    const auto links = MuteRecord::takeOrphans(kCookie);
    const std::vector<RemovedLink> expected = {{11, 21}, {12, 22}, {15, 25}, {17, 27}};
    for (const auto& link : expected)
        EXPECT_NE(std::find(links.begin(), links.end(), link), links.end()) << link.outPort << "->" << link.inPort;
    EXPECT_EQ(links.size(), expected.size());

    for (const char* gone : {"muted-1.json", "muted-2.json", "muted-4.json", "muted-5.json", "muted-6.json"})
        EXPECT_FALSE(fs::exists(file(gone))) << gone;
    EXPECT_TRUE(fs::exists(file("muted-3.json"))) << "a running process's record must stay";
    EXPECT_TRUE(fs::exists(file("notes.txt")));
}

// This process's own record is written, replaced, never taken as an orphan,
// and removed when nothing is muted.
TEST_F(MuteRecordTest, OwnRecordIsNeverAnOrphan) {
    MuteRecord own;
    const auto name = "muted-" + std::to_string(getpid()) + ".json";
    own.save(kCookie, {{1, 2}});
    own.save(kCookie, {{3, 4}, {5, 6}});
    std::ifstream in(file(name));
    const auto saved = nlohmann::json::parse(in, nullptr, false);
    EXPECT_EQ(saved["links"], nlohmann::json::parse("[[3,4],[5,6]]"));
    EXPECT_TRUE(MuteRecord::takeOrphans(kCookie).empty());
    EXPECT_TRUE(fs::exists(file(name)));
    own.save(kCookie, {});
    EXPECT_FALSE(fs::exists(file(name)));
}

TEST(GuardianMessage, CarriesTheCookieAndTheLinks) {
    const std::vector<RemovedLink> links = {{1, 2}, {0xffffffffffffull, 7}};
    std::uint32_t cookie = 0;
    std::vector<RemovedLink> decoded;
    ASSERT_TRUE(decodeHeld(encodeHeld(kCookie, links), cookie, decoded));
    EXPECT_EQ(cookie, kCookie);
    EXPECT_EQ(decoded, links);
    ASSERT_TRUE(decodeHeld(encodeHeld(kCookie, {}), cookie, decoded));
    EXPECT_TRUE(decoded.empty());
    // A message cut short is refused whole.
    auto message = encodeHeld(kCookie, links);
    for (std::size_t size : {std::size_t(0), std::size_t(3), message.size() - 1}) {
        message.resize(size);
        EXPECT_FALSE(decodeHeld(message, cookie, decoded)) << size;
    }
}

}  // namespace
}  // namespace quenvar::audio::pw

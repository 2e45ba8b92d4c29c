// How the stream reaches a parent that keeps up: one write(2) per block of
// 512 frames (4096 bytes), on this machine's pipes and on pipes as a Mac has
// them (PIPE_BUF 512, a pipe's size unknown), where cutting the block at
// PIPE_BUF would take eight polls and eight writes. The write calls are the
// kernel's count for the audio thread (/proc/<pid>/task/<tid>/io, syscw).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>

#include "capture_checks.h"
#include "tap_process.h"

namespace quenvar::test {
namespace {

// Write calls made so far by the threads named `name` of process `pid`.
std::optional<std::uint64_t> writeCalls(pid_t pid, const std::string& name) {
    std::optional<std::uint64_t> total;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string threadName;
        if (!std::getline(comm, threadName) || threadName != name) continue;
        std::ifstream io(task.path() / "io");
        for (std::string line; std::getline(io, line);)
            if (line.rfind("syscw:", 0) == 0) total = total.value_or(0) + std::stoull(line.substr(6));
    }
    return total;
}

struct PipeCase {
    std::string name;
    json pipe;  // null: this machine's
    friend void PrintTo(const PipeCase& c, std::ostream* os) { *os << c.name; }
};

const PipeCase kPipes[] = {
    {"this_machine", nullptr},
    {"mac_pipes", {{"atomicBytes", 512}, {"sizeReadable", false}}},
};

class BlockWrites : public ::testing::TestWithParam<PipeCase> {};

TEST_P(BlockWrites, OneWritePerBlockWhileTheReaderKeepsUp) {
    if (!std::filesystem::exists("/proc/self/task")) GTEST_SKIP() << "no /proc here";
    json scenario = baseScenario();
    scenario["ioFrames"] = 512;
    if (!GetParam().pipe.is_null()) scenario["pipe"] = GetParam().pipe;
    TapProcess p({}, scenario);
    constexpr std::size_t kBlock = 512 * 8;
    ASSERT_TRUE(p.waitOutBytes(10 * kBlock)) << p.errText();
    const auto before = writeCalls(p.pid(), "quenvar.tap");
    if (!before) GTEST_SKIP() << "no write count for the audio thread here";
    const std::size_t from = p.outBytes();
    ASSERT_TRUE(p.waitOutBytes(from + 200 * kBlock, 30s)) << p.errText();
    const auto after = writeCalls(p.pid(), "quenvar.tap");
    const std::size_t to = p.outBytes();
    ASSERT_TRUE(after);
    const double blocks = double(to - from) / kBlock;
    const double perBlock = double(*after - *before) / blocks;
    // One per block; a block that finds the reader a block behind goes the
    // waiting way (at most eight here), which a busy machine may cause now
    // and then.
    EXPECT_LE(perBlock, 2.0) << *after - *before << " writes for " << blocks << " blocks";
    EXPECT_GE(perBlock, 0.9) << "the count is the audio thread's";
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait().status, 0);
}

INSTANTIATE_TEST_SUITE_P(Process, BlockWrites, ::testing::ValuesIn(kPipes), RowName{});

}  // namespace
}  // namespace quenvar::test

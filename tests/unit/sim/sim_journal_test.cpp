// The journal of the simulated audio system, in memory and in its file.
#include "sim_test_support.h"

namespace quenvar::audio::sim::test {
namespace {

// The file is read back while the simulator is still alive, so every line through the exit entry
// must already be on disk when willExit returns, and the file must match the in-memory journal
// entry for entry.
TEST_F(SimPlatformTest, JournalGoesToTheFileLineByLine) {
    // The process ID in the name keeps concurrent runs of this test from sharing one file.
    const auto path =
        std::filesystem::temp_directory_path() / ("quenvar-sim-journal-" + std::to_string(getpid()) + ".jsonl");
    // Clears a file left by an earlier run with the same process ID; otherwise its old lines would
    // come first and break the equality with the journal.
    std::filesystem::remove(path);
    {
        SimPlatform sim(world({{"journal", path.string()}}));
        Rig rig{sim, queue};
        // With no step count, build goes on through start, as the createTap, createAggregate,
        // createIOProc and start entries checked below show.
        rig.build(mixdown({20}), "spk", [](auto...) {});
        sim.runCycles(rig.device, 3);
        ASSERT_EQ(sim.deviceStop(rig.device, rig.proc), 0);
        ASSERT_EQ(sim.destroyIOProcID(rig.device, rig.proc), 0);
        // Simulated time moves on by 0.25 s, so the exit entry that follows carries a time of at
        // least that.
        sim.sleepForTimeInterval(0.25);
        // The exit entry lists what is still live: the IO proc was destroyed, but the tap and
        // aggregate were not, so two items are expected.
        sim.willExit();

        std::ifstream file(path);
        std::vector<json> lines;
        for (std::string line; std::getline(file, line);) lines.push_back(json::parse(line));
        EXPECT_EQ(lines, sim.journal());

        std::vector<std::string> names;
        for (const json& line : lines) {
            names.push_back(line.at("op"));
            EXPECT_TRUE(line.at("t").is_number());
        }
        EXPECT_EQ(names, (std::vector<std::string>{"createTap", "createAggregate", "createIOProc", "start", "stop",
                                                   "destroyIOProc", "sleep", "exit"}));
        EXPECT_EQ(lines[0].at("uuid").get<std::string>().size(), 36u);
        EXPECT_EQ(lines[0].at("name"), nullptr);
        EXPECT_EQ(lines[0].at("mute"), 0);
        EXPECT_EQ(lines[1].at("main"), "spk");
        // The aggregate's taps list names the tap by the UUID recorded in the createTap entry.
        EXPECT_EQ(lines[1].at("taps"), json::array({lines[0].at("uuid")}));
        // The stop entry carries the number of cycles run since start, here the three from
        // runCycles.
        EXPECT_EQ(lines[4].at("ioCycles"), 3);
        EXPECT_EQ(lines[6].at("seconds"), 0.25);
        EXPECT_GE(lines[7].at("t").get<double>(), 0.25);
        // Live objects are listed tap first, then aggregate, each with its ID and the UUID or UID
        // journaled when it was created.
        EXPECT_EQ(lines[7].at("live"),
                  json::parse(R"([{"kind": "tap", "id": )" + std::to_string(rig.tap) + R"(, "uuid": )" +
                              lines[0].at("uuid").dump() + R"(}, {"kind": "aggregate", "id": )" +
                              std::to_string(rig.device) + R"(, "uid": )" + lines[1].at("uid").dump() + "}]"));
    }
    std::filesystem::remove(path);
}

// quenvar-tap-sim keeps no journal in memory: only the file grows with the events.
TEST_F(SimPlatformTest, JournalKeptOnlyInTheFileWhenAsked) {
    const auto path =
        std::filesystem::temp_directory_path() / ("quenvar-sim-file-only-" + std::to_string(getpid()) + ".jsonl");
    std::filesystem::remove(path);
    {
        Scenario scenario = world({{"journal", path.string()}});
        // With the in-memory journal off, journal() stays empty while the file still records every
        // event.
        scenario.journalInMemory = false;
        SimPlatform sim(std::move(scenario));
        Rig rig{sim, queue};
        // Muted-when-tapped makes starting the IO change what is silenced, which is what adds the
        // listener entry right after start.
        rig.build(mixdown({20}, MuteBehavior::mutedWhenTapped), "spk", [](auto...) {});
        sim.willExit();
        EXPECT_TRUE(sim.journal().empty());
    }
    // Read after the simulator is destroyed; nothing was stopped or torn down, so the list goes
    // straight from listener to exit.
    std::ifstream file(path);
    std::vector<std::string> ops;
    for (std::string line; std::getline(file, line);) ops.push_back(json::parse(line).at("op"));
    EXPECT_EQ(ops,
              (std::vector<std::string>{"createTap", "createAggregate", "createIOProc", "start", "listener", "exit"}));
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace quenvar::audio::sim::test

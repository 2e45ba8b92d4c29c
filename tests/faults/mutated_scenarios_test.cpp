// quenvar-tap-sim on mutated scenarios: the example scenarios and the process
// tests' base scenario, with fields given other types, other values in and
// out of range, keys removed or added, lists grown large, or the text cut
// short. Each case is one mutant of a fixed seed, run as a parent runs it.
//
// Whatever the mutant, the process never crashes and no sanitizer reports:
// either it refuses the scenario (status 2, one line naming the file, nothing
// on standard output), or it runs normally: every line on standard error is a
// complete JSON event, it ends with status 0 or 1 (at SIGTERM once started,
// or through an error event), and the journal's "exit" shows nothing live.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tap_process.h"

namespace quenvar::test {
namespace {

constexpr int kMutants = 64;

json readExample(const std::string& name) {
    std::ifstream file(std::string(QUENVAR_SOURCE_DIR) + "/examples/" + name);
    return json::parse(file);
}

std::vector<json> bases() {
    std::vector<json> list{baseScenario(), readExample("daw.json"), readExample("app-processes.json"),
                           readExample("muting.json")};
    // Waits take no real time, so a run is short whatever the mutant asks for.
    for (json& s : list) {
        s.erase("journal");
        s["sleepScale"] = 0;
    }
    return list;
}

// Every node below the root, as a pointer.
void collect(const json& node, const json::json_pointer& at, std::vector<json::json_pointer>& out) {
    if (node.is_object()) {
        for (const auto& [key, child] : node.items()) {
            out.push_back(at / key);
            collect(child, at / key, out);
        }
    } else if (node.is_array()) {
        for (std::size_t i = 0; i < node.size(); ++i) {
            out.push_back(at / i);
            collect(node[i], at / i, out);
        }
    }
}

// Values of every type, in range and out of it.
const json kValues[] = {nullptr,
                        true,
                        false,
                        0,
                        1,
                        2,
                        -1,
                        2147483647,
                        2147483648u,
                        4294967295u,
                        0.5,
                        1e-300,
                        1e300,
                        -1e300,
                        48000,
                        1e6,
                        "",
                        "x",
                        json::array(),
                        json::object(),
                        json::array({1, 2, 3}),
                        json::object({{"kind", "sine"}})};

class Mutator {
public:
    explicit Mutator(unsigned seed) : random_(seed) {}

    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_); }

    void mutate(json& doc) {
        std::vector<json::json_pointer> nodes;
        collect(doc, json::json_pointer(), nodes);
        if (nodes.empty()) {
            doc["processes"] = json::array();
            return;
        }
        const json::json_pointer at = nodes[pick(nodes.size())];
        json& node = doc[at];
        // Weighted so that about half the mutants still run.
        switch (pick(10)) {
            case 0:
            case 1: node = kValues[pick(std::size(kValues))]; break;
            case 2:
            case 3:
            case 4: remove(doc, at); break;
            case 5:
                if (node.is_object()) node["unexpected" + std::to_string(pick(3))] = kValues[pick(std::size(kValues))];
                else remove(doc, at);
                break;
            case 6:
            case 7:
                if (node.is_number()) {
                    const double values[] = {0, 1, 2, 3, 64, 1024, 0.001, 44100, 1e5, -2, 2147483648.0, 1e12};
                    node = values[pick(std::size(values))];
                } else {
                    remove(doc, at);
                }
                break;
            default: grow(doc, at); break;
        }
    }

private:
    static void remove(json& doc, const json::json_pointer& at) {
        json& parent = doc[at.parent_pointer()];
        if (parent.is_object()) parent.erase(at.back());
        else if (parent.is_array()) parent.erase(std::stoul(at.back()));
    }

    // A large list within the bounds: copies of an element, processes and
    // devices with IDs of their own.
    void grow(json& doc, const json::json_pointer& at) {
        json& node = doc[at];
        json& list = node.is_array() ? node : doc[at.parent_pointer()];
        if (!list.is_array()) {
            node = json::array({node, node});
            return;
        }
        const json element = list.empty() ? json(0.25) : list[0];
        const std::size_t size = 200 + pick(3000);
        list = json::array();
        for (std::size_t i = 0; i < size; ++i) {
            json copy = element;
            if (copy.is_object() && copy.contains("id")) copy["id"] = 0x10000 + i;
            if (copy.is_object() && copy.contains("uid")) copy["uid"] = "grown-" + std::to_string(i);
            list.push_back(std::move(copy));
        }
    }

    std::mt19937 random_;
};

const std::vector<std::string> kArgs[] = {
    {}, {"--target", "music"}, {"--target", "spotify"}, {"--target", "all", "--mute"}, {"--mute", "--pair", "3"},
};

// A member of a parsed line; null when the line is not an object holding it.
json field(const json& line, const char* key) {
    if (!line.is_object() || !line.contains(key)) return nullptr;
    return line.at(key);
}

class MutatedScenario : public ::testing::TestWithParam<int> {};

TEST_P(MutatedScenario, IsRefusedOrRunsNormally) {
    const int seed = GetParam();
    Mutator mutator(unsigned(seed) * 7919u + 17u);
    const auto list = bases();
    json scenario = list[mutator.pick(list.size())];
    const std::size_t mutations = 1 + mutator.pick(2);
    for (std::size_t i = 0; i < mutations; ++i) mutator.mutate(scenario);

    const std::string dir = ::testing::TempDir() + "quenvar-mutant-" + std::to_string(seed);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/scenario.json";
    const std::string journalPath = dir + "/journal.jsonl";
    // The journal always goes to this case's folder (a mutated one is refused or moved here).
    if (scenario.is_object() && scenario.contains("journal") && scenario["journal"].is_string())
        scenario["journal"] = journalPath;
    else if (scenario.is_object() && !scenario.contains("journal")) scenario["journal"] = journalPath;
    std::string text = scenario.dump();
    if (mutator.pick(8) == 0) text.resize(mutator.pick(text.size()));  // cut short
    std::ofstream(path) << text;
    SCOPED_TRACE("scenario: " + text.substr(0, 2000));

    const auto& args = kArgs[mutator.pick(std::size(kArgs))];
    TapProcess p(TapProcess::Launch{args, std::nullopt, path, false, ""});
    // Refused, failed, or started: whichever comes first.
    bool started = false;
    Exit exit;
    for (int i = 0; i < 1200 && !started && !exit.exited && exit.status < 0; ++i) {
        exit = p.wait(50ms);
        for (const std::string& line : p.errLines())
            started = started || field(json::parse(line, nullptr, false), "event") == "started";
    }
    if (started) {
        p.write("mute 1\n");
        std::this_thread::sleep_for(200ms);
        p.signal(SIGTERM);
    }
    exit = p.wait();
    ASSERT_TRUE(exit.exited) << "signal or still running: " << exit.status << "\n" << p.errText();

    p.waitReadToEnd(false);  // the readers drain the pipes after the exit
    const std::string err = p.errText();

    RecordProperty("outcome", exit.status == 2 ? "refused" : started ? "started" : "failed");
    if (exit.status == 2) {
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
        EXPECT_EQ(err.rfind("quenvar-tap-sim: cannot ", 0), 0u) << err;
        EXPECT_NE(err.find(path), std::string::npos) << err;
        EXPECT_EQ(p.outBytes(), 0u);
        return;
    }
    EXPECT_TRUE(exit.status == 0 || exit.status == 1) << exit.status << "\n" << err;
    EXPECT_TRUE(err.empty() || err.back() == '\n') << err;
    for (const std::string& line : p.errLines()) {
        const json event = json::parse(line, nullptr, false);
        EXPECT_TRUE(event.is_object() && event.contains("event")) << line;
    }
    EXPECT_EQ(p.outBytes() % 8, 0u) << "a partial frame";
    std::vector<json> journal;
    std::ifstream file(journalPath);
    for (std::string line; std::getline(file, line);) journal.push_back(json::parse(line, nullptr, false));
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(field(journal.back(), "op"), "exit");
    EXPECT_EQ(field(journal.back(), "live"), json::array());
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Seeds, MutatedScenario, ::testing::Range(0, kMutants));

}  // namespace
}  // namespace quenvar::test

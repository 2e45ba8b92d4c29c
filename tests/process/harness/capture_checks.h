// Scenario pieces and checks shared by the process tests of start-up,
// failures, options, lifecycle and the stream.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tap_process.h"

namespace quenvar::test {

// A change made to a scenario by one row of a table.
using Tweak = std::function<void(json&)>;

inline json dc(std::vector<double> values) { return {{"kind", "dc"}, {"values", std::move(values)}}; }

inline json device(int id, json uid, json name, std::vector<int> outputStreams = {2}, double rate = 48000) {
    return {{"id", id},
            {"uid", std::move(uid)},
            {"name", std::move(name)},
            {"rate", rate},
            {"outputStreams", outputStreams}};
}

inline json process(int id, int pid, json bundleID, std::vector<int> devices, json signal = dc({0.25, -0.5})) {
    return {{"id", id},
            {"pid", pid},
            {"bundleID", std::move(bundleID)},
            {"devices", devices},
            {"signal", std::move(signal)}};
}

inline json application(int pid, json bundleID, json name) {
    return {{"pid", pid}, {"bundleID", std::move(bundleID)}, {"name", std::move(name)}};
}

// Names each parameterised case after its table row's `name`.
struct RowName {
    template <typename Row>
    std::string operator()(const ::testing::TestParamInfo<Row>& row) const {
        return row.param.name;
    }
};

// The entry of a scenario list (devices, processes) with this object ID.
inline json& byId(json& list, int id) {
    for (json& entry : list)
        if (entry.value("id", 0) == id) return entry;
    throw std::runtime_error("no object " + std::to_string(id) + " in the scenario");
}

// A machine with three output devices and a few applications, instant waits:
//   10 "Haut-parleurs" (stereo, uid Speakers-UID): the system output;
//   20 "Interface 8" (eight channels, uid Interface-UID);
//   30 "Casque" (stereo, uid Headphones-UID): the default output.
// The DAW REAPER (pid 4242, process 100) plays on 20; Music (200) plays on 10;
// Safari's two processes (300 without a device, 301 on 20) and Chrome (400,
// without a device) play too.
inline json machine() {
    json s = baseScenario();
    s["devices"] = {device(10, "Speakers-UID", "Haut-parleurs"), device(20, "Interface-UID", "Interface 8", {8}),
                    device(30, "Headphones-UID", "Casque")};
    s["systemOutput"] = 10;
    s["defaultOutput"] = 30;
    s["applications"] = {application(500, "com.apple.finder", "Finder"),
                         application(4242, "com.cockos.reaper", "REAPER")};
    s["processes"] = {process(100, 4242, "com.cockos.reaper", {20}), process(200, 600, "com.apple.Music", {10}),
                      process(300, 700, "com.apple.Safari", {}), process(301, 701, "com.apple.WebKit.GPU", {20}),
                      process(400, 800, "com.google.Chrome", {})};
    return s;
}

// The machine with one case's changes applied.
inline json machine(const Tweak& tweak) {
    json s = machine();
    if (tweak) tweak(s);
    return s;
}

// The journal lines that create, start, stop or remove audio objects, in order.
inline std::vector<json> objectOps(const std::vector<json>& journal) {
    static const std::vector<std::string> kinds = {"createTap", "createAggregate", "createIOProc",     "start",
                                                   "stop",      "destroyIOProc",   "destroyAggregate", "destroyTap"};
    std::vector<json> ops;
    for (const json& line : journal)
        if (std::find(kinds.begin(), kinds.end(), line.value("op", "")) != kinds.end()) ops.push_back(line);
    return ops;
}

inline std::vector<std::string> opNames(const std::vector<json>& lines) {
    std::vector<std::string> names;
    for (const json& line : lines) names.push_back(line.value("op", ""));
    return names;
}

// Every creation, start and teardown of a capture that ran and was stopped.
inline const std::vector<std::string>& fullLife() {
    static const std::vector<std::string> ops = {"createTap", "createAggregate", "createIOProc",     "start",
                                                 "stop",      "destroyIOProc",   "destroyAggregate", "destroyTap"};
    return ops;
}

// The seconds of every sleep asked of the platform, in order.
inline std::vector<double> sleeps(TapProcess& p) {
    std::vector<double> seconds;
    for (const json& line : p.journalOf("sleep")) seconds.push_back(line.at("seconds").get<double>());
    return seconds;
}

inline std::vector<std::string> eventKinds(TapProcess& p) {
    std::vector<std::string> kinds;
    for (const json& event : p.events()) kinds.push_back(event.value("event", ""));
    return kinds;
}

// The process ended through exit with nothing of its own left in the audio system.
inline void expectNothingLive(TapProcess& p) {
    const auto lines = p.journal();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().value("op", ""), "exit");
    EXPECT_EQ(lines.back().value("live", json()), json::array());
}

// Standard error holds whole lines only, each one JSON object with an "event".
inline void expectCleanStderr(TapProcess& p) {
    const std::string text = p.errText();
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "partial line on standard error: " << text;
    for (const auto& line : p.errLines()) {
        const json event = json::parse(line, nullptr, false);
        EXPECT_TRUE(event.is_object() && event.contains("event")) << "not an event line: " << line;
    }
}

// Waits for "started" and at least `frames` frames, then stops the process
// with SIGTERM; it must exit with status 0.
inline void captureThenStop(TapProcess& p, std::size_t frames) {
    ASSERT_TRUE(p.waitEvent("started")) << p.errText();
    ASSERT_TRUE(p.waitOutBytes(frames * 8)) << "only " << p.outBytes() << " bytes";
    p.signal(SIGTERM);
    const Exit exit = p.wait();
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 0);
}

}  // namespace quenvar::test

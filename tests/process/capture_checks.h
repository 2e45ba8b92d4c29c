// Scenario pieces and checks shared by the process tests of start-up,
// failures, options, lifecycle and the stream.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "tap_process.h"

namespace quenvar::test {

// A change made to a scenario by one row of a table.
using Tweak = std::function<void(json&)>;

inline json dc(std::vector<double> values) { return {{"kind", "dc"}, {"values", std::move(values)}}; }

inline json device(int id, json uid, json name, std::vector<int> outputStreams = {2}, double rate = 48000) {
    return {{"id", id}, {"uid", std::move(uid)}, {"name", std::move(name)}, {"rate", rate}, {"outputStreams", outputStreams}};
}

inline json process(int id, int pid, json bundleID, std::vector<int> devices, json signal = dc({0.25, -0.5})) {
    return {{"id", id}, {"pid", pid}, {"bundleID", std::move(bundleID)}, {"devices", devices}, {"signal", std::move(signal)}};
}

inline json application(int pid, json bundleID, json name) {
    return {{"pid", pid}, {"bundleID", std::move(bundleID)}, {"name", std::move(name)}};
}

// The journal lines that create, start, stop or remove audio objects, in order.
inline std::vector<json> objectOps(const std::vector<json>& journal) {
    static const std::vector<std::string> kinds = {"createTap", "createAggregate", "createIOProc", "start",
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
    static const std::vector<std::string> ops = {"createTap", "createAggregate", "createIOProc", "start",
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
    const Exit exit = p.wait(5s);
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.status, 0);
}

}  // namespace quenvar::test

// The journal of the simulated audio system: one JSON object per event, each
// with "op" and "t" (simulated seconds), kept in memory and appended to the
// scenario's journal file as one line per event.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "backends/sim/sim_state.h"

namespace quenvar::audio::sim {

using nlohmann::json;

void SimPlatform::State::openJournal() {
    if (!scenario.journal) return;
    journalFd = ::open(scenario.journal->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (journalFd < 0) throw ScenarioError("journal: cannot open " + *scenario.journal + ": " + std::strerror(errno));
}

SimPlatform::State::~State() {
    if (journalFd >= 0) ::close(journalFd);
}

void SimPlatform::State::record(json line) {
    line["t"] = nowLocked();
    std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace);
    text.push_back('\n');
    if (journalFd >= 0) {
        // One write per line where the file takes it whole.
        const char* p = text.data();
        std::size_t left = text.size();
        while (left > 0) {
            const ssize_t n = ::write(journalFd, p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            p += n;
            left -= std::size_t(n);
        }
    }
    if (scenario.journalInMemory) lines.push_back(std::move(line));
}

void SimPlatform::State::recordExit() {
    json live = json::array();
    for (const Tap& t : taps) live.push_back({{"kind", "tap"}, {"id", t.id}, {"uuid", t.description.UUID().text()}});
    for (const Aggregate& a : aggregates) live.push_back({{"kind", "aggregate"}, {"id", a.id}, {"uid", a.uid}});
    for (const Proc& p : procs) {
        json entry = {{"kind", "ioProc"}, {"id", p.id}, {"device", p.device}, {"running", bool(p.run)}};
        if (p.run) entry["ioCycles"] = p.run->cycles;
        live.push_back(std::move(entry));
    }
    record({{"op", "exit"}, {"live", std::move(live)}});
}

void SimPlatform::willExit() {
    std::lock_guard lock(state_->mutex);
    state_->updateListener();
    state_->recordExit();
}

std::vector<nlohmann::json> SimPlatform::journal() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
}

}  // namespace quenvar::audio::sim

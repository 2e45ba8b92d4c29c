// The workspace's list of running applications: every process connected to
// the server, then every other live process of the machine that one of the
// identities names (a DAW that has not opened its audio yet), each group in
// start order. A process connected to this server is of this session; one
// found by its executable name alone may belong to another session or server
// (another user's login, a test's private server), so it never goes before
// one that is connected. An ended process its parent has not reaped yet (a
// zombie) runs no more: it is no application. The graph lock is held only to
// copy the clients' and streams' properties; everything under /proc is read
// without it.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "backends/pipewire/graph/identity.h"
#include "backends/pipewire/pw_platform.h"

namespace quenvar::audio::pw {

// Every process that has a connection to the server, with the properties
// that tell who it is (its streams' over its client's).
std::vector<std::pair<std::int32_t, Props>> PipeWirePlatform::clientsByProcess() {
    std::map<std::int32_t, Props> byPid;
    std::vector<std::int32_t> order;
    for (const auto& [id, client] : graph_.clients()) {
        auto pid = propInt(client->props, PW_KEY_APP_PROCESS_ID);
        if (!pid) pid = propInt(client->props, PW_KEY_SEC_PID);
        if (!pid || *pid <= 0) continue;
        auto key = static_cast<std::int32_t>(*pid);
        if (byPid.emplace(key, client->props).second) order.push_back(key);
    }
    for (const auto& process : processes_.processes()) {
        if (byPid.emplace(process.key.pid, Props{}).second) order.push_back(process.key.pid);
        Props& props = byPid[process.key.pid];
        for (const auto& [key, value] : processes_.identityProps(process)) props[key] = value;
    }
    std::vector<std::pair<std::int32_t, Props>> result;
    for (std::int32_t pid : order) result.emplace_back(pid, std::move(byPid[pid]));
    return result;
}

std::vector<RunningApplication> PipeWirePlatform::runningApplications() {
    std::vector<std::pair<std::int32_t, Props>> candidates;
    if (graph_.connected()) {
        Graph::Lock lock(graph_);
        if (online()) candidates = clientsByProcess();
    }
    const std::size_t connected = candidates.size();
    // Applications of the table that have no connection yet.
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            char* end = nullptr;
            long pid = std::strtol(entry->d_name, &end, 10);
            if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
            auto key = static_cast<std::int32_t>(pid);
            if (std::any_of(candidates.begin(), candidates.end(), [&](const auto& c) { return c.first == key; }))
                continue;
            candidates.emplace_back(key, Props{});
        }
        closedir(proc);
    }
    struct Entry {
        bool connected;
        std::uint64_t start;
        RunningApplication application;
    };
    std::vector<Entry> entries;
    const std::int32_t self = getpid();
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto& [pid, props] = candidates[i];
        if (pid == self) continue;
        auto identity = identityOf(props, pid);
        if (!identity) continue;
        const std::uint64_t start = processStartTime(pid);
        if (!processAlive(pid, start)) continue;
        RunningApplication application;
        application.processIdentifier = pid;
        application.bundleIdentifier = identity;
        application.localizedName = displayNameOf(props, identity);
        entries.push_back({i < connected, start, std::move(application)});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.connected != b.connected) return a.connected;
        return a.start != b.start ? a.start < b.start
                                  : a.application.processIdentifier < b.application.processIdentifier;
    });
    std::vector<RunningApplication> result;
    for (auto& entry : entries) result.push_back(std::move(entry.application));
    return result;
}

std::optional<RunningApplication> PipeWirePlatform::runningApplicationWithProcessIdentifier(std::int32_t pid) {
    for (auto& application : runningApplications())
        if (application.processIdentifier == pid) return application;
    return std::nullopt;
}

}  // namespace quenvar::audio::pw

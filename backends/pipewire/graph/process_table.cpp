#include "backends/pipewire/graph/process_table.h"

#include <algorithm>
#include <set>

#include "backends/pipewire/graph/identity.h"

namespace quenvar::audio::pw {

// A node's process, worked out once for the node's life. The start time
// tells the process from a later one with the same PID: one small read
// under /proc for each new stream, never one per refresh.
std::optional<ProcessKey> ProcessTable::keyOf(const Node& node) {
    if (auto known = nodeKeys_.find(node.serial); known != nodeKeys_.end()) return known->second;
    if (!node.ready) return std::nullopt;
    std::optional<std::int64_t> pid = propInt(node.props, PW_KEY_APP_PROCESS_ID);
    if (!pid) {
        const Client* client = graph_.client(node.clientId);
        if (client == nullptr) return std::nullopt;
        pid = propInt(client->props, PW_KEY_SEC_PID);
        if (!pid) return std::nullopt;
    }
    ProcessKey key{static_cast<std::int32_t>(*pid), processStartTime(static_cast<std::int32_t>(*pid))};
    nodeKeys_[node.serial] = key;
    return key;
}

const std::vector<Process>& ProcessTable::processes() {
    if (listValid_ && listGeneration_ == graph_.generation()) return list_;
    std::map<ObjectID, Process> byId;
    for (const auto& [id, node] : graph_.nodes()) {
        if (!isOutputStream(graph_, *node)) continue;
        auto key = keyOf(*node);
        if (!key) continue;
        auto [entry, inserted] = ids_.try_emplace(*key, nextId_);
        if (inserted) ++nextId_;
        Process& process = byId[entry->second];
        process.id = entry->second;
        process.key = *key;
        process.nodes.push_back(node.get());
    }
    list_.clear();
    for (auto& [id, process] : byId) list_.push_back(std::move(process));
    // A process with no stream left that has ended is gone for good: a new
    // one is a new process object, so nothing of it is kept.
    for (auto it = ids_.begin(); it != ids_.end();) {
        if (byId.count(it->second) || processAlive(it->first.pid, it->first.start)) {
            ++it;
            continue;
        }
        identities_.erase(it->second);
        provisional_.erase(it->second);
        it = ids_.erase(it);
    }
    // Nodes gone for good take their keys along.
    std::set<std::uint64_t> live;
    for (const auto& [id, node] : graph_.nodes()) live.insert(node->serial);
    std::erase_if(nodeKeys_, [&](const auto& entry) { return live.count(entry.first) == 0; });
    listGeneration_ = graph_.generation();
    listValid_ = true;
    return list_;
}

const Process* ProcessTable::process(ObjectID id) {
    const auto& list = processes();
    auto it = std::lower_bound(list.begin(), list.end(), id, [](const Process& p, ObjectID v) { return p.id < v; });
    return it != list.end() && it->id == id ? &*it : nullptr;
}

ObjectID ProcessTable::processOfPid(std::int32_t pid) {
    ObjectID found = UNKNOWN;
    for (const auto& process : processes())
        if (process.key.pid == pid) found = process.id;
    return found;
}

Props ProcessTable::identityProps(const Process& process) const {
    Props props;
    if (process.nodes.empty()) return props;
    if (const Client* client = graph_.client(process.nodes.front()->clientId)) props = client->props;
    for (const auto& [key, value] : process.nodes.front()->props) props[key] = value;
    return props;
}

std::optional<std::string> ProcessTable::identity(ObjectID process) const {
    if (auto it = identities_.find(process); it != identities_.end()) return it->second;
    if (auto it = provisional_.find(process); it != provisional_.end()) return it->second;
    return std::nullopt;
}

std::optional<IdentityQuery> ProcessTable::identityWanted(ObjectID id) {
    if (identities_.count(id)) return std::nullopt;
    const Process* found = process(id);
    if (found == nullptr) return std::nullopt;
    const Client* client = found->nodes.empty() ? nullptr : graph_.client(found->nodes.front()->clientId);
    return IdentityQuery{id, found->key.pid, identityProps(*found), client == nullptr || client->ready};
}

void ProcessTable::learnIdentity(const IdentityQuery& query, std::optional<std::string> identity) {
    if (query.final) {
        provisional_.erase(query.process);
        identities_.try_emplace(query.process, identity.value_or(""));
    } else {
        provisional_[query.process] = identity.value_or("");
    }
}

}  // namespace quenvar::audio::pw

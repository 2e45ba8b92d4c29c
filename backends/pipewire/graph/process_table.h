// Process objects: one per process that has audio output streams
// (Stream/Output/Audio nodes), with an ID of our own that stays with the
// process (PID and start time) for the life of this process. The PID is the
// node's application.process.id, else its client's pipewire.sec.pid.
//
// The list is built once per change of the graph and kept until the next
// one; a process object's identity (its bundle identifier) is read once and
// kept for the life of the object. A process that has ended and has no
// stream left is forgotten, identity and all. Everything here runs with the graph lock
// held, except identityOf() work, which the caller does without it (see
// identityWanted()).
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "audio/types.h"
#include "backends/pipewire/graph/graph.h"

namespace quenvar::audio::pw {

struct ProcessKey {
    std::int32_t pid = 0;
    std::uint64_t start = 0;
    auto operator<=>(const ProcessKey&) const = default;
};

struct Process {
    ObjectID id = UNKNOWN;
    ProcessKey key;
    std::vector<const Node*> nodes;  // its output streams, in node order
};

// What it takes to tell who a process is, copied out of the graph so that
// the reads under /proc happen without the graph lock.
struct IdentityQuery {
    ObjectID process = UNKNOWN;
    std::int32_t pid = 0;
    Props props;
    // False while the client's own properties have not arrived: the answer
    // then holds for this read only.
    bool final = true;
};

class ProcessTable {
public:
    // `nextId`: the backend's counter of object IDs, shared with its other
    // objects.
    ProcessTable(Graph& graph, ObjectID& nextId) : graph_(graph), nextId_(nextId) {}

    // Graph lock held. Valid until the graph next changes.
    const std::vector<Process>& processes();
    const Process* process(ObjectID id);
    ObjectID processOfPid(std::int32_t pid);

    // The properties that tell who a process is: its client's, overlaid with
    // those its first stream gives.
    Props identityProps(const Process& process) const;

    // Graph lock held: the process's identity once known; nullopt while it
    // has not been worked out (then identityWanted() says what to read).
    // An identity worked out as "none" is an empty string.
    std::optional<std::string> identity(ObjectID process) const;
    std::optional<IdentityQuery> identityWanted(ObjectID process);
    void learnIdentity(const IdentityQuery& query, std::optional<std::string> identity);

    // Graph lock held: the server was replaced by a new instance. Node serials
    // start again and the list's nodes are gone; process objects and their
    // identities stay (they follow the processes, not the server).
    void serverReplaced() {
        nodeKeys_.clear();
        list_.clear();
        listValid_ = false;
    }

private:
    std::optional<ProcessKey> keyOf(const Node& node);

    Graph& graph_;
    ObjectID& nextId_;
    std::map<ProcessKey, ObjectID> ids_;
    std::map<std::uint64_t, ProcessKey> nodeKeys_;  // node serial -> its process
    std::map<ObjectID, std::string> identities_;    // "" when it has none
    std::map<ObjectID, std::string> provisional_;   // worked out before the client's properties
    std::vector<Process> list_;
    std::uint64_t listGeneration_ = 0;
    bool listValid_ = false;
};

}  // namespace quenvar::audio::pw

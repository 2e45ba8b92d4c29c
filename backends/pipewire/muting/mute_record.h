// The record of what muting took away, kept under the runtime directory
// while it is away, so that a process that ends without giving it back
// (SIGKILL, a crash) leaves it to the next start.
//
// One file per process: $XDG_RUNTIME_DIR/quenvar-tap/muted-<pid>.json, holding
// the process's PID and start time, the server (its socket's path) and the
// server instance's cookie, the removed links as pairs of port serials
// (output, input), and each muted stream's target.object as it was before
// muting (see hand_back.h). The folder is ours alone (runtime/private_folder.h);
// what a record asks for is checked against the graph before anything of it
// is done (record_check.h).
#pragma once

#include <sys/types.h>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backends/pipewire/graph/graph.h"

namespace quenvar::audio::pw {

struct RemovedLink {
    std::uint64_t outPort = 0;  // object.serial of the ports
    std::uint64_t inPort = 0;
    // Who made it, as seen when it was removed: the application itself (a
    // JACK client links its own ports) or a user, rather than the session
    // manager. Such a link is made again by us, as it was, at once; the
    // session manager's are its own to make again (hand_back.h).
    bool appOwned = false;
    friend bool operator==(const RemovedLink&, const RemovedLink&) = default;
};

// A muted stream's target.object before muting (none: it had none).
struct SavedTarget {
    std::uint64_t node = 0;  // the stream's object.serial
    std::optional<Target> target;
    friend bool operator==(const SavedTarget&, const SavedTarget&) = default;
};

// What muting has taken away.
struct Muted {
    std::vector<RemovedLink> links;
    std::vector<SavedTarget> targets;
    bool empty() const { return links.empty(); }
    friend bool operator==(const Muted&, const Muted&) = default;
};

// As the record and the guardian's message carry it: {"links": [[out, in],
// [out, in, "app"], ...], "targets": [{"node": serial, "type": ..., "value":
// ...}, ...]}; "app" marks a link the application made, a target without
// "value" had none. Entries that do not read are skipped.
nlohmann::json toJson(const Muted& muted);
Muted mutedFromJson(const nlohmann::json& json);

// A record left by a process that is gone, for this server instance.
struct Orphan {
    std::string file;  // its name in the folder
    Muted muted;
};

// What the records left for the next start hold, and what is wrong with
// those that cannot be read ("unreadable", by file name).
struct Orphans {
    std::vector<Orphan> records;
    std::vector<std::string> unreadable;
};

class MuteRecord {
public:
    // `server`: the server this process talks to (serverAddress()).
    explicit MuteRecord(std::string server = serverAddress());

    // The server as records name it: the path of the socket a client of
    // this environment connects to, as the client library finds it.
    static std::string serverAddress();

    // Whether a record can be kept now: the folder exists (it is created) and
    // is ours alone. Otherwise `why` names the problem, as the "diag" says it.
    static bool usable(std::string& why);

    // Replaces this process's record; nothing muted removes the file. False
    // (and `why`) when the folder is not ours alone: nothing is written then.
    bool save(std::uint32_t cookie, const Muted& muted, std::string& why) const;

    // What processes that are gone left muted on this server instance, for
    // the caller to check against the graph and to remove (removeFile) once
    // it holds what they held. Only regular files of ours in a folder of
    // ours are read. A record of this server's earlier instance is removed
    // (its links went with it); a record of another server, or of a process
    // still running, is left alone; one that cannot be read is left in place
    // and named in `unreadable`.
    static Orphans takeOrphans(const std::string& server, std::uint32_t cookie);

    // Removes a record by name, or that of process `pid` (once what it held
    // is back).
    static void removeFile(const std::string& file);
    static void remove(pid_t pid);

private:
    std::string server_;
};

}  // namespace quenvar::audio::pw

// The record of what muting took away, kept under the runtime directory
// while it is away, so that a process that ends without giving it back
// (SIGKILL, a crash) leaves it to the next start.
//
// One file per process: $XDG_RUNTIME_DIR/quenvar-tap/muted-<pid>.json, holding
// the process's PID and start time, the server instance's cookie, the
// removed links as pairs of port serials (output, input), and each muted
// stream's target.object as it was before muting (see relink.h).
#pragma once

#include <sys/types.h>

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backends/pipewire/graph.h"

namespace quenvar::audio::pw {

struct RemovedLink {
    std::uint64_t outPort = 0;  // object.serial of the ports
    std::uint64_t inPort = 0;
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
// ...], "targets": [{"node": serial, "type": ..., "value": ...}, ...]}; a
// target without "value" had none. Entries that do not read are skipped.
nlohmann::json toJson(const Muted& muted);
Muted mutedFromJson(const nlohmann::json& json);

class MuteRecord {
public:
    MuteRecord();

    // Replaces this process's record; nothing muted removes the file.
    void save(std::uint32_t cookie, const Muted& muted) const;

    // What processes that are gone left muted, for this server instance;
    // `files` names their records, for the caller to remove once it holds
    // what they held. Records of another server instance, and records that
    // do not read, are removed (the links went with that instance).
    static Muted takeOrphans(std::uint32_t cookie, std::vector<std::string>& files);

    // Removes the record of process `pid` (once what it held is back).
    static void remove(pid_t pid);

private:
    std::string path_;
};

}  // namespace quenvar::audio::pw

// The record of the links that muting removed, kept under the runtime
// directory while they are removed, so that a process that ends without
// putting them back (SIGKILL, a crash) leaves them to the next start.
//
// One file per process: $XDG_RUNTIME_DIR/quenvar-tap/muted-<pid>.json, holding
// the process's PID and start time, the server instance's cookie and the
// removed links as pairs of port serials (output, input).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quenvar::audio::pw {

struct RemovedLink {
    std::uint64_t outPort = 0;  // object.serial of the ports
    std::uint64_t inPort = 0;
    friend bool operator==(const RemovedLink&, const RemovedLink&) = default;
};

class MuteRecord {
public:
    MuteRecord();

    // Replaces this process's record; an empty list removes the file.
    void save(std::uint32_t cookie, const std::vector<RemovedLink>& links) const;

    // Links recorded by processes that are gone, for this server instance.
    // Their files are removed; records of another server instance are
    // dropped (its links are gone with it).
    static std::vector<RemovedLink> takeOrphans(std::uint32_t cookie);

private:
    std::string path_;
};

}  // namespace quenvar::audio::pw

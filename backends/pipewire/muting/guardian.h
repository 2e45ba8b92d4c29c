// The guardian: a small process of our own that puts back the links muting
// removed, however this process ends (SIGKILL, a crash, a signal's default
// action), without this process running any code of its own at its end.
//
// It is forked before any thread exists, runs in a session of its own (a
// signal to our process group does not reach it), holds none of our
// descriptors but its end of a socket pair, and keeps the last list of
// removed links it was handed. When our end of the socket closes — the
// kernel closes it whatever way we end — it connects to the server, hands
// the muted streams back (hand_back.h: the links the application made
// itself at once, the others through the session manager), removes our
// record and exits. After a clean end the list it holds is empty and it
// exits at once.
//
// The record under the runtime directory (mute_record.h) and the exit-path
// restore stay as backstops: the guardian can itself be killed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "backends/pipewire/muting/mute_record.h"

namespace quenvar::audio::pw {

class Guardian {
public:
    // Forks the guardian. Only while this process has a single thread (it
    // forks without exec). Null when it could not be started.
    static std::unique_ptr<Guardian> start();
    ~Guardian();
    Guardian(const Guardian&) = delete;
    Guardian& operator=(const Guardian&) = delete;

    // Hands over what is muted right now, replacing what it holds; `cookie`
    // names the server instance it belongs to. One message, from any
    // thread; never blocks for long, never raises SIGPIPE.
    void hold(std::uint32_t cookie, const Muted& muted);

    pid_t pid() const { return pid_; }

private:
    Guardian(int fd, pid_t pid) : fd_(fd), pid_(pid) {}
    int fd_;
    pid_t pid_;
};

// Guardian messages: the record's JSON with the cookie (mute_record.h).
std::vector<std::uint8_t> encodeHeld(std::uint32_t cookie, const Muted& muted);
bool decodeHeld(const std::vector<std::uint8_t>& message, std::uint32_t& cookie, Muted& muted);

}  // namespace quenvar::audio::pw

// What a descriptor the stream is written to can take without waiting.
//
// A write to a pipe or a stream socket waits while its reader has not made
// room. Two states are known exactly: a pipe its reader has emptied holds up
// to its size (it fills in whole pages, so a partly read pipe does not tell
// its room by its byte count), and a local stream socket whose reader has
// taken everything accepts far more than a block. In either state one write
// of a block cannot wait, and wakes the reader once.
#pragma once

#include <cstddef>

namespace quenvar {

class OutputRoom {
public:
    OutputRoom() = default;
    // Looks at the descriptor once: its kind, and a socket's send buffer
    // (which only this side sets).
    explicit OutputRoom(int fd);

    int fd() const { return fd_; }
    // A write can wait for a reader: a pipe, a socket or a terminal (or a
    // descriptor that could not be looked at). Files and devices never wait.
    bool canWait() const { return canWait_; }
    // The reader has taken everything written so far, and `bytes` fit at
    // once: one write of them cannot wait. Two system calls for a pipe (its
    // size is read each time: the reader may change it), one for a socket.
    bool drainedFor(std::size_t bytes) const;

private:
    enum class Kind { pipe, localStream, other };
    int fd_ = -1;
    Kind kind_ = Kind::other;
    bool canWait_ = true;
    std::size_t sendBuffer_ = 0;
};

}  // namespace quenvar

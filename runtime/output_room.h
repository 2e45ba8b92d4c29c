// What a descriptor the stream is written to can take without waiting.
//
// A write to a pipe or a stream socket waits while its reader has not made
// room. Two states are known exactly: a pipe its reader has emptied holds up
// to its size (it fills in whole pages, so a partly read pipe does not tell
// its room by its byte count), and a local stream socket whose reader has
// taken everything accepts far more than a block. In either state one write
// of a block cannot wait, and wakes the reader once.
//
// Looking costs one system call: the pipe's fill (its size is read once, and
// again only once a write shows that it changed) or the socket's unsent
// bytes. On a pipe, fitsFor() spares most looks by counting what was written
// since the last one. The write that follows goes through writeNow(), which never
// waits whatever the verdict (a reader that shrank its pipe in between gets
// what fits, and the rest of the block goes the waiting way).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace quenvar {

// What the system's pipes promise a writer.
struct PipeFacts {
    // PIPE_BUF: a write of at most this many bytes to a pipe goes in whole
    // (4096 on Linux, 512 on macOS).
    std::size_t atomicBytes = 4096;
    // A pipe's size can be read (F_GETPIPE_SZ) and its write end opened
    // again for writes that never wait (/proc): Linux. Elsewhere an emptied
    // pipe is taken to hold one page at once (the least any pipe holds on
    // the systems served), and writes go through the descriptor as it is.
    bool sizeReadable = true;
    // This system's.
    static PipeFacts host();
};

class OutputRoom {
public:
    OutputRoom() = default;
    // Looks at the descriptor once: its kind, a pipe's size, and a socket's
    // send buffer (which only this side sets).
    explicit OutputRoom(int fd, PipeFacts facts = PipeFacts::host());
    ~OutputRoom();
    OutputRoom(OutputRoom&& other) noexcept;
    OutputRoom& operator=(OutputRoom&& other) noexcept;
    OutputRoom(const OutputRoom&) = delete;
    OutputRoom& operator=(const OutputRoom&) = delete;

    int fd() const { return fd_; }
    const PipeFacts& facts() const { return facts_; }
    // A write can wait for a reader: a pipe, a socket or a terminal (or a
    // descriptor that could not be looked at). Files and devices never wait.
    bool canWait() const { return canWait_; }
    // The reader has taken everything written so far, and `bytes` fit at
    // once: one write of them cannot wait. One system call.
    bool drainedFor(std::size_t bytes);
    // One write of `bytes` cannot wait, mostly without a look: on a pipe,
    // once a look has found it drained, the pages that this process's
    // writes to pipes have filled since then (writeNow() and write() count
    // them, from any thread and any OutputRoom) are taken from its size,
    // and the pipe is looked at again only when what is left does not hold
    // `bytes` (with blocks of a quarter of the pipe, one look in four). The
    // reader's reads only make more room. What it cannot see: another
    // process writing to the same pipe, or a resize by the reader, which
    // writeNow() then shows as a short write, as for drainedFor(). Elsewhere
    // it is drainedFor().
    bool fitsFor(std::size_t bytes);
    // Writes as much of `bytes` as goes at once and never waits: the bytes
    // written, or -1 with errno (EAGAIN: nothing went). On a pipe, a short
    // write after a "drained" verdict means the reader resized it: its size
    // is read again at the next look (of every OutputRoom of the process).
    ssize_t writeNow(const void* data, std::size_t bytes);
    // A plain write(2) of the descriptor (it may wait), counted as
    // writeNow()'s are.
    ssize_t write(const void* data, std::size_t bytes);

    // A verdict passed down the same thread: the code that has just found
    // `fd` drained for `bytes` and calls the block that writes them vouches
    // for it while this object lives, and the block's write need not look
    // again (one look per block).
    class Vouch {
    public:
        Vouch(int fd, std::size_t bytes);
        ~Vouch();
        Vouch(const Vouch&) = delete;
        Vouch& operator=(const Vouch&) = delete;
    };
    // Takes the vouched verdict for `bytes` to `fd`, if any (once).
    static bool vouched(int fd, std::size_t bytes);

private:
    enum class Kind { pipe, localStream, other };
    void openNowFd();
    void release();
    int fd_ = -1;
    PipeFacts facts_ = PipeFacts::host();
    // A pipe's own write end that never waits (opened again through /proc,
    // at the first writeNow()), or -1: then writeNow() uses fd_ as it is and
    // (unless the pipe has no reader) sizes are read at every look.
    int nowFd_ = -1;
    bool triedNowFd_ = false;
    ino_t ino_ = 0;  // the pipe, to check that the one opened again is it
    dev_t dev_ = 0;
    Kind kind_ = Kind::other;
    bool canWait_ = true;
    std::size_t capacity_ = 0;  // a pipe's size; 0: read it at the next look
    unsigned resizes_ = 0;      // the resizes seen when it was read
    std::size_t sendBuffer_ = 0;
    // The process's count of written pages when a look last found the pipe
    // drained; lookedDrained_: that look is the last one.
    std::uint64_t pagesAtLook_ = 0;
    bool lookedDrained_ = false;
};

}  // namespace quenvar

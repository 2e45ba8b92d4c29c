#include "runtime/output_room.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/sockios.h>
#endif

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <utility>

namespace quenvar {

namespace {

thread_local int vouchedFd = -1;
// Counts the resizes that writes have shown, for every pipe looked at in
// this process: each look of another object at the same pipe then reads
// its size again too.
std::atomic<unsigned> resizesSeen{0};
// A pipe could not be opened again for writes that never wait (no /proc):
// a resize would then show only as a wait, so sizes are read at every look.
std::atomic<bool> nowFdRefused{false};
thread_local std::size_t vouchedBytes = 0;
// Pages that writes through an OutputRoom have filled, in any pipe, since
// the start: a write of n bytes fills at most n / page size pages, rounded
// up (a pipe adds whole pages, after topping up its last one).
std::atomic<std::uint64_t> pagesWritten{0};

// Read as the program loads, not on first use (the data thread's).
const std::size_t pageBytes = [] {
    const long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? std::size_t(page) : std::size_t(4096);
}();

std::size_t pageSize() { return pageBytes; }

std::uint64_t pagesOf(std::size_t bytes) { return (bytes + pageSize() - 1) / pageSize(); }

void noteWritten(ssize_t written) {
    if (written > 0) pagesWritten.fetch_add(pagesOf(std::size_t(written)), std::memory_order_relaxed);
}

// A pipe's size, or where it cannot be read, the page an emptied pipe holds
// at least.
std::size_t pipeSize([[maybe_unused]] int fd, const PipeFacts& facts) {
#ifdef F_GETPIPE_SZ
    if (facts.sizeReadable) {
        const int size = ::fcntl(fd, F_GETPIPE_SZ);
        return size > 0 ? std::size_t(size) : 0;
    }
#endif
    return facts.sizeReadable ? 0 : pageSize();
}

}  // namespace

PipeFacts PipeFacts::host() {
#if defined(F_GETPIPE_SZ) && defined(__linux__)
    return {PIPE_BUF, true};
#else
    return {PIPE_BUF, false};
#endif
}

OutputRoom::OutputRoom(int fd, PipeFacts facts) : fd_(fd), facts_(facts) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return;  // unknown: treated as one that can wait
    canWait_ = S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode) || (S_ISCHR(info.st_mode) && ::isatty(fd));
    if (S_ISFIFO(info.st_mode)) {
        kind_ = Kind::pipe;
        capacity_ = pipeSize(fd, facts_);
        // Not opened again where that cannot be done (see PipeFacts).
        triedNowFd_ = !facts_.sizeReadable;
        resizes_ = resizesSeen.load(std::memory_order_relaxed);
        ino_ = info.st_ino;
        dev_ = info.st_dev;
    }
    if (S_ISSOCK(info.st_mode)) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        int type = 0;
        socklen_t typeLength = sizeof type;
        int buffer = 0;
        socklen_t bufferLength = sizeof buffer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.ss_family == AF_UNIX &&
            ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) == 0 && type == SOCK_STREAM &&
            ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, &bufferLength) == 0 && buffer > 0) {
            kind_ = Kind::localStream;
            sendBuffer_ = std::size_t(buffer);
        }
    }
}

OutputRoom::~OutputRoom() { release(); }

OutputRoom::OutputRoom(OutputRoom&& other) noexcept { *this = std::move(other); }

OutputRoom& OutputRoom::operator=(OutputRoom&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        facts_ = other.facts_;
        nowFd_ = std::exchange(other.nowFd_, -1);
        triedNowFd_ = std::exchange(other.triedNowFd_, false);
        ino_ = other.ino_;
        dev_ = other.dev_;
        kind_ = std::exchange(other.kind_, Kind::other);
        canWait_ = std::exchange(other.canWait_, true);
        capacity_ = std::exchange(other.capacity_, 0);
        resizes_ = other.resizes_;
        sendBuffer_ = std::exchange(other.sendBuffer_, 0);
        pagesAtLook_ = other.pagesAtLook_;
        lookedDrained_ = std::exchange(other.lookedDrained_, false);
    }
    return *this;
}

// A second open file of the same pipe, ours alone, so that its writes never
// wait, without touching the flags that the descriptor we were given shares
// with others (the parent's copy, a 2>&1). Opened at the first write, not
// when the pipe is first looked at: until the stream is written, nothing of
// ours holds the pipe open beside the descriptor itself.
void OutputRoom::openNowFd() {
    triedNowFd_ = true;
#ifdef __linux__
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd_);
    nowFd_ = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat again {};
    if (nowFd_ >= 0 && (::fstat(nowFd_, &again) != 0 || again.st_ino != ino_ || again.st_dev != dev_)) release();
#endif
    // (A pipe without a reader cannot be opened: its writes fail anyway.)
    if (nowFd_ < 0 && errno != ENXIO) nowFdRefused.store(true, std::memory_order_relaxed);
}

void OutputRoom::release() {
    if (nowFd_ >= 0) ::close(nowFd_);
    nowFd_ = -1;
}

bool OutputRoom::drainedFor([[maybe_unused]] std::size_t bytes) {
    int queued = -1;
    switch (kind_) {
        case Kind::pipe:
            // Read again after a write showed a resize, or when the block
            // seems not to fit (the reader may have grown it).
            if (const unsigned seen = resizesSeen.load(std::memory_order_relaxed);
                capacity_ < bytes || seen != resizes_ || nowFdRefused.load(std::memory_order_relaxed)) {
                capacity_ = pipeSize(fd_, facts_);
                resizes_ = seen;
            }
            // FIONREAD: the bytes the reader has not taken yet.
            return capacity_ > 0 && bytes <= capacity_ && ::ioctl(fd_, FIONREAD, &queued) == 0 && queued == 0;
        case Kind::localStream:
#ifdef __linux__
            // Unsent bytes count until the reader has taken them; a quarter
            // of the send buffer leaves the kernel's own overhead room.
            return bytes <= sendBuffer_ / 4 && ::ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued == 0;
#else
            // No way to read a socket's unsent bytes here: the waiting way.
            (void)sendBuffer_;
            return false;
#endif
        case Kind::other: return false;
    }
    return false;
}

bool OutputRoom::fitsFor(std::size_t bytes) {
    if (kind_ != Kind::pipe) return drainedFor(bytes);
    const std::uint64_t written = pagesWritten.load(std::memory_order_relaxed);
    if (lookedDrained_ && resizesSeen.load(std::memory_order_relaxed) == resizes_ &&
        !nowFdRefused.load(std::memory_order_relaxed) && capacity_ >= bytes &&
        written - pagesAtLook_ + pagesOf(bytes) <= capacity_ / pageSize())
        return true;
    // Counted before the look: a write that goes in meanwhile counts as
    // after it, which only makes the next verdicts more careful.
    lookedDrained_ = drainedFor(bytes);
    pagesAtLook_ = written;
    return lookedDrained_;
}

ssize_t OutputRoom::write(const void* data, std::size_t bytes) {
    const ssize_t written = ::write(fd_, data, bytes);
    noteWritten(written);
    return written;
}

ssize_t OutputRoom::writeNow(const void* data, std::size_t bytes) {
    ssize_t written = -1;
    switch (kind_) {
        case Kind::pipe:
            if (!triedNowFd_) openNowFd();
            written = ::write(nowFd_ >= 0 ? nowFd_ : fd_, data, bytes);
            noteWritten(written);
            // Less than a drained pipe should take: it was resized.
            if (written >= 0 && std::size_t(written) < bytes) resizesSeen.fetch_add(1, std::memory_order_relaxed);
            return written;
        case Kind::localStream: return ::send(fd_, data, bytes, MSG_DONTWAIT | MSG_NOSIGNAL);
        case Kind::other: return ::write(fd_, data, bytes);
    }
    return written;
}

OutputRoom::Vouch::Vouch(int fd, std::size_t bytes) {
    vouchedFd = fd;
    vouchedBytes = bytes;
}

OutputRoom::Vouch::~Vouch() { vouchedFd = -1; }

bool OutputRoom::vouched(int fd, std::size_t bytes) {
    const bool yes = vouchedFd >= 0 && vouchedFd == fd && bytes <= vouchedBytes;
    vouchedFd = -1;
    return yes;
}

}  // namespace quenvar

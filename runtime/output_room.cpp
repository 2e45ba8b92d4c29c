#include "runtime/output_room.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/sockios.h>
#endif

namespace quenvar {

OutputRoom::OutputRoom(int fd) : fd_(fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return;  // unknown: treated as one that can wait
    canWait_ = S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode) || (S_ISCHR(info.st_mode) && ::isatty(fd));
    if (S_ISFIFO(info.st_mode)) kind_ = Kind::pipe;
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

bool OutputRoom::drainedFor([[maybe_unused]] std::size_t bytes) const {
#ifdef __linux__
    int queued = -1;
    switch (kind_) {
        case Kind::pipe: {
            const int capacity = ::fcntl(fd_, F_GETPIPE_SZ);
            return capacity > 0 && bytes <= std::size_t(capacity) && ::ioctl(fd_, FIONREAD, &queued) == 0 &&
                   queued == 0;
        }
        case Kind::localStream:
            // Unsent bytes count until the reader has taken them; a quarter
            // of the send buffer leaves the kernel's own overhead room.
            return bytes <= sendBuffer_ / 4 && ::ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued == 0;
        case Kind::other: return false;
    }
    return false;
#else
    // No way to read a pipe's room here: every write goes the waiting way.
    (void)kind_;
    (void)sendBuffer_;
    return false;
#endif
}

}  // namespace quenvar

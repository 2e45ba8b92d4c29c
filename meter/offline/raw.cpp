#include "offline/raw.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "offline/offline.h"
#include "offline/sniff.h"
#include "output.h"
#include "quenvar/parent/stream.h"
#include "stop.h"

namespace quenvar::meter {

namespace {

// The input, read as it comes; every wait also ends on a stop.
class Input {
public:
    explicit Input(const std::string& path) : fromStdin_(path == "-"), name_(fromStdin_ ? "standard input" : path) {
        if (fromStdin_) {
            fd_ = STDIN_FILENO;
            return;
        }
        // A FIFO is opened without waiting for its writer (a stop must not
        // wait behind open()); on Linux a poll then waits for the first
        // writer and sees the end only after one came and went.
#if defined(__linux__)
        const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
#else
        const int flags = O_RDONLY | O_CLOEXEC;
#endif
        while ((fd_ = open(path.c_str(), flags)) < 0 && errno == EINTR && !stopRequested()) {}
    }
    ~Input() {
        if (fd_ >= 0 && !fromStdin_) close(fd_);
    }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    bool opened() const { return fd_ >= 0; }
    const std::string& name() const { return name_; }

    // Bytes read (> 0), 0 at the end of the input or on a stop, -1 on an error (errno).
    ssize_t read(char* buffer, std::size_t size) {
        for (;;) {
            if (stopRequested()) return 0;
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd(), POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return -1;
            }
            if (fds[1].revents) return 0;
            const ssize_t got = ::read(fd_, buffer, size);
            if (got >= 0) return got;
            if (errno != EINTR && errno != EAGAIN) return -1;
        }
    }

private:
    bool fromStdin_;
    std::string name_;
    int fd_ = -1;
};

}  // namespace

int runRaw(const Options& o, Recorder* recorder) {
    Input input(o.rawInput);
    if (!input.opened()) {
        if (!stopRequested()) {
            say("cannot read " + input.name() + ": " + std::strerror(errno));
            return 1;
        }
    }
    OfflineOutput output(o);
    output.begin(*o.rawRate);
    if (recorder) recorder->start(*o.rawRate);
    parent::FrameReader frames;
    auto feed = [&](const char* bytes, std::size_t size) {
        frames.feed(bytes, size, [&](std::span<const float> f) {
            output.feed(f);
            if (recorder) recorder->write(f);
        });
    };
    // The first bytes wait until it is known that they are not an audio file's header.
    std::vector<char> head;
    bool sniffed = false;
    auto audioFile = [&] {
        const auto kind = audioFileKind({reinterpret_cast<const unsigned char*>(head.data()), head.size()});
        if (kind)
            say(input.name() + " is an audio file (" + *kind +
                "), not raw samples: give the file to quenvar-meter without --raw");
        return kind.has_value();
    };
    std::vector<char> buffer(1 << 16);
    while (input.opened() && !output.gone()) {
        const ssize_t got = input.read(buffer.data(), buffer.size());
        if (got < 0) {
            say("cannot read " + input.name() + ": " + std::strerror(errno));
            return 1;
        }
        if (got == 0) break;
        if (sniffed) {
            feed(buffer.data(), std::size_t(got));
            continue;
        }
        head.insert(head.end(), buffer.data(), buffer.data() + got);
        if (head.size() < kSniffBytes) continue;
        if (audioFile()) return 2;
        sniffed = true;
        feed(head.data(), head.size());
        head.clear();
    }
    if (!sniffed && !head.empty()) {
        if (audioFile()) return 2;
        feed(head.data(), head.size());
    }
    if (recorder)
        if (const auto notice = recorder->takeNotice(); !notice.empty()) say(notice);
    if (output.gone()) return 0;
    if (frames.pendingBytes() > 0)
        say("the input ends with a partial frame (" + std::to_string(frames.pendingBytes()) + " bytes of 8), ignored");
    // The final figures, at the end of the input or on a stop.
    output.finish();
    if (!o.report.empty() && !output.report(input.name())) return 1;
    return 0;
}

}  // namespace quenvar::meter

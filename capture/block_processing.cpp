#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "runtime/termination.h"
#include "capture/capture.h"
#include "events/events.h"

namespace quenvar {

namespace {

// The most one write asks for: whole on a pipe, and a whole number of frames.
constexpr std::size_t kChunk = PIPE_BUF / 8 * 8;

const float* samples(const audio::AudioBuffer& buffer) { return static_cast<const float*>(buffer.mData); }

}  // namespace

float Capture::groupEnergy(const audio::AudioBufferList* list, std::int64_t first, std::int64_t count) const {
    const std::int64_t end = std::min<std::int64_t>(first + count, list->mNumberBuffers);
    float sum = 0.0f;
    for (std::int64_t b = first; b < end; ++b) {
        const audio::AudioBuffer& buffer = list->mBuffers[b];
        if (!buffer.mData) continue;
        const std::uint32_t m = buffer.mDataByteSize / 4;
        const float* data = samples(buffer);
        for (std::uint32_t k = 0; k < m; k += 4) sum += data[k] * data[k];
    }
    return sum;
}

void Capture::ensure(std::int64_t count) {
    if (std::int64_t(out.size()) < count) out = std::vector<float>(std::size_t(count), 0.0f);
}

void Capture::handle(const audio::AudioBufferList* list, bool nonInterleaved, std::int64_t tapCh) {
    const std::int64_t count = list->mNumberBuffers;
    if (count == 0) return;
    const std::int64_t n = nonInterleaved ? std::min(tapCh, count) : 1;
    const std::int64_t lastStart = count - n;

    if (lastStart > 0) {
        // The two groups' energies, as groupEnergy() sums them, in one pass:
        // each sum keeps its own order of additions, so the results are the
        // same bits, but the two dependency chains run side by side.
        float first = 0.0f, last = 0.0f;
        for (std::int64_t j = 0; j < n; ++j) {
            const audio::AudioBuffer& a = list->mBuffers[j];
            const audio::AudioBuffer& b = list->mBuffers[lastStart + j];
            const std::uint32_t ma = a.mData ? a.mDataByteSize / 4 : 0;
            const std::uint32_t mb = b.mData ? b.mDataByteSize / 4 : 0;
            const float* da = samples(a);
            const float* db = samples(b);
            const std::uint32_t common = std::min(ma, mb);
            std::uint32_t k = 0;
            for (; k < common; k += 4) {
                first += da[k] * da[k];
                last += db[k] * db[k];
            }
            for (std::uint32_t r = k; r < ma; r += 4) first += da[r] * da[r];
            for (std::uint32_t r = k; r < mb; r += 4) last += db[r] * db[r];
        }
        energyFirst = first * 0.05f + energyFirst * 0.95f;
        energyLast = last * 0.05f + energyLast * 0.95f;
        useFirst = energyFirst > energyLast * 4.0f;
    }
    const std::int64_t start = useFirst ? 0 : lastStart;

    if (!reported) {
        reported = true;
        emit(Event{{"event", "diag"},
                   {"buffers", count},
                   {"channelsFirst", list->mBuffers[0].mNumberChannels},
                   {"channelsLast", list->mBuffers[count - 1].mNumberChannels},
                   {"nonInterleaved", nonInterleaved}});
    }

    std::int64_t frames = 0;
    if (nonInterleaved) {
        const audio::AudioBuffer& left = list->mBuffers[start + std::min(n - 1, pair)];
        const audio::AudioBuffer& right = list->mBuffers[start + std::min(n - 1, pair + 1)];
        if (!left.mData || !right.mData) return;
        frames = std::min(left.mDataByteSize, right.mDataByteSize) / 4;
        ensure(2 * frames);
        if (frames == 0) return;
        const float* l = samples(left);
        const float* r = samples(right);
        float* o = out.data();
        for (std::int64_t i = 0; i < frames; ++i) {
            o[2 * i] = l[i];
            o[2 * i + 1] = r[i];
        }
    } else {
        const audio::AudioBuffer& buffer = list->mBuffers[start];
        if (!buffer.mData) return;
        const std::int64_t c = buffer.mNumberChannels == 0 ? 1 : buffer.mNumberChannels;
        frames = std::int64_t(buffer.mDataByteSize) / (4 * c);
        ensure(2 * frames);
        if (frames == 0) return;
        const std::int64_t L = std::min(c - 1, pair);
        const std::int64_t R = std::min(c - 1, pair + 1);
        const float* data = samples(buffer);
        float* o = out.data();
        if (c == 2 && L == 0 && R == 1) {
            std::copy(data, data + 2 * frames, o);
        } else {
            for (std::int64_t i = 0; i < frames; ++i) {
                o[2 * i] = data[i * c + L];
                o[2 * i + 1] = data[i * c + R];
            }
        }
    }

    if (gain != 1.0f) {
        float* o = out.data();
        for (std::int64_t i = 0; i < 2 * frames; ++i) o[i] *= gain;
    }
    writeFrames(out.data(), std::size_t(frames) * 8);
}

// Writing the stream, so that it never holds up the end of the process.
//
// Where a write can wait for a reader (a pipe, a socket, a terminal), standard
// output is polled together with the termination descriptor before each
// write, and each write asks for at most PIPE_BUF bytes, which a pipe that
// polls writable takes whole and at once. A reader that stops reading
// therefore leaves the IO block waiting in poll(), never in write(2); the
// termination request (SIGTERM, SIGINT, the parent's death) makes the
// descriptor readable before the teardown stops the device, so the block
// returns at once and stopping the device never waits on the reader. Writes
// of PIPE_BUF bytes or less are whole on a pipe, and every chunk is a whole
// number of frames, so the stream never ends inside a frame. A regular file
// or a device such as /dev/null never waits for a reader: it is written
// without the poll (the kind of descriptor is looked at once per descriptor).
//
// Until the device stops, a reader that keeps reading gets every block, also
// after a termination request; only a write that would wait is given up.
// A failed write (0 or an error, whatever the reason; SIGTERM and SIGINT are
// blocked on this thread, so no call is interrupted) ends the stream and asks
// for termination: the process then ends through the one way out, on the
// main queue (muter off, capture torn down, status 0). Nothing is torn down
// from here, and no byte is written after the failure.
void Capture::writeFrames(const void* data, std::size_t bytes) {
    QUENVAR_OFF_MAIN_THREAD();
    if (outFd != checkedFd) {
        struct stat info {};
        pollBeforeWrite = ::fstat(outFd, &info) != 0 || S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode) ||
                          (S_ISCHR(info.st_mode) && ::isatty(outFd));
        checkedFd = outFd;
    }
    const char* bytesLeft = static_cast<const char*>(data);
    pollfd watched[2] = {{outFd, POLLOUT, 0}, {termination::descriptor(), POLLIN, 0}};
    while (bytes > 0 && !streamEnded) {
        if (pollBeforeWrite) {
            watched[0].revents = watched[1].revents = 0;
            if (::poll(watched, 2, -1) < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                streamEnded = true;
                termination::request();
                break;
            }
            // Writable, or an error or hang-up that the write below reports;
            // otherwise the wake-up: the process is ending and the reader
            // takes nothing, so the rest of the stream is given up.
            if (watched[0].revents == 0) {
                streamEnded = true;
                break;
            }
        }
        const ssize_t written = ::write(outFd, bytesLeft, pollBeforeWrite ? std::min(bytes, kChunk) : bytes);
        if (written <= 0) {
            streamEnded = true;
            termination::request();
            break;
        }
        bytesLeft += written;
        bytes -= std::size_t(written);
    }
}

}  // namespace quenvar

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "capture/capture.h"
#include "events/events.h"
#include "runtime/termination.h"

namespace quenvar {

namespace {

// The most one write asks for: whole on a pipe, and a whole number of frames.
constexpr std::size_t kChunk = PIPE_BUF / 8 * 8;

// Once the process is ending, how long the writes wait for a reader: 0.2 s
// without room, 0.5 s in all, as the stop waits for the frames already taken.
constexpr auto kNoRoomLimit = std::chrono::milliseconds(200);
constexpr auto kEndingLimit = std::chrono::milliseconds(500);

const float* samples(const audio::AudioBuffer& buffer) { return static_cast<const float*>(buffer.mData); }

// Four floats held and computed as one register (SSE on x86-64, NEON on arm64).
using Float4 = float __attribute__((vector_size(16)));

Float4 load4(const float* from) {
    Float4 v;
    std::memcpy(&v, from, sizeof v);  // no alignment assumed
    return v;
}

// Floats 0, 4, 8 and 12 of the sixteen at `from`.
Float4 everyFourth(const float* from) {
    const Float4 low = __builtin_shufflevector(load4(from), load4(from + 4), 0, 4, 1, 5);
    const Float4 high = __builtin_shufflevector(load4(from + 8), load4(from + 12), 0, 4, 1, 5);
    return __builtin_shufflevector(low, high, 0, 1, 4, 5);
}

// to[2i] = left[i], to[2i + 1] = right[i], each times `gain` when Scaled.
// Eight frames a step, written so that each step becomes a few vector
// instructions; left and right may be the same channel.
template <bool Scaled>
void interleave(const float* __restrict left, const float* __restrict right, float* __restrict to, std::int64_t frames,
                float gain) {
    auto frame = [&](std::int64_t i) {
        to[2 * i] = Scaled ? left[i] * gain : left[i];
        to[2 * i + 1] = Scaled ? right[i] * gain : right[i];
    };
    std::int64_t i = 0;
    for (; i + 8 <= frames; i += 8)
        for (std::int64_t j = 0; j < 8; ++j) frame(i + j);
    for (; i < frames; ++i) frame(i);
}

// to[i] = from[i] × gain for `count` floats, eight a step.
void scale(const float* __restrict from, float* __restrict to, std::int64_t count, float gain) {
    std::int64_t i = 0;
    for (; i + 8 <= count; i += 8)
        for (std::int64_t j = 0; j < 8; ++j) to[i + j] = from[i + j] * gain;
    for (; i < count; ++i) to[i] = from[i] * gain;
}

// Channels L and R of every frame of `c` channels, times `gain` when Scaled.
template <bool Scaled>
void pick(const float* __restrict from, std::int64_t c, std::int64_t L, std::int64_t R, float* __restrict to,
          std::int64_t frames, float gain) {
    for (std::int64_t i = 0; i < frames; ++i, from += c) {
        to[2 * i] = Scaled ? from[L] * gain : from[L];
        to[2 * i + 1] = Scaled ? from[R] * gain : from[R];
    }
}

}  // namespace

// A plain sum of squares of floats 0, 4, 8, … of each buffer. A step takes 32
// floats, of which it counts eight, into eight partial sums (two registers of
// four lanes), added pairwise at the end; a buffer's last few floats go into
// one more. The compiler keeps every order of additions as written (the result
// is the same on every run), and eight short chains are both faster and at
// least as accurate as one long one.
float Capture::groupEnergy(const audio::AudioBufferList* list, std::int64_t first, std::int64_t count) const {
    const std::int64_t end = std::min<std::int64_t>(first + count, list->mNumberBuffers);
    Float4 front = {0.0f, 0.0f, 0.0f, 0.0f};  // counted floats 0 to 3 of each step
    Float4 back = {0.0f, 0.0f, 0.0f, 0.0f};   // and 4 to 7
    float rest = 0.0f;
    for (std::int64_t b = first; b < end; ++b) {
        const audio::AudioBuffer& buffer = list->mBuffers[b];
        if (!buffer.mData) continue;
        const std::uint32_t m = buffer.mDataByteSize / 4;
        const float* data = samples(buffer);
        std::uint32_t k = 0;
        for (; k + 32 <= m; k += 32) {
            const Float4 x = everyFourth(data + k);
            const Float4 y = everyFourth(data + k + 16);
            front += x * x;
            back += y * y;
        }
        for (; k < m; k += 4) rest += data[k] * data[k];
    }
    const Float4 sum = front + back;
    return ((sum[0] + sum[1]) + (sum[2] + sum[3])) + rest;
}

void Capture::ensure(std::int64_t count) {
    if (std::int64_t(out.size()) < count) out = std::vector<float>(std::size_t(count), 0.0f);
}

void Capture::handle(const audio::AudioBufferList* list, bool nonInterleaved, std::int64_t tapCh) {
    const std::int64_t count = list->mNumberBuffers;
    if (count == 0) return;
    const std::int64_t n = nonInterleaved ? std::min(tapCh, count) : 1;
    const std::int64_t lastStart = count - n;

    // A list of the capture device's known layout: the tap's buffers are the
    // last group, whatever the clock device's own inputs carry. Otherwise the
    // group that sounds clearly louder.
    const bool byLayout = count == layoutBuffers;
    if (lastStart > 0 && !byLayout) {
        energyFirst = groupEnergy(list, 0, n) * 0.05f + energyFirst * 0.95f;
        energyLast = groupEnergy(list, lastStart, n) * 0.05f + energyLast * 0.95f;
        useFirst = energyFirst > energyLast * 4.0f;
    }
    const std::int64_t start = useFirst && !byLayout ? 0 : lastStart;

    if (!reported) {
        reported = true;
        emit(Event{{"event", "diag"},
                   {"buffers", count},
                   {"channelsFirst", list->mBuffers[0].mNumberChannels},
                   {"channelsLast", list->mBuffers[count - 1].mNumberChannels},
                   {"nonInterleaved", nonInterleaved}});
    }

    // A gain of exactly 1.0 passes samples through bit for bit (a NaN gain
    // scales like any other).
    const float g = gain;
    const bool scaled = g != 1.0f;
    std::int64_t frames = 0;
    float* o = nullptr;
    if (nonInterleaved) {
        const audio::AudioBuffer& left = list->mBuffers[start + std::min(n - 1, pair)];
        const audio::AudioBuffer& right = list->mBuffers[start + std::min(n - 1, pair + 1)];
        if (!left.mData || !right.mData) return;
        frames = std::min(left.mDataByteSize, right.mDataByteSize) / 4;
        ensure(2 * frames);
        if (frames == 0) return;
        o = out.data();
        if (scaled) interleave<true>(samples(left), samples(right), o, frames, g);
        else interleave<false>(samples(left), samples(right), o, frames, g);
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
        if (c == 2 && L == 0 && R == 1 && !scaled) {
            // The block already is the stream: write it from where it lies.
            writeFrames(data, std::size_t(frames) * 8);
            return;
        }
        o = out.data();
        if (c == 2 && L == 0 && R == 1) scale(data, o, 2 * frames, g);
        else if (c == 1 && scaled) interleave<true>(data, data, o, frames, g);
        else if (c == 1) interleave<false>(data, data, o, frames, g);
        else if (scaled) pick<true>(data, c, L, R, o, frames, g);
        else pick<false>(data, c, L, R, o, frames, g);
    }
    writeFrames(o, std::size_t(frames) * 8);
}

// Writing the stream, so that it never holds up the end of the process.
//
// A pipe or local socket that its reader has drained takes the whole block in
// one write, which cannot wait (runtime/output_room.h): the common case of a
// reader that keeps up costs one write and wakes the reader once per block.
//
// Otherwise, where a write can wait for a reader (a pipe, a socket, a
// terminal), standard output is polled together with the termination
// descriptor before each write, and each write asks for at most PIPE_BUF
// bytes, which a pipe that polls writable takes whole and at once. A reader
// that stops reading therefore leaves the IO block waiting in poll(), never
// in write(2); the termination request (SIGTERM, SIGINT, the parent's death)
// makes the descriptor readable before the teardown stops the device, so the
// block returns within the limits below and stopping the device never waits
// on the reader for longer. Writes
// of PIPE_BUF bytes or less are whole on a pipe, and every chunk is a whole
// number of frames, so the stream never ends inside a frame. A regular file
// or a device such as /dev/null never waits for a reader: it is written
// without the poll (the kind of descriptor is looked at once per descriptor).
//
// Until the device stops, a reader that keeps reading gets every block, also
// after a termination request (the stop lets the frames already taken reach
// it); a reader that takes nothing for 0.2 s after the request, or is still
// not done 0.5 s after it, gets no more, so the stop never waits longer.
// A failed write (0 or an error, whatever the reason; SIGTERM and SIGINT are
// blocked on this thread, so no call is interrupted) ends the stream and asks
// for termination: the process then ends through the one way out, on the
// main queue (muter off, capture torn down, status 0). Nothing is torn down
// from here, and no byte is written after the failure.
void Capture::writeFrames(const void* data, std::size_t bytes) {
    QUENVAR_OFF_MAIN_THREAD();
    if (output.fd() != outFd) output = OutputRoom(outFd);
    const char* bytesLeft = static_cast<const char*>(data);
    // All of it in one write that cannot wait, or chunks after polls.
    bool whole = !streamEnded && output.drainedFor(bytes);
    pollfd watched[2] = {{outFd, POLLOUT, 0}, {termination::descriptor(), POLLIN, 0}};
    while (bytes > 0 && !streamEnded) {
        if (output.canWait() && !whole) {
            watched[0].revents = watched[1].revents = 0;
            if (::poll(watched, 2, -1) < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                streamEnded = true;
                termination::request();
                break;
            }
            // Writable, or an error or hang-up that the write below reports;
            // otherwise the wake-up: the process is ending. A reader that
            // still reads gets the rest; once it has taken nothing for 0.2 s,
            // or 0.5 s after the wake-up, the rest of the stream is given up.
            if (watched[0].revents == 0) {
                const auto now = std::chrono::steady_clock::now();
                if (endingSince == std::chrono::steady_clock::time_point{}) endingSince = now;
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::min<std::chrono::steady_clock::duration>(kNoRoomLimit, endingSince + kEndingLimit - now));
                pollfd reader{outFd, POLLOUT, 0};
                if (left.count() > 0 && ::poll(&reader, 1, int(left.count())) == 1) continue;
                streamEnded = true;
                break;
            }
        }
        const std::size_t asked = whole || !output.canWait() ? bytes : std::min(bytes, kChunk);
        whole = false;
        const ssize_t written = ::write(outFd, bytesLeft, asked);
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

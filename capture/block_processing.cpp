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

// The smoothed energy of a buffer group: each block's energy counts for this
// share, the running figure for the rest (a time constant of about twenty
// blocks, a fifth of a second at 512 frames and 48 kHz), so that one loud or
// silent block does not switch groups.
constexpr float kEnergyWeight = 0.05f;
constexpr float kEnergyKept = 0.95f;
// The first group is taken only while its smoothed energy is more than four
// times the last group's (6 dB louder): the last group is the default, and
// groups of about the same level keep it.
constexpr float kFirstGroupMargin = 4.0f;

const float* samples(const audio::AudioBuffer& buffer) { return static_cast<const float*>(buffer.mData); }

// Four floats held and computed as one register (SSE on x86-64, NEON on arm64).
using Float4 = float __attribute__((vector_size(16)));

Float4 load4(const float* from) {
    Float4 v;
    std::memcpy(&v, from, sizeof v);  // no alignment assumed
    return v;
}

// Floats 0 and 4 of the eight at `from`, each twice: {f0, f0, f4, f4} (one
// shuffle).
Float4 firstOfEachFourTwice(const float* from) {
    return __builtin_shufflevector(load4(from), load4(from + 4), 0, 0, 4, 4);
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

// Channels `left` and `right` of every frame of `channels` channels, times
// `gain` when Scaled.
template <bool Scaled>
void pick(const float* __restrict from, std::int64_t channels, std::int64_t left, std::int64_t right,
          float* __restrict to, std::int64_t frames, float gain) {
    for (std::int64_t i = 0; i < frames; ++i, from += channels) {
        to[2 * i] = Scaled ? from[left] * gain : from[left];
        to[2 * i + 1] = Scaled ? from[right] * gain : from[right];
    }
}

}  // namespace

// A plain sum of squares of floats 0, 4, 8, … of each buffer. The floats it
// needs are one in every 16 bytes, so the pass touches every cache line of the
// group anyway: what it can save is work, not memory. A step takes 32 floats,
// of which it counts eight, with one shuffle for each two of them: each
// counted float sits in two lanes of a register, and the sums keep only one
// lane of each pair. Four registers of two distinct partial sums each make
// eight short chains, added pairwise at the end; a buffer's last few floats go
// into one more. The compiler keeps every order of additions as written (the
// result is the same on every run), and eight short chains are both faster and
// at least as accurate as one long one.
float Capture::groupEnergy(const audio::AudioBufferList* list, std::int64_t first, std::int64_t count) const {
    const std::int64_t end = std::min<std::int64_t>(first + count, list->mNumberBuffers);
    // Lanes 0 and 2 of each: floats 0 and 4, 8 and 12, 16 and 20, 24 and 28
    // of a step.
    Float4 sum0 = {}, sum1 = {}, sum2 = {}, sum3 = {};
    float rest = 0.0f;
    for (std::int64_t b = first; b < end; ++b) {
        const audio::AudioBuffer& buffer = list->mBuffers[b];
        if (!buffer.mData) continue;
        const std::uint32_t floats = buffer.mDataByteSize / 4;
        const float* data = samples(buffer);
        std::uint32_t k = 0;
        for (; k + 32 <= floats; k += 32) {
            const Float4 x0 = firstOfEachFourTwice(data + k);
            const Float4 x1 = firstOfEachFourTwice(data + k + 8);
            const Float4 x2 = firstOfEachFourTwice(data + k + 16);
            const Float4 x3 = firstOfEachFourTwice(data + k + 24);
            sum0 += x0 * x0;
            sum1 += x1 * x1;
            sum2 += x2 * x2;
            sum3 += x3 * x3;
        }
        for (; k < floats; k += 4) rest += data[k] * data[k];
    }
    const Float4 sum = (sum0 + sum1) + (sum2 + sum3);
    return (sum[0] + sum[2]) + rest;
}

void Capture::ensure(std::int64_t count) {
    if (std::int64_t(out.size()) < count) out = std::vector<float>(std::size_t(count), 0.0f);
}

void Capture::handle(const audio::AudioBufferList* list, bool nonInterleaved, std::int64_t tapCh) {
    const StereoFrames stereo = stereoFrames(list, nonInterleaved, tapCh);
    if (stereo.frames > 0) deliver(stereo.samples, stereo.frames);
}

Capture::StereoFrames Capture::stereoFrames(const audio::AudioBufferList* list, bool nonInterleaved,
                                            std::int64_t tapCh) {
    const std::int64_t bufferCount = list->mNumberBuffers;
    if (bufferCount == 0) return {};
    // A group is one stream's buffers: one per channel when non-interleaved.
    const std::int64_t groupSize = nonInterleaved ? std::min(tapCh, bufferCount) : 1;
    const std::int64_t lastGroupStart = bufferCount - groupSize;

    // A list of the capture device's known layout: the tap's buffers are the
    // last group, whatever the clock device's own inputs carry. Otherwise the
    // group that sounds clearly louder.
    const bool byLayout = bufferCount == layoutBuffers.load(std::memory_order_relaxed);
    if (lastGroupStart > 0 && !byLayout) {
        energyFirst = groupEnergy(list, 0, groupSize) * kEnergyWeight + energyFirst * kEnergyKept;
        energyLast = groupEnergy(list, lastGroupStart, groupSize) * kEnergyWeight + energyLast * kEnergyKept;
        useFirst = energyFirst > energyLast * kFirstGroupMargin;
    }
    const std::int64_t groupStart = useFirst && !byLayout ? 0 : lastGroupStart;

    if (!reported) {
        reported = true;
        emit(Event{{"event", "diag"},
                   {"buffers", bufferCount},
                   {"channelsFirst", list->mBuffers[0].mNumberChannels},
                   {"channelsLast", list->mBuffers[bufferCount - 1].mNumberChannels},
                   {"nonInterleaved", nonInterleaved}});
    }

    // A gain of exactly 1.0 passes samples through bit for bit (a NaN gain
    // scales like any other).
    const float blockGain = gain;
    const bool scaled = blockGain != 1.0f;
    std::int64_t frames = 0;
    if (nonInterleaved) {
        const audio::AudioBuffer& left = list->mBuffers[groupStart + std::min(groupSize - 1, pair)];
        const audio::AudioBuffer& right = list->mBuffers[groupStart + std::min(groupSize - 1, pair + 1)];
        if (!left.mData || !right.mData) return {};
        frames = std::min(left.mDataByteSize, right.mDataByteSize) / 4;
        ensure(2 * frames);
        if (frames == 0) return {};
        if (scaled) interleave<true>(samples(left), samples(right), out.data(), frames, blockGain);
        else interleave<false>(samples(left), samples(right), out.data(), frames, blockGain);
        return {out.data(), frames};
    }

    const audio::AudioBuffer& buffer = list->mBuffers[groupStart];
    if (!buffer.mData) return {};
    const std::int64_t channels = buffer.mNumberChannels == 0 ? 1 : buffer.mNumberChannels;
    frames = std::int64_t(buffer.mDataByteSize) / (4 * channels);
    ensure(2 * frames);
    if (frames == 0) return {};
    const std::int64_t left = std::min(channels - 1, pair);
    const std::int64_t right = std::min(channels - 1, pair + 1);
    const float* data = samples(buffer);
    const bool firstPair = channels == 2 && left == 0 && right == 1;
    // The block already is the stream: written from where it lies.
    if (firstPair && !scaled) return {data, frames};
    float* stereo = out.data();
    if (firstPair) scale(data, stereo, 2 * frames, blockGain);
    else if (channels == 1 && scaled) interleave<true>(data, data, stereo, frames, blockGain);
    else if (channels == 1) interleave<false>(data, data, stereo, frames, blockGain);
    else if (scaled) pick<true>(data, channels, left, right, stereo, frames, blockGain);
    else pick<false>(data, channels, left, right, stereo, frames, blockGain);
    return {stereo, frames};
}

// Writing the stream, so that it never holds up the end of the process.
//
// A pipe or local socket with room for the whole block (its reader drained
// it, and what was written since leaves room: runtime/output_room.h) takes it
// in one write, which cannot wait: the common case of a
// reader that keeps up costs one write and wakes the reader once per block,
// with no poll, on every system (on macOS too, whose PIPE_BUF of 512 bytes
// would otherwise cut a block of 512 frames into eight).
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
// it), within the limits of termination::kReaderStallLimit and
// kReaderDrainLimit, so the stop never waits longer.
// A failed write (0 or an error, whatever the reason; SIGTERM and SIGINT are
// blocked on this thread, so no call is interrupted) ends the stream and asks
// for termination: the process then ends through the one way out, on the
// main queue (muter off, capture torn down, status 0). Nothing is torn down
// from here, and no byte is written after the failure.
void Capture::writeFrames(const void* data, std::size_t bytes) {
    QUENVAR_OFF_MAIN_THREAD();
    if (output.fd() != outFd) output = OutputRoom(outFd, pipeFacts);
    // The most one write asks for after a poll: whole on a pipe, and a whole
    // number of frames.
    const std::size_t chunk = std::max<std::size_t>(8, pipeFacts.atomicBytes / 8 * 8);
    const char* bytesLeft = static_cast<const char*>(data);
    // All of it in one write that cannot wait, or chunks after polls. The
    // room is judged once a block at most: here, or by the caller that runs
    // the block because one write of it cannot wait (the PipeWire data
    // thread), which vouches for it.
    bool whole = !streamEnded && (OutputRoom::vouched(outFd, bytes) || output.fitsFor(bytes));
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
            // still reads gets the rest, within the reader limits.
            if (watched[0].revents == 0) {
                const auto now = std::chrono::steady_clock::now();
                if (endingSince == std::chrono::steady_clock::time_point{}) endingSince = now;
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::min<std::chrono::steady_clock::duration>(
                        termination::kReaderStallLimit, endingSince + termination::kReaderDrainLimit - now));
                pollfd reader{outFd, POLLOUT, 0};
                if (left.count() > 0 && ::poll(&reader, 1, int(left.count())) == 1) continue;
                streamEnded = true;
                break;
            }
        }
        ssize_t written = 0;
        if (whole) {
            // Never waits: a reader that resized its pipe meanwhile gets what
            // fits, and the rest goes the waiting way.
            whole = false;
            written = output.writeNow(bytesLeft, bytes);
            if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        } else {
            written = output.write(bytesLeft, output.canWait() ? std::min(bytes, chunk) : bytes);
        }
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

// A bounded single-producer, single-consumer ring of interleaved float
// frames. The producer (the server's data thread) never blocks and never
// allocates: frames that do not fit are dropped and counted.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace quenvar::audio::pw {

class FrameRing {
public:
    // Room for at least `frames` frames (rounded up to a power of two) of
    // `channels` floats.
    FrameRing(std::size_t frames, std::uint32_t channels) : channels_(channels ? channels : 1) {
        std::size_t capacity = 1;
        while (capacity < frames) capacity <<= 1;
        capacity_ = capacity;
        // Left untouched until used: pages the ring never reaches (all of
        // them while the data thread writes standard output itself) cost no
        // memory.
        data_ = std::make_unique_for_overwrite<float[]>(capacity_ * channels_);
    }

    std::uint32_t channels() const { return channels_; }

    // Producer: appends as many of `frames` frames as fit, taken from one
    // plane per channel; returns how many.
    std::size_t writePlanar(const float* const* planes, std::size_t frames) {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        const std::size_t tail = tail_.load(std::memory_order_acquire);
        const std::size_t room = capacity_ - (head - tail);
        const std::size_t count = std::min(frames, room);
        for (std::size_t i = 0; i < count; ++i) {
            float* frame = &data_[((head + i) & (capacity_ - 1)) * channels_];
            for (std::uint32_t c = 0; c < channels_; ++c) frame[c] = planes[c][i];
        }
        head_.store(head + count, std::memory_order_release);
        if (count < frames) dropped_.fetch_add(frames - count);
        return count;
    }

    // Producer: true when the consumer has taken every frame written. Once
    // the consumer's last read is seen here, everything it did before that
    // read is seen too.
    bool empty() const { return tail_.load(std::memory_order_acquire) == head_.load(std::memory_order_relaxed); }

    // Consumer: takes up to `frames` frames; returns how many.
    std::size_t read(float* samples, std::size_t frames) {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        const std::size_t head = head_.load(std::memory_order_acquire);
        const std::size_t count = std::min(frames, head - tail);
        const std::size_t start = tail & (capacity_ - 1);
        const std::size_t first = std::min(count, capacity_ - start);
        std::memcpy(samples, &data_[start * channels_], first * channels_ * sizeof(float));
        if (count > first)
            std::memcpy(samples + first * channels_, &data_[0], (count - first) * channels_ * sizeof(float));
        tail_.store(tail + count, std::memory_order_release);
        return count;
    }

    // Frames dropped because the ring was full, since it was made.
    std::uint64_t dropped() const { return dropped_.load(); }

private:
    std::uint32_t channels_;
    std::size_t capacity_ = 0;
    std::unique_ptr<float[]> data_;
    alignas(64) std::atomic<std::size_t> head_{0};
    alignas(64) std::atomic<std::size_t> tail_{0};
    alignas(64) std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace quenvar::audio::pw

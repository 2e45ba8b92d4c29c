// Turns the bytes of the capture's two output pipes into what they carry,
// whatever the sizes of the reads: whole stereo frames, whole lines.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenvar::parent {

// Interleaved float32 samples, left then right, a whole number of frames.
using FrameSink = std::function<void(std::span<const float> interleaved)>;
using LineSink = std::function<void(std::string_view line)>;

class FrameReader {
public:
    // Hands `sink` every frame completed by these bytes; the bytes of a
    // partial frame wait for the next call.
    void feed(const char* data, std::size_t size, const FrameSink& sink);
    std::size_t pendingBytes() const { return have_; }

private:
    char partial_[8] = {};
    std::size_t have_ = 0;
    std::vector<float> samples_;
};

class LineReader {
public:
    // Hands `sink` every line completed by these bytes, without its line feed.
    void feed(const char* data, std::size_t size, const LineSink& sink);
    // The start of a line whose line feed has not come yet.
    const std::string& pending() const { return partial_; }

private:
    std::string partial_;
};

}  // namespace quenvar::parent

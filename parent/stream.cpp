#include "quenvar/parent/stream.h"

#include <bit>
#include <cstring>

namespace quenvar::parent {

static_assert(std::endian::native == std::endian::little, "the stream is little-endian float32");

void FrameReader::feed(const char* data, std::size_t size, const FrameSink& sink) {
    constexpr std::size_t frameBytes = 8;
    // Complete the partial frame first.
    if (have_ > 0) {
        const std::size_t take = std::min(frameBytes - have_, size);
        std::memcpy(partial_ + have_, data, take);
        have_ += take;
        data += take;
        size -= take;
        if (have_ < frameBytes) return;
        float frame[2];
        std::memcpy(frame, partial_, frameBytes);
        have_ = 0;
        if (sink) sink(std::span<const float>(frame, 2));
    }
    const std::size_t whole = size / frameBytes * frameBytes;
    if (whole > 0) {
        // Copied: the bytes of a read are not aligned for floats.
        samples_.resize(whole / sizeof(float));
        std::memcpy(samples_.data(), data, whole);
        if (sink) sink(std::span<const float>(samples_));
    }
    have_ = size - whole;
    std::memcpy(partial_, data + whole, have_);
}

void LineReader::feed(const char* data, std::size_t size, const LineSink& sink) {
    std::string_view rest(data, size);
    for (std::size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1)) {
        if (partial_.empty()) {
            if (sink) sink(rest.substr(0, end));
        } else {
            partial_.append(rest.substr(0, end));
            if (sink) sink(partial_);
            partial_.clear();
        }
    }
    partial_.append(rest);
}

}  // namespace quenvar::parent

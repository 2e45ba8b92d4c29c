#include "audio/uuid.h"

#include <random>

namespace quenvar::audio {

Uuid Uuid::random() {
    thread_local std::mt19937_64 engine{[] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device()};
        return std::mt19937_64{seed};
    }()};
    Uuid uuid;
    for (std::size_t i = 0; i < uuid.bytes.size(); i += 8) {
        const std::uint64_t word = engine();
        for (std::size_t k = 0; k < 8; ++k) uuid.bytes[i + k] = std::uint8_t(word >> (8 * k));
    }
    uuid.bytes[6] = std::uint8_t((uuid.bytes[6] & 0x0F) | 0x40);  // version 4
    uuid.bytes[8] = std::uint8_t((uuid.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return uuid;
}

std::string Uuid::text() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Uuid uuid;
    std::size_t pos = 0;
    for (std::size_t i = 0; i < uuid.bytes.size(); ++i) {
        if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
            if (text[pos] != '-') return std::nullopt;
            ++pos;
        }
        const int hi = nibble(text[pos]), lo = nibble(text[pos + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        uuid.bytes[i] = std::uint8_t(hi << 4 | lo);
        pos += 2;
    }
    return uuid;
}

}  // namespace quenvar::audio

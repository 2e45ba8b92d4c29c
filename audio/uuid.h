// Random UUIDs and their text form (36 characters, upper case, with hyphens).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quenvar::audio {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    static Uuid random();
    static std::optional<Uuid> parse(std::string_view text);  // either case accepted
    std::string text() const;
    friend bool operator==(const Uuid&, const Uuid&) = default;
};

}  // namespace quenvar::audio

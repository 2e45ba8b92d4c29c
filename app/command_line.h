// The command line: --target, --pair, --mute. Options are looked for anywhere;
// anything else is ignored, and nothing here can make start-up fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenvar {

struct Options {
    std::string target = "daw";
    std::int64_t pairArg = 1;
    bool mute = false;
};

Options parseOptions(const std::vector<std::string>& args);

// A decimal integer: optional single sign, one or more ASCII digits, nothing
// else, within the signed 64-bit range.
std::optional<std::int64_t> parseDecimal(std::string_view text);

}  // namespace quenvar

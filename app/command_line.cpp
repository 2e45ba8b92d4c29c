#include "app/command_line.h"

#include <algorithm>
#include <charconv>

namespace quenvar {

namespace {

// The element after the first occurrence of `name`, if there is one.
std::optional<std::string> valueOf(const std::vector<std::string>& args, std::string_view name) {
    auto option = std::find(args.begin(), args.end(), name);
    if (option == args.end() || std::next(option) == args.end()) return std::nullopt;
    return *std::next(option);
}

}  // namespace

std::optional<std::int64_t> parseDecimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    // Parse the magnitude unsigned so that the most negative value fits too.
    std::uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    constexpr std::uint64_t maxPositive = std::uint64_t(INT64_MAX);
    if (!negative) {
        if (magnitude > maxPositive) return std::nullopt;
        return std::int64_t(magnitude);
    }
    if (magnitude > maxPositive + 1) return std::nullopt;
    return magnitude == maxPositive + 1 ? INT64_MIN : -std::int64_t(magnitude);
}

Options parseOptions(const std::vector<std::string>& args) {
    Options options;
    if (auto target = valueOf(args, "--target")) options.target = *target;
    if (auto pair = valueOf(args, "--pair")) {
        if (auto number = parseDecimal(*pair); number && *number > 0) options.pairArg = *number;
    }
    options.mute = std::find(args.begin(), args.end(), "--mute") != args.end();
    return options;
}

}  // namespace quenvar

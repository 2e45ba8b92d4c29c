// The command line: --target, --pair, --mute. Options are looked for anywhere;
// anything else is ignored, and nothing here can make start-up fail. Two words
// are answered before anything starts: --help (or -h) and --version.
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

// What the process is asked for: a capture, or a word answered on standard
// output before anything starts (--help or -h, --version, anywhere among the
// arguments after the program's path; the first of them counts).
enum class Request { capture, help, version };
Request requestOf(const std::vector<std::string>& args);

// The usage text printed by --help; `program` is the path the process was
// started with.
std::string usageText(std::string_view program);

// A decimal integer: optional single sign, one or more ASCII digits, nothing
// else, within the signed 64-bit range.
std::optional<std::int64_t> parseDecimal(std::string_view text);

}  // namespace quenvar

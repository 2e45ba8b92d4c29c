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

Request requestOf(const std::vector<std::string>& args) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--help" || args[i] == "-h") return Request::help;
        if (args[i] == "--version") return Request::version;
    }
    return Request::capture;
}

std::string usageText(std::string_view program) {
    const auto slash = program.rfind('/');
    std::string name(slash == std::string_view::npos ? program : program.substr(slash + 1));
    if (name.empty()) name = "quenvar-tap";
    // The executables over the simulated audio system end in -sim and -ca.
    const bool simulated = name.ends_with("-sim") || name.ends_with("-ca");
    std::string text = "usage: " + name + " [--target daw|all|music|safari|spotify|chrome] [--pair N] [--mute]\n" +
                       "       " + name + " --help | --version\n" +
                       "\n"
                       "Captures the sound one source plays and writes it to standard output as raw\n"
                       "PCM: stereo, 32-bit float, little-endian, interleaved, no header, at the rate\n"
                       "of the \"format\" event. Status events go to standard error, one JSON object a\n"
                       "line. Standard input takes \"mute 1\" and \"mute 0\". SIGTERM, SIGINT or the\n"
                       "parent's death end it (exit status 0) after removing what it created.\n"
                       "\n"
                       "  --target T  what to capture: daw (default: the first running DAW), all (all\n"
                       "              sound), or one application: music, safari, spotify, chrome\n"
                       "  --pair N    1-based first of the two channels streamed (default 1)\n"
                       "  --mute      the source is silent for the listener while it is captured\n"
                       "  -h, --help  print this text and exit\n"
                       "  --version   print the version and exit\n"
                       "\n"
                       "Unknown arguments are ignored. When standard output is a terminal, no PCM is\n"
                       "written there and standard error says so: {\"event\":\"diag\",\"stdout\":\"terminal\"}.\n"
                       "Exit statuses: 0 stopped, 1 a start-up failure (one \"error\" event)";
    if (simulated) {
        text +=
            ", 2 the\n"
            "scenario could not be read.\n"
            "\n"
            "Environment: QUENVAR_SIM=FILE runs the simulated audio system on that scenario\n"
            "(without it, the built-in one: REAPER playing a 440 Hz tone).\n";
    } else {
#if defined(__APPLE__)
        text += ".\n";
#else
        text +=
            ", 2 no\n"
            "audio server.\n"
            "\n"
            "Environment: the PipeWire server of the session, found through XDG_RUNTIME_DIR\n"
            "(and PIPEWIRE_REMOTE when set).\n";
#endif
    }
    return text;
}

}  // namespace quenvar

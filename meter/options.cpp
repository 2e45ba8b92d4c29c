#include "options.h"

#include <charconv>
#include <cstdlib>

#include "analysis/analysis.h"

namespace quenvar::meter {

const char* const kUsage =
    "usage: quenvar-meter [--tap PATH] [--target daw|all|music|safari|spotify|chrome] [--pair N] [--mute]\n"
    "                     [--json | --plain] [--ceiling DBTP]\n"
    "       quenvar-meter --raw RATE FILE|- [--json | --plain] [--ceiling DBTP]\n"
    "\n"
    "A live meter of what a source plays: peak and RMS, loudness (momentary, short-term,\n"
    "integrated, range, true peak), phase and tonal balance.\n"
    "\n"
    "  --tap PATH   the capture executable (default: the quenvar-tap beside quenvar-meter)\n"
    "  --target, --pair, --mute\n"
    "               passed to the capture (see quenvar-tap's README)\n"
    "  --json       no screen: one JSON object per line for every 100 ms of audio analysed\n"
    "  --plain      no screen: one line a second, for logs and non-terminals\n"
    "  --ceiling DBTP\n"
    "               the highest true peak allowed (default -1.0): a programme above it is\n"
    "               flagged (\"overCeiling\" in --json)\n"
    "  --raw RATE FILE|-\n"
    "               analyse raw stereo float32 PCM (little-endian, interleaved) at RATE Hz\n"
    "               from FILE or standard input instead of starting a capture; a last line\n"
    "               with the final figures at the end (--plain unless --json is given)\n"
    "  --help, --version\n"
    "\n"
    "Keys on the screen: m mutes/unmutes the source, r restarts the capture, q quits.\n"
    "Exit status: 0 after q, a signal or the end of --raw input; 1 when the capture cannot\n"
    "run or the input cannot be read; 2 for a bad command line.\n";

namespace {

bool parseNumber(const std::string& text, long long min, long long max, long long& value) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end && !text.empty() && value >= min && value <= max;
}

}  // namespace

Parsed parseCommandLine(const std::vector<std::string>& args) {
    Parsed parsed;
    Options& o = parsed.options;
    bool json = false, plain = false, inputGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto value = [&](const char* what) -> const std::string* {
            if (i + 1 >= args.size()) {
                parsed.error = arg + " needs " + what;
                return nullptr;
            }
            return &args[++i];
        };
        if (arg == "--help" || arg == "-h") {
            o.help = true;
        } else if (arg == "--version") {
            o.version = true;
        } else if (arg == "--json") {
            json = true;
        } else if (arg == "--plain") {
            plain = true;
        } else if (arg == "--mute") {
            o.mute = true;
        } else if (arg == "--tap") {
            if (auto v = value("a path")) o.tap = *v;
        } else if (arg == "--target") {
            if (auto v = value("a target")) o.target = *v;
        } else if (arg == "--pair") {
            if (auto v = value("a channel number")) {
                long long n;
                if (!parseNumber(*v, 1, 1024, n)) parsed.error = "--pair: not a channel number from 1 to 1024: " + *v;
                o.pair = int(n);
            }
        } else if (arg == "--ceiling") {
            if (auto v = value("a level in dBTP")) {
                char* end = nullptr;
                const double db = std::strtod(v->c_str(), &end);
                if (v->empty() || end != v->c_str() + v->size() || !(db >= -60.0 && db <= 6.0))
                    parsed.error = "--ceiling: not a level from -60 to +6 dBTP: " + *v;
                o.ceiling = db;
            }
        } else if (arg == "--raw") {
            if (const std::string* rate = value("a rate and a file (or -)")) {
                long long n;
                if (!parseNumber(*rate, analysis::kMinRate, analysis::kMaxRate, n))
                    parsed.error = "--raw: not a rate from " + std::to_string(analysis::kMinRate) + " to " +
                                   std::to_string(analysis::kMaxRate) + " Hz: " + *rate;
                o.rawRate = unsigned(n);
            }
        } else if ((arg == "-" || arg.rfind("-", 0) != 0) && !inputGiven) {
            // The input of --raw: a file, or - for standard input.
            o.rawInput = arg;
            inputGiven = true;
        } else {
            parsed.error = "unknown argument: " + arg;
        }
        if (!parsed.error.empty()) return parsed;
    }
    if (json && plain) parsed.error = "--json and --plain cannot be combined";
    if (o.rawRate && !inputGiven) parsed.error = "--raw needs a file (or - for standard input)";
    if (!o.rawRate && inputGiven)
        parsed.error = "unknown argument: " + o.rawInput + " (a file is read with --raw RATE)";
    o.output = json ? Output::json : plain ? Output::plain : o.rawRate ? Output::plain : Output::screen;
    if (o.rawRate && (!o.tap.empty() || !o.target.empty() || o.pair || o.mute))
        parsed.error = "--raw analyses its input: --tap, --target, --pair and --mute do not apply";
    return parsed;
}

}  // namespace quenvar::meter

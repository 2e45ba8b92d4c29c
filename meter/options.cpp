/*
 * Parses the command line into Options in two stages. The loop reads each argument in turn, takes
 * option values from the argument that follows, and returns at the first error. The checks after
 * it reject combinations of options, settle the output mode and move the --raw input into place.
 * kUsage is the help text, and its exit statuses match the ones the run functions return.
 */
#include "options.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "analysis/analysis.h"
#include "saved/report.h"

namespace quenvar::meter {

const char* const kUsage =
    "usage: quenvar-meter [--tap PATH] [--target daw|all|music|safari|spotify|chrome] [--pair N] [--mute]\n"
    "                     [--json | --plain] [--ceiling DBTP]\n"
    "                     [--record FILE.wav [--record-format float|24] [--force]] [--report FILE.svg]\n"
    "       quenvar-meter --raw RATE FILE|- [--json | --plain] [--summary] [--ceiling DBTP]\n"
    "                     [--record FILE.wav ...] [--report FILE.svg]\n"
    "       quenvar-meter FILE... [--json | --plain] [--summary] [--ceiling DBTP] [--report FILE.svg]\n"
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
    "               from FILE, a FIFO or standard input instead of starting a capture; a\n"
    "               last line with the final figures at the end of the input or on a stop\n"
    "               (--plain unless --json is given). An audio file (WAV, AIFF, FLAC, Ogg,\n"
    "               MP3, ...) given here is refused (status 2); a partial last frame is said\n"
    "  FILE...      analyse audio files (WAV, AIFF, FLAC, Ogg Vorbis/Opus, ... as libsndfile\n"
    "               reads them; any rate and sample format) one after the other, as fast\n"
    "               as they can be read, in file time; a final line for each. Mono is\n"
    "               measured as dual mono (the same signal on both speakers), of more than\n"
    "               two channels the first two; both are said on standard error\n"
    "  --summary    with --raw or files: only the final line of each input\n"
    "  --record FILE.wav\n"
    "               keep what is metered (a capture or --raw) in a WAV file: the capture's\n"
    "               rate, two channels, valid after any stop; created mode 0600, never\n"
    "               through a symlink, never over an existing file unless --force\n"
    "  --record-format float|24\n"
    "               32-bit float samples (the default) or 24-bit integers (clipped)\n"
    "  --force      --record may replace an existing file of yours\n"
    "  --report FILE.svg|FILE.png|FILE.pdf\n"
    "               at the end (of the file, the input or the session) draw the loudness\n"
    "               report: momentary and short-term over time, integrated and target,\n"
    "               loudness range, true-peak maxima against the ceiling, overs, the figures\n"
    "               (never over an existing file)\n"
    "  --help, --version\n"
    "\n"
    "Keys on the screen: m mutes/unmutes the source, r restarts the capture, q quits.\n"
    "The capture's errors are shown with their code, the capture's own (French) message\n"
    "and what to do, in English. Names are shown whole in a UTF-8 locale, in plain ASCII\n"
    "elsewhere; a figure with nothing measured yet is a dash.\n"
    "\n"
    "Exit status: 0 after q, a signal (SIGTERM, SIGINT, SIGHUP) or the end of the input;\n"
    "1 when the capture cannot run or an input cannot be read (the other files are still\n"
    "analysed); 2 for a bad command line or an audio file given to --raw.\n";

namespace {

bool parseNumber(const std::string& text, long long min, long long max, long long& value) {
    const char* end = text.data() + text.size();
    // The range is inclusive and the whole text must be a number. from_chars takes no leading
    // space or '+', and ptr == end refuses trailing text, so "48000Hz", " 48000" and "+48000" all
    // fail, as does any number outside the range.
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end && !text.empty() && value >= min && value <= max;
}

}  // namespace

Parsed parseCommandLine(const std::vector<std::string>& args) {
    Parsed parsed;
    Options& o = parsed.options;
    bool json = false, plain = false, recordFormat = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Consumes the next argument whatever it is, even one that starts with -: "--tap --json"
        // makes "--json" the path. With no argument left, it sets the error and returns null.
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
                // This is assigned even after an error, but the check at the end of this pass
                // returns first, so the value is never used.
                o.pair = int(n);
            }
        } else if (arg == "--ceiling") {
            if (auto v = value("a level in dBTP")) {
                char* end = nullptr;
                const double db = std::strtod(v->c_str(), &end);
                // The !(…) form also refuses NaN: strtod reads "nan", every comparison with NaN is
                // false, and so the range check fails. "-1dB" fails because end stops before "dB".
                if (v->empty() || end != v->c_str() + v->size() || !(db >= -60.0 && db <= 6.0))
                    parsed.error = "--ceiling: not a level from -60 to +6 dBTP: " + *v;
                o.ceiling = db;
            }
        } else if (arg == "--raw") {
            // Only the rate is taken here. The input comes as a positional argument and is moved
            // to rawInput after the loop.
            if (const std::string* rate = value("a rate and a file (or -)")) {
                long long n;
                if (!parseNumber(*rate, analysis::kMinRate, analysis::kMaxRate, n))
                    parsed.error = "--raw: not a rate from " + std::to_string(analysis::kMinRate) + " to " +
                                   std::to_string(analysis::kMaxRate) + " Hz: " + *rate;
                o.rawRate = unsigned(n);
            }
        } else if (arg == "--summary") {
            o.summary = true;
        } else if (arg == "--force") {
            o.force = true;
        } else if (arg == "--report") {
            if (auto v = value("a file name (.svg, .png or .pdf)")) {
                o.report = *v;
                if (!isReportName(*v)) parsed.error = "--report: a file name ending in .svg, .png or .pdf: " + *v;
            }
        } else if (arg == "--record") {
            if (auto v = value("a file name")) o.record = *v;
        } else if (arg == "--record-format") {
            if (auto v = value("float or 24")) {
                if (*v != "float" && *v != "24") parsed.error = "--record-format: float or 24, not " + *v;
                o.record24 = *v == "24";
                // Remembers that the option was given, so that it can be refused without --record.
                recordFormat = true;
            }
        } else if (arg == "-" || arg.rfind("-", 0) != 0) {
            // The input of --raw (a file, or - for standard input), or audio files.
            o.files.push_back(arg);
        } else {
            // Anything else that starts with - ends up here. "-" alone, and any argument that does
            // not start with - (an empty one too), were taken as inputs above.
            parsed.error = "unknown argument: " + arg;
        }
        // Stops at the first error, so only that error's message is given.
        if (!parsed.error.empty()) return parsed;
    }
    // From here on nothing returns early: each failing check overwrites the error, so the last one
    // wins. With --json --plain --summary and no input, the --summary message is the one given.
    if (json && plain) parsed.error = "--json and --plain cannot be combined";
    // With --raw, the single positional argument becomes rawInput and files is emptied, so the
    // file-only checks below do not see it.
    if (o.rawRate) {
        if (o.files.empty()) parsed.error = "--raw needs a file (or - for standard input)";
        else if (o.files.size() > 1) parsed.error = "--raw reads one input: " + o.files[1];
        else o.rawInput = o.files.front();
        o.files.clear();
    } else if (std::find(o.files.begin(), o.files.end(), "-") != o.files.end()) {
        parsed.error = "standard input (-) is read with --raw RATE -";
    }
    // Offline means --raw or audio files. Their default output is plain, while a live run's
    // default is the screen.
    const bool offline = o.rawRate || !o.files.empty();
    o.output = json ? Output::json : plain ? Output::plain : offline ? Output::plain : Output::screen;
    // The capture options only apply to a live run, so offline they are an error.
    if (offline && (!o.tap.empty() || !o.target.empty() || o.pair || o.mute))
        parsed.error = std::string(o.rawRate ? "--raw" : "a file") +
                       " is analysed as it is: --tap, --target, --pair and --mute do not apply";
    if (o.summary && !offline) parsed.error = "--summary is for --raw and audio files";
    if (!o.record.empty() && !o.files.empty())
        parsed.error = "--record keeps what a capture or --raw input gives, not audio files";
    // The report is made of one input only: the --raw input or a single file.
    if (!o.report.empty() && o.files.size() > 1) parsed.error = "--report makes the report of one file at a time";
    // --record-format or --force without --record is refused, since both only change --record.
    if (o.record.empty() && (recordFormat || o.force)) parsed.error = "--record-format and --force go with --record";
    return parsed;
}

}  // namespace quenvar::meter

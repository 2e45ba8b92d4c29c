// quenvar-meter's command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quenvar::meter {

enum class Output { screen, json, plain };

struct Options {
    Output output = Output::screen;
    std::string tap;  // empty: the quenvar-tap beside this executable
    std::string target;
    int pair = 0;
    bool mute = false;
    // --ceiling DBTP: the true peak a programme must stay under.
    double ceiling = -1.0;
    // --raw RATE FILE|-: analyse this input instead of starting a capture.
    std::optional<unsigned> rawRate;
    std::string rawInput;
    // FILE…: audio files, analysed one after the other.
    std::vector<std::string> files;
    bool summary = false;  // only the final line of each input
    // --record FILE.wav: what is metered (a capture or --raw), 32-bit float or 24-bit.
    std::string record;
    bool record24 = false;
    bool force = false;  // --record may replace an existing file
    // --report FILE.svg|.png|.pdf: the loudness report, made at the end.
    std::string report;
    bool help = false, version = false;
};

struct Parsed {
    Options options;
    std::string error;  // not empty: a bad command line, said as is
};

Parsed parseCommandLine(const std::vector<std::string>& args);

extern const char* const kUsage;

}  // namespace quenvar::meter

#include "backends/sim/scenario_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "backends/sim/scenario.h"

namespace quenvar::audio::sim {

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s` (shortest
// form, no surrogates, at most U+10FFFF), or 0.
std::size_t utf8Sequence(std::string_view s) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4;
    else return 0;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
    if (s.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    return length;
}

// The text as one line of valid UTF-8 for a terminal: line breaks become
// spaces; bytes that are not valid UTF-8, and other control characters,
// are written as \xNN.
std::string printable(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        const std::size_t length = utf8Sequence(text);
        const auto c = static_cast<unsigned char>(text[0]);
        if (c == '\n' || c == '\r') {
            out += ' ';
        } else if (length == 0 || c < 0x20 || c == 0x7F) {
            static constexpr char kHex[] = "0123456789ABCDEF";
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out.append(text.substr(0, length));
            text.remove_prefix(length);
            continue;
        }
        text.remove_prefix(1);
    }
    return out;
}

[[noreturn]] void refuse(const char* program, const std::string& what, const std::string& path,
                         const std::string& reason) {
    const std::string line =
        std::string(program) + ": cannot " + what + " scenario " + printable(path) + ": " + printable(reason) + "\n";
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(2, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= std::size_t(n);
    }
    _exit(2);
}

}  // namespace

std::unique_ptr<SimPlatform> loadSimulatedSystem(const char* program) {
    const char* path = std::getenv("QUENVAR_SIM");
    if (!path || !*path) {
        Scenario scenario = defaultScenario();
        scenario.journalInMemory = false;
        return std::make_unique<SimPlatform>(std::move(scenario));
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) refuse(program, "read", path, std::strerror(errno));
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) refuse(program, "read", path, std::strerror(errno));
    try {
        Scenario scenario = parseScenario(text.str());
        scenario.journalInMemory = false;  // the file is the journal here
        return std::make_unique<SimPlatform>(std::move(scenario));
    } catch (const std::exception& error) {
        refuse(program, "parse", path, error.what());
    }
}

}  // namespace quenvar::audio::sim

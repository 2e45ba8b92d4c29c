#include "app/control_commands.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include "app/dispatch.h"
#include "capture/capture.h"
#include "mute/muter.h"

namespace quenvar {

namespace {

// No command is longer than this; a longer line is skipped, not stored.
constexpr std::size_t kMaxLine = 256;

// Byte length of the whitespace character at `text[pos]`, or 0.
std::size_t spaceAt(std::string_view text, std::size_t pos) {
    auto byte = [&](std::size_t i) { return pos + i < text.size() ? static_cast<unsigned char>(text[pos + i]) : 0u; };
    const unsigned b0 = byte(0);
    if (b0 == ' ' || b0 == '\t') return 1;
    if (b0 == 0xC2 && byte(1) == 0xA0) return 2;                    // U+00A0
    if (b0 == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) return 3;  // U+1680
    if (b0 == 0xE2 && byte(1) == 0x80) {
        const unsigned b2 = byte(2);
        if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xAF) return 3;  // U+2000..U+200A, U+202F
    }
    if (b0 == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) return 3;  // U+205F
    if (b0 == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) return 3;  // U+3000
    return 0;
}

// Byte length of the whitespace character that ends `text`, or 0.
std::size_t spaceBefore(std::string_view text) {
    for (std::size_t length = 1; length <= 3 && length <= text.size(); ++length)
        if (spaceAt(text, text.size() - length) == length) return length;
    return 0;
}

}  // namespace

std::string_view trimCommand(std::string_view line) {
    while (std::size_t length = spaceAt(line, 0)) line.remove_prefix(length);
    while (std::size_t length = spaceBefore(line)) line.remove_suffix(length);
    return line;
}

void handleCommand(const std::string& line, Muter& muter, Capture& capture) {
    if (line == "mute 1")
        muter.on(capture.muteObjs);
    else if (line == "mute 0")
        muter.off();
}

void readCommands(std::shared_ptr<Muter> muter, std::shared_ptr<Capture> capture, int fd) {
    std::array<char, 4096> chunk;
    std::string line;
    bool overlong = false;

    auto submit = [&] {
        std::string_view text = line;
        if (text.ends_with('\r')) text.remove_suffix(1);
        if (!overlong) {
            std::string trimmed(trimCommand(text));
            dispatch::mainQueue().async(
                [trimmed = std::move(trimmed), muter, capture] { handleCommand(trimmed, *muter, *capture); });
        }
        line.clear();
        overlong = false;
    };

    for (;;) {
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (ssize_t i = 0; i < got; ++i) {
            const char c = chunk[std::size_t(i)];
            if (c == '\n') {
                submit();
            } else if (!overlong) {
                line.push_back(c);
                if (line.size() > kMaxLine) {
                    overlong = true;
                    line.clear();
                }
            }
        }
    }
    if (!line.empty() || overlong) submit();
}

}  // namespace quenvar

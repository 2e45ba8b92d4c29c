#include "app/control_commands.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <utility>

#include "capture/capture.h"
#include "mute/muter.h"
#include "runtime/dispatch.h"
#include "runtime/termination.h"

namespace quenvar {

namespace {

// Byte length of the whitespace character at `text[pos]`, or 0.
std::size_t spaceAt(std::string_view text, std::size_t pos) {
    auto byte = [&](std::size_t i) { return pos + i < text.size() ? static_cast<unsigned char>(text[pos + i]) : 0u; };
    const unsigned b0 = byte(0);
    if (b0 == ' ' || b0 == '\t') return 1;
    if (b0 == 0xC2 && byte(1) == 0xA0) return 2;                     // U+00A0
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

bool PendingCommands::add(std::string_view line) {
    const bool on = line == "mute 1";
    if (!on && line != "mute 0") return false;
    std::lock_guard lock(mutex_);
    const bool first = net_.empty();
    if (on) ++net_.switchOns;
    else if (net_.switchOns == 0) net_.offFirst = true;
    net_.endsOff = !on;
    return first;
}

PendingCommands::Net PendingCommands::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(net_, Net{});
}

void carryOut(const PendingCommands::Net& net, Muter& muter, Capture& capture) {
    if (net.offFirst && net.switchOns > 0 && !termination::requested()) muter.off();
    // Each "mute 1" is a switch-on attempt until one succeeds; once muting
    // is on, the ones left are answered at once, as an attempt would be.
    for (int left = net.switchOns; left > 0; --left) {
        if (termination::requested()) return;
        if (muter.active()) {
            muter.on(capture.processesToMute(), left);
            break;
        }
        muter.on(capture.processesToMute());
    }
    if (net.endsOff && !termination::requested()) muter.off();
}

namespace {

// Length of the longest prefix of `text` that does not end inside a UTF-8
// sequence (a sequence cut at the end of a read is kept for the next one).
std::size_t completePrefix(std::string_view text) {
    for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
        const auto byte = static_cast<unsigned char>(text[text.size() - back]);
        if (byte < 0x80) return text.size();  // ASCII: complete
        if (byte >= 0xC0) {                   // lead byte: complete if all its bytes are here
            const std::size_t need = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
            return back >= need ? text.size() : text.size() - back;
        }
    }
    return text.size();
}

}  // namespace

bool LineBuffer::append(char c) {
    if (dead_) return false;
    line_.push_back(c);
    if (line_.size() <= kMaxLine) return true;
    // Too long to keep as it is. Leading whitespace is trimmed away anyway; a
    // trailing whitespace run only matters as "exactly one space" or not. Once
    // the text between them is longer than any command, no later byte can make
    // the line a command.
    // A CR at the very end may turn out to be half of the line terminator.
    std::size_t complete = completePrefix(line_);
    if (complete == line_.size() && line_.back() == '\r') --complete;
    const std::string tail = line_.substr(complete);
    std::string_view text = std::string_view(line_).substr(0, complete);
    while (std::size_t length = spaceAt(text, 0)) text.remove_prefix(length);
    const std::string_view core = trimCommand(text);
    if (core.size() > kLongestCommand) {
        dead_ = true;
        line_.clear();
        return false;
    }
    const std::string_view trailing = text.substr(core.size());
    std::string compact(core);
    if (!trailing.empty()) compact += trailing == " " ? " " : "  ";
    line_ = compact + tail;
    return true;
}

std::optional<std::string> LineBuffer::take() {
    std::optional<std::string> result;
    if (!dead_) {
        std::string_view text = line_;
        if (text.ends_with('\r')) text.remove_suffix(1);
        result = std::string(trimCommand(text));
    }
    line_.clear();
    dead_ = false;
    return result;
}

void readCommands(std::shared_ptr<Muter> muter, std::shared_ptr<Capture> capture, int fd) {
    std::array<char, 4096> chunk;
    LineBuffer line;
    bool pending = false;
    auto commands = std::make_shared<PendingCommands>();

    auto submit = [&] {
        if (auto trimmed = line.take(); trimmed && commands->add(*trimmed)) {
            dispatch::mainQueue().async([commands, muter, capture] { carryOut(commands->take(), *muter, *capture); });
        }
        pending = false;
    };

    for (;;) {
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (ssize_t i = 0; i < got; ++i) {
            const char c = chunk[std::size_t(i)];
            if (c == '\n') {
                submit();
            } else {
                line.append(c);
                pending = true;
            }
        }
    }
    if (pending) submit();
}

}  // namespace quenvar

// Control commands on standard input: "mute 1" and "mute 0", one per line.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quenvar {

class Capture;
class Muter;

// Removes leading and trailing Unicode space separators and tabs (not line
// breaks) from a line taken as UTF-8.
std::string_view trimCommand(std::string_view line);

// Collects one line of standard input in bounded memory: a line of any
// length that trims to a command is still recognised, and a line that cannot
// be one is not stored.
class LineBuffer {
public:
    static constexpr std::size_t kMaxLine = 256;
    static constexpr std::size_t kLongestCommand = 6;  // "mute 1"

    // Adds one byte (not the line feed); false once the line cannot be a command.
    bool append(char c);
    // The trimmed line (CR before the line feed removed), or nothing when the
    // line could not be a command; the buffer starts a new line.
    std::optional<std::string> take();

private:
    std::string line_;
    bool dead_ = false;
};

// Carries out one trimmed line on the main queue: "mute 1", "mute 0", or nothing.
void handleCommand(const std::string& line, Muter& muter, Capture& capture);

// Reads standard input line by line until its end, handing each trimmed line
// to the main queue. Runs on the global queue; returns at end of input.
void readCommands(std::shared_ptr<Muter> muter, std::shared_ptr<Capture> capture, int fd = 0);

}  // namespace quenvar

// Control commands on standard input: "mute 1" and "mute 0", one per line.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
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

// Mute commands read and not carried out yet, kept as their net effect: a
// burst of any length costs the main queue one switch-on and at most one
// switch-off, so neither the answers nor a stop wait behind a queue of them.
// Filled by the reader, emptied by the main queue.
class PendingCommands {
public:
    struct Net {
        bool offFirst = false;  // a "mute 0" came before the first "mute 1"
        int switchOns = 0;      // "mute 1" lines: each is owed its answer
        bool endsOff = false;   // the last mute command was "mute 0"
        bool empty() const { return !offFirst && switchOns == 0 && !endsOff; }
    };
    // Adds one trimmed line; true when nothing was pending before, so the
    // main queue must be asked to carry out what is now.
    bool add(std::string_view line);
    // What is pending, which is then nothing.
    Net take();

private:
    std::mutex mutex_;
    Net net_;
};

// Carries out a net of commands on the main queue: muting off when a "mute 0"
// came first (so "mute 0", "mute 1" still builds muting anew), on (one answer per
// "mute 1"; a failed attempt is tried again for the next one), then off when
// the last command was "mute 0". Once a stop is asked for, nothing more: the
// end of the process switches muting off.
void carryOut(const PendingCommands::Net& net, Muter& muter, Capture& capture);

// Reads standard input line by line until its end, handing each trimmed line
// to the main queue. Runs on the global queue; returns at end of input.
void readCommands(std::shared_ptr<Muter> muter, std::shared_ptr<Capture> capture, int fd = 0);

}  // namespace quenvar

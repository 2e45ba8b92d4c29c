// Control commands on standard input: "mute 1" and "mute 0", one per line.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace quenvar {

class Capture;
class Muter;

// Removes leading and trailing Unicode space separators and tabs (not line
// breaks) from a line taken as UTF-8.
std::string_view trimCommand(std::string_view line);

// Carries out one trimmed line on the main queue: "mute 1", "mute 0", or nothing.
void handleCommand(const std::string& line, Muter& muter, Capture& capture);

// Reads standard input line by line until its end, handing each trimmed line
// to the main queue. Runs on the global queue; returns at end of input.
void readCommands(std::shared_ptr<Muter> muter, std::shared_ptr<Capture> capture, int fd = 0);

}  // namespace quenvar

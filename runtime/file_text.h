// Whole small files as text, through plain system calls: no stream library
// (the capture keeps the C++ runtime it loads small).
#pragma once

#include <cstddef>
#include <string>

namespace quenvar {

// The whole file, or what could be read of it, up to `limit` bytes; empty when
// it cannot be opened or is not a regular file. Never waits for a writer: a
// FIFO or a device put where a file is expected reads as empty.
std::string readFileText(const std::string& path, std::size_t limit = std::size_t(4) << 20);

}  // namespace quenvar

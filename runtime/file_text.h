// Whole small files as text, through plain system calls: no stream library
// (the capture keeps the C++ runtime it loads small).
#pragma once

#include <string>
#include <string_view>

namespace quenvar {

// The whole file, or what could be read of it; empty when it cannot be opened.
std::string readFileText(const std::string& path);
// Creates or truncates the file and writes all of `text` to it: false when
// any of that failed.
bool writeFileText(const std::string& path, std::string_view text);

}  // namespace quenvar

// What the meter says (standard error) and writes (standard output).
#pragma once

#include <string>

namespace quenvar::meter {

// One line on standard error, after "quenvar-meter: ".
void say(const std::string& text);
// One line on standard output, flushed; false once standard output is gone.
bool printLine(const std::string& line);

}  // namespace quenvar::meter

/*
 * Sends diagnostics to standard error behind a fixed prefix and result lines to standard output,
 * flushing each.
 */
#include "output.h"

#include <cstdio>

namespace quenvar::meter {

void say(const std::string& text) { std::fprintf(stderr, "quenvar-meter: %s\n", text.c_str()); }

bool printLine(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    return std::fflush(stdout) == 0;
}

}  // namespace quenvar::meter

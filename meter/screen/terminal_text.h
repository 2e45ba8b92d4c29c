// Text as the terminal can show it: whole characters where the locale is
// UTF-8, a plain ASCII form elsewhere (accents dropped, "é" shown as "e").
#pragma once

#include <string>
#include <string_view>

namespace quenvar::meter {

// The locale's character set is UTF-8 (after setlocale(LC_ALL, "")).
bool utf8Locale();

// `utf8` in plain ASCII: accented Latin letters as their letters, typographic
// quotes and dashes as ASCII ones, anything else (or a bad byte) as '?'.
std::string asciiFallback(std::string_view utf8);

// `utf8` as wide characters that fit in `columns` terminal cells (a character
// the terminal cannot print shown as '?'); for a UTF-8 locale.
std::wstring wideFitting(std::string_view utf8, int columns);

}  // namespace quenvar::meter

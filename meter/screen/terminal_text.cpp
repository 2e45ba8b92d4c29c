/*
 * Decodes UTF-8 text one code point at a time and turns it into something the terminal can show. A
 * UTF-8 locale gets wide characters cut to a column budget, and any other locale gets an ASCII
 * string. Both paths share nextCodePoint, which reports each malformed or non-character sequence
 * as kBad. asciiFallback maps kBad to '?', and wideFitting renders it as a one-column '?'.
 * utf8Locale reads the character set that setlocale chose, so callers need setlocale(LC_ALL, "")
 * to run first in order to get a meaningful answer.
 */
#include "screen/terminal_text.h"

#include <langinfo.h>
#include <strings.h>

#include <array>
#include <cwchar>

namespace quenvar::meter {

namespace {

// Lies above U+10FFFF, so it can never equal a decoded character.
constexpr char32_t kBad = 0xFFFFFFFF;

// The next code point of `s` from `at` (moved past it); kBad for a byte
// that does not start a well-formed sequence (one byte is then skipped).
char32_t nextCodePoint(std::string_view s, std::size_t& at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(at);
    // The lead byte gives the sequence length. For "é" (bytes C3 A9), 0xC3 >> 5 is 6, so length is
    // 2. A continuation byte or 0xF8 and above gives 0 and is rejected.
    const int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || at + std::size_t(length) > s.size()) {
        ++at;
        return kBad;
    }
    // The mask keeps the lead's payload bits. For length 2 it is 0x7F >> 2 = 0x1F, so 0xC3 gives
    // 0x03, and the loop then makes (0x03 << 6) | 0x29 = 0xE9.
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (int i = 1; i < length; ++i) {
        if ((byte(at + std::size_t(i)) & 0xC0) != 0x80) {
            // Only the lead byte is skipped here, so the next call tries to decode from the
            // following byte.
            ++at;
            return kBad;
        }
        c = (c << 6) | (byte(at + std::size_t(i)) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not characters.
    static constexpr char32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
    // The whole sequence is consumed before the range test, so an overlong, surrogate or
    // out-of-range form becomes a single kBad. A broken continuation byte instead costs only one
    // byte.
    at += std::size_t(length);
    if (c < kLeast[length] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return kBad;
    return c;
}

// U+00C0 … U+00FF as ASCII.
constexpr std::array<const char*, 64> kLatin1{
    "A", "A", "A", "A", "A", "A", "AE", "C", "E",  "E",  "E", "E", "I", "I", "I", "I", "D",  "N", "O",  "O", "O", "O",
    "O", "x", "O", "U", "U", "U", "U",  "Y", "Th", "ss", "a", "a", "a", "a", "a", "a", "ae", "c", "e",  "e", "e", "e",
    "i", "i", "i", "i", "d", "n", "o",  "o", "o",  "o",  "o", "/", "o", "u", "u", "u", "u",  "y", "th", "y",
};

const char* ascii(char32_t c) {
    // A direct index into the 64-entry table. For example, 0xE9 - 0xC0 = 41 picks "e".
    if (c >= 0xC0 && c <= 0xFF) return kLatin1[c - 0xC0];
    switch (c) {
        case 0xA0: return " ";
        case 0xAB:
        case 0xBB:
        case 0x201C:
        case 0x201D:
        case 0x201E: return "\"";
        case 0x2018:
        case 0x2019:
        case 0x201A: return "'";
        case 0x2010:
        case 0x2011:
        case 0x2012:
        case 0x2013:
        case 0x2014:
        case 0x2212: return "-";
        case 0x2026: return "...";
        case 0x152: return "OE";
        case 0x153: return "oe";
        default: return "?";
    }
}

}  // namespace

bool utf8Locale() {
    // Returns whatever name the current LC_CTYPE locale reports. Both common spellings are
    // compared without regard to case.
    const char* set = nl_langinfo(CODESET);
    return set && (strcasecmp(set, "UTF-8") == 0 || strcasecmp(set, "utf8") == 0);
}

std::string asciiFallback(std::string_view utf8) {
    std::string out;
    // Reserving the input's size suits mostly-ASCII text. Multi-character replacements such as
    // "..." or "AE" can grow the string past it.
    out.reserve(utf8.size());
    for (std::size_t at = 0; at < utf8.size();) {
        const char32_t c = nextCodePoint(utf8, at);
        // Printable ASCII passes through unchanged. Control characters and DEL are below 0x80 but
        // outside this range, so the next line turns them into '?'.
        if (c >= 0x20 && c < 0x7F) out += char(c);
        else out += c == kBad || c < 0x80 ? "?" : ascii(c);
    }
    return out;
}

std::wstring wideFitting(std::string_view utf8, int columns) {
    std::wstring out;
    int used = 0;
    for (std::size_t at = 0; at < utf8.size();) {
        char32_t c = nextCodePoint(utf8, at);
        // wcwidth gives -1 for anything the locale cannot print, and then one '?' column stands in
        // for it. A combining mark gives 0 and is appended without using a column.
        int width = c == kBad ? -1 : wcwidth(wchar_t(c));
        if (width < 0) {
            c = U'?';
            width = 1;
        }
        // Output stops at the first character that does not fit, even if narrower ones follow.
        // With 3 columns, "ab" followed by a two-column character yields just "ab".
        if (used + width > columns) break;
        used += width;
        out += wchar_t(c);
    }
    return out;
}

}  // namespace quenvar::meter

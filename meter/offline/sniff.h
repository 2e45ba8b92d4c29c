// Known audio-file headers, so that a file given as raw samples is said to be
// a file rather than measured as noise.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace quenvar::meter {

// Bytes worth reading before asking: enough for two MPEG audio frames.
inline constexpr std::size_t kSniffBytes = 4096;

// The kind of audio file these first bytes start ("WAV", "AIFF", "FLAC",
// "Ogg", "MP3", …), or nothing. Raw float samples never match: each kind is
// a four-byte tag, or for MPEG audio without a tag two valid frame headers
// one frame apart.
std::optional<std::string> audioFileKind(std::span<const unsigned char> head);

}  // namespace quenvar::meter

// Statuses of the backend's calls, in the audio layer's style of
// four-character codes.
#pragma once

#include "audio/types.h"

namespace quenvar::audio::pw {

inline constexpr OSStatus kBadObject = static_cast<OSStatus>(fourCC("!obj"));
inline constexpr OSStatus kUnknownProperty = static_cast<OSStatus>(fourCC("who?"));
inline constexpr OSStatus kBadSize = static_cast<OSStatus>(fourCC("!siz"));
inline constexpr OSStatus kUnreadable = static_cast<OSStatus>(fourCC("!dat"));
inline constexpr OSStatus kIllegal = static_cast<OSStatus>(fourCC("nope"));
inline constexpr OSStatus kNoDevice = static_cast<OSStatus>(fourCC("!dev"));
inline constexpr OSStatus kNoServer = static_cast<OSStatus>(fourCC("!srv"));

}  // namespace quenvar::audio::pw

// The statuses that the backends without a platform of their own (the
// simulated system, PipeWire) return from a failed call of the seam, and the
// test platforms with them: four-character codes packed as macOS packs its
// own, the same code for the same failure on every such backend, one meaning
// per code. Where macOS's audio system has a status for the same failure,
// the code is its code. A fatal start-up failure hands the status on to the
// parent as the "error" event's "status" (docs/capture.md, "error").
#pragma once

#include "audio/types.h"

namespace quenvar::audio::status {

// "!obj": no object has this ID, or not one of the kind the call works on
// (a tap, a capture device, an IO proc of that device).
inline constexpr OSStatus unknownObject = OSStatus(fourCC("!obj"));
// "who?": the object has no such property in this scope and element, or has
// none to give (a process without a bundle ID, a device without a rate).
inline constexpr OSStatus unknownProperty = OSStatus(fourCC("who?"));
// "!siz": the caller's buffer is too small for the value, or a written value
// or a qualifier has the wrong size.
inline constexpr OSStatus badSize = OSStatus(fourCC("!siz"));
// "nope": the call cannot be made with these arguments or in this state (a
// malformed description, a second IO proc, a stream the server refuses).
inline constexpr OSStatus illegalOperation = OSStatus(fourCC("nope"));
// "!dev": no output device has the UID a description names.
inline constexpr OSStatus noDevice = OSStatus(fourCC("!dev"));
// "!dat": PipeWire only: the server describes the object without the value
// asked for (a sink without a name).
inline constexpr OSStatus unreadable = OSStatus(fourCC("!dat"));
// "!srv": PipeWire only: the connection to the server is down.
inline constexpr OSStatus noServer = OSStatus(fourCC("!srv"));
// "!rec": PipeWire only: muting is refused, the folder for its record under
// the runtime folder is missing or not ours alone (see the "diag" before it).
inline constexpr OSStatus noRecord = OSStatus(fourCC("!rec"));

}  // namespace quenvar::audio::status

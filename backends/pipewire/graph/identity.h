// Who a process is: its reverse-DNS application identity (the bundle
// identifier of the rest of the system), its display name and its start time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backends/pipewire/graph/graph.h"

namespace quenvar::audio::pw {

// The identity of a process, from the properties its client and streams give
// (stream properties win) and from what the process itself shows under /proc,
// in this order:
//   1. application.id, when it is reverse-DNS (isReverseDns); a plain word
//      ("mpv") is the answer only when none of the rules below has one;
//   2. the Flatpak app ID (pipewire.access.portal.app_id, else the
//      sandbox's .flatpak-info);
//   3. the desktop-file ID the desktop launched it under
//      (GIO_LAUNCHED_DESKTOP_FILE, when GIO_LAUNCHED_DESKTOP_FILE_PID is this
//      process), without ".desktop";
//   4. a table of well-known executable names (application.process.binary,
//      else the process's own executable name), see identityOfExecutable.
// None of these: no identity.
std::optional<std::string> identityOf(const Props& props, std::int32_t pid);

// Whether an application ID is reverse-DNS ("org.videolan.vlc"): two labels
// or more.
bool isReverseDns(std::string_view id);

// The table of step 4. Executable names are matched exactly, except that a
// trailing version number is ignored ("ardour8" is "ardour"):
//   spotify                                   com.spotify.client
//   google-chrome, google-chrome-stable,
//   google-chrome-beta, chrome                com.google.chrome
//   chromium, chromium-browser                org.chromium.chromium
//   firefox, firefox-esr                      org.mozilla.firefox
//   vlc                                       org.videolan.vlc
//   reaper                                    com.cockos.reaper
//   bitwig-studio, BitwigStudio               com.bitwig.studio
//   ardour                                    org.ardour.ardour
//   lmms                                      io.lmms.lmms
//   qtractor                                  org.rncbc.qtractor
//   zrythm                                    org.zrythm.zrythm
//   renoise                                   com.renoise.renoise
//   waveform, Waveform, tracktion             com.tracktion.waveform
std::optional<std::string> identityOfExecutable(std::string_view executable);

// The display name: the desktop entry's Name for the identity, else
// application.name.
std::optional<std::string> displayNameOf(const Props& props, const std::optional<std::string>& identity);

// The process's start time in clock ticks since boot (0 when unreadable):
// with the PID it tells one process from a later one with the same PID.
std::uint64_t processStartTime(std::int32_t pid);

// True while that very process (PID and start time) runs.
bool processAlive(std::int32_t pid, std::uint64_t startTime);

}  // namespace quenvar::audio::pw

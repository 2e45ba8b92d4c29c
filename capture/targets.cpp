#include "capture/targets.h"

namespace quenvar {

const std::map<std::string, AppTarget>& APPS() {
    static const std::map<std::string, AppTarget> apps = {
        {"music", {"Apple Music", {"com.apple.music"}}},
        {"safari", {"Safari", {"com.apple.safari", "com.apple.webkit"}}},
        {"spotify", {"Spotify", {"com.spotify.client"}}},
        {"chrome", {"Chrome", {"com.google.chrome"}}},
    };
    return apps;
}

const std::vector<std::string>& dawPrefixes() {
    static const std::vector<std::string> prefixes = {
        "com.apple.logic",
        "com.ableton.live",
        "com.avid.protools",
        "com.steinberg.cubase",
        "com.steinberg.nuendo",
        "com.presonus.studioone",
        "com.cockos.reaper",
        "com.bitwig",
        "com.image-line.flstudio",
        "com.motu.digitalperformer",
        "com.apple.garageband",
        "com.apple.mainstage",
        // DAWs that run on Linux, by the identities they carry there (desktop
        // or Flatpak application IDs); REAPER and Bitwig are matched above.
        "org.ardour",
        "io.lmms",
        "org.rncbc.qtractor",
        "org.zrythm",
        "com.renoise",
        "com.tracktion",
    };
    return prefixes;
}

}  // namespace quenvar

#include "explain.h"

#include <array>

namespace quenvar::meter {

namespace {

struct Explanation {
    std::string_view code, english;
};

// Every code the capture sends in an "error" event.
constexpr std::array<Explanation, 10> kExplanations{{
    {"daw-not-running", "no DAW running: start it, or use --target all"},
    {"daw-no-audio", "the DAW has not opened its audio output yet: start playback or its audio engine (tried again)"},
    {"app-not-playing", "the application plays no sound yet: press play in it, or use --target all (tried again)"},
    {"tap", "the audio system refused the capture: allow this terminal to record system audio, then try again (r)"},
    {"device", "no output device to follow: connect or choose an output device (tried again)"},
    {"aggregate",
     "the capture device could not be made: close other capture tools or restart the audio server, "
     "then try again (r)"},
    {"format",
     "the source's audio format cannot be captured: choose another output device or format, then try again (r)"},
    {"ioproc", "the audio system did not take the capture's callback: restart the audio server, then try again (r)"},
    {"start", "the capture could not start: another program may hold the device; try again (r)"},
    {"audio-server",
     "no audio server found: start PipeWire (systemctl --user start pipewire) or check "
     "XDG_RUNTIME_DIR (tried again)"},
}};

}  // namespace

std::string_view explain(std::string_view code) {
    for (const auto& e : kExplanations)
        if (e.code == code) return e.english;
    return "an error this meter does not know: see quenvar-tap's documentation of its error codes";
}

std::string errorText(std::string_view code, std::string_view message, std::string_view detail) {
    std::string text(message);
    text += " (";
    text += code;
    if (!detail.empty()) {
        text += ", ";
        text += detail;
    }
    text += "): ";
    text += explain(code);
    return text;
}

}  // namespace quenvar::meter

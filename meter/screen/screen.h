// The full-screen meter (ncurses): bars, figures and the capture's state.
#pragma once

#include <string>
#include <vector>

#include "analysis/analysis.h"

namespace quenvar::meter {

// What the screen says of the capture.
struct CaptureState {
    std::string target, mode, output;
    double rate = 0;
    int channels = 0, pair = 0;
    bool muted = false;     // the source is silent for the listener
    std::string phase;      // "starting", "running", "retrying", …
    std::string lastDiag;   // the last diag event, in words
    std::string message;    // an error's own message, or what happens next
    std::string advice;     // what the error means and what to do, in English
    std::string recording;  // the file being recorded ("" for none)
    double ceiling = -1.0;  // dBTP: a true peak above it is shown in red
};

class Screen {
public:
    // Takes the terminal (alternate screen, no echo, keys without Enter).
    Screen();
    // Gives it back as it was.
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    // The key pressed, or -1 when none is waiting. A resize is handled here.
    int key();
    // `recent`: the short-term loudness of the last minute, a value per 100 ms.
    void draw(const analysis::Snapshot& s, const CaptureState& state, const std::vector<double>& recent);
};

// Gives the terminal back from a fatal signal's handler (async-signal-safe):
// the mode saved when the screen was taken, the cursor, the normal screen.
void restoreTerminalFromSignal();

}  // namespace quenvar::meter

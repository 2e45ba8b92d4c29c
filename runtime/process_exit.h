// Ending the process: run the exit hook (the entry point registers the audio
// backend's last words there), then exit at once without running static
// destructors (other threads may still be running).
#pragma once

namespace quenvar {

// Registered once by the entry point, before any thread that could exit the
// process exists. Runs on whatever thread ends the process, exactly once.
void setExitHook(void (*hook)());

[[noreturn]] void exitProcess(int status);

}  // namespace quenvar

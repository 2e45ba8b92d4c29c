// Ending the process: tell the audio backend, then exit at once without
// running static destructors (other threads may still be running).
#pragma once

namespace quenvar {

[[noreturn]] void exitProcess(int status);

}  // namespace quenvar

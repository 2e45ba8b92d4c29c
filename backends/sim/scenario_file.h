// The simulated system an executable runs on: the scenario in the file named
// by QUENVAR_SIM, or the built-in one without it.
#pragma once

#include <memory>

#include "backends/sim/sim_platform.h"

namespace quenvar::audio::sim {

// A scenario that cannot be read or parsed ends the process with status 2 and
// one line on standard error, "<program>: cannot read|parse scenario <path>:
// <reason>"; nothing reaches standard output. The journal is kept in its file
// only (a long run does not grow with its events).
std::unique_ptr<SimPlatform> loadSimulatedSystem(const char* program);

}  // namespace quenvar::audio::sim

// The platform of quenvar-tap-sim: the simulated audio system, on the scenario
// named by QUENVAR_SIM, or the built-in one without it.
#include "backends/sim/scenario_file.h"

namespace quenvar::audio {

std::unique_ptr<Platform> makePlatform() { return sim::loadSimulatedSystem("quenvar-tap-sim"); }

}  // namespace quenvar::audio

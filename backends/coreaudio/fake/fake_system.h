// The stand-in for macOS under quenvar-tap-ca on Linux: Core Audio's C
// functions, CATapDescription, the workspace, NSThread's sleep and the few
// dispatch calls the backend makes, all answered by the simulated audio system.
#pragma once

#include <memory>

#include "backends/sim/sim_platform.h"

namespace quenvar::audio::fake {

// Loads and initialises Foundation's classes, as the system's loader has done
// before a Mac process runs its first line; called before the simulated
// system's clock starts, so that the runtime's first-use work is not counted
// as simulated time.
void prepareRuntime();

// The simulated system behind every fake call; set once by the entry point.
void setSimulatedSystem(std::unique_ptr<sim::SimPlatform> system);
sim::SimPlatform& simulatedSystem();

// Objects handed out by the fake and not yet deallocated: strings given with
// a +1 reference by AudioObjectGetPropertyData, and CATapDescriptions.
int liveStrings();
int liveTapDescriptions();

// The last aggregate device description received, as the fake read it.
nlohmann::json lastAggregateDescription();
nlohmann::json& lastAggregate();

}  // namespace quenvar::audio::fake

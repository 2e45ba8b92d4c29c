// The platform of quenvar-tap-ca on Linux: the Core Audio backend, unchanged,
// over the fake of macOS that answers from the simulated audio system (the
// scenario named by QUENVAR_SIM, or the built-in one).
#include "backends/coreaudio/ca_platform.h"
#include "backends/coreaudio/fake/fake_system.h"
#include "backends/sim/scenario_file.h"

namespace quenvar::audio {

namespace {

// On a Mac the audio system removes a process's private objects when it
// exits; the simulated system instead records what is left at exit.
class HostedPlatform : public coreaudio::CoreAudioPlatform {
public:
    void willExit() override { fake::simulatedSystem().willExit(); }
};

}  // namespace

std::unique_ptr<Platform> makePlatform() {
    fake::prepareRuntime();
    fake::setSimulatedSystem(sim::loadSimulatedSystem("quenvar-tap-ca"));
    return std::make_unique<HostedPlatform>();
}

}  // namespace quenvar::audio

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
    // A Mac's pipes when the scenario plays them.
    PipeFacts pipeFacts() override { return fake::simulatedSystem().pipeFacts(); }
};

}  // namespace

std::unique_ptr<Platform> makePlatform() {
    fake::prepareRuntime();
    fake::setSimulatedSystem(sim::loadSimulatedSystem("quenvar-tap-ca"));
    return std::make_unique<HostedPlatform>();
}

}  // namespace quenvar::audio

// Under LeakSanitizer: the Objective-C runtime and GNUstep allocate at load
// time (before main) and keep what they allocate for the life of the
// process; an executable on the fake that ends early, after --help say, would
// otherwise be reported for them (and those suppressions not listed on
// standard error, which the process keeps for its events).
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libobjc.so\nleak:libgnustep-base.so\n"; }
extern "C" const char* __lsan_default_options();
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }

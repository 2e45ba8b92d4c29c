// The platform of quenvar-tap-ca on Linux: the Core Audio backend, unchanged,
// over the fake of macOS that answers from the simulated audio system (the
// scenario named by QUENVAR_SIM, or the built-in one).
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "audio/coreaudio/ca_platform.h"
#include "audio/coreaudio/fake/fake_system.h"
#include "audio/sim/scenario.h"

namespace quenvar::audio {

namespace {

// One line on standard error, then status 2; nothing reaches standard output.
[[noreturn]] void refuse(const std::string& what, const std::string& path, std::string reason) {
    for (char& c : reason)
        if (c == '\n' || c == '\r') c = ' ';
    const std::string line = "quenvar-tap-ca: cannot " + what + " scenario " + path + ": " + reason + "\n";
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(2, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= std::size_t(n);
    }
    _exit(2);
}

std::unique_ptr<sim::SimPlatform> loadSystem() {
    const char* path = std::getenv("QUENVAR_SIM");
    if (!path || !*path) return std::make_unique<sim::SimPlatform>(sim::defaultScenario());
    std::ifstream file(path, std::ios::binary);
    if (!file) refuse("read", path, std::strerror(errno));
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) refuse("read", path, std::strerror(errno));
    try {
        return std::make_unique<sim::SimPlatform>(sim::parseScenario(text.str()));
    } catch (const std::exception& error) {
        refuse("parse", path, error.what());
    }
}

// On a Mac the audio system removes a process's private objects when it
// exits; the simulated system instead records what is left at exit.
class HostedPlatform : public coreaudio::CoreAudioPlatform {
public:
    void willExit() override { fake::simulatedSystem().willExit(); }
};

}  // namespace

std::unique_ptr<Platform> makePlatform() {
    fake::prepareRuntime();
    fake::setSimulatedSystem(loadSystem());
    return std::make_unique<HostedPlatform>();
}

}  // namespace quenvar::audio

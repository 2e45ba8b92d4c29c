// The platform of quenvar-tap-sim: the simulated audio system, on the scenario
// named by QUENVAR_SIM, or the built-in one without it.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "audio/sim/scenario.h"
#include "audio/sim/sim_platform.h"

namespace quenvar::audio {

namespace {

// One line on standard error, then status 2; nothing reaches standard output.
[[noreturn]] void refuse(const std::string& what, const std::string& path, std::string reason) {
    for (char& c : reason)
        if (c == '\n' || c == '\r') c = ' ';
    const std::string line = "quenvar-tap-sim: cannot " + what + " scenario " + path + ": " + reason + "\n";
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

}  // namespace

std::unique_ptr<Platform> makePlatform() {
    const char* path = std::getenv("QUENVAR_SIM");
    if (!path || !*path) {
        sim::Scenario scenario = sim::defaultScenario();
        scenario.journalInMemory = false;
        return std::make_unique<sim::SimPlatform>(std::move(scenario));
    }

    std::ifstream file(path, std::ios::binary);
    if (!file) refuse("read", path, std::strerror(errno));
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) refuse("read", path, std::strerror(errno));
    try {
        sim::Scenario scenario = sim::parseScenario(text.str());
        scenario.journalInMemory = false;  // the file is the journal here
        return std::make_unique<sim::SimPlatform>(std::move(scenario));
    } catch (const std::exception& error) {
        refuse("parse", path, error.what());
    }
}

}  // namespace quenvar::audio

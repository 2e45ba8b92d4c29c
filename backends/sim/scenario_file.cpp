#include "backends/sim/scenario_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "backends/sim/scenario.h"

namespace quenvar::audio::sim {

namespace {

[[noreturn]] void refuse(const char* program, const std::string& what, const std::string& path, std::string reason) {
    for (char& c : reason)
        if (c == '\n' || c == '\r') c = ' ';
    const std::string line = std::string(program) + ": cannot " + what + " scenario " + path + ": " + reason + "\n";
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

std::unique_ptr<SimPlatform> loadSimulatedSystem(const char* program) {
    const char* path = std::getenv("QUENVAR_SIM");
    if (!path || !*path) {
        Scenario scenario = defaultScenario();
        scenario.journalInMemory = false;
        return std::make_unique<SimPlatform>(std::move(scenario));
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) refuse(program, "read", path, std::strerror(errno));
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) refuse(program, "read", path, std::strerror(errno));
    try {
        Scenario scenario = parseScenario(text.str());
        scenario.journalInMemory = false;  // the file is the journal here
        return std::make_unique<SimPlatform>(std::move(scenario));
    } catch (const std::exception& error) {
        refuse(program, "parse", path, error.what());
    }
}

}  // namespace quenvar::audio::sim

// WirePlumber's stored targets and defaults, as the fault tests compare them
// before and after: every file of its state folder, restore-stream cut down
// to its ":target=" lines. A file being saved (written aside under a dotted
// name, then renamed) is not yet the state.
#pragma once

#include <map>
#include <sstream>
#include <string>

#include "../pw_fixture.h"

namespace pwtest {

inline std::map<std::string, std::string> savedTargetsAndDefaults(Server& server) {
    auto files = server.savedState();
    std::erase_if(files, [](const auto& file) { return file.first.find('.') != std::string::npos; });
    std::string targets;
    std::istringstream in(files["restore-stream"]);
    for (std::string line; std::getline(in, line);)
        if (line.find(":target=") != std::string::npos) targets += line + "\n";
    files["restore-stream"] = targets;
    return files;
}

}  // namespace pwtest

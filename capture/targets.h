// The named application targets and the bundle-identifier prefixes of DAWs.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace quenvar {

struct AppTarget {
    std::string displayName;
    std::vector<std::string> prefixes;  // lower case
};

// "music", "safari", "spotify", "chrome".
const std::map<std::string, AppTarget>& APPS();

// Lower-case bundle-identifier prefixes of the DAWs looked for when no other
// target is named, in the order they are tried.
const std::vector<std::string>& dawPrefixes();

}  // namespace quenvar

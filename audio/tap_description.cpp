#include "audio/tap_description.h"

namespace quenvar::audio {

TapDescription TapDescription::stereoGlobalTapButExcludeProcesses(std::vector<ObjectID> processes) {
    return TapDescription(Kind::global, std::move(processes));
}

TapDescription TapDescription::stereoMixdownOfProcesses(std::vector<ObjectID> processes) {
    return TapDescription(Kind::mixdown, std::move(processes));
}

TapDescription TapDescription::processes(std::vector<ObjectID> processes, std::string deviceUID, std::int64_t stream) {
    TapDescription description(Kind::device, std::move(processes));
    description.deviceUID_ = std::move(deviceUID);
    description.stream_ = stream;
    return description;
}

const char* kindName(TapDescription::Kind kind) {
    switch (kind) {
        case TapDescription::Kind::mixdown: return "mixdown";
        case TapDescription::Kind::global: return "global";
        case TapDescription::Kind::device: return "device";
    }
    return "mixdown";
}

}  // namespace quenvar::audio

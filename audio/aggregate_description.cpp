#include "audio/aggregate_description.h"

namespace quenvar::audio {

nlohmann::json aggregateDescription(const std::string& name, const std::string& clockUID, const Uuid& tapUUID) {
    return {
        {"name", name},
        {"uid", Uuid::random().text()},
        {"master", clockUID},
        {"private", true},
        {"stacked", false},
        {"tapautostart", true},
        {"subdevices", nlohmann::json::array({{{"uid", clockUID}}})},
        {"taps", nlohmann::json::array({{{"drift", true}, {"uid", tapUUID.text()}}})},
    };
}

}  // namespace quenvar::audio

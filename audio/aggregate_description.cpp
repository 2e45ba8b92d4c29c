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
        // No input channels of the clock device: its own inputs (a microphone,
        // an interface's inputs) are not wanted, and opening them may ask the
        // user for the microphone. Whether macOS honours this for an aggregate
        // device with a tap is not documented: the capture finds the tap's
        // buffers by the device's layout whatever it does.
        {"subdevices", nlohmann::json::array({{{"uid", clockUID}, {"channels-in", 0}}})},
        {"taps", nlohmann::json::array({{{"drift", true}, {"uid", tapUUID.text()}}})},
    };
}

}  // namespace quenvar::audio

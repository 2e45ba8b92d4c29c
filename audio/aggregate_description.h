// The description of a private aggregate device wrapping one tap, clocked by
// one real output device: the shape both the capture device and the muting
// device are built with.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "audio/uuid.h"

namespace quenvar::audio {

// `clockUID` is the main sub-device (and the only one), asked for no input
// channels; the tap is named by the UUID of its description. Every call gives
// the device a new UID.
nlohmann::json aggregateDescription(const std::string& name, const std::string& clockUID, const Uuid& tapUUID);

}  // namespace quenvar::audio

// The one teardown of a tap-based device, shared by the capture and the
// muter: stop and destroy the IO proc, destroy the aggregate device, destroy
// the tap — each only if it exists, each handle reset as soon as its object
// is gone, so it can run any number of times. No status is looked at.
#pragma once

#include <optional>

#include "audio/types.h"

namespace quenvar::audio {

void teardown(ObjectID& tap, ObjectID& aggregate, std::optional<IOProcID>& proc);

}  // namespace quenvar::audio

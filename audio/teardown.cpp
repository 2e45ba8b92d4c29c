#include "audio/teardown.h"

#include "audio/platform.h"

namespace quenvar::audio {

void teardown(ObjectID& tap, ObjectID& aggregate, std::optional<IOProcID>& proc) {
    auto& hal = platform();
    if (aggregate != UNKNOWN) {
        if (proc) {
            hal.deviceStop(aggregate, *proc);
            hal.destroyIOProcID(aggregate, *proc);
            proc.reset();
        }
        hal.destroyAggregateDevice(aggregate);
        aggregate = UNKNOWN;
    }
    if (tap != UNKNOWN) {
        hal.destroyProcessTap(tap);
        tap = UNKNOWN;
    }
}

}  // namespace quenvar::audio

// Silencing the captured source for the listener while capture goes on: a
// second tap, muted while it is read, kept read by a do-nothing IO proc on its
// own private aggregate device.
#pragma once

#include <optional>
#include <vector>

#include "runtime/dispatch.h"
#include "audio/types.h"

namespace quenvar {

class Muter {
public:
    Muter();

    // Switches muting on for these process objects; reports with a "mute" event.
    void on(const std::vector<audio::ObjectID>& ids);
    // Removes whatever muting objects exist; silent and harmless when off.
    void off();

    audio::ObjectID tap = audio::UNKNOWN;
    audio::ObjectID agg = audio::UNKNOWN;
    std::optional<audio::IOProcID> proc;
    dispatch::Queue q;
};

}  // namespace quenvar

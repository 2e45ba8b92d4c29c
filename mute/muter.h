// Silencing the captured source for the listener while capture goes on: a
// second tap, muted while it is read, kept read by a do-nothing IO proc on its
// own private aggregate device.
//
// Every field belongs to the main thread (start-up, then the main queue: the
// command handler, the refresh timer and the end-of-process handler), except
// `q`, fixed at construction. The do-nothing IO proc runs on `q` and touches
// no field. Clang's thread-safety analysis checks the owner; debug builds
// also assert it in on(), off() and active().
#pragma once

#include <optional>
#include <vector>

#include "audio/types.h"
#include "runtime/dispatch.h"
#include "runtime/ownership.h"

namespace quenvar {

class Muter {
public:
    Muter();

    // Switches muting on for these process objects, for `requests` requests
    // at once: each gets the same "mute" event.
    void on(const std::vector<audio::ObjectID>& ids, int requests = 1);
    // Removes whatever muting objects exist; silent and harmless when off.
    void off();
    // Muting is on (its tap exists).
    bool active() const;

private:
    // The muting process tap ("Quenvar mute"); not UNKNOWN exactly while muting
    // is on. Main thread.
    audio::ObjectID tap QUENVAR_GUARDED_BY(ownership::mainThread) = audio::UNKNOWN;
    // The private aggregate device that wraps the muting tap; set only while
    // tap is. Main thread.
    audio::ObjectID agg QUENVAR_GUARDED_BY(ownership::mainThread) = audio::UNKNOWN;
    // The do-nothing IO proc on agg whose running keeps the tap read, and so
    // the source silent; set only while agg is. Main thread.
    std::optional<audio::IOProcID> proc QUENVAR_GUARDED_BY(ownership::mainThread);
    // The serial queue "quenvar.mute" that proc runs on; fixed at construction.
    dispatch::Queue q;
};

}  // namespace quenvar

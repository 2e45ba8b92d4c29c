/*
 * Turns muting on by building three objects in order. First a private process tap over the given
 * processes, muted while tapped. Then an aggregate device on the default output that wraps the
 * tap, found through the tap's UUID. Last a do-nothing IO proc on the serial queue q, whose
 * running device keeps the tap read. Any failure after the tap exists calls off(), which passes
 * tap, agg and proc to audio::teardown. active() looks only at tap.
 */
#include "mute/muter.h"

#include "audio/aggregate_description.h"
#include "audio/platform.h"
#include "audio/properties.h"
#include "audio/tap_description.h"
#include "audio/teardown.h"
#include "events/events.h"

namespace quenvar {

Muter::Muter() : q("quenvar.mute", dispatch::Qos::unspecified) {}

void Muter::on(const std::vector<audio::ObjectID>& ids, int requests) {
    QUENVAR_ON_MAIN_THREAD();
    // Every one of the requests callers gets its own "mute" event carrying the same ok value.
    auto report = [requests](bool ok) {
        for (int i = 0; i < requests; ++i) emit(Event{{"event", "mute"}, {"ok", ok}});
    };
    // Muting that is already on reports success without building anything. An empty id list
    // reports failure whether or not muting is on.
    if (tap != audio::UNKNOWN || ids.empty()) {
        report(!ids.empty());
        return;
    }
    auto& hal = audio::platform();

    auto description = audio::TapDescription::stereoMixdownOfProcesses(ids);
    // A fresh UUID per switch-on. The aggregate description below names the tap by this UUID.
    description.setUUID(audio::Uuid::random());
    description.setMuteBehavior(audio::MuteBehavior::mutedWhenTapped);
    description.setPrivate(true);
    description.setName("Quenvar mute");
    // Success without a tap (object ID 0) is a refusal too.
    if (hal.createProcessTap(description, tap) != 0 || tap == audio::UNKNOWN) {
        // createProcessTap may have written into tap, so it is reset to keep tap meaning "muting
        // is on".
        tap = audio::UNKNOWN;
        report(false);
        return;
    }

    const audio::ObjectID output = audio::getObjectID(audio::SYSTEM, audio::selector::defaultSystemOutputDevice);
    const auto uid = audio::getString(output, audio::selector::deviceUID);
    if (!uid) {
        off();
        return;
    }

    const nlohmann::json aggregate = audio::aggregateDescription("Quenvar mute", *uid, description.UUID());
    if (hal.createAggregateDevice(aggregate, agg) != 0) {
        // Reset for the same reason, so teardown does not act on a value the failed call left.
        agg = audio::UNKNOWN;
        off();
        return;
    }

    audio::IOProcID created = 0;
    auto nothing = [](const audio::AudioTimeStamp*, const audio::AudioBufferList*, const audio::AudioTimeStamp*,
                      audio::AudioBufferList*, const audio::AudioTimeStamp*) {};
    if (hal.createIOProcIDWithBlock(created, agg, q, nothing) != 0) {
        off();
        return;
    }
    // proc is set only once the IO proc exists, so teardown sees exactly the objects that were
    // made.
    proc = created;

    // A muting tap that is not read mutes nothing: a device that does not
    // start is a failed switch-on, torn down like the others.
    if (hal.deviceStart(agg, *proc) != 0) {
        off();
        report(false);
        return;
    }
    report(true);
}

bool Muter::active() const {
    QUENVAR_ON_MAIN_THREAD();
    return tap != audio::UNKNOWN;
}

void Muter::off() {
    QUENVAR_ON_MAIN_THREAD();
    audio::teardown(tap, agg, proc);
}

}  // namespace quenvar

// Following the output device. Users unplug headphones, switch to other
// speakers, dock a laptop: the capture device is clocked by an output device,
// and one clocked by a device that went away delivers nothing. On a change of
// the system output, of the device list, or of the clock device's life, the
// capture device is built again around the same tap on the output device now
// wanted; with none left, the stream pauses (nothing on standard output)
// until one comes back. Everything here runs on the main queue; the IO block
// only sees its proc stopped and another one started.
#include "audio/platform.h"
#include "audio/properties.h"
#include "audio/teardown.h"
#include "capture/capture.h"
#include "events/events.h"

namespace quenvar {

audio::ObjectID Capture::wantedOutput() {
    QUENVAR_ON_MAIN_THREAD();
    // A per-device tap follows the source: its first output device while
    // that one is there.
    if (mode == "device" && !muteObjs.empty()) {
        const auto devices =
            audio::getObjectIDs(muteObjs.front(), audio::selector::processDevices, audio::scope::output);
        if (!devices.empty() && audio::isAlive(devices.front())) return devices.front();
    }
    return audio::getObjectID(audio::SYSTEM, audio::selector::defaultSystemOutputDevice);
}

void Capture::dropDevice() {
    QUENVAR_ON_MAIN_THREAD();
    if (aggID != audio::UNKNOWN) stopListening(aggID);
    if (clockID != audio::UNKNOWN) stopListening(clockID);
    audio::ObjectID keptTap = audio::UNKNOWN;  // the tap stays
    audio::teardown(keptTap, aggID, procID);
    clockID = audio::UNKNOWN;
}

void Capture::followOutput() {
    QUENVAR_ON_MAIN_THREAD();
    if (tapID == audio::UNKNOWN || !tapDesc) return;
    const audio::ObjectID wanted = wantedOutput();
    const bool alive = wanted != audio::UNKNOWN && audio::isAlive(wanted);
    // Another device came or went, or one change told a second time.
    if (alive && wanted == clockID && aggID != audio::UNKNOWN) return;
    if (!alive && clockID == audio::UNKNOWN && outputMissing) return;

    dropDevice();
    const std::optional<std::string> uid = alive ? audio::getString(wanted, audio::selector::deviceUID) : std::nullopt;
    if (uid) {
        // A per-device tap takes the device's sound: it moves with it.
        if (mode == "device" && tapDesc->kind() == audio::TapDescription::Kind::device &&
            tapDesc->deviceUID() != *uid) {
            audio::TapDescription moved = audio::TapDescription::processes(muteObjs, *uid, tapDesc->stream());
            moved.setUUID(tapDesc->UUID());
            moved.setMuteBehavior(tapDesc->isMuted());
            moved.setPrivate(true);
            moved.setName(tapDesc->name().value_or(""));
            if (setDesc(moved)) {
                clockUID = uid;
                clockDevice = wanted;
                // As at start: the device's channels summed to a pair. No
                // IO proc runs meanwhile; the next one starts after this.
                gain = float(audio::outputChannels(wanted)) * 0.5f;
            }
        }
        if (!buildDevice(wanted, *uid, false).code) {
            outputMissing = false;
            deviceName = audio::getString(wanted, audio::selector::name).value_or("");
            emit(Event{{"event", "diag"}, {"output", deviceName}});
            if (afterOutputMoved) afterOutputMoved();
            return;
        }
        dropDevice();
    }
    // No output device to clock the capture: the stream waits for one.
    if (!outputMissing) emit(Event{{"event", "diag"}, {"output", nullptr}});
    outputMissing = true;
}

}  // namespace quenvar

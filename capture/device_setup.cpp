// Building the tap, the capture device and the audio callback, and starting them.
#include <cstdint>
#include <string>

#include "audio/aggregate_description.h"
#include "audio/platform.h"
#include "audio/properties.h"
#include "capture/capture.h"
#include "events/events.h"

namespace quenvar {

namespace {

// The capture device's input layout, when it is the clock device's own input
// streams (however many channels the clock device has) followed by the tap's
// buffers: then the tap's buffers are known to be the last ones, and the
// channels before them are the clock device's inputs left open.
struct Layout {
    // The number of buffers each IO cycle holds; -1 when either layout
    // cannot be read or the capture device's is not of that shape.
    std::int64_t buffers = -1;
    // The clock device's input channels among them (0 when not known).
    std::int64_t clockInputs = 0;
};

// A clock device whose inputs the capture device leaves out gives a layout of
// the tap alone.
Layout tapLayout(audio::ObjectID captureDevice, audio::ObjectID clock, bool nonInterleaved, std::int64_t channels) {
    const auto buffers = audio::streamLayout(captureDevice, audio::scope::input);
    const auto clockInputs = audio::streamLayout(clock, audio::scope::input);
    const std::int64_t tapBuffers = nonInterleaved ? channels : 1;
    if (!buffers || !clockInputs || std::int64_t(buffers->size()) < tapBuffers) return {};
    const std::int64_t before = std::int64_t(buffers->size()) - tapBuffers;
    std::int64_t channelsBefore = 0, clockChannels = 0;
    for (std::int64_t i = 0; i < before; ++i) channelsBefore += (*buffers)[std::size_t(i)];
    for (std::uint32_t c : *clockInputs) clockChannels += c;
    if (before > 0 && channelsBefore != clockChannels) return {};
    return {std::int64_t(buffers->size()), channelsBefore};
}

}  // namespace

void Capture::start(const std::string& target) {
    QUENVAR_ON_MAIN_THREAD();
    Resolved resolved = resolveTarget(target);
    setUp(std::move(resolved.description), resolved.displayName);
}

void Capture::setUp(audio::TapDescription description, const std::string& displayName) {
    QUENVAR_ON_MAIN_THREAD();
    auto& hal = audio::platform();
    pipeFacts = hal.pipeFacts();

    description.setUUID(audio::Uuid::random());
    description.setMuteBehavior(muteSource ? audio::MuteBehavior::mutedWhenTapped : audio::MuteBehavior::unmuted);
    description.setPrivate(true);
    description.setName("Quenvar");
    tapDesc = description;

    audio::OSStatus created = hal.createProcessTap(*tapDesc, tapID);
    // Success without a tap (object ID 0) is how the audio system is reported
    // to answer a description it cannot satisfy: a failure all the same.
    if (created == 0 && tapID == audio::UNKNOWN) created = audio::kNoTapStatus;
    if (created != 0) {
        tapID = audio::UNKNOWN;
        fail("tap", "Création de la capture impossible.", created);
    }

    const audio::ObjectID systemOutput = audio::getObjectID(audio::SYSTEM, audio::selector::defaultSystemOutputDevice);
    const audio::ObjectID clockObject = clockUID ? clockDevice : systemOutput;
    if (deviceName.empty()) deviceName = audio::getString(systemOutput, audio::selector::name).value_or("");
    const std::optional<std::string> clock =
        clockUID ? clockUID : audio::getString(systemOutput, audio::selector::deviceUID);
    if (!clock) {
        cleanup();
        fail("device", "Sortie audio du Mac introuvable.", 0);
    }

    targetName = displayName;
    if (Failure failure = buildDevice(clockObject, *clock, true); failure.code) {
        cleanup();
        fail(failure.code, failure.message, failure.status);
    }
    // From here on the capture follows the output device.
    listen(audio::SYSTEM, audio::selector::defaultSystemOutputDevice, &Capture::followOutput);
    listen(audio::SYSTEM, audio::selector::devices, &Capture::followOutput);

    emit(Event{{"event", "started"}, {"target", displayName}});
}

Capture::Failure Capture::buildDevice(audio::ObjectID clock, const std::string& uid, bool first) {
    QUENVAR_ON_MAIN_THREAD();
    auto& hal = audio::platform();
    const nlohmann::json aggregate = audio::aggregateDescription("Quenvar", uid, tapDesc->UUID());
    if (audio::OSStatus status = hal.createAggregateDevice(aggregate, aggID); status != 0) {
        aggID = audio::UNKNOWN;
        return {"aggregate", "Création de l'appareil de capture impossible.", status};
    }
    clockID = clock;

    // From here on a change of the device's rate, or the clock device's
    // end, reaches the main queue. The rate is listened to on both devices:
    // the capture device's notice is reported to come late or not at all.
    listen(aggID, audio::selector::nominalSampleRate, &Capture::followDeviceRate);
    if (clock != audio::UNKNOWN) {
        listen(clock, audio::selector::nominalSampleRate, &Capture::followDeviceRate);
        listen(clock, audio::selector::deviceIsAlive, &Capture::followOutput);
    }

    audio::AudioStreamBasicDescription format{};
    std::uint32_t size = sizeof(format);
    if (audio::OSStatus status =
            hal.getPropertyData(tapID, audio::address(audio::selector::tapFormat), 0, nullptr, size, &format);
        status != 0)
        return {"format", "Format de la capture illisible.", status};
    if (!(format.mFormatFlags & audio::kAudioFormatFlagIsFloat) || format.mBitsPerChannel != 32)
        return {"format", "Format audio inattendu (" + std::to_string(format.mBitsPerChannel) + " bits).", 0};

    const double nominal = audio::getRate(aggID);
    const double rate = nominal > 0 ? nominal : format.mSampleRate;
    const std::int64_t channels = format.mChannelsPerFrame == 0 ? 1 : std::int64_t(format.mChannelsPerFrame);
    const bool nonInterleaved = (format.mFormatFlags & audio::kAudioFormatFlagIsNonInterleaved) != 0;

    const Layout layout = tapLayout(aggID, clock, nonInterleaved, channels);
    layoutBuffers.store(layout.buffers, std::memory_order_relaxed);
    if (first) {
        if (pair + 1 >= channels) pair = format.mChannelsPerFrame >= 2 ? channels - 2 : 0;
        announcedRate = rate;
        deviceRate = rate;
        emit(Event{{"event", "format"},
                   {"rate", rate},
                   {"channels", channels},
                   {"interleaved", !nonInterleaved},
                   {"pair", pair + 1},
                   {"target", targetName},
                   {"output", deviceName},
                   {"mode", mode},
                   {"muted", muteSource},
                   {"apps", appIDs}});
        // What the capture device opens of the clock device besides the tap
        // (a microphone, a headset's input, which may drop it to its call
        // profile): said once.
        if (layout.clockInputs > 0) emit(Event{{"event", "diag"}, {"clockInputs", layout.clockInputs}});
    } else {
        adoptDeviceRate(rate);
    }

    // The callback holds the capture weakly, with the flag and count fixed now.
    std::weak_ptr<Capture> weak = weak_from_this();
    audio::IOBlock callback = [weak, nonInterleaved, channels](
                                  const audio::AudioTimeStamp*, const audio::AudioBufferList* input,
                                  const audio::AudioTimeStamp*, audio::AudioBufferList*, const audio::AudioTimeStamp*) {
        if (auto capture = weak.lock()) {
            ownership::ExclusiveSection::Scope scope(capture->ioBlock);
            capture->handle(input, nonInterleaved, channels);
        }
    };
    audio::IOProcID proc = 0;
    if (audio::OSStatus status = hal.createIOProcIDWithBlock(proc, aggID, queue, std::move(callback)); status != 0)
        return {"ioproc", "Lecture de la capture impossible.", status};
    procID = proc;

    if (audio::OSStatus status = hal.deviceStart(aggID, *procID); status != 0)
        return {"start", "Démarrage de la capture impossible.", status};
    return {};
}

}  // namespace quenvar

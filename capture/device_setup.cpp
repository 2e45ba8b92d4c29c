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

// The number of buffers each IO cycle of the capture device holds, when its
// input layout is the clock device's own input streams (however many
// channels the clock device has) followed by the tap's buffers: then the
// tap's buffers are known to be the last ones. -1 when either layout cannot
// be read or the capture device's is not of that shape. A clock device whose
// inputs the capture device leaves out gives a layout of the tap alone.
std::int64_t tapLayout(audio::ObjectID captureDevice, audio::ObjectID clock, bool nonInterleaved,
                       std::int64_t channels) {
    const auto buffers = audio::streamLayout(captureDevice, audio::scope::input);
    const auto clockInputs = audio::streamLayout(clock, audio::scope::input);
    const std::int64_t tapBuffers = nonInterleaved ? channels : 1;
    if (!buffers || !clockInputs || std::int64_t(buffers->size()) < tapBuffers) return -1;
    const std::int64_t before = std::int64_t(buffers->size()) - tapBuffers;
    std::int64_t channelsBefore = 0, clockChannels = 0;
    for (std::int64_t i = 0; i < before; ++i) channelsBefore += (*buffers)[std::size_t(i)];
    for (std::uint32_t c : *clockInputs) clockChannels += c;
    if (before > 0 && channelsBefore != clockChannels) return -1;
    return std::int64_t(buffers->size());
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

    const nlohmann::json aggregate = audio::aggregateDescription("Quenvar", *clock, tapDesc->UUID());
    if (audio::OSStatus status = hal.createAggregateDevice(aggregate, aggID); status != 0) {
        aggID = audio::UNKNOWN;
        cleanup();
        fail("aggregate", "Création de l'appareil de capture impossible.", status);
    }

    audio::AudioStreamBasicDescription format{};
    std::uint32_t size = sizeof(format);
    if (audio::OSStatus status =
            hal.getPropertyData(tapID, audio::address(audio::selector::tapFormat), 0, nullptr, size, &format);
        status != 0) {
        cleanup();
        fail("format", "Format de la capture illisible.", status);
    }
    if (!(format.mFormatFlags & audio::kAudioFormatFlagIsFloat) || format.mBitsPerChannel != 32) {
        cleanup();
        fail("format", "Format audio inattendu (" + std::to_string(format.mBitsPerChannel) + " bits).", 0);
    }

    const double nominal = audio::getRate(aggID);
    const double rate = nominal > 0 ? nominal : format.mSampleRate;
    const std::int64_t channels = format.mChannelsPerFrame == 0 ? 1 : std::int64_t(format.mChannelsPerFrame);
    const bool nonInterleaved = (format.mFormatFlags & audio::kAudioFormatFlagIsNonInterleaved) != 0;

    if (pair + 1 >= channels) pair = format.mChannelsPerFrame >= 2 ? channels - 2 : 0;
    layoutBuffers = tapLayout(aggID, clockObject, nonInterleaved, channels);

    emit(Event{{"event", "format"},
               {"rate", rate},
               {"channels", channels},
               {"interleaved", !nonInterleaved},
               {"pair", pair + 1},
               {"target", displayName},
               {"output", deviceName},
               {"mode", mode},
               {"muted", muteSource},
               {"apps", appIDs}});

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
    if (audio::OSStatus status = hal.createIOProcIDWithBlock(proc, aggID, queue, std::move(callback)); status != 0) {
        cleanup();
        fail("ioproc", "Lecture de la capture impossible.", status);
    }
    procID = proc;

    if (audio::OSStatus status = hal.deviceStart(aggID, *procID); status != 0) {
        cleanup();
        fail("start", "Démarrage de la capture impossible.", status);
    }

    emit(Event{{"event", "started"}, {"target", displayName}});
}

}  // namespace quenvar

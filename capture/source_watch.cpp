// Keeping the stream honest about the source: exact silence while the source
// plays (no consent to capture), and a capture device whose rate changed.
//
// The IO block's part is small and takes no lock: a time stamp or two in
// atomics, and one atomic load to learn which converter to use. Everything
// else (deciding, reporting, making converters) runs on the main queue.
#include <algorithm>
#include <chrono>

#include "audio/platform.h"
#include "audio/properties.h"
#include "capture/capture.h"
#include "events/events.h"

namespace quenvar {

namespace {

using namespace std::chrono_literals;

// Blocks older than this: the stream is not flowing, and not judged.
constexpr std::chrono::nanoseconds kFlowLimit = 1s;

std::int64_t steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void Capture::deliver(const float* frames, std::int64_t count) {
    // Exact zeros, -0.0 included, are silence; anything else (a NaN too) is sound.
    const float* sample = frames;
    const float* end = frames + 2 * count;
    while (sample != end && *sample == 0.0f) ++sample;
    const std::int64_t now = steadyNanos();
    if (framesAt == 0 || now - framesAt > kFlowLimit.count()) flowingSince.store(now, std::memory_order_relaxed);
    framesAt = now;
    lastFramesAt.store(now, std::memory_order_relaxed);
    if (sample != end) lastSoundAt.store(now, std::memory_order_relaxed);

    RateConverter* wanted = wantedConverter.load(std::memory_order_acquire);
    if (wanted != converter) {
        converter = wanted;
        if (converter) converter->reset();
    }
    if (!converter) {
        writeFrames(frames, std::size_t(count) * 8);
        return;
    }
    while (count > 0) {
        const RateConverter::Piece piece = converter->convertPiece(frames, count);
        if (!piece.ok) return;
        if (piece.frames > 0) writeFrames(piece.samples, std::size_t(piece.frames) * 8);
        if (piece.used == 0 && piece.frames == 0) return;
        frames += 2 * piece.used;
        count -= piece.used;
    }
}

bool Capture::sourcePlaying() const {
    if (!muteObjs.empty()) return std::any_of(muteObjs.begin(), muteObjs.end(), audio::isRunningOutput);
    // All sound: every process but those left out.
    for (const audio::ObjectID process :
         audio::getObjectIDs(audio::SYSTEM, audio::selector::processObjectList, audio::scope::global)) {
        if (std::find(excluded.begin(), excluded.end(), process) != excluded.end()) continue;
        if (audio::isRunningOutput(process)) return true;
    }
    return false;
}

void Capture::watchSilence() {
    QUENVAR_ON_MAIN_THREAD();
    if (aggID == audio::UNKNOWN) return;
    const std::int64_t now = steadyNanos();
    const std::int64_t frames = lastFramesAt.load(std::memory_order_relaxed);
    if (frames == 0 || now - frames > kFlowLimit.count()) return;  // nothing to judge while no block comes
    // Sound came since the capture started: the tap delivers, and a quiet
    // now is the source's own (a stopped transport sends exact zeros while
    // its engine keeps running output), not consent withheld, which gives
    // zeros from the first block.
    if (lastSoundAt.load(std::memory_order_relaxed) != 0) return;
    const std::int64_t quietSince = flowingSince.load(std::memory_order_relaxed);
    // Each quiet is reported once; blocks that stopped and came again start
    // a new one.
    if (now - quietSince < kSilenceLimit.count() || quietSince == silenceReportedFor || !sourcePlaying()) return;
    silenceReportedFor = quietSince;
    emit(Event{{"event", "diag"}, {"silence", "source-playing"}});
}

void Capture::watchSource() {
    QUENVAR_ON_MAIN_THREAD();
    if (!dawSource || sourceGone || tapID == audio::UNKNOWN || muteObjs.empty()) return;
    // Read with its status: a list the system cannot give (its server away)
    // says nothing of the DAW.
    auto& hal = audio::platform();
    const audio::PropertyAddress where = audio::address(audio::selector::processObjectList);
    std::uint32_t size = 0;
    if (hal.getPropertyDataSize(audio::SYSTEM, where, 0, nullptr, size) != 0) return;
    std::vector<audio::ObjectID> listed(size / sizeof(audio::ObjectID), audio::UNKNOWN);
    std::uint32_t bytes = std::uint32_t(listed.size() * sizeof(audio::ObjectID));
    if (!listed.empty() && hal.getPropertyData(audio::SYSTEM, where, 0, nullptr, bytes, listed.data()) != 0) return;
    listed.resize(bytes / sizeof(audio::ObjectID));
    for (const audio::ObjectID process : muteObjs)
        if (std::find(listed.begin(), listed.end(), process) != listed.end()) return;
    sourceGone = true;
    emit(Event{{"event", "diag"}, {"source", "gone"}});
}

void Capture::followDeviceRate() {
    QUENVAR_ON_MAIN_THREAD();
    if (aggID == audio::UNKNOWN) return;
    // The clock device's own rate is the one the capture device runs at.
    const double clockRate = clockID != audio::UNKNOWN ? audio::getRate(clockID) : 0.0;
    adoptDeviceRate(clockRate > 0 ? clockRate : audio::getRate(aggID));
}

void Capture::adoptDeviceRate(double rate) {
    QUENVAR_ON_MAIN_THREAD();
    if (!(rate > 0) || rate == deviceRate) return;
    deviceRate = rate;
    emit(Event{{"event", "diag"}, {"deviceRate", rate}});
    RateConverter* next = nullptr;
    if (rate != announcedRate) {
        std::unique_ptr<RateConverter>& made = converters[rate];
        if (!made) made = RateConverter::make(rate, announcedRate);
        next = made.get();  // none when the rates cannot be converted: the device's rate goes through
    }
    wantedConverter.store(next, std::memory_order_release);
}

}  // namespace quenvar

// The capture of one source: its tap, its capture device and audio callback,
// the settings chosen at start, the process lists kept current by the tap
// refresh, and the state of audio block processing.
//
// Fields are split by owner, with no lock; each field names its owner, which
// clang's thread-safety analysis checks (runtime/ownership.h):
// - main: the main thread (start-up, then the main queue), ownership::mainThread;
// - IO block: the capture's audio callback, `ioBlock`. Its calls never overlap
//   and never run on the main thread; a backend runs it on `queue`, or may run
//   it on a thread of its own while `queue` is idle, so the owner is the
//   callback, not the queue;
// - fixed: set before the IO proc starts (or at construction) and only read
//   afterwards, from any thread (not annotated).
// Debug builds also assert the owner at the top of each method.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/tap_description.h"
#include "audio/types.h"
#include "capture/rate_converter.h"
#include "runtime/dispatch.h"
#include "runtime/output_room.h"
#include "runtime/ownership.h"

namespace quenvar {

class Capture : public std::enable_shared_from_this<Capture> {
public:
    Capture();

    // Resolves the target, builds tap, capture device and callback, and starts
    // them; ends the process through fail() when that cannot be done.
    void start(const std::string& target);
    // Follows the source's processes; true when `muteObjs` changed.
    bool refresh();
    // The process objects a muter silences for this capture. Main thread.
    const std::vector<audio::ObjectID>& processesToMute() const;
    // Writes a new description to the running tap; true when the tap took it.
    bool setDesc(const audio::TapDescription& description);
    // Turns one IO cycle's input into stereo frames on the output descriptor.
    void handle(const audio::AudioBufferList* list, bool nonInterleaved, std::int64_t tapCh) QUENVAR_REQUIRES(ioBlock);
    // The stereo frames of one IO cycle, where they lie: the input itself when
    // it already is the stream, otherwise `out`. No frames when the block has
    // none to give. handle() without the write.
    struct StereoFrames {
        const float* samples = nullptr;
        std::int64_t frames = 0;
    };
    StereoFrames stereoFrames(const audio::AudioBufferList* list, bool nonInterleaved, std::int64_t tapCh)
        QUENVAR_REQUIRES(ioBlock);
    float groupEnergy(const audio::AudioBufferList* list, std::int64_t first, std::int64_t count) const;
    void ensure(std::int64_t count) QUENVAR_REQUIRES(ioBlock);
    // Stops and destroys IO proc, capture device and tap, whichever exist.
    void cleanup();
    // Main queue, at each tick of the parent watchdog (every second, a
    // wake-up the main thread has anyway): tells the parent once when the
    // stream has carried only exact zeros, from its first block, for
    // kSilenceLimit while the source's processes are running output
    // (consent withheld, most likely); said 2 to 3 s after the blocks began.
    // Once a sample other than zero has come, zeros are the source's own (a
    // stopped transport), and nothing is said.
    void watchSilence();
    // Main queue, at each refresh: tells the parent once when a DAW capture's
    // process has left the audio system's process list (the DAW has quit or
    // closed its audio), so that it can start a capture on the DAW that comes
    // next. The capture itself goes on: it never picks another DAW.
    void watchSource();
    // Main queue, when the capture device's or its clock device's nominal
    // rate changed: reports the new rate and resamples to the announced one
    // while they differ. Told by both, a change is handled once.
    void followDeviceRate();
    // Main queue, when the system output device, the device list or the
    // clock device's life changed: moves the capture device onto the output
    // device now wanted (a per-device tap: the source's first output device,
    // else the system output), or, with none left, reports it and waits for
    // one. The tap, its muting and the announced rate stay.
    void followOutput();
    // Main queue: run after the capture device moved to another device.
    std::function<void()> afterOutputMoved QUENVAR_GUARDED_BY(ownership::mainThread);
    static constexpr std::chrono::nanoseconds kSilenceLimit = std::chrono::seconds(2);

    audio::ObjectID tapID QUENVAR_GUARDED_BY(ownership::mainThread) = audio::UNKNOWN;
    audio::ObjectID aggID QUENVAR_GUARDED_BY(ownership::mainThread) = audio::UNKNOWN;
    std::optional<audio::IOProcID> procID QUENVAR_GUARDED_BY(ownership::mainThread);
    dispatch::Queue queue;  // fixed (construction)
    std::vector<float> out QUENVAR_GUARDED_BY(ioBlock);
    std::optional<std::string> clockUID QUENVAR_GUARDED_BY(ownership::mainThread);
    // The device clockUID names.
    audio::ObjectID clockDevice QUENVAR_GUARDED_BY(ownership::mainThread) = audio::UNKNOWN;
    // The device that clocks the capture device now; UNKNOWN while there is
    // no capture device (no output device left).
    audio::ObjectID clockID QUENVAR_GUARDED_BY(ownership::mainThread) = audio::UNKNOWN;
    std::string deviceName QUENVAR_GUARDED_BY(ownership::mainThread);
    // What the "format" and "started" events name as the target.
    std::string targetName QUENVAR_GUARDED_BY(ownership::mainThread);
    std::string mode QUENVAR_GUARDED_BY(ownership::mainThread) = "global";
    std::int64_t pair = 0;  // fixed: main before the IO proc starts
    bool muteSource QUENVAR_GUARDED_BY(ownership::mainThread) = false;
    std::vector<std::string> appIDs QUENVAR_GUARDED_BY(ownership::mainThread);
    std::vector<audio::ObjectID> muteObjs QUENVAR_GUARDED_BY(ownership::mainThread);
    float gain = 1.0f;  // fixed: main while no IO proc runs (start-up, a move to another device)
    std::vector<std::string> prefixes QUENVAR_GUARDED_BY(ownership::mainThread);
    std::optional<audio::TapDescription> tapDesc QUENVAR_GUARDED_BY(ownership::mainThread);
    std::vector<std::string> selfPrefixes QUENVAR_GUARDED_BY(ownership::mainThread);
    std::vector<audio::ObjectID> excluded QUENVAR_GUARDED_BY(ownership::mainThread);
    float energyFirst QUENVAR_GUARDED_BY(ioBlock) = 0.0f;
    float energyLast QUENVAR_GUARDED_BY(ioBlock) = 0.0f;
    bool useFirst QUENVAR_GUARDED_BY(ioBlock) = false;
    // The number of buffers of an IO cycle's list when the capture device's
    // layout shows which are the tap's (the last ones, after the clock
    // device's own inputs); -1 when it cannot be read.
    // Written on the main queue while no IO proc runs (start-up, a move to
    // another device), read by the IO block.
    std::atomic<std::int64_t> layoutBuffers{-1};
    bool reported QUENVAR_GUARDED_BY(ioBlock) = false;
    // The stream has ended (a write failed, or the process is ending): no
    // further byte is written.
    bool streamEnded QUENVAR_GUARDED_BY(ioBlock) = false;
    // The descriptor writeFrames() last looked at: whether a write to it can
    // wait for a reader (then it is polled first) or takes a block now.
    OutputRoom output QUENVAR_GUARDED_BY(ioBlock);
    // When a write first found the process ending (see writeFrames).
    std::chrono::steady_clock::time_point endingSince QUENVAR_GUARDED_BY(ioBlock){};
    // Where the PCM stream goes; standard output in the process.
    int outFd = STDOUT_FILENO;  // fixed: before the IO proc starts
    // What the system's pipes promise (the audio system tells).
    PipeFacts pipeFacts = PipeFacts::host();  // fixed: before the IO proc starts
    // The IO block's owner: every call of it enters the section (debug
    // builds check: no overlap, never main).
    ownership::ExclusiveSection ioBlock;

    // The rate the "format" event announced, and the capture device's rate
    // as last read.
    double announcedRate = 0;  // fixed: main before the IO proc starts
    double deviceRate QUENVAR_GUARDED_BY(ownership::mainThread) = 0;
    // The property listeners this capture holds; cleanup() removes them.
    struct Listening {
        audio::ObjectID object;
        std::uint32_t selector;
        audio::ListenerID id;
    };
    std::vector<Listening> listening QUENVAR_GUARDED_BY(ownership::mainThread);
    // One converter per device rate met, made on the main thread and kept
    // while the capture lives; `wantedConverter` is the one the IO block is
    // to use from its next block (none: the rates agree), `converter` the
    // one it uses.
    std::map<double, std::unique_ptr<RateConverter>> converters QUENVAR_GUARDED_BY(ownership::mainThread);
    std::atomic<RateConverter*> wantedConverter{nullptr};  // main writes, IO block reads
    RateConverter* converter QUENVAR_GUARDED_BY(ioBlock) = nullptr;
    // Steady-clock nanoseconds of the last block with frames, of the first
    // one after a pause (or ever), and of the last one with a sample other
    // than 0.0: written by the IO block, read by the silence check.
    std::atomic<std::int64_t> lastFramesAt{0};              // IO block writes, main reads
    std::atomic<std::int64_t> flowingSince{0};              // IO block writes, main reads
    std::atomic<std::int64_t> lastSoundAt{0};               // IO block writes, main reads
    std::int64_t framesAt QUENVAR_GUARDED_BY(ioBlock) = 0;  // lastFramesAt, as the IO block wrote it
    // Where the quiet that was last reported began (flowingSince then):
    // each quiet is reported once.
    std::int64_t silenceReportedFor QUENVAR_GUARDED_BY(ownership::mainThread) = -1;
    // A DAW capture (watchSource() looks after it), and whether its source
    // was reported gone.
    bool dawSource QUENVAR_GUARDED_BY(ownership::mainThread) = false;
    bool sourceGone QUENVAR_GUARDED_BY(ownership::mainThread) = false;

private:
    struct Resolved {
        audio::TapDescription description;
        std::string displayName;
    };
    Resolved resolveTarget(const std::string& target);
    Resolved resolveAll();
    Resolved resolveApplication(const std::string& displayName, const std::vector<std::string>& appPrefixes);
    Resolved resolveDaw();
    void setUp(audio::TapDescription description, const std::string& displayName);
    // Writes whole frames to `outFd`; see block_processing.cpp.
    void writeFrames(const void* data, std::size_t bytes) QUENVAR_REQUIRES(ioBlock);
    // IO block: notes whether the block carries sound, then writes its
    // stereo frames, resampled to the announced rate while the device's differs.
    void deliver(const float* frames, std::int64_t count) QUENVAR_REQUIRES(ioBlock);
    // The source's processes: some process is running output.
    bool sourcePlaying() const QUENVAR_REQUIRES(ownership::mainThread);
    // Calls `then` on the main queue, while the capture lives, whenever the
    // property changes (when the backend can tell; a backend whose devices
    // never change answers no).
    void listen(audio::ObjectID object, std::uint32_t selector, void (Capture::*then)())
        QUENVAR_REQUIRES(ownership::mainThread);
    // Removes every listener of `object`.
    void stopListening(audio::ObjectID object) QUENVAR_REQUIRES(ownership::mainThread);
    // What went wrong building the capture device: the failure's code,
    // message and status (no code: nothing did).
    struct Failure {
        const char* code = nullptr;
        std::string message;
        audio::OSStatus status = 0;
    };
    // Builds the capture device on `clock` (whose UID is `uid`) around the
    // tap, with its IO proc, and starts it. The first build announces the
    // stream ("format"); a later one keeps the announced rate.
    Failure buildDevice(audio::ObjectID clock, const std::string& uid, bool first)
        QUENVAR_REQUIRES(ownership::mainThread);
    // Stops and removes the capture device and IO proc, and the listeners of
    // it and of its clock device; the tap stays.
    void dropDevice() QUENVAR_REQUIRES(ownership::mainThread);
    // The output device the capture device should be clocked by now.
    audio::ObjectID wantedOutput() QUENVAR_REQUIRES(ownership::mainThread);
    // Takes the device's rate as the capture device's: reports a change and
    // resamples while it differs from the announced rate.
    void adoptDeviceRate(double rate) QUENVAR_REQUIRES(ownership::mainThread);
    // Set once "output": null was said, until a device is back.
    bool outputMissing QUENVAR_GUARDED_BY(ownership::mainThread) = false;
};

}  // namespace quenvar

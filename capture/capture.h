// The capture of one source: its tap, its capture device and audio callback,
// the settings chosen at start, the process lists kept current by the tap
// refresh, and the state of audio block processing.
//
// Fields are split by owner, with no lock; each field names its owner:
// - main: the main thread (start-up, then the main queue);
// - IO block: the capture's audio callback. Its calls never overlap and never
//   run on the main thread; a backend runs it on `queue`, or may run it on a
//   thread of its own while `queue` is idle, so the owner is the callback, not
//   the queue. Guarded by `ioBlock` in debug builds;
// - fixed: set before the IO proc starts (or at construction) and only read
//   afterwards, from any thread.
// Debug builds assert the owner at the top of each method (runtime/ownership.h).
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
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
    // Writes a new description to the running tap; true when the tap took it.
    bool setDesc(const audio::TapDescription& description);
    // Turns one IO cycle's input into stereo frames on the output descriptor.
    void handle(const audio::AudioBufferList* list, bool nonInterleaved, std::int64_t tapCh);
    float groupEnergy(const audio::AudioBufferList* list, std::int64_t first, std::int64_t count) const;
    void ensure(std::int64_t count);
    // Stops and destroys IO proc, capture device and tap, whichever exist.
    void cleanup();
    // Main queue, every kSilenceCheckSeconds: tells the parent once when the
    // stream has carried only exact zeros for 2 s while the source's
    // processes are running output (consent withheld, most likely).
    void watchSilence();
    // Main queue, when the capture device's nominal rate changed: reports the
    // new rate and resamples to the announced one while they differ.
    void followDeviceRate();
    static constexpr double kSilenceCheckSeconds = 0.5;

    audio::ObjectID tapID = audio::UNKNOWN;        // main
    audio::ObjectID aggID = audio::UNKNOWN;        // main
    std::optional<audio::IOProcID> procID;         // main
    dispatch::Queue queue;                         // fixed (construction)
    std::vector<float> out;                        // IO block
    std::optional<std::string> clockUID;           // main
    audio::ObjectID clockDevice = audio::UNKNOWN;  // main: the device clockUID names
    std::string deviceName;                        // main
    std::string mode = "global";                   // main
    std::int64_t pair = 0;                         // fixed: main before the IO proc starts
    bool muteSource = false;                       // main
    std::vector<std::string> appIDs;               // main
    std::vector<audio::ObjectID> muteObjs;         // main
    float gain = 1.0f;                             // fixed: main before the IO proc starts
    std::vector<std::string> prefixes;             // main
    std::optional<audio::TapDescription> tapDesc;  // main
    std::vector<std::string> selfPrefixes;         // main
    std::vector<audio::ObjectID> excluded;         // main
    float energyFirst = 0.0f;                      // IO block
    float energyLast = 0.0f;                       // IO block
    bool useFirst = false;                         // IO block
    // The number of buffers of an IO cycle's list when the capture device's
    // layout shows which are the tap's (the last ones, after the clock
    // device's own inputs); -1 when it cannot be read.
    std::int64_t layoutBuffers = -1;  // fixed: main before the IO proc starts
    bool reported = false;            // IO block
    // The stream has ended (a write failed, or the process is ending): no
    // further byte is written.
    bool streamEnded = false;  // IO block
    // The descriptor writeFrames() last looked at: whether a write to it can
    // wait for a reader (then it is polled first) or takes a block now.
    OutputRoom output;  // IO block
    // When a write first found the process ending (see writeFrames).
    std::chrono::steady_clock::time_point endingSince{};  // IO block
    // Where the PCM stream goes; standard output in the process.
    int outFd = STDOUT_FILENO;  // fixed: before the IO proc starts
    // Debug builds: every call of the IO block enters it (no overlap, never main).
    ownership::ExclusiveSection ioBlock;

    // The rate the "format" event announced, and the capture device's rate
    // as last read.
    double announcedRate = 0;                       // fixed: main before the IO proc starts
    double deviceRate = 0;                          // main
    std::optional<audio::ListenerID> rateListener;  // main
    // One converter per device rate met, made on the main thread and kept
    // while the capture lives; `wantedConverter` is the one the IO block is
    // to use from its next block (none: the rates agree), `converter` the
    // one it uses.
    std::map<double, std::unique_ptr<RateConverter>> converters;  // main
    std::atomic<RateConverter*> wantedConverter{nullptr};         // main writes, IO block reads
    RateConverter* converter = nullptr;                           // IO block
    // Steady-clock nanoseconds of the last block with frames, of the first
    // one after a pause (or ever), and of the last one with a sample other
    // than 0.0: written by the IO block, read by the silence check.
    std::atomic<std::int64_t> lastFramesAt{0};  // IO block writes, main reads
    std::atomic<std::int64_t> flowingSince{0};  // IO block writes, main reads
    std::atomic<std::int64_t> lastSoundAt{0};   // IO block writes, main reads
    std::int64_t framesAt = 0;                  // IO block: lastFramesAt, as it wrote it
    bool silenceReported = false;               // main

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
    void writeFrames(const void* data, std::size_t bytes);
    // IO block: notes whether the block carries sound, then writes its
    // stereo frames, resampled to the announced rate while the device's differs.
    void deliver(const float* frames, std::int64_t count);
    // The source's processes: some process is running output.
    bool sourcePlaying() const;
    // Listens to the capture device's nominal rate (when the backend can tell).
    void listenToDeviceRate();
};

}  // namespace quenvar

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

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/tap_description.h"
#include "audio/types.h"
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
};

}  // namespace quenvar

// The capture of one source: its tap, its capture device and audio callback,
// the settings chosen at start, the process lists kept current by the tap
// refresh, and the state of audio block processing.
//
// Fields are split by owner, with no lock: `out`, the energies, `useFirst`
// and `reported` belong to `queue` (the audio callback); `pair` and `gain` are
// written on the main thread before the callback exists and only read after;
// everything else belongs to the main thread.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/dispatch.h"
#include "audio/tap_description.h"
#include "audio/types.h"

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

    audio::ObjectID tapID = audio::UNKNOWN;
    audio::ObjectID aggID = audio::UNKNOWN;
    std::optional<audio::IOProcID> procID;
    dispatch::Queue queue;
    std::vector<float> out;
    std::optional<std::string> clockUID;
    std::string deviceName;
    std::string mode = "global";
    std::int64_t pair = 0;
    bool muteSource = false;
    std::vector<std::string> appIDs;
    std::vector<audio::ObjectID> muteObjs;
    float gain = 1.0f;
    std::vector<std::string> prefixes;
    std::optional<audio::TapDescription> tapDesc;
    std::vector<std::string> selfPrefixes;
    std::vector<audio::ObjectID> excluded;
    float energyFirst = 0.0f;
    float energyLast = 0.0f;
    bool useFirst = false;
    bool reported = false;
    // Where the PCM stream goes; standard output in the process.
    int outFd = STDOUT_FILENO;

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
    // Writes `bytes` from `data` to `outFd`, all of them; a failed write tears
    // the capture down and ends the process.
    void writeFrames(const void* data, std::size_t bytes);
};

}  // namespace quenvar

// The description of a process tap: which processes, stereo mixdown, global
// (all but the listed processes) or one device stream, plus the settings the
// system gives it (UUID, mute behaviour, private flag, name).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/types.h"
#include "audio/uuid.h"

namespace quenvar::audio {

enum class MuteBehavior : int {
    unmuted = 0,
    muted = 1,
    mutedWhenTapped = 2,
};

class TapDescription {
public:
    enum class Kind { mixdown, global, device };

    // All processes' sound but the listed ones, mixed to stereo.
    static TapDescription stereoGlobalTapButExcludeProcesses(std::vector<ObjectID> processes);
    // The listed processes' sound, mixed to stereo.
    static TapDescription stereoMixdownOfProcesses(std::vector<ObjectID> processes);
    // The listed processes' sound on one output stream of one device, in that stream's channels.
    static TapDescription processes(std::vector<ObjectID> processes, std::string deviceUID, std::int64_t stream);

    Kind kind() const { return kind_; }
    // For a global tap: the processes left out; otherwise the processes tapped.
    const std::vector<ObjectID>& processList() const { return processes_; }
    const std::string& deviceUID() const { return deviceUID_; }
    std::int64_t stream() const { return stream_; }

    void setUUID(const Uuid& uuid) { uuid_ = uuid; }
    const Uuid& UUID() const { return uuid_; }
    void setMuteBehavior(MuteBehavior behavior) { mute_ = behavior; }
    MuteBehavior isMuted() const { return mute_; }
    void setPrivate(bool isPrivate) { private_ = isPrivate; }
    bool isPrivate() const { return private_; }
    void setName(std::optional<std::string> name) { name_ = std::move(name); }
    const std::optional<std::string>& name() const { return name_; }

private:
    TapDescription(Kind kind, std::vector<ObjectID> processes) : kind_(kind), processes_(std::move(processes)) {}

    Kind kind_;
    std::vector<ObjectID> processes_;
    std::string deviceUID_;
    std::int64_t stream_ = 0;
    Uuid uuid_ = Uuid::random();
    MuteBehavior mute_ = MuteBehavior::unmuted;
    bool private_ = false;
    std::optional<std::string> name_;
};

const char* kindName(TapDescription::Kind kind);  // "mixdown", "global", "device"

}  // namespace quenvar::audio

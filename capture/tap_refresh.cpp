// Keeping the running tap on the source's current processes, in place.
#include <algorithm>

#include "audio/platform.h"
#include "audio/properties.h"
#include "capture/capture.h"
#include "events/events.h"

namespace quenvar {

namespace {

std::vector<audio::ObjectID> asSet(std::vector<audio::ObjectID> ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// Order and repeated entries do not count.
bool sameSet(const std::vector<audio::ObjectID>& a, const std::vector<audio::ObjectID>& b) {
    return asSet(a) == asSet(b);
}

// The replacement keeps the tap's identity and settings; only the processes change.
audio::TapDescription carryOver(audio::TapDescription replacement, const audio::TapDescription& old) {
    replacement.setUUID(old.UUID());
    replacement.setMuteBehavior(old.isMuted());
    replacement.setPrivate(true);
    replacement.setName(old.name().value_or(""));
    return replacement;
}

}  // namespace

bool Capture::refresh() {
    QUENVAR_ON_MAIN_THREAD();
    if (tapID == audio::UNKNOWN || !tapDesc) return false;
    const audio::TapDescription& old = *tapDesc;

    if (!selfPrefixes.empty()) {
        auto list = audio::audioProcesses(selfPrefixes);
        if (sameSet(list, excluded)) return false;
        if (setDesc(carryOver(audio::TapDescription::stereoGlobalTapButExcludeProcesses(list), old)))
            excluded = std::move(list);
        return false;
    }
    if (prefixes.empty()) return false;

    // One pass over the process list: the objects and their bundle identifiers.
    const auto found = audio::matchingProcesses(prefixes);
    auto list = audio::objectsOf(found);
    if (list.empty() || sameSet(list, muteObjs)) return false;
    if (!setDesc(carryOver(audio::TapDescription::stereoMixdownOfProcesses(list), old))) return false;

    muteObjs = std::move(list);
    appIDs = audio::bundleIDsOf(found);
    emit(Event{{"event", "diag"}, {"update", "apps"}, {"apps", appIDs}});
    return true;
}

bool Capture::setDesc(const audio::TapDescription& description) {
    QUENVAR_ON_MAIN_THREAD();
    const audio::TapDescription* data = &description;
    const audio::OSStatus status = audio::platform().setPropertyData(
        tapID, audio::address(audio::selector::tapDescription), 0, nullptr, sizeof(data), &data);
    if (status != 0) {
        emit(Event{{"event", "diag"}, {"update", "failed"}, {"status", std::int64_t{status}}});
        return false;
    }
    tapDesc = description;
    return true;
}

}  // namespace quenvar

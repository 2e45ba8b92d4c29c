// Keeping the running tap on the source's current processes, in place.
#include <algorithm>
#include <set>

#include "audio/platform.h"
#include "audio/properties.h"
#include "capture/capture.h"
#include "events/events.h"

namespace quenvar {

namespace {

bool sameSet(const std::vector<audio::ObjectID>& a, const std::vector<audio::ObjectID>& b) {
    return std::set<audio::ObjectID>(a.begin(), a.end()) == std::set<audio::ObjectID>(b.begin(), b.end());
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

    auto list = audio::audioProcesses(prefixes);
    if (list.empty() || sameSet(list, muteObjs)) return false;
    if (!setDesc(carryOver(audio::TapDescription::stereoMixdownOfProcesses(list), old))) return false;

    muteObjs = std::move(list);
    appIDs = audio::bundleIDs(muteObjs);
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

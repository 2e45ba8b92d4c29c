// Deciding what to tap: all sound, a named application's processes, or the
// running DAW.
#include <unistd.h>

#include <algorithm>

#include "audio/platform.h"
#include "audio/properties.h"
#include "capture/capture.h"
#include "capture/targets.h"
#include "events/events.h"

namespace quenvar {

namespace {

float gainFor(audio::ObjectID device) { return float(audio::outputChannels(device)) * 0.5f; }

std::string nameOf(audio::ObjectID device) { return audio::getString(device, audio::selector::name).value_or(""); }

// How long start-up waits for something that may appear a little later: so
// many asks, with one sleep of the audio system after each miss (also after
// the last: the whole wait is tries × pause).
struct Wait {
    int tries;
    double pause;  // seconds
};
// A named application that plays no sound yet: about 10 s.
constexpr Wait kApplicationSound{20, 0.5};
// The DAW's audio process object, which appears when it opens its output:
// about 10 s.
constexpr Wait kDawAudio{20, 0.5};
// The output devices of the DAW's process, which may follow it: about 3 s.
constexpr Wait kDawDevices{10, 0.3};

// Asks until `found` holds for the answer or the wait is over; the last answer.
template <class Ask, class Found>
auto askUntil(const Wait& wait, Ask ask, Found found) {
    auto answer = ask();
    for (int attempt = 1;; ++attempt) {
        if (found(answer)) break;
        audio::platform().sleepForTimeInterval(wait.pause);
        if (attempt == wait.tries) break;
        answer = ask();
    }
    return answer;
}

constexpr auto nonEmpty = [](const auto& list) { return !list.empty(); };

}  // namespace

Capture::Resolved Capture::resolveTarget(const std::string& target) {
    QUENVAR_ON_MAIN_THREAD();
    if (target == "all") return resolveAll();
    const auto& apps = APPS();
    if (auto entry = apps.find(target); entry != apps.end())
        return resolveApplication(entry->second.displayName, entry->second.prefixes);
    return resolveDaw();
}

Capture::Resolved Capture::resolveAll() {
    QUENVAR_ON_MAIN_THREAD();
    if (muteSource) {
        auto parent = audio::platform().runningApplicationWithProcessIdentifier(std::int32_t(getppid()));
        if (parent && parent->bundleIdentifier) {
            selfPrefixes = {audio::lowerCased(*parent->bundleIdentifier)};
            excluded = audio::audioProcesses(selfPrefixes);
        }
    }
    auto description = audio::TapDescription::stereoGlobalTapButExcludeProcesses(excluded);
    const audio::ObjectID device = audio::getObjectID(audio::SYSTEM, audio::selector::defaultOutputDevice);
    gain = gainFor(device);
    deviceName = nameOf(device);
    return {std::move(description), "Tout le son du Mac"};
}

Capture::Resolved Capture::resolveApplication(const std::string& displayName,
                                              const std::vector<std::string>& appPrefixes) {
    QUENVAR_ON_MAIN_THREAD();
    const std::vector<audio::AudioProcess> found = askUntil(
        kApplicationSound, [&] { return audio::matchingProcesses(appPrefixes); }, nonEmpty);
    const std::vector<audio::ObjectID> processes = audio::objectsOf(found);
    if (processes.empty()) fail("app-not-playing", displayName + " ne joue pas encore de son.", 0);

    auto description = audio::TapDescription::stereoMixdownOfProcesses(processes);
    muteObjs = processes;
    prefixes = appPrefixes;
    mode = "app";
    appIDs = audio::bundleIDsOf(found);

    audio::ObjectID device = audio::UNKNOWN;
    for (audio::ObjectID process : processes) {
        auto devices = audio::getObjectIDs(process, audio::selector::processDevices, audio::scope::output);
        if (!devices.empty()) {
            device = devices.front();
            break;
        }
    }
    if (device == audio::UNKNOWN) device = audio::getObjectID(audio::SYSTEM, audio::selector::defaultOutputDevice);
    gain = gainFor(device);
    deviceName = nameOf(device);
    return {std::move(description), displayName};
}

Capture::Resolved Capture::resolveDaw() {
    QUENVAR_ON_MAIN_THREAD();
    auto& hal = audio::platform();
    const auto applications = hal.runningApplications();
    const auto& daws = dawPrefixes();
    auto daw = std::find_if(applications.begin(), applications.end(), [&](const audio::RunningApplication& app) {
        const std::string bundle = audio::lowerCased(app.bundleIdentifier.value_or(""));
        return std::any_of(daws.begin(), daws.end(),
                           [&](const std::string& prefix) { return bundle.starts_with(prefix); });
    });
    if (daw == applications.end()) fail("daw-not-running", "Aucun DAW n'est ouvert.", 0);

    const audio::ObjectID process = askUntil(
        kDawAudio, [&] { return audio::processObject(daw->processIdentifier); },
        [](audio::ObjectID found) { return found != audio::UNKNOWN; });
    if (process == audio::UNKNOWN) fail("daw-no-audio", "Le DAW n'a pas encore ouvert sa sortie audio.", 0);
    dawSource = true;

    std::string displayName = daw->localizedName.value_or("DAW");

    const std::vector<audio::ObjectID> devices = askUntil(
        kDawDevices,
        [&] { return audio::getObjectIDs(process, audio::selector::processDevices, audio::scope::output); }, nonEmpty);

    muteObjs = {process};
    if (muteSource && !devices.empty()) {
        const audio::ObjectID device = devices.front();
        gain = gainFor(device);
        deviceName = nameOf(device);
        mode = "app";
        return {audio::TapDescription::stereoMixdownOfProcesses({process}), displayName};
    }
    if (!muteSource && !devices.empty()) {
        const audio::ObjectID device = devices.front();
        if (auto uid = audio::getString(device, audio::selector::deviceUID)) {
            clockUID = uid;
            clockDevice = device;
            deviceName = nameOf(device);
            mode = "device";
            return {audio::TapDescription::processes({process}, *uid, 0), displayName};
        }
    }
    mode = "mixdown";
    return {audio::TapDescription::stereoMixdownOfProcesses({process}), displayName};
}

}  // namespace quenvar

#include "audio/platform.h"
#include "audio/properties.h"
#include "audio/teardown.h"
#include "capture/capture.h"

namespace quenvar {

Capture::Capture() : queue("quenvar.tap", dispatch::Qos::userInteractive), out(32768, 0.0f) {}

const std::vector<audio::ObjectID>& Capture::processesToMute() const {
    QUENVAR_ON_MAIN_THREAD();
    return muteObjs;
}

void Capture::cleanup() {
    QUENVAR_ON_MAIN_THREAD();
    for (const Listening& l : listening)
        audio::platform().removePropertyListener(l.object, audio::address(l.selector), l.id);
    listening.clear();
    audio::teardown(tapID, aggID, procID);
    clockID = audio::UNKNOWN;
}

void Capture::listen(audio::ObjectID object, std::uint32_t selector, void (Capture::*then)()) {
    QUENVAR_ON_MAIN_THREAD();
    std::weak_ptr<Capture> weak = weak_from_this();
    audio::ListenerID id = 0;
    const audio::OSStatus status = audio::platform().addPropertyListener(
        object, audio::address(selector), dispatch::mainQueue(),
        [weak, then] {
            if (auto capture = weak.lock()) (capture.get()->*then)();
        },
        id);
    if (status == 0) listening.push_back({object, selector, id});
}

void Capture::stopListening(audio::ObjectID object) {
    QUENVAR_ON_MAIN_THREAD();
    std::erase_if(listening, [&](const Listening& l) {
        if (l.object != object) return false;
        audio::platform().removePropertyListener(l.object, audio::address(l.selector), l.id);
        return true;
    });
}

}  // namespace quenvar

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
    if (rateListener && aggID != audio::UNKNOWN)
        audio::platform().removePropertyListener(aggID, audio::address(audio::selector::nominalSampleRate),
                                                 *rateListener);
    rateListener.reset();
    audio::teardown(tapID, aggID, procID);
}

}  // namespace quenvar

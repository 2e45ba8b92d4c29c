// The platform of quenvar-tap on macOS: the audio system itself.
#include "backends/coreaudio/ca_platform.h"

namespace quenvar::audio {

std::unique_ptr<Platform> makePlatform() { return std::make_unique<coreaudio::CoreAudioPlatform>(); }

}  // namespace quenvar::audio

#include "audio/platform.h"

namespace quenvar::audio {

namespace {
std::unique_ptr<Platform>& backend() {
    static std::unique_ptr<Platform> installed;
    return installed;
}
}  // namespace

Platform& platform() { return *backend(); }

bool installed() { return backend() != nullptr; }

void install(std::unique_ptr<Platform> platform) { backend() = std::move(platform); }

namespace {
constexpr OSStatus kNoListeners = OSStatus(fourCC("unop"));  // the property never changes under the caller
}  // namespace

OSStatus Platform::addPropertyListener(ObjectID, const PropertyAddress&, dispatch::Queue&, std::function<void()>,
                                       ListenerID&) {
    return kNoListeners;
}

OSStatus Platform::removePropertyListener(ObjectID, const PropertyAddress&, ListenerID) { return kNoListeners; }

// Backends with nothing to fork keep this one.
__attribute__((weak)) void prepareBeforeThreads() {}

}  // namespace quenvar::audio

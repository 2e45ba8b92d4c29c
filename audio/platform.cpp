#include "audio/platform.h"

namespace quenvar::audio {

namespace {
std::unique_ptr<Platform>& installed() {
    static std::unique_ptr<Platform> backend;
    return backend;
}
}  // namespace

Platform& platform() { return *installed(); }

void install(std::unique_ptr<Platform> backend) { installed() = std::move(backend); }

}  // namespace quenvar::audio

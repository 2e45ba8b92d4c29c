// The platform of quenvar-tap: the Linux audio server.
#include <unistd.h>

#include <string_view>

#include "audio/pipewire/pw_platform.h"

namespace quenvar::audio {

std::unique_ptr<Platform> makePlatform() {
    // Forked first, while this process has a single thread.
    auto backend = std::make_unique<pw::PipeWirePlatform>(pw::Guardian::start());
    if (!backend->start()) {
        // Without a server there is nothing to capture: one error event and
        // status 2, nothing on standard output.
        constexpr std::string_view line =
            "{\"event\":\"error\",\"code\":\"audio-server\","
            "\"message\":\"Serveur audio introuvable.\",\"status\":0}\n";
        [[maybe_unused]] ssize_t written = ::write(2, line.data(), line.size());
        _exit(2);
    }
    return backend;
}

}  // namespace quenvar::audio

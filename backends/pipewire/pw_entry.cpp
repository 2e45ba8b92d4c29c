// The platform of quenvar-tap: the Linux audio server.
#include <unistd.h>

#include <string_view>

#include "backends/pipewire/pw_platform.h"

namespace quenvar::audio {

namespace {
std::unique_ptr<pw::Guardian>& guardian() {
    static std::unique_ptr<pw::Guardian> started;
    return started;
}
}  // namespace

// The guardian is forked while this process has a single thread: a child
// forked later could stop forever on a lock (an allocator's) that another
// thread held at that moment, and then never give the muted source back.
void prepareBeforeThreads() { guardian() = pw::Guardian::start(); }

std::unique_ptr<Platform> makePlatform() {
    auto backend = std::make_unique<pw::PipeWirePlatform>(std::move(guardian()));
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

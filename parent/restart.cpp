#include "quenvar/parent/restart.h"

#include <algorithm>
#include <array>

namespace quenvar::parent {

bool isTryLater(std::string_view code) {
    static constexpr std::array<std::string_view, 5> later{"daw-not-running", "daw-no-audio", "app-not-playing",
                                                           "device", "audio-server"};
    return std::find(later.begin(), later.end(), code) != later.end();
}

Verdict judge(const std::optional<Error>& error, const Ending& ending) {
    if (!ending.exited) return Verdict::failed;
    if (error) return isTryLater(error->code) ? Verdict::retryLater : Verdict::failed;
    return ending.code == 0 ? Verdict::ended : Verdict::failed;
}

std::chrono::milliseconds Backoff::next() {
    const auto now = next_;
    next_ = std::min(next_ * 2, max_);
    return now;
}

}  // namespace quenvar::parent

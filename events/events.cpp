#include "events/events.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "runtime/process_exit.h"
#include "runtime/termination.h"

namespace quenvar {

namespace {

// JSON cannot represent NaN or infinities; the writer would put "null" there.
bool allFinite(const Event& value) {
    if (value.is_number_float()) return std::isfinite(value.get<double>());
    if (value.is_structured()) {
        for (const auto& item : value)
            if (!allFinite(item)) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> serialise(const Event& event) {
    if (!allFinite(event)) return std::nullopt;
    try {
        // Strict UTF-8: invalid text throws, and the event is dropped.
        return event.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

void emit(const Event& event) {
    auto line = serialise(event);
    if (!line) return;
    line->push_back('\n');
    // A reader that stopped reading standard error must not hold up the end
    // of the process: wait for room with poll(), together with the
    // termination descriptor. Once termination is requested, an event that
    // cannot be written at once is dropped instead of waited for.
    pollfd watched[2] = {{STDERR_FILENO, POLLOUT, 0}, {termination::descriptor(), POLLIN, 0}};
    for (;;) {
        watched[0].revents = watched[1].revents = 0;
        if (::poll(watched, 2, -1) < 0 && errno != EINTR && errno != EAGAIN) break;  // write it anyway
        if (watched[0].revents != 0) break;                                          // room, or an error to report
        if (watched[1].revents != 0) return;
    }
    // One write request for the whole line; retry only an interrupted call
    // that wrote nothing, so the line is never split or doubled.
    ssize_t written;
    do written = ::write(STDERR_FILENO, line->data(), line->size());
    while (written < 0 && errno == EINTR);
}

void fail(const std::string& code, const std::string& message, std::int32_t status) {
    emit(Event{{"event", "error"}, {"code", code}, {"message", message}, {"status", std::int64_t{status}}});
    exitProcess(1);
}

}  // namespace quenvar

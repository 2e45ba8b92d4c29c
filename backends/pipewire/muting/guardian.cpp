#include "backends/pipewire/muting/guardian.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "backends/pipewire/graph/graph.h"
#include "backends/pipewire/muting/hand_back.h"

namespace quenvar::audio::pw {

namespace {

// The guardian's life: wait for our end to close, then give back what it
// holds and remove the record of process `owner`.
[[noreturn]] void guard(int fd, pid_t owner) {
    std::uint32_t cookie = 0;
    Muted held;
    std::vector<std::uint8_t> message;
    for (;;) {
        const ssize_t size = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
        if (size < 0 && errno == EINTR) continue;
        if (size <= 0) break;  // our end closed: we are gone, one way or another
        message.resize(std::size_t(size));
        if (recv(fd, message.data(), message.size(), 0) != size) break;
        std::uint32_t newCookie = 0;
        Muted muted;
        if (decodeHeld(message, newCookie, muted)) {
            cookie = newCookie;
            held = std::move(muted);
        }
    }
    if (held.empty()) _exit(0);
    Graph graph;
    if (!graph.connect()) _exit(0);  // no server: the record stays for the next start
    {
        Graph::Lock lock(graph);
        // Another server instance: the links went with the old one.
        if (graph.cookie() == cookie) {
            // Our own links, if the session manager does not relink, must
            // outlive this process: they are made lingering.
            handBack(graph, held);
            graph.sync(1000);
        }
    }
    MuteRecord::remove(owner);
    _exit(0);
}

}  // namespace

std::vector<std::uint8_t> encodeHeld(std::uint32_t cookie, const Muted& muted) {
    nlohmann::json json = toJson(muted);
    json["cookie"] = cookie;
    const std::string text = json.dump();
    return {text.begin(), text.end()};
}

bool decodeHeld(const std::vector<std::uint8_t>& message, std::uint32_t& cookie, Muted& muted) {
    const auto json = nlohmann::json::parse(message.begin(), message.end(), nullptr, false);
    if (!json.is_object() || !json.contains("cookie") || !json["cookie"].is_number_unsigned()) return false;
    cookie = json["cookie"].get<std::uint32_t>();
    muted = mutedFromJson(json);
    return true;
}

std::unique_ptr<Guardian> Guardian::start() {
    int fds[2];
    // Datagrams in sequence: every list arrives whole or not at all.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
    const pid_t owner = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return nullptr;
    }
    if (pid == 0) {
        // Out of our session and process group, with no descriptor of ours
        // (a pipe to the parent held open here would hide our end from it).
        setsid();
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int signo : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE}) signal(signo, SIG_DFL);
        const int null = open("/dev/null", O_RDWR);
        for (int std = 0; std < 3; ++std) dup2(null, std);
        if (dup2(fds[1], 3) < 0) _exit(0);
        close_range(4, ~0U, 0);
        prctl(PR_SET_NAME, "quenvar-guard");
        guard(3, owner);
    }
    close(fds[1]);
    return std::unique_ptr<Guardian>(new Guardian(fds[0], pid));
}

Guardian::~Guardian() {
    if (fd_ >= 0) close(fd_);
}

void Guardian::hold(std::uint32_t cookie, const Muted& muted) {
    const auto message = encodeHeld(cookie, muted);
    // A guardian that is gone fails the send; nothing else to do then.
    [[maybe_unused]] ssize_t sent = send(fd_, message.data(), message.size(), MSG_NOSIGNAL);
}

}  // namespace quenvar::audio::pw

#include "backends/pipewire/guardian.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "backends/pipewire/graph.h"
#include "backends/pipewire/link_policy.h"

namespace quenvar::audio::pw {

namespace {

// The guardian's life: wait for our end to close, then put back what it holds.
[[noreturn]] void guard(int fd) {
    std::uint32_t cookie = 0;
    std::vector<RemovedLink> held;
    std::vector<std::uint8_t> message;
    for (;;) {
        const ssize_t size = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
        if (size < 0 && errno == EINTR) continue;
        if (size <= 0) break;  // our end closed: we are gone, one way or another
        message.resize(std::size_t(size));
        if (recv(fd, message.data(), message.size(), 0) != size) break;
        std::uint32_t newCookie = 0;
        std::vector<RemovedLink> links;
        if (decodeHeld(message, newCookie, links)) {
            cookie = newCookie;
            held = std::move(links);
        }
    }
    if (held.empty()) _exit(0);
    Graph graph;
    if (!graph.connect()) _exit(0);
    {
        Graph::Lock lock(graph);
        // Another server instance: the links went with the old one.
        if (graph.cookie() == cookie) {
            for (const auto& link : held) putBack(graph, link);
            graph.sync(1000);
        }
    }
    _exit(0);
}

}  // namespace

std::vector<std::uint8_t> encodeHeld(std::uint32_t cookie, const std::vector<RemovedLink>& links) {
    std::vector<std::uint8_t> message(sizeof cookie + links.size() * 2 * sizeof(std::uint64_t));
    std::uint8_t* at = message.data();
    std::memcpy(at, &cookie, sizeof cookie);
    at += sizeof cookie;
    for (const auto& link : links) {
        std::memcpy(at, &link.outPort, sizeof link.outPort);
        std::memcpy(at + sizeof link.outPort, &link.inPort, sizeof link.inPort);
        at += 2 * sizeof(std::uint64_t);
    }
    return message;
}

bool decodeHeld(const std::vector<std::uint8_t>& message, std::uint32_t& cookie, std::vector<RemovedLink>& links) {
    constexpr std::size_t pair = 2 * sizeof(std::uint64_t);
    if (message.size() < sizeof cookie || (message.size() - sizeof cookie) % pair != 0) return false;
    std::memcpy(&cookie, message.data(), sizeof cookie);
    links.clear();
    for (std::size_t at = sizeof cookie; at < message.size(); at += pair) {
        RemovedLink link;
        std::memcpy(&link.outPort, message.data() + at, sizeof link.outPort);
        std::memcpy(&link.inPort, message.data() + at + sizeof link.outPort, sizeof link.inPort);
        links.push_back(link);
    }
    return true;
}

std::unique_ptr<Guardian> Guardian::start() {
    int fds[2];
    // Datagrams in sequence: every list arrives whole or not at all.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return nullptr;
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
        guard(3);
    }
    close(fds[1]);
    return std::unique_ptr<Guardian>(new Guardian(fds[0], pid));
}

Guardian::~Guardian() {
    if (fd_ >= 0) close(fd_);
}

void Guardian::hold(std::uint32_t cookie, const std::vector<RemovedLink>& links) {
    const auto message = encodeHeld(cookie, links);
    // A guardian that is gone fails the send; nothing else to do then.
    [[maybe_unused]] ssize_t sent = send(fd_, message.data(), message.size(), MSG_NOSIGNAL);
}

}  // namespace quenvar::audio::pw

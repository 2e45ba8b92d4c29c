#include "runtime/file_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quenvar {

std::string readFileText(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(chunk, std::size_t(got));
    }
    ::close(fd);
    return text;
}

bool writeFileText(const std::string& path, std::string_view text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = true;
    while (ok && !text.empty()) {
        const ssize_t put = ::write(fd, text.data(), text.size());
        if (put < 0 && errno == EINTR) continue;
        ok = put > 0;
        if (ok) text.remove_prefix(std::size_t(put));
    }
    return ::close(fd) == 0 && ok;
}

}  // namespace quenvar

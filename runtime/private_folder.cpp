#include "runtime/private_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace quenvar {

namespace {

// A name for a file being written: its final name, a random part, and a
// suffix that no reader takes for a finished file.
std::string temporaryName(const std::string& name) {
    unsigned char random[8];
    if (getrandom(random, sizeof random, 0) != ssize_t(sizeof random)) return {};
    std::string text = "." + name + ".";
    char hex[3];
    for (unsigned char byte : random) {
        std::snprintf(hex, sizeof hex, "%02x", byte);
        text += hex;
    }
    return text + ".tmp";
}

bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t put = ::write(fd, text.data(), text.size());
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        text.remove_prefix(std::size_t(put));
    }
    return true;
}

}  // namespace

const char* PrivateFolder::name(Problem problem) {
    switch (problem) {
        case Problem::none: return "none";
        case Problem::noRuntimeDir: return "no-runtime-dir";
        case Problem::sharedRuntimeDir: return "shared-runtime-dir";
        case Problem::unsafeFolder: return "unsafe-folder";
    }
    return "unsafe-folder";
}

PrivateFolder PrivateFolder::open(const char* runtimeDir, const std::string& name, bool create) {
    if (runtimeDir == nullptr || runtimeDir[0] != '/') return {-1, Problem::noRuntimeDir};
    const int parent = ::open(runtimeDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return {-1, Problem::noRuntimeDir};
    struct stat info {};
    // The runtime folder: ours, and nobody else may add, rename or remove
    // anything in it.
    if (fstat(parent, &info) != 0 || info.st_uid != geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ::close(parent);
        return {-1, Problem::sharedRuntimeDir};
    }
    if (create && mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
        ::close(parent);
        return {-1, Problem::unsafeFolder};
    }
    const int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int openError = errno;
    ::close(parent);
    if (fd < 0) {
        if (!create && openError == ENOENT) return {};
        return {-1, Problem::unsafeFolder};
    }
    if (fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
        ::close(fd);
        return {-1, Problem::unsafeFolder};
    }
    return {fd, Problem::none};
}

PrivateFolder::~PrivateFolder() {
    if (fd_ >= 0) ::close(fd_);
}

PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), problem_(other.problem_) {}

PrivateFolder& PrivateFolder::operator=(PrivateFolder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        problem_ = other.problem_;
    }
    return *this;
}

bool PrivateFolder::write(const std::string& name, std::string_view text) const {
    if (fd_ < 0) return false;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const std::string temporary = temporaryName(name);
        if (temporary.empty()) return false;
        const int file =
            openat(fd_, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
        if (file < 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        const bool written = writeAll(file, text);
        if (::close(file) == 0 && written && renameat(fd_, temporary.c_str(), fd_, name.c_str()) == 0) return true;
        unlinkat(fd_, temporary.c_str(), 0);
        return false;
    }
    return false;
}

std::optional<std::string> PrivateFolder::read(const std::string& name, std::size_t limit) const {
    if (fd_ < 0) return std::nullopt;
    const int file = openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (file < 0) return std::nullopt;
    struct stat info {};
    std::optional<std::string> text;
    if (fstat(file, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() && info.st_size >= 0 &&
        std::size_t(info.st_size) <= limit) {
        text.emplace();
        char chunk[4096];
        for (;;) {
            const ssize_t got = ::read(file, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) text.reset();
            if (got <= 0) break;
            text->append(chunk, std::size_t(got));
            if (text->size() > limit) {
                text.reset();  // grew while being read
                break;
            }
        }
    }
    ::close(file);
    return text;
}

bool PrivateFolder::remove(const std::string& name) const { return fd_ >= 0 && unlinkat(fd_, name.c_str(), 0) == 0; }

std::vector<std::string> PrivateFolder::names() const {
    std::vector<std::string> result;
    if (fd_ < 0) return result;
    const int copy = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return result;
    DIR* listing = fdopendir(copy);
    if (listing == nullptr) {
        ::close(copy);
        return result;
    }
    rewinddir(listing);
    while (const dirent* entry = readdir(listing)) {
        const std::string_view entryName = entry->d_name;
        if (entryName != "." && entryName != "..") result.emplace_back(entryName);
    }
    closedir(listing);
    return result;
}

}  // namespace quenvar

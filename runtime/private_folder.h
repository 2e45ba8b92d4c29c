// A folder of our own under a runtime folder, for small files that must
// outlive the process (the mute record): nobody else may write it, swap it
// or plant a file in it for us to follow or read.
//
// Every operation goes through the folder's descriptor, so the folder that
// was checked is the one used: files are created under a random temporary
// name, exclusively, never through a link, mode 0600, and renamed into place;
// a file is read only when it is a regular file of ours, not a link, not
// larger than asked, opened without waiting (a FIFO named like a file of ours
// never blocks).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenvar {

class PrivateFolder {
public:
    // Why a folder cannot be used, as a "diag" names it.
    enum class Problem {
        none,
        noRuntimeDir,      // "no-runtime-dir": the runtime folder is unset, relative or not a folder
        sharedRuntimeDir,  // "shared-runtime-dir": it is another user's, or others may write in it
        unsafeFolder,      // "unsafe-folder": ours is not a folder of ours alone (a link, another
                           // user's, mode wider than 0700)
    };
    static const char* name(Problem problem);

    // `runtimeDir`/`name`, created 0700 when `create` and absent, once both
    // pass the checks above. Absent and not created: not open, no problem.
    static PrivateFolder open(const char* runtimeDir, const std::string& name, bool create);

    PrivateFolder() = default;
    ~PrivateFolder();
    PrivateFolder(PrivateFolder&& other) noexcept;
    PrivateFolder& operator=(PrivateFolder&& other) noexcept;
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    Problem problem() const { return problem_; }

    // Replaces (or creates) the file `name` with `text`, whole: written
    // aside and renamed, so a reader never sees half of it.
    bool write(const std::string& name, std::string_view text) const;
    // The whole file, when it is a regular file of ours of at most `limit`
    // bytes; nothing otherwise (absent, a link, a FIFO, another user's...).
    std::optional<std::string> read(const std::string& name, std::size_t limit) const;
    // Removes the entry (a link itself, never what it points to).
    bool remove(const std::string& name) const;
    // The names in the folder (no "." nor "..").
    std::vector<std::string> names() const;

private:
    PrivateFolder(int fd, Problem problem) : fd_(fd), problem_(problem) {}
    int fd_ = -1;
    Problem problem_ = Problem::none;
};

}  // namespace quenvar

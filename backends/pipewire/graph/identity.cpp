/*
 * Works out which application a client is and what to call it, from its properties and from its
 * process's files under /proc. identityOf tries, in order: a declared reverse-DNS application.id,
 * a Flatpak app ID, the desktop file a GIO launcher left in the environment, then a fixed table of
 * known executables. Only after all of these does it fall back to the declared plain word.
 * displayNameOf turns an identity into the Name of its desktop entry, searched across the XDG data
 * directories, else application.name. processStartTime and processAlive read /proc/<pid>/stat to
 * tell a running process from one that ended or whose pid was reused.
 */
#include "backends/pipewire/graph/identity.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "runtime/file_text.h"

namespace quenvar::audio::pw {

namespace {

std::string procPath(std::int32_t pid, const char* what) { return "/proc/" + std::to_string(pid) + "/" + what; }

// One value of a NUL-separated environment block.
std::optional<std::string> environValue(const std::string& environ, std::string_view key) {
    std::size_t pos = 0;
    while (pos < environ.size()) {
        std::size_t end = environ.find('\0', pos);
        if (end == std::string::npos) end = environ.size();
        std::string_view entry(environ.data() + pos, end - pos);
        // The entry must be longer than the key and have '=' right after it, so key "HOME" takes
        // "HOME=/h" as "/h" but skips "HOMEX=1"; "HOME=" gives an empty value, not nullopt.
        if (entry.size() > key.size() && entry.substr(0, key.size()) == key && entry[key.size()] == '=')
            return std::string(entry.substr(key.size() + 1));
        // Steps past the NUL; when the last entry has no trailing NUL, end is size() and pos
        // becomes size()+1, which ends the loop.
        pos = end + 1;
    }
    return std::nullopt;
}

// A value of a key in one group of a desktop-entry style file.
std::optional<std::string> iniValue(const std::string& text, std::string_view group, std::string_view key) {
    bool inGroup = false;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view line(text.data() + start, end - start);
        start = end + 1;
        // A header sets inGroup for the lines after it: "[Desktop Entry]" matches group "Desktop
        // Entry" only at exactly 13+2 characters.
        if (!line.empty() && line.front() == '[') {
            // Compared in place: the concatenated "[" + group + "]" set off a
            // false -Wrestrict in GCC 12's Release builds (GCC bug 105651).
            inGroup =
                line.size() == group.size() + 2 && line.back() == ']' && line.compare(1, group.size(), group) == 0;
            continue;
        }
        // The first matching line in the group wins; spaces are allowed around '=', so "Name =
        // Foo" gives "Foo", while "NameX=..." and "Name[de]=..." fail the '=' check below.
        if (!inGroup || line.size() <= key.size() || line.compare(0, key.size(), key) != 0) continue;
        std::size_t pos = key.size();
        while (pos < line.size() && line[pos] == ' ') ++pos;
        if (pos < line.size() && line[pos] == '=') {
            ++pos;
            while (pos < line.size() && line[pos] == ' ') ++pos;
            return std::string(line.substr(pos));
        }
    }
    return std::nullopt;
}

std::optional<std::string> nonEmpty(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

std::optional<std::string> flatpakAppId(const Props& props, std::int32_t pid) {
    if (auto id = nonEmpty(prop(props, "pipewire.access.portal.app_id"))) return id;
    if (pid <= 0) return std::nullopt;
    // Through /proc/<pid>/root the sandbox's own root is read, where .flatpak-info names the app
    // under [Application]; an empty read gives no ID.
    std::string info = readFileText(procPath(pid, "root/.flatpak-info"));
    if (info.empty()) return std::nullopt;
    return iniValue(info, "Application", "name");
}

std::optional<std::string> desktopFileId(std::int32_t pid) {
    if (pid <= 0) return std::nullopt;
    std::string environ = readFileText(procPath(pid, "environ"));
    auto launchedPid = environValue(environ, "GIO_LAUNCHED_DESKTOP_FILE_PID");
    auto file = environValue(environ, "GIO_LAUNCHED_DESKTOP_FILE");
    // The variables pass on to every child of the launched process: only the
    // launched process itself is that application.
    if (!file || !launchedPid || *launchedPid != std::to_string(pid)) return std::nullopt;
    // With no slash, find_last_of gives npos, and npos + 1 wraps to 0, so the whole string is
    // kept; "/x/org.gnome.Totem.desktop" becomes "org.gnome.Totem".
    std::string name = file->substr(file->find_last_of('/') + 1);
    constexpr std::string_view suffix = ".desktop";
    // A bare ".desktop" is not stripped to nothing; it is returned as it stands.
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        name.resize(name.size() - suffix.size());
    return nonEmpty(name);
}

std::string executableOf(const Props& props, std::int32_t pid) {
    if (auto binary = prop(props, "application.process.binary"); !binary.empty()) return std::string(binary);
    if (pid <= 0) return {};
    // The kernel ends comm with a newline, trimmed below.
    std::string comm = readFileText(procPath(pid, "comm"));
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0')) comm.pop_back();
    return comm;
}

std::string_view dataHome() {
    // Computed once, on the first call: XDG_DATA_HOME, else $HOME/.local/share, else empty (no
    // user directory is searched).
    static const std::string home = [] {
        if (const char* value = std::getenv("XDG_DATA_HOME"); value && *value) return std::string(value);
        if (const char* value = std::getenv("HOME"); value && *value) return std::string(value) + "/.local/share";
        return std::string();
    }();
    return home;
}

}  // namespace

std::optional<std::string> identityOfExecutable(std::string_view executable) {
    // Strip a path and a trailing version number ("ardour8", "waveform13").
    if (auto slash = executable.find_last_of('/'); slash != std::string_view::npos)
        executable = executable.substr(slash + 1);
    std::string_view base = executable;
    while (!base.empty() && base.back() >= '0' && base.back() <= '9') base.remove_suffix(1);
    // A name made only of digits keeps itself rather than matching on "".
    if (base.empty()) base = executable;

    static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> table{{
        {"spotify", "com.spotify.client"},
        {"google-chrome", "com.google.chrome"},
        {"google-chrome-stable", "com.google.chrome"},
        {"google-chrome-beta", "com.google.chrome"},
        {"chrome", "com.google.chrome"},
        {"chromium", "org.chromium.chromium"},
        {"chromium-browser", "org.chromium.chromium"},
        {"firefox", "org.mozilla.firefox"},
        {"firefox-esr", "org.mozilla.firefox"},
        {"vlc", "org.videolan.vlc"},
        {"reaper", "com.cockos.reaper"},
        {"bitwig-studio", "com.bitwig.studio"},
        {"BitwigStudio", "com.bitwig.studio"},
        {"ardour", "org.ardour.ardour"},
        {"lmms", "io.lmms.lmms"},
        {"qtractor", "org.rncbc.qtractor"},
        {"zrythm", "org.zrythm.zrythm"},
        {"renoise", "com.renoise.renoise"},
        {"waveform", "com.tracktion.waveform"},
        {"Waveform", "com.tracktion.waveform"},
        {"tracktion", "com.tracktion.waveform"},
        {"Tracktion", "com.tracktion.waveform"},
    }};
    // Both the full name and the stripped base are tried, so "google-chrome-stable" matches
    // directly and "ardour8" matches as "ardour".
    for (const auto& [name, identity] : table)
        if (name == executable || name == base) return std::string(identity);
    return std::nullopt;
}

bool isReverseDns(std::string_view id) {
    const std::size_t dot = id.find('.');
    // At least one dot, neither first nor last: "org.x" passes, "mpv", ".x" and "x." do not. An
    // empty id fails at npos before back() is reached.
    return dot != std::string_view::npos && dot > 0 && id.back() != '.';
}

std::optional<std::string> identityOf(const Props& props, std::int32_t pid) {
    // A plain word ("mpv", as every program built on that player's library
    // sends) names no application by itself: the rules below know better,
    // and it is kept only when none of them knows the process.
    auto declared = nonEmpty(prop(props, "application.id"));
    // A declared reverse-DNS ID wins outright and no /proc file is read.
    if (declared && isReverseDns(*declared)) return declared;
    if (auto id = flatpakAppId(props, pid)) return id;
    if (auto id = desktopFileId(pid)) return id;
    if (std::string executable = executableOf(props, pid); !executable.empty())
        if (auto id = identityOfExecutable(executable)) return id;
    // The plain word, or nullopt when none was declared.
    return declared;
}

std::optional<std::string> displayNameOf(const Props& props, const std::optional<std::string>& identity) {
    if (identity) {
        std::vector<std::string> dirs;
        if (!dataHome().empty()) dirs.emplace_back(dataHome());
        const char* dataDirs = std::getenv("XDG_DATA_DIRS");
        std::string list = dataDirs && *dataDirs ? dataDirs : "/usr/local/share:/usr/share";
        // The system Flatpak exports are always searched, after the user and system directories.
        list += ":/var/lib/flatpak/exports/share";
        std::size_t pos = 0;
        // Empty entries (as in "a::b", or a leading or trailing ':') are skipped by the end > pos
        // check.
        while (pos <= list.size()) {
            std::size_t end = list.find(':', pos);
            if (end == std::string::npos) end = list.size();
            if (end > pos) dirs.push_back(list.substr(pos, end - pos));
            pos = end + 1;
        }
        for (const auto& dir : dirs) {
            std::string entry = readFileText(dir + "/applications/" + *identity + ".desktop");
            if (entry.empty()) continue;
            // The first directory whose entry has a non-empty Name wins, so the user's own entries
            // come before the system's.
            if (auto name = iniValue(entry, "Desktop Entry", "Name"); name && !name->empty()) return name;
        }
    }
    return nonEmpty(prop(props, "application.name"));
}

std::uint64_t processStartTime(std::int32_t pid) {
    if (pid <= 0) return 0;
    std::string stat = readFileText(procPath(pid, "stat"));
    // Field 22 (starttime) counts from after the command name, which is in
    // parentheses and may itself hold spaces.
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    // The fields are counted from the last ')': field 3 (the state) is the first one after it. For
    // "12 (a b) S 1 ...", "S" is field 3.
    const char* field = stat.c_str() + close + 1;
    for (int index = 3; index <= 22; ++index) {
        while (*field == ' ') ++field;
        // A stat too short to reach field 22, or one that could not be read, gives 0.
        if (*field == '\0') return 0;
        if (index == 22) return std::strtoull(field, nullptr, 10);
        while (*field != ' ' && *field != '\0') ++field;
    }
    return 0;
}

bool processAlive(std::int32_t pid, std::uint64_t startTime) {
    if (pid <= 0) return false;
    // Signal 0 only checks for the process. ESRCH alone means it is gone; EPERM (someone else's
    // process) still counts as alive.
    if (kill(pid, 0) != 0 && errno == ESRCH) return false;
    // A process that has ended but whose parent has not reaped it yet (a
    // zombie, state Z, or X while it goes) runs no code any more.
    const std::string stat = readFileText(procPath(pid, "stat"));
    if (const std::size_t close = stat.rfind(')'); close != std::string::npos && close + 2 < stat.size()) {
        // The state letter sits two characters after ')', past the space.
        const char state = stat[close + 2];
        if (state == 'Z' || state == 'X') return false;
    }
    std::uint64_t now = processStartTime(pid);
    // A start time unknown on either side counts as alive; a different one means the pid now
    // belongs to another process.
    return now == 0 || startTime == 0 || now == startTime;
}

}  // namespace quenvar::audio::pw

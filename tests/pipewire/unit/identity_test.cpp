// Who a process is, from what its client and streams say and from the table
// of well-known executable names (no /proc reads: PID 0).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "backends/pipewire/graph/identity.h"

namespace quenvar::audio::pw {
namespace {

// One row of the executable table: the name handed to identityOfExecutable and the identity
// expected, nullopt where the name must not be recognised.
struct ExecutableCase {
    const char* executable;
    std::optional<std::string> identity;
};

// Holds no state of its own; gtest makes one test instance for each row given to
// INSTANTIATE_TEST_SUITE_P below.
class Executables : public ::testing::TestWithParam<ExecutableCase> {};

TEST_P(Executables, MapToTheirApplication) {
    // These rows get no generated names, so the streamed executable is what tells a maintainer
    // which row failed.
    EXPECT_EQ(identityOfExecutable(GetParam().executable), GetParam().identity) << GetParam().executable;
}

// The rows pin the matching rules: "ardour8" and "waveform13" drop their trailing digits to reach
// a table entry. "8" alone, the empty string and "/usr/bin/" leave no usable name and expect
// nullopt.
INSTANTIATE_TEST_SUITE_P(
    Table, Executables,
    ::testing::Values(
        ExecutableCase{"spotify", "com.spotify.client"}, ExecutableCase{"google-chrome-stable", "com.google.chrome"},
        ExecutableCase{"chrome", "com.google.chrome"},
        ExecutableCase{"/opt/google/chrome/chrome", "com.google.chrome"},  // a path: its last part
        ExecutableCase{"chromium-browser", "org.chromium.chromium"},
        ExecutableCase{"firefox-esr", "org.mozilla.firefox"}, ExecutableCase{"BitwigStudio", "com.bitwig.studio"},
        ExecutableCase{"ardour8", "org.ardour.ardour"},  // a trailing version number is ignored
        ExecutableCase{"waveform13", "com.tracktion.waveform"}, ExecutableCase{"Waveform", "com.tracktion.waveform"},
        ExecutableCase{"reaper", "com.cockos.reaper"},
        // Exact names only: no other case, no prefix, no suffix.
        ExecutableCase{"Spotify", std::nullopt}, ExecutableCase{"spotify-launcher", std::nullopt},
        ExecutableCase{"chrome_crashpad_handler", std::nullopt}, ExecutableCase{"xreaper", std::nullopt},
        ExecutableCase{"8", std::nullopt}, ExecutableCase{"", std::nullopt},
        ExecutableCase{"/usr/bin/", std::nullopt}));

// One row for identityOf: name becomes the test's suffix, props are the client and stream
// properties, and identity is the expected answer.
struct PropsCase {
    const char* name;
    Props props;
    std::optional<std::string> identity;
};

// gtest finds this overload through argument lookup, so a failure prints the case name instead of
// a byte dump of the struct.
void PrintTo(const PropsCase& c, std::ostream* os) { *os << c.name; }

class FromProperties : public ::testing::TestWithParam<PropsCase> {};

// The rows below trace the order: a dotted application.id wins as it stands, then the portal
// app_id, then the executable table, and a plain application.id only when none of these answers.
TEST_P(FromProperties, FirstRuleThatAnswersWins) { EXPECT_EQ(identityOf(GetParam().props, 0), GetParam().identity); }

// The lambda makes each row's name the test name, so names must stay unique and made of identifier
// characters.
INSTANTIATE_TEST_SUITE_P(
    Rules, FromProperties,
    ::testing::Values(
        PropsCase{"applicationIdKeepsItsCase",
                  {{"application.id", "com.spotify.Client"}, {"application.process.binary", "chrome"}},
                  "com.spotify.Client"},
        PropsCase{"portalAppIdBeforeTheExecutable",
                  {{"pipewire.access.portal.app_id", "org.mozilla.firefox"}, {"application.process.binary", "vlc"}},
                  "org.mozilla.firefox"},
        PropsCase{"executableFromTheTable", {{"application.process.binary", "ardour7"}}, "org.ardour.ardour"},
        PropsCase{"emptyApplicationIdIsNoAnswer",
                  {{"application.id", ""}, {"application.process.binary", "spotify"}},
                  "com.spotify.client"},
        // A plain word is no reverse-DNS ID: the later rules still run, and
        // it stands only when none of them answers.
        PropsCase{"plainApplicationIdGivesWayToTheExecutable",
                  {{"application.id", "spotify"}, {"application.process.binary", "spotify"}},
                  "com.spotify.client"},
        PropsCase{"plainApplicationIdGivesWayToThePortal",
                  {{"application.id", "mpv"}, {"pipewire.access.portal.app_id", "io.mpv.Mpv"}},
                  "io.mpv.Mpv"},
        PropsCase{"plainApplicationIdWhenNothingElseKnows",
                  {{"application.id", "mpv"}, {"application.process.binary", "mpv"}},
                  "mpv"},
        PropsCase{"dotAtAnEndIsNoReverseDns",
                  {{"application.id", "vlc."}, {"application.process.binary", "vlc"}},
                  "org.videolan.vlc"},
        PropsCase{"unknownExecutable", {{"application.process.binary", "other-player"}}, std::nullopt},
        PropsCase{"nothingAtAll", {}, std::nullopt}),
    [](const auto& param) { return std::string(param.param.name); });

// The display name from the desktop entry named after the identity, found
// through XDG_DATA_DIRS; application.name when the entry gives none.
struct DesktopCase {
    const char* name;
    // When this is null, no file is written, but the applications folder is still made, so the
    // lookup finds a folder with no entry in it.
    const char* entry;  // the .desktop file's text; null: no file
    std::optional<std::string> display;
};

void PrintTo(const DesktopCase& c, std::ostream* os) { *os << c.name; }

class DesktopEntries : public ::testing::TestWithParam<DesktopCase> {};

// Each case builds a private data folder holding applications/org.quenvar.Example.desktop and
// makes it the only XDG_DATA_DIRS entry. It then restores the variable and removes what it made.
TEST_P(DesktopEntries, NameTheApplication) {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a
    // pointer to a literal.
    char dir[] = "/tmp/quenvar-desktop-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string applications = std::string(dir) + "/applications";
    const std::string file = applications + "/org.quenvar.Example.desktop";
    ASSERT_EQ(mkdir(applications.c_str(), 0700), 0);
    // The temporary ofstream flushes and closes at the end of this statement, before displayNameOf
    // reads the file.
    if (GetParam().entry) std::ofstream(file) << GetParam().entry;
    const char* before = std::getenv("XDG_DATA_DIRS");
    // The value is copied because setenv below may invalidate the pointer getenv returned.
    const std::string kept = before ? before : "";
    setenv("XDG_DATA_DIRS", dir, 1);
    // The fallback name "from-props" is what the last three rows expect when the entry gives no
    // usable Name.
    EXPECT_EQ(displayNameOf({{"application.name", "from-props"}}, "org.quenvar.Example"), GetParam().display);
    // EXPECT_EQ does not return on failure, so the environment is restored even when the
    // comparison fails.
    if (before) setenv("XDG_DATA_DIRS", kept.c_str(), 1);
    else unsetenv("XDG_DATA_DIRS");
    // The file goes first and the folders after it, innermost first, because rmdir removes only
    // empty folders. The failing remove in the noEntry case is ignored.
    std::remove(file.c_str());
    rmdir(applications.c_str());
    rmdir(dir);
}

// Only the plain Name key inside [Desktop Entry] counts, even with spaces around "=" or no final
// newline. Name[fr], NameX, Nameless and an empty value do not.
INSTANTIATE_TEST_SUITE_P(
    Files, DesktopEntries,
    ::testing::Values(DesktopCase{"nameOfTheDesktopEntryGroup",
                                  "[Desktop Entry]\nType=Application\nName=Example Player\nName[fr]=Lecteur\n",
                                  "Example Player"},
                      DesktopCase{"spacesAroundTheEqualsSign", "[Desktop Entry]\nName = Spaced Out\n", "Spaced Out"},
                      DesktopCase{"lastLineWithoutNewline", "# comment\n[Desktop Entry]\nName=Last", "Last"},
                      DesktopCase{"otherGroupsDoNotCount",
                                  "[Desktop Action new]\nName=New Window\n[Desktop Entry]\nNameless=1\nName=Right\n",
                                  "Right"},
                      DesktopCase{"onlyLocalisedNames", "[Desktop Entry]\nName[fr]=Lecteur\nNameX=No\n", "from-props"},
                      DesktopCase{"emptyName", "[Desktop Entry]\nName=\n", "from-props"},
                      DesktopCase{"noEntry", nullptr, "from-props"}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace quenvar::audio::pw

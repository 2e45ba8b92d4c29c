#!/usr/bin/env python3
"""Checks that the macOS workflow installs every package the Mac build needs.

    mac-packages.py CMAKE_CACHE WORKFLOW

CMAKE_CACHE is the CMakeCache.txt of a build configured as on a Mac
(scripts/darwin-configure.sh makes one; the host's packages stand in for
Homebrew's there, so a package the workflow forgets is found here and missing
only on the Mac). What that configuration required is read from the cache:
the modules of every pkg_check_modules(... REQUIRED ...) and the packages and
headers found by find_package / find_path / find_library. Each maps to its
Homebrew formula (the table below); the workflow's `brew install` line must
name it. A requirement the table does not know is an error too: a new
dependency needs its formula written down. Prints one line per problem and
exits 1 when there is any, 0 otherwise.
"""
import re
import sys

# pkg-config module -> Homebrew formulas that provide it (any one will do).
MODULES = {
    "sndfile": ("libsndfile",),
    "cairo": ("cairo",),
    "fontconfig": ("fontconfig", "cairo"),  # a dependency of cairo's formula
    "libebur128": ("libebur128",),
    "fftw3f": ("fftw",),
    "ncursesw": ("ncurses",),
    "samplerate": ("libsamplerate",),
}
# Cache entry set by a find_* call -> Homebrew formulas.
FOUND = {
    "GTest_DIR": ("googletest",),
    "nlohmann_json_DIR": ("nlohmann-json",),
    "benchmark_DIR": ("google-benchmark",),
    "ASIO_INCLUDE": ("asio",),
    "SAMPLERATE_INCLUDE_DIR": ("libsamplerate",),
    "VALIJSON_INCLUDE": ("valijson",),
}
# What every configuration needs: the generator and pkg-config itself.
ALWAYS = {"ninja": ("ninja",), "pkg-config": ("pkgconf", "pkg-config")}
# Cache entries of find_* calls that are not packages to install.
NOT_PACKAGES = re.compile(r"^(CMAKE_|QUENVAR_|pkgcfg_lib_|Python3?_|PKG_CONFIG|_|SAMPLERATE_STATIC$|SAMPLERATE_SHARED$|"
                          r"GNUSTEP_|BLOCKS_RUNTIME$|DPKG_DEB$|Threads|FETCHCONTENT)")


def requirements(cache_text):
    """(what, formulas) pairs the configuration required."""
    wanted = [(name, formulas) for name, formulas in ALWAYS.items()]
    problems = []
    for line in cache_text.splitlines():
        m = re.match(r"^__pkg_config_arguments_(\w+):INTERNAL=(.*)$", line)
        if m:
            args = m.group(2).split(";")
            if "REQUIRED" not in args:
                continue
            for module in args:
                if module in ("REQUIRED", "QUIET", "IMPORTED_TARGET", "GLOBAL", "NO_CMAKE_PATH",
                              "NO_CMAKE_ENVIRONMENT_PATH") or not module:
                    continue
                module = re.split(r"[<>=]", module)[0]
                if module in MODULES:
                    wanted.append((f"pkg-config module {module}", MODULES[module]))
                else:
                    problems.append(f"pkg-config module {module} ({m.group(1)}): no Homebrew formula known; "
                                    "add it to scripts/mac-packages.py")
            continue
        m = re.match(r"^(\w+):(PATH|FILEPATH)=(.*)$", line)
        if not m or NOT_PACKAGES.match(m.group(1)):
            continue
        entry, value = m.group(1), m.group(3)
        if value.endswith("-NOTFOUND"):
            continue
        if entry in FOUND:
            wanted.append((entry, FOUND[entry]))
        else:
            problems.append(f"{entry}: found by the Mac configuration, no Homebrew formula known; "
                            "add it to scripts/mac-packages.py")
    return wanted, problems


def installed(workflow_text):
    names = set()
    for m in re.finditer(r"brew install\s+([^\n]*)", workflow_text):
        names.update(word for word in m.group(1).split() if not word.startswith("-"))
    return names


def main(argv):
    if len(argv) == 2 and argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return 0
    if len(argv) != 3:
        print("usage: mac-packages.py CMAKE_CACHE WORKFLOW", file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        cache = f.read()
    with open(argv[2], encoding="utf-8") as f:
        workflow = f.read()
    wanted, problems = requirements(cache)
    brewed = installed(workflow)
    if not brewed:
        problems.append(f"{argv[2]}: no `brew install` line")
    for what, formulas in wanted:
        if brewed and not brewed.intersection(formulas):
            problems.append(f"{what}: the workflow installs none of {', '.join(formulas)}")
    for line in problems:
        print(f"mac-packages: {line}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

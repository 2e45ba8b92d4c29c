#!/usr/bin/env python3
"""The check that the macOS workflow installs what the Mac build needs
(scripts/mac-packages.py), on small caches and workflows.

    mac_packages_test.py CHECKER
"""
import os
import subprocess
import sys
import tempfile

BASE_CACHE = [
    "GTest_DIR:PATH=/usr/lib/cmake/GTest",
    "nlohmann_json_DIR:PATH=/usr/share/cmake/nlohmann_json",
    "ASIO_INCLUDE:PATH=/usr/include",
    "SAMPLERATE_STATIC:FILEPATH=/opt/homebrew/lib/libsamplerate.a",
    "pkgcfg_lib_SNDFILE_sndfile:FILEPATH=/usr/lib/libsndfile.so",
    "CMAKE_MAKE_PROGRAM:FILEPATH=/usr/bin/ninja",
    "__pkg_config_arguments_SNDFILE:INTERNAL=REQUIRED;IMPORTED_TARGET;sndfile",
    "__pkg_config_arguments_NCURSESW:INTERNAL=IMPORTED_TARGET;ncursesw",
]
BASE_BREW = "ninja pkgconf nlohmann-json asio googletest libsndfile"

# name, cache lines added, brew line, problems expected (substrings; none: passes)
CASES = [
    ("everything installed", [], BASE_BREW, []),
    ("a required module not installed", [], "ninja pkgconf nlohmann-json asio googletest",
     ["pkg-config module sndfile: the workflow installs none of libsndfile"]),
    ("an optional module is not required", [], BASE_BREW, []),
    ("a module found through another formula",
     ["__pkg_config_arguments_CAIRO:INTERNAL=REQUIRED;IMPORTED_TARGET;cairo;fontconfig"], BASE_BREW + " cairo", []),
    ("a module with a version", ["__pkg_config_arguments_F:INTERNAL=REQUIRED;fftw3f>=3.3"], BASE_BREW,
     ["fftw3f: the workflow installs none of fftw"]),
    ("an unknown module", ["__pkg_config_arguments_X:INTERNAL=REQUIRED;IMPORTED_TARGET;libfoo"], BASE_BREW,
     ["pkg-config module libfoo (X): no Homebrew formula known"]),
    ("an unknown package found", ["Foo_DIR:PATH=/usr/lib/cmake/Foo"], BASE_BREW, ["Foo_DIR: found"]),
    ("a package not found is not needed", ["benchmark_DIR:PATH=benchmark_DIR-NOTFOUND"], BASE_BREW, []),
    ("a package found but not installed", ["benchmark_DIR:PATH=/usr/lib/cmake/benchmark"], BASE_BREW,
     ["benchmark_DIR: the workflow installs none of google-benchmark"]),
    ("no brew line at all", [], None, ["no `brew install` line"]),
]


def main():
    checker = sys.argv[1]
    failures = 0
    with tempfile.TemporaryDirectory() as d:
        for name, extra, brew, expected in CASES:
            cache = os.path.join(d, "CMakeCache.txt")
            workflow = os.path.join(d, "macos.yml")
            with open(cache, "w") as f:
                f.write("\n".join(BASE_CACHE + extra) + "\n")
            with open(workflow, "w") as f:
                f.write("jobs:\n  b:\n    steps:\n")
                if brew is not None:
                    f.write(f"      - run: brew install {brew}\n")
            r = subprocess.run([sys.executable, checker, cache, workflow], capture_output=True, text=True)
            ok = (r.returncode == (1 if expected else 0) and all(e in r.stdout for e in expected)
                  and len(r.stdout.splitlines()) == len(expected))
            if not ok:
                failures += 1
                print(f"FAIL {name}: status {r.returncode}, output:\n{r.stdout}{r.stderr}")
    print(f"{len(CASES) - failures} of {len(CASES)} cases pass")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

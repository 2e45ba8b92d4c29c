#!/usr/bin/env bash
# Configures and generates the build as CMake would on a Mac (macOS branch of
# every CMakeLists.txt, the Core Audio backend as quenvar-tap, no PipeWire),
# on this machine, without building: so that a target used on the wrong
# platform, or a CMake mistake in a macOS-only branch, fails here rather than
# on the first Mac. Every link item that could name a target must name one
# (CMAKE_LINK_LIBRARIES_ONLY_TARGETS), which turns a library that exists only
# on Linux into an error at generation instead of a "cannot find -l…" at link
# time on the Mac. The host's packages stand in for Homebrew's. Every file
# that build compiles, tests included, is then searched for calls and headers
# that exist only on Linux outside a Linux-only branch
# (scripts/linux-only-calls.py): the macOS SDK lacks them. Last, the macOS
# workflow's `brew install` must provide every package that configuration
# required (scripts/mac-packages.py).
#   scripts/darwin-configure.sh [source tree]   (default: this checkout)
# Exit status 0 when both configurations generate, 1 otherwise.
set -euo pipefail
case "${1:-}" in
  -h | --help) sed -n '2,16s/^# \{0,1\}//p' "$0"; exit 0 ;;
esac
here="$(cd "$(dirname "$0")/.." && pwd)"
source_dir="$(cd "${1:-$here}" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
clang="$(command -v clang++ || command -v clang++-14)"
arch="$(gcc -print-multiarch 2>/dev/null || echo x86_64-linux-gnu)"

status=0
# The workflow's configuration, and the default one. Nothing is linked here,
# so Homebrew's static resampler (which macOS requires) is named, not found.
for bench in OFF ON; do
  build="$work/bench-$bench"
  if ! cmake -S "$source_dir" -B "$build" -G Ninja --toolchain "$here/cmake/darwin-configure.cmake" \
      -DCMAKE_CXX_COMPILER="$clang" -DCMAKE_OBJCXX_COMPILER="$clang" -DCMAKE_LIBRARY_ARCHITECTURE="$arch" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENVAR_WERROR=ON -DQUENVAR_BENCH=$bench \
      -DCMAKE_LINK_LIBRARIES_ONLY_TARGETS=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
      -DSAMPLERATE_STATIC=/opt/homebrew/lib/libsamplerate.a >"$work/log" 2>&1; then
    grep -v -e '^-- ' "$work/log" >&2 || true
    echo "darwin-configure: the macOS configuration (QUENVAR_BENCH=$bench) fails" >&2
    status=1
    continue
  fi
  # What a Mac builds: quenvar-tap from the Core Audio backend with its
  # checks, and nothing of the Linux audio server.
  targets="$(ninja -C "$build" -t targets all)"
  for expected in '^quenvar-tap:' 'checks\.mm\.o:' 'entry\.mm\.o:'; do
    if ! grep -q "$expected" <<<"$targets"; then
      echo "darwin-configure: the macOS build has no target matching $expected" >&2
      status=1
    fi
  done
  if grep -q -e 'quenvar-tap-ca:' -e '/pipewire/' <<<"$targets"; then
    echo "darwin-configure: the macOS build would build Linux-only code:" >&2
    grep -e 'quenvar-tap-ca:' -e '/pipewire/' <<<"$targets" | head -5 >&2
    status=1
  fi
  # The workflow's configuration must find every package it needs among
  # what the workflow installs (here the host's packages stand in for them).
  if [ "$bench" = OFF ] &&
    ! python3 "$here/scripts/mac-packages.py" "$build/CMakeCache.txt" "$source_dir/.github/workflows/macos.yml" >&2; then
    echo "darwin-configure: the macOS workflow does not install what its build needs" >&2
    status=1
  fi
  if ! python3 "$here/scripts/linux-only-calls.py" "$build/compile_commands.json" "$source_dir" >&2; then
    echo "darwin-configure: the macOS build (QUENVAR_BENCH=$bench) compiles Linux-only calls" >&2
    status=1
  fi
done
[ $status -eq 0 ] && echo "darwin-configure: the macOS configuration generates"
exit $status

#!/usr/bin/env bash
# The parent library as an outside project gets it: a fresh build tree that
# builds only the library, `cmake --install --component dev` into a fresh
# prefix, then examples/parent-example.cpp built against that prefix with
# find_package(QuenvarParent) and with pkg-config, and each run on the
# simulated system.
#   tests/package/consumer.sh SOURCE_DIR QUENVAR_TAP_SIM
set -euo pipefail
source=$(cd "$1" && pwd)
sim=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "consumer: $*" >&2; exit 1; }
run() { "$@" >"$work/log" 2>&1 || { cat "$work/log"; fail "failed: $*"; }; }

echo "consumer: configuring a tree of its own and building only the parent library"
run cmake -S "$source" -B "$work/build" -G Ninja -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release
run cmake --build "$work/build" --target quenvar_parent
[ ! -e "$work/build/quenvar-tap-sim" ] || fail "the capture was built too"
run cmake --install "$work/build" --component dev --prefix "$work/prefix"
for file in include/quenvar/parent/session.h lib/libquenvar-parent.a lib/cmake/QuenvarParent/QuenvarParentConfig.cmake \
  lib/cmake/QuenvarParent/QuenvarParentConfigVersion.cmake lib/pkgconfig/quenvar-parent.pc \
  share/quenvar/status-events.schema.json; do
  [ -f "$work/prefix/$file" ] || fail "the dev component lacks $file"
done
[ ! -e "$work/prefix/bin" ] || fail "the dev component installed executables: $(ls "$work/prefix/bin")"

# A second of the built-in scenario's DAW: the example says how many frames at which rate.
check_run() {
  local out
  out=$(QUENVAR_SIM= "$1" "$sim" 1 2>&1) || fail "$1 failed: $out"
  [[ $out =~ ([0-9]+)\ frames\ at\ 48000\ Hz ]] && [ "${BASH_REMATCH[1]}" -gt 0 ] || fail "$1 said: $out"
}

echo "consumer: find_package(QuenvarParent) and quenvar::parent"
run cmake -S "$source/tests/package/consumer" -B "$work/app" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" \
  -DEXAMPLE_SOURCE="$source/examples/parent-example.cpp"
run cmake --build "$work/app"
check_run "$work/app/parent-example"

echo "consumer: pkg-config quenvar-parent"
export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
cflags=$(pkg-config --cflags quenvar-parent) || fail "pkg-config --cflags"
libs=$(pkg-config --libs quenvar-parent) || fail "pkg-config --libs"
# shellcheck disable=SC2086 # the flags are words
run c++ $cflags "$source/examples/parent-example.cpp" -o "$work/pc-example" $libs
check_run "$work/pc-example"
echo "consumer: the installed parent library builds and runs the example both ways"

#!/usr/bin/env bash
# Builds the Debian packages from a build folder (quenvar-tap: the tools;
# libquenvar-parent-dev: the parent library's development files), installs
# them with dpkg into a scratch root (its own dpkg database: the machine's is
# left alone) and runs what they installed, as a user of the packages would.
#   tests/package/check-package.sh BUILD_DIR VERSION
set -euo pipefail
build=$1
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check-package: $*" >&2; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack failed"; }
debs=("$work"/out/quenvar-tap_"$version"_*.deb)
[ -f "${debs[0]}" ] || fail "no quenvar-tap_${version}_*.deb in: $(ls "$work/out")"
deb=${debs[0]}
devs=("$work"/out/libquenvar-parent-dev_"$version"_*.deb)
[ -f "${devs[0]}" ] || fail "no libquenvar-parent-dev_${version}_*.deb in: $(ls "$work/out")"
dev=${devs[0]}
# Each package holds its own part, and nothing of the other's.
dpkg-deb -c "$deb" | grep -q '/include/' && fail "the tools package holds headers"
dpkg-deb -c "$dev" | grep -q '/bin/' && fail "the dev package holds executables"

# What the package says it needs: the libraries the executables link.
depends=$(dpkg-deb -f "$deb" Depends)
for needed in libpipewire-0.3-0 libstdc++6 libc6; do
  [[ $depends == *"$needed"* ]] || fail "Depends lacks $needed: $depends"
done

root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
# The scratch database knows none of the dependencies: the machine has them.
dpkg --root="$root" --force-depends --force-not-root --log=/dev/null -i "$deb" "$dev" >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log"; fail "dpkg -i failed"; }
for package in quenvar-tap libquenvar-parent-dev; do
  dpkg --root="$root" -s "$package" | grep -q '^Status: install ok installed' || fail "$package not installed"
done

for executable in quenvar-tap quenvar-tap-sim quenvar-meter; do
  got=$("$root/usr/bin/$executable" --version) || fail "$executable --version failed"
  [ "$got" = "$version" ] || [ "$got" = "$executable $version" ] || fail "$executable --version: '$got', not '$version'"
  "$root/usr/bin/$executable" --help | head -1 | grep -q "^usage: $executable " || fail "$executable --help"
done
# The installed capture runs: the built-in scenario, stopped as a parent stops it.
QUENVAR_SIM= "$root/usr/bin/quenvar-tap-sim" >"$work/pcm" 2>"$work/events" &
pid=$!
# Until the first audio block has been handled (its "diag"), and a little more.
for _ in $(seq 150); do grep -q '"buffers"' "$work/events" && break; sleep 0.1; done
sleep 0.3
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || fail "installed quenvar-tap-sim ended with status $status: $(cat "$work/events")"
[ -s "$work/pcm" ] || fail "installed quenvar-tap-sim wrote no PCM"
for doc in README.md CHANGELOG.md docs/capture.md docs/simulated-audio.md examples/daw.json examples/parent-example.cpp; do
  [ -f "$root/usr/share/doc/quenvar-tap/$doc" ] || fail "missing /usr/share/doc/quenvar-tap/$doc"
done
# The manual pages, each a section 1 page of its program that man can read.
for page in quenvar-tap quenvar-tap-sim quenvar-meter; do
  file="$root/usr/share/man/man1/$page.1"
  [ -f "$file" ] || fail "missing /usr/share/man/man1/$page.1"
  head -20 "$file" | grep -q "^\.TH \"\?${page^^}\"\? \"\?1\"\?" || fail "$page.1 is not a section 1 page of $page"
  if command -v man >/dev/null; then
    MANWIDTH=80 man -l "$file" 2>/dev/null | grep -q -- '--help' || fail "man cannot read $page.1"
  fi
done
# The development files: headers, static library, CMake package, pkg-config.
libdir=$(dirname "$(find "$root/usr/lib" -name libquenvar-parent.a | head -1)")
[ -f "$libdir/libquenvar-parent.a" ] || fail "no libquenvar-parent.a under /usr/lib"
for file in "$root/usr/include/quenvar/parent/session.h" "$libdir/cmake/QuenvarParent/QuenvarParentConfig.cmake" \
  "$libdir/pkgconfig/quenvar-parent.pc"; do
  [ -f "$file" ] || fail "missing ${file#"$root"}"
done
grep -q '^prefix=/usr$' "$libdir/pkgconfig/quenvar-parent.pc" || fail "quenvar-parent.pc: $(cat "$libdir/pkgconfig/quenvar-parent.pc")"
echo "check-package: $(basename "$deb") and $(basename "$dev") build, install with dpkg and run"

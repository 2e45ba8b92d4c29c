#!/usr/bin/env bash
# Builds the Debian package from a build folder, installs it with dpkg into a
# scratch root (its own dpkg database: the machine's is left alone) and runs
# what it installed, as a user of the package would.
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

# What the package says it needs: the libraries the executables link.
depends=$(dpkg-deb -f "$deb" Depends)
for needed in libpipewire-0.3-0 libstdc++6 libc6; do
  [[ $depends == *"$needed"* ]] || fail "Depends lacks $needed: $depends"
done

root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
# The scratch database knows none of the dependencies: the machine has them.
dpkg --root="$root" --force-depends --force-not-root --log=/dev/null -i "$deb" >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log"; fail "dpkg -i failed"; }
dpkg --root="$root" -s quenvar-tap | grep -q '^Status: install ok installed' || fail "not installed"

for executable in quenvar-tap quenvar-tap-sim; do
  got=$("$root/usr/bin/$executable" --version) || fail "$executable --version failed"
  [ "$got" = "$version" ] || fail "$executable --version: '$got', not '$version'"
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
for doc in README.md CHANGELOG.md docs/simulated-audio.md examples/daw.json; do
  [ -f "$root/usr/share/doc/quenvar-tap/$doc" ] || fail "missing /usr/share/doc/quenvar-tap/$doc"
done
echo "check-package: $(basename "$deb") builds, installs with dpkg and runs"

#!/usr/bin/env bash
# A real capture on the Linux audio server, for a newcomer on a fresh Debian 12
# machine (as root): installs what is needed, builds quenvar-tap, starts a
# private headless PipeWire with a null sink, a fake Spotify playing a 440 Hz
# tone, captures it for a few seconds with `quenvar-tap --target spotify`, and
# shows the events and a summary of the stream. Stops everything it started.
#   scripts/pw-demo.sh [seconds] [quenvar-tap arguments...]   (default: 3 --target spotify)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-3}
shift || true
[ $# -gt 0 ] || set -- --target spotify
if [ "$(id -u)" -eq 0 ]; then bash scripts/setup.sh; fi
bash scripts/build.sh normal
harness=tests/pipewire/harness/pw-env.sh
out=$(mktemp -d)
dir=$("$harness" start "" $$)
trap '"$harness" stop "$dir" >/dev/null 2>&1 || true; rm -rf "$out"' EXIT
eval "$("$harness" env "$dir")"
"$harness" play "$dir" spotify 440 >/dev/null
echo "== capturing ${seconds}s on a private server: quenvar-tap $*"
build/normal/quenvar-tap "$@" >"$out/stream.pcm" 2>"$out/events.jsonl" &
pid=$!
sleep "$seconds"
kill -TERM "$pid" 2>/dev/null || true
status=0
wait "$pid" || status=$?
echo "== status events (standard error)"
cat "$out/events.jsonl"
echo "== exit status: $status"
rate=$(sed -n 's/.*"rate":\([0-9.e+]*\).*/\1/p' "$out/events.jsonl" | head -n1)
echo "== stream (standard output)"
python3 scripts/pcm-summary.py "$out/stream.pcm" "${rate:-48000}"

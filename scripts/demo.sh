#!/usr/bin/env bash
# The main job, from a fresh Debian 12 machine: install what is needed (as
# root), build, capture a few seconds of the built-in scenario with
# quenvar-tap-sim, show the status events and a summary of the stream.
#   scripts/demo.sh [seconds] [quenvar-tap-sim arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-3}
shift || true
if [ "$(id -u)" -eq 0 ]; then bash scripts/setup.sh; fi
bash scripts/build.sh normal
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
echo "== capturing ${seconds}s: quenvar-tap-sim $*"
build/normal/quenvar-tap-sim "$@" >"$out/stream.pcm" 2>"$out/events.jsonl" &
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

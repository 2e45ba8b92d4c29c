#!/usr/bin/env bash
# Runs a capture binary for some seconds as a parent would (SIGTERM at the
# end), then shows its status events, its exit status and a summary of the
# PCM stream it wrote.
#   scripts/capture-for.sh SECONDS BINARY [ARGUMENTS...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
seconds=$1
binary=$2
shift 2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
echo "== capturing ${seconds}s: $(basename "$binary") $*"
"$binary" "$@" >"$out/stream.pcm" 2>"$out/events.jsonl" &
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
python3 "$here/pcm-summary.py" "$out/stream.pcm" "${rate:-48000}"

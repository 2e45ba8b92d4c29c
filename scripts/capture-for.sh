#!/usr/bin/env bash
# Runs a capture binary for some seconds as a parent would (SIGTERM at the
# end), then shows its status events, its exit status and a summary of the
# PCM stream it wrote. Exits with the capture's own exit status, and says so
# plainly when the capture failed. Its standard input is the capture's.
#   scripts/capture-for.sh SECONDS BINARY [ARGUMENTS...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
case "${1:-}" in
  -h | --help) sed -n '2,6s/^# \{0,1\}//p' "$0"; exit 0 ;;
esac
if [ $# -lt 2 ] || ! [[ $1 =~ ^[0-9]+([.][0-9]+)?$ ]]; then
  echo "usage: $0 SECONDS BINARY [ARGUMENTS...]" >&2
  exit 2
fi
seconds=$1
binary=$2
shift 2
if [ ! -x "$binary" ]; then
  echo "capture-for.sh: $binary is not an executable (scripts/build.sh builds it)" >&2
  exit 2
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
echo "== capturing ${seconds}s: $(basename "$binary") $*"
# Standard input is handed on (a background job would get /dev/null): lines
# such as "mute 1" reach the capture.
"$binary" "$@" <&0 >"$out/stream.pcm" 2>"$out/events.jsonl" &
pid=$!
# Wait the given time, or less when the capture ends on its own.
end=$(($(date +%s%N) + $(awk -v s="$seconds" 'BEGIN { printf "%.0f", s * 1e9 }')))
while kill -0 "$pid" 2>/dev/null && [ "$(date +%s%N)" -lt "$end" ]; do sleep 0.1; done
kill -TERM "$pid" 2>/dev/null || true
status=0
wait "$pid" || status=$?
echo "== status events (standard error)"
cat "$out/events.jsonl"
echo "== exit status: $status"
# The rate of the "format" event, and the code of an "error" event.
read -r rate code < <(python3 - "$out/events.jsonl" <<'PY'
import json, sys
rate, code = "48000", "-"
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    try:
        event = json.loads(line)
    except ValueError:
        continue
    if not isinstance(event, dict):
        continue
    if event.get("event") == "format" and rate == "48000":
        rate = f'{event.get("rate", 48000):g}'
    if event.get("event") == "error":
        code = str(event.get("code", "?"))
print(rate, code)
PY
)
if [ "$status" -ne 0 ]; then
  if [ "$code" != "-" ]; then
    echo "capture failed: $code (status $status)"
  else
    echo "capture failed (status $status): see the line(s) above"
  fi
  exit "$status"
fi
echo "== stream (standard output)"
python3 "$here/pcm-summary.py" "$out/stream.pcm" "$rate"

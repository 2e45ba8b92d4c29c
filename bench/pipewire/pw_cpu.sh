#!/usr/bin/env bash
# CPU per captured second of quenvar-tap against pw-record, both capturing the
# same fake Spotify stream on a private headless server, from the per-thread
# scheduler statistics over a steady window; medians of several runs.
#
#   bench/pipewire/pw_cpu.sh [pw_bench.py cpu options: --quantum N --runs R --seconds S]
#
# Uses build/normal (override with QUENVAR_BUILD=folder). See pw_bench.py for
# the latency and many-streams benchmarks.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
exec python3 "$here/pw_bench.py" cpu "$@"

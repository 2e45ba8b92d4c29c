#!/usr/bin/env bash
# Builds one configuration into build/<configuration>, warnings as errors:
#   scripts/build.sh [normal|sanitize|tsan] [TARGET...]
# normal (the default): RelWithDebInfo with the benchmarks; sanitize:
# AddressSanitizer + UndefinedBehaviorSanitizer; tsan: ThreadSanitizer.
# TARGETs (e.g. quenvar-tap) build only those; default: everything.
# JOBS=N limits the parallel compile jobs (default: ninja's own).
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1:-}" in
  -h | --help) sed -n '2,7s/^# \{0,1\}//p' "$0"; exit 0 ;;
esac
config=${1:-normal}
shift || true
case "$config" in
  normal) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  sanitize) flags=(-DCMAKE_BUILD_TYPE=Debug -DQUENVAR_SANITIZE=ON -DQUENVAR_BENCH=OFF) ;;
  tsan) flags=(-DCMAKE_BUILD_TYPE=Debug -DQUENVAR_TSAN=ON -DQUENVAR_BENCH=OFF) ;;
  *) echo "usage: $0 [normal|sanitize|tsan] [TARGET...]" >&2; exit 2 ;;
esac
started=$SECONDS
echo "build.sh: configuring the $config build in build/$config"
cmake -S . -B "build/$config" -G Ninja -DQUENVAR_WERROR=ON "${flags[@]}" >/dev/null
what=${*:-everything}
echo "build.sh: compiling $what ($config build; 8 cores: about 4 min the first time, seconds when up to date)"
if [ -t 1 ]; then
  # A person at a terminal sees ninja's own progress line.
  ninja -C "build/$config" ${JOBS:+-j "$JOBS"} "$@"
else
  # Elsewhere (CI, a log): one line every 10 % of the steps, and whatever the
  # compiler says (an error, say) as it is.
  ninja -C "build/$config" ${JOBS:+-j "$JOBS"} "$@" | awk '
    match($0, /^\[[0-9]+\/[0-9]+\] /) {
      split(substr($0, 2, RLENGTH - 3), n, "/")
      step = int(n[1] * 10 / n[2])
      if (step > last) { printf "build.sh: %d%% (%d/%d steps)\n", step * 10, n[1], n[2]; fflush(); last = step }
      next
    }
    /^ninja: (Entering|no work)/ { next }
    { print; fflush() }'
fi
echo "build.sh: the $config build is ready ($((SECONDS - started)) s)"

#!/usr/bin/env bash
# Builds one configuration: scripts/build.sh [normal|sanitize|tsan] (default
# normal). sanitize: AddressSanitizer + UndefinedBehaviorSanitizer; tsan:
# ThreadSanitizer. The build folder is build/<configuration>. Warnings are
# errors here. JOBS=N limits the parallel compile jobs (default: ninja's own).
set -euo pipefail
cd "$(dirname "$0")/.."
config=${1:-normal}
case "$config" in
  normal) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  sanitize) flags=(-DCMAKE_BUILD_TYPE=Debug -DQUENVAR_SANITIZE=ON -DQUENVAR_BENCH=OFF) ;;
  tsan) flags=(-DCMAKE_BUILD_TYPE=Debug -DQUENVAR_TSAN=ON -DQUENVAR_BENCH=OFF) ;;
  *) echo "usage: $0 [normal|sanitize|tsan]" >&2; exit 2 ;;
esac
echo "build.sh: configuring the $config build in build/$config"
cmake -S . -B "build/$config" -G Ninja -DQUENVAR_WERROR=ON "${flags[@]}" >/dev/null
echo "build.sh: compiling the $config build (a few minutes the first time)"
# A person at a terminal sees ninja's progress line; elsewhere only the
# compiler's own output (an error, say) is shown.
quiet=()
[ -t 1 ] || quiet=(--quiet)
ninja -C "build/$config" "${quiet[@]}" ${JOBS:+-j "$JOBS"}
echo "build.sh: the $config build is ready"

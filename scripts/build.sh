#!/usr/bin/env bash
# Builds one configuration: scripts/build.sh [normal|sanitize|tsan] (default
# normal). sanitize: AddressSanitizer + UndefinedBehaviorSanitizer; tsan:
# ThreadSanitizer.
# The build folder is build/<configuration>.
set -euo pipefail
cd "$(dirname "$0")/.."
config=${1:-normal}
case "$config" in
  normal) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  sanitize) flags=(-DCMAKE_BUILD_TYPE=Debug -DQUENVAR_SANITIZE=ON -DQUENVAR_BENCH=OFF) ;;
  tsan) flags=(-DCMAKE_BUILD_TYPE=Debug -DQUENVAR_TSAN=ON -DQUENVAR_BENCH=OFF) ;;
  *) echo "usage: $0 [normal|sanitize|tsan]" >&2; exit 2 ;;
esac
cmake -S . -B "build/$config" -G Ninja "${flags[@]}" >/dev/null
ninja -C "build/$config" >/dev/null

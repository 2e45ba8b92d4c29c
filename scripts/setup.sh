#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking need.
# Run as root on Debian 12 (it runs apt-get update itself).
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh: run as root (apt-get install)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
echo "setup.sh: updating the package lists…"
apt-get update -qq
echo "setup.sh: installing packages… (a few minutes on a fresh machine)"
# clang-format and clang-tidy: scripts/format.sh and the .clang-tidy checks.
apt-get install -y -qq --no-install-recommends \
  build-essential cmake ninja-build pkg-config \
  libgtest-dev libgmock-dev googletest libbenchmark-dev \
  nlohmann-json3-dev libasio-dev uuid-dev \
  libpipewire-0.3-dev libspa-0.2-dev \
  pipewire pipewire-bin wireplumber \
  clang-format clang-tidy \
  sox python3 procps \
  libebur128-dev libfftw3-dev ffmpeg \
  libncurses-dev tmux libvalijson-dev \
  clang libgnustep-base-dev libblocksruntime-dev \
  libsamplerate0-dev >/dev/null
# clang, GNUstep's Foundation and the blocks runtime: the Core Audio backend
# (backends/coreaudio) is compiled as Objective-C++ on Linux too (quenvar-tap-ca).
# ncurses: quenvar-meter's screen; tmux: its tests in a real terminal;
# valijson: the process tests check each status event against the schema.
echo "setup.sh: packages installed"

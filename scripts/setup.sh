#!/usr/bin/env bash
# Installs the Debian packages that building, testing and benchmarking need,
# and only those that are missing: when every one is installed it changes
# nothing, needs no root and no network (no apt-get update).
#   scripts/setup.sh          install what is missing (as root, Debian 12)
#   scripts/setup.sh --check  list what is missing; exit 1 when anything is
set -euo pipefail
case "${1:-}" in
  -h | --help)
    sed -n '2,6s/^# \{0,1\}//p' "$0"
    exit 0
    ;;
  "" | --check) ;;
  *) echo "usage: $0 [--check|--help]" >&2; exit 2 ;;
esac

packages=(
  # build
  build-essential cmake ninja-build pkg-config
  nlohmann-json3-dev libasio-dev libpipewire-0.3-dev libspa-0.2-dev uuid-dev
  # the manual pages, made from --help
  help2man
  # the capture follows its device's rate (resampler)
  libsamplerate0-dev
  # the Core Audio backend, compiled as Objective-C++ on Linux too (quenvar-tap-ca)
  clang libgnustep-base-dev libblocksruntime-dev
  # tests and benchmarks: a private audio server, sox, GoogleTest, Google Benchmark
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  pipewire pipewire-bin wireplumber
  # real clients of the private server: JACK (and the headers of the test's
  # own JACK client), PulseAudio and ALSA programs through PipeWire
  pipewire-jack pipewire-pulse pipewire-alsa pulseaudio-utils alsa-utils libjack-jackd2-dev
  sox python3 procps
  # scripts/format.sh and the .clang-tidy checks
  clang-format clang-tidy
  # analysis (loudness, spectrum) and its benchmark against ffmpeg
  libebur128-dev libfftw3-dev ffmpeg
  # quenvar-meter's screen, its tests in a real terminal (tmux), and the
  # process tests' check of each status event against the schema (valijson)
  libncurses-dev tmux libvalijson-dev
  # quenvar-meter reads audio files (libsndfile) and draws its loudness report (cairo)
  libsndfile1-dev libcairo2-dev
)

# Installed means dpkg's status "ii"; anything else (absent, removed with its
# configuration left, half installed) is missing.
mapfile -t installed < <(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "${packages[@]}" 2>/dev/null |
  awk '$1 == "ii" { print $2 }')
missing=()
for package in "${packages[@]}"; do
  found=0
  for have in "${installed[@]}"; do [ "$have" = "$package" ] && { found=1; break; }; done
  [ "$found" -eq 1 ] || missing+=("$package")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup.sh: all ${#packages[@]} packages are installed; nothing to do"
  exit 0
fi
echo "setup.sh: missing ${#missing[@]} of ${#packages[@]} packages: ${missing[*]}"
[ "${1:-}" = --check ] && exit 1
if [ "$(id -u)" -ne 0 ]; then
  echo "setup.sh: run as root to install them (apt-get install)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
echo "setup.sh: updating the package lists (needs the network)…"
apt-get update -qq
echo "setup.sh: installing ${#missing[@]} packages… (a few minutes on a fresh machine)"
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
echo "setup.sh: packages installed"

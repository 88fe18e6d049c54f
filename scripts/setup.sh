#!/usr/bin/env bash
# Prepares a Debian 12 machine for this project and builds it.
#
#   scripts/setup.sh [PRESET...]     (default: the "default" preset)
#
# Installs every missing Debian package the project needs (as root, through
# apt-get; nothing is installed when everything is present), then configures
# and builds each named CMake preset: default, asan, tsan, fuzz, windows (the
# Windows build, cross-compiled with MinGW-w64 and tested under Wine).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  g++ clang libclang-rt-14-dev cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libtinyxml2-dev nlohmann-json3-dev libssl-dev openssl ffmpeg python3 curl aria2
  # The windows preset: the MinGW-w64 compilers with POSIX threads, widl,
  # Wine to run the tests, and a virtual display for the peer window.
  g++-mingw-w64-x86-64-posix mingw-w64-tools wine64 xvfb xauth
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing missing packages: ${missing[*]}"
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: root is needed to install packages (run as root or install them yourself)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: all required packages are present"
fi

presets=("$@")
((${#presets[@]})) || presets=(default)
jobs=$(nproc)
for preset in "${presets[@]}"; do
  echo "setup: configuring and building preset '$preset'"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done

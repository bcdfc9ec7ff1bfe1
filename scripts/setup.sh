#!/usr/bin/env bash
# Installs the Debian packages the project needs (only those missing), builds
# the standard tree in build/ and makes the session's video in build/media/
# when it is missing. Run as root on a fresh Debian machine.
set -euo pipefail
cd "$(dirname "$0")/.."

# One set-up at a time in this tree: two sessions started together (or a
# session and the test suite) would otherwise install and build at once, and
# each link what the other had half written. The lock is held to the end.
mkdir -p build
if command -v flock >/dev/null; then
  exec 8>build/.setup.lock
  if ! flock -n 8; then
    echo "setup: another set-up is building this tree; waiting for it to end"
    flock 8
  fi
fi

packages=(
  build-essential cmake ninja-build pkg-config
  clang libclang-rt-14-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  freeglut3-dev libglu1-mesa-dev libgl1-mesa-dev libgl1-mesa-dri
  xvfb xauth x11-apps x11-utils
  ffmpeg procps time util-linux
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# A build directory that exists keeps the generator it was made with.
if [ -f build/CMakeCache.txt ]; then
  cmake -S . -B build >/dev/null
else
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build
[ -s build/media/session720.m2v ] || bash media/make_media.sh build/media

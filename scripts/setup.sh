#!/usr/bin/env bash
# Installs the Debian packages the project needs (only those missing), builds
# the standard tree in build/ and makes the session's video in build/media/
# when it is missing. Run as root on a fresh Debian machine, or by a user
# whom sudo lets install.
#
# - It runs in its caller's process group, so that a first run by a user who
#   is not root gets sudo's password prompt on the terminal; the build's
#   steps (cmake, ninja, the compilers, ffmpeg) run in a process group of
#   their own that a stop is passed on to, and the script ends only once
#   nothing of that group runs.
# - It holds a lock on build/.setup.lock while it installs and builds: a
#   second set-up in the same tree (two sessions started together, a session
#   and the test suite) waits for the first, then finds nothing to rebuild.
# - A reader of the output that has gone fails its writes, never a step.
set -euo pipefail
trap '' PIPE  # (before the runner starts, so that every step has it so)
# Every step runs through child.sh, in the caller's process group (so that
# sudo can ask for a password on the terminal); the build's steps run in a
# process group of their own. A stop (Ctrl-C, a closed terminal, SIGTERM, to
# the caller's group or to this script alone) ends the step, whole, and then
# the set-up by that signal. No command runs before child.sh is sourced
# (see its head).
here=${0%/*}
[ "$here" != "$0" ] || here=.
cd "$here/.."
. scripts/child.sh

# One set-up at a time in this tree: two sessions started together (or a
# session and the test suite) would otherwise install and build at once, and
# each link what the other had half written. The lock is held to the end, on
# a descriptor of the runner that every step holds too.
child_step mkdir -p build || exit 1
child_runner_do 'exec 8>build/.setup.lock' || exit 1

# run_step COMMAND...: a failure ends the set-up with the step's status.
run_step() {
  child_start "$@"
  child_wait
  end_if_stopped
  [ "$child_status" -eq 0 ] || exit "$child_status"
}
end_if_stopped() {
  [ -z "$child_signal" ] || child_end_by_signal
}
# say LINE: a line of progress; a reader of the output that has gone fails
# the write without ending the set-up.
say() {
  echo "$@" || :
}

if command -v flock >/dev/null && ! child_step flock -n 8; then
  end_if_stopped
  say "setup: another set-up is building this tree; waiting for it to end"
  run_step flock 8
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
# (a stop may have cut a query short)
end_if_stopped
if [ ${#missing[@]} -gt 0 ]; then
  say "setup: installing ${missing[*]}"
  SUDO=""
  # (read from a pipe, not $(id -u): see child.sh's head)
  uid=""
  read -r uid < <(id -u) || :
  end_if_stopped
  [ "$uid" = 0 ] || SUDO="sudo"
  run_step $SUDO apt-get update -qq
  child_redirect='>/dev/null'
  run_step env DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  child_redirect=""
fi

child_group=1
# A build directory that exists keeps the generator it was made with.
child_redirect='>/dev/null'
if [ -f build/CMakeCache.txt ]; then
  run_step cmake -S . -B build
else
  run_step cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
child_redirect=""
# cmake starts the build tool with SIGPIPE at its default, which a reader
# that has gone would kill: the progress passes through a relay that goes on
# reading when its writes fail.
run_step bash -c 'cmake --build build | while IFS= read -r line || [ -n "$line" ]; do
  printf "%s\n" "$line" 2>/dev/null || :
done; exit "${PIPESTATUS[0]}"'
[ -s build/media/session720.m2v ] || run_step bash media/make_media.sh build/media

#!/usr/bin/env bash
# Runs a command with an X display: the current one when it answers, else a
# private Xvfb server (with Mesa's software GL) that ends with this script,
# however the script ends. Ends with the command's status; a command that
# died of the signal that stopped this script (Ctrl-C) ends it by that signal
# too, so that the caller stops as well. The command runs through child.sh:
# a stop to this script alone is passed on to it, and one that came before
# it began ends the script by that signal.
#
# The private server belongs to this script alone. It runs in a session of
# its own, so that neither Ctrl-C nor a closed terminal reaches it (on SIGHUP
# an X server resets, dropping its clients, and lives on). It holds none of
# the caller's descriptors: one on a lock (session.sh holds the IPC keys'
# lock on one) would keep the lock taken for as long as the server lives. It
# is stopped when the command has ended, and by the kernel if this script is
# killed outright.
set -uo pipefail
# (no command before child.sh: see its head)
here=${0%/*}
[ "$here" != "$0" ] || here=.
. "$here/child.sh"

xpid=""
fifo=""
stop_server() {
  local i
  if [ -n "$xpid" ]; then
    # Until the server has its own handlers it ignores SIGTERM, as it began:
    # the signal is sent again until it ends, and after 5 s it is killed.
    for ((i = 0; i < 100; i++)); do
      kill "$xpid" 2>/dev/null || break
      sleep 0.05
    done
    kill -s KILL "$xpid" 2>/dev/null
    wait "$xpid" 2>/dev/null
    xpid=""
  fi
  # (once the server is gone: it may still have to open it)
  [ -z "$fifo" ] || rm -f "$fifo"
  child_finish
}
trap stop_server EXIT

# finish STATUS: ends with the command's status, or by the signal that ended
# both the command and this script.
finish() {
  stop_server
  if [ -n "$child_signal" ] && [ "$1" = "$child_signal_status" ]; then
    child_end_by_signal
  fi
  exit "$1"
}

# Ends by the signal that reached this script before the command began.
stopped() {
  [ -z "$child_signal" ] || finish "$child_signal_status"
}

# start_server: starts the private server; its display number in num.
start_server() {
  local fd i
  # The server writes its display number into a pipe that this script holds
  # open at both ends, so that its open never waits for the server; the
  # server opens it at both ends too, so that its open never waits for a
  # reader that this script, stopped, has already closed. The pipe is
  # removed once the server has written to it, or has gone. (Named here, not
  # by $(mktemp -u): see child.sh's head.)
  for ((i = 0; i < 100; i++)); do
    fifo=${TMPDIR:-/tmp}/tmp.with-x.$$.$RANDOM$RANDOM
    mkfifo "$fifo" 2>/dev/null && break
    fifo=""
    stopped
  done
  if [ -z "$fifo" ]; then
    echo "with-x: cannot make a pipe in ${TMPDIR:-/tmp}" >&2
    return 1
  fi
  exec 4<>"$fifo" || { stopped; return 1; }
  (
    # Until the server is in its own session and has its own handlers, a
    # signal to this script's group must not end it.
    trap '' HUP INT QUIT TERM
    for fd in /proc/$BASHPID/fd/*; do
      fd=${fd##*/}
      [ "$fd" -le 2 ] || eval "exec $fd>&-"
    done
    exec setsid setpriv --pdeathsig TERM \
      Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp +extension GLX 3<>"$fifo"
  ) >/dev/null 2>&1 &
  xpid=$!
  # The line is read once it is there, looked for every 20 ms (a read with a
  # timeout can lose what it was reading as the time runs out), so that a stop,
  # or a server that has died, ends the wait at once; 30 s at the most.
  num=""
  for ((i = 0; i < 1500; i++)); do
    [ -z "$child_signal" ] && kill -0 "$xpid" 2>/dev/null || break
    if read -t 0 <&4; then
      read -r num <&4
      break
    fi
    sleep 0.02
  done
  exec 4<&-
  if [ -n "$num" ]; then
    rm -f "$fifo"
    fifo=""
  fi
  stopped
  if [ -z "$num" ]; then
    echo "with-x: Xvfb did not start" >&2
    return 1
  fi
}

# The current display, when it answers, else a private server.
display=""
if [ -n "${DISPLAY:-}" ]; then
  child_redirect='>/dev/null 2>&1'
  child_start xdpyinfo
  child_wait
  child_redirect=""
  stopped
  [ "$child_status" -ne 0 ] || display=$DISPLAY
fi
if [ -z "$display" ]; then
  start_server || exit 1
  display=":$num"
fi
# (the runner that starts the command took the environment as it was)
child_start env DISPLAY="$display" "$@"
child_wait
child_ignore_stops
finish "$child_status"

#!/usr/bin/env bash
# Runs a command with an X display: the current one when it answers, else a
# private Xvfb server (with Mesa's software GL) that is stopped afterwards.
set -uo pipefail
if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  exec "$@"
fi
fifo=$(mktemp -u)
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp +extension GLX 3>"$fifo" >/dev/null 2>&1 &
xpid=$!
read -r -t 30 num <"$fifo"
rm -f "$fifo"
if [ -z "${num:-}" ]; then
  echo "with-x: Xvfb did not start" >&2
  kill "$xpid" 2>/dev/null
  exit 1
fi
export DISPLAY=":$num"
"$@"
rc=$?
kill "$xpid" 2>/dev/null
wait "$xpid" 2>/dev/null
exit $rc

# Sourced by the scripts that run a command and go on after it: session.sh
# (the manager, then the summary) and with-x.sh (the command, then stopping
# the private X server).
#
#   child_start COMMAND...   starts the command; its pid in child_pid
#   child_wait               waits for its end; its status in child_status
#
# The command runs in the background, so that a signal sent to the script
# alone (SIGHUP, SIGINT, SIGTERM) is handled at once, passed on to the
# command, and the script goes on once the command has ended: a closed
# terminal, Ctrl-C and SIGTERM stop the command, and the script still does
# what it does after it. Signals sent to the whole process group (Ctrl-C, a
# shell's SIGHUP to its jobs) reach the command as well; the manager takes a
# second one as it takes the first. Unlike a plain background command, the
# command gets Ctrl-C as a foreground one does, and keeps the script's
# standard input. child_signal: the last signal that reached the script.
child_pid=""
child_status=0
child_signal=""

child_on_signal() {
  child_signal=$1
  if [ -n "$child_pid" ]; then
    kill -s "$1" "$child_pid" 2>/dev/null || :
  fi
}
trap 'child_on_signal HUP' HUP
trap 'child_on_signal INT' INT
trap 'child_on_signal TERM' TERM

child_start() {
  (
    trap - HUP INT QUIT TERM
    exec "$@"
  ) <&0 &
  child_pid=$!
  # A signal that came before the command began.
  if [ -n "$child_signal" ]; then
    kill -s "$child_signal" "$child_pid" 2>/dev/null || :
  fi
}

child_wait() {
  local ended status
  while :; do
    ended=""
    status=0
    wait -p ended "$child_pid" || status=$?
    # Only the command's own end names it; a wait that a signal cut short
    # (its trap has run) names nothing, and is waited again. 127 without a
    # name: the command was no child to wait for.
    if [ -n "${ended:-}" ] || [ "$status" = 127 ]; then break; fi
  done
  child_status=$status
  child_pid=""
}

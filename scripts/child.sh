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
#
# The script never waits for the command itself: a shell's wait that a
# trapped signal cuts short while the command ends can lose the command's
# status, and a second wait then blocks on whatever other child is left (the
# private X server, which is only stopped after it) or returns -1. Instead a
# watcher, a subshell that ignores those signals and so is never cut short,
# runs the command in its foreground and writes the command's pid and then
# its status into a pipe; the script reads them, and a read that a signal
# cuts short is simply read again. The pipe's end tells the script that the
# watcher has gone, so no read waits for ever.
#
#   child_group=1            before child_start: the command runs in a session
#                            and process group of its own, and every signal
#                            is passed on to that whole group, so that nothing
#                            a command such as a build starts runs on after a
#                            stop (it gets no Ctrl-C from the terminal itself)
#   child_ignore_stops       once the command has ended: the script's own
#                            steps after it are short, and a stop can no
#                            longer cut them short, nor a command they run (a
#                            command started with a signal ignored keeps it
#                            ignored), so that no step's death is ever taken
#                            for an answer
#   child_end_by_signal      ends the script by the signal that reached it
child_pid=""
child_status=0
child_signal=""
child_signal_status=""  # 128 + the signal's number, as a shell reports a death by it
child_fd=""
child_group=""

child_pass_on() {
  [ -n "$child_pid" ] || return 0
  if [ -n "$child_group" ]; then
    # (the process itself until it has made its group)
    kill -s "$1" -- "-$child_pid" 2>/dev/null || kill -s "$1" "$child_pid" 2>/dev/null || :
  else
    kill -s "$1" "$child_pid" 2>/dev/null || :
  fi
}

child_on_signal() {
  child_signal=$1
  child_signal_status=$((128 + $2))
  child_pass_on "$1"
}
trap 'child_on_signal HUP 1' HUP
trap 'child_on_signal INT 2' INT
trap 'child_on_signal TERM 15' TERM

child_ignore_stops() {
  trap '' HUP INT TERM
}

child_end_by_signal() {
  trap - "$child_signal" EXIT
  kill -s "$child_signal" $$
  exit "$child_signal_status"  # the signal was ignored when the script began
}

# child_read: the watcher's next line in child_line; false at the pipe's end.
child_read() {
  local rc
  while :; do
    child_line=""
    read -r child_line <&"$child_fd"
    rc=$?
    [ "$rc" -gt 128 ] || return "$rc"  # above 128: cut short by a signal
  done
}

child_start() {
  local dir w
  child_pid=""
  child_fd=""
  # Without its pipe the command is not started, and child_wait gives 1.
  dir=$(mktemp -d) && mkfifo -m 600 "$dir/pipe" || {
    echo "child: cannot make a pipe in ${TMPDIR:-/tmp}; $1 was not started" >&2
    return 0
  }
  # The script holds the read end only, so that the pipe ends with the
  # watcher; the command holds neither end.
  exec {w}<>"$dir/pipe" {child_fd}<"$dir/pipe"
  rm -rf "$dir"
  (
    trap '' HUP INT QUIT TERM
    exec {child_fd}<&-
    status=0
    (
      trap - HUP INT QUIT TERM
      echo "$BASHPID" >&"$w"
      # Not a process group's leader, so setsid makes its own session here.
      [ -z "$child_group" ] || exec setsid "$@" {w}>&-
      exec "$@" {w}>&-
    ) <&0 || status=$?  # (the caller may run under set -e)
    echo "$status" >&"$w"
  ) <&0 &
  exec {w}>&-
  child_read && child_pid=$child_line
  # A signal that came before the command began.
  [ -z "$child_signal" ] || child_pass_on "$child_signal"
}

child_wait() {
  # A command that was not started, or a watcher killed before it could
  # tell, leaves the status unknown: a failure.
  if [ -n "$child_fd" ] && child_read && [ -n "$child_line" ]; then
    child_status=$child_line
  else
    child_status=1
  fi
  [ -z "$child_fd" ] || exec {child_fd}<&-
  child_fd=""
  child_pid=""
}

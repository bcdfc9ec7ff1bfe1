# Sourced by the scripts that run commands and go on after them: session.sh
# (set-up, the moves of the last session's files, the manager, then the
# summary), setup.sh (the install and the build), with-x.sh (the command,
# then stopping the private X server) and the session figures bench (its
# sessions). Source it before anything else the script starts: from then on
# the script notes SIGHUP, SIGINT and SIGTERM (child_signal) instead of
# dying of them, and decides itself where a stop is acted on.
#
# Two rules for such a script, both for Ctrl-C: bash takes a SIGINT that
# comes while it waits for a command that then ends normally for one that
# command handled, and drops it. So it runs no command before child.sh is
# sourced (not even $(dirname "$0"): it finds its folder with ${0%/*}), and
# no $(...) of a command while it notes stops (a trap set does not help
# there); a plain command in the foreground is safe once the trap is set.
#
#   child_start COMMAND...   starts a long step (a build, a wait, the
#                            manager); its pid in child_pid. A stop is passed
#                            on to it: it is what a stop ends.
#   child_wait               waits for its end; its status in child_status
#   child_step COMMAND...    runs a short step (a move, a copy) to its end and
#                            returns its status: no stop cuts it short, and
#                            its status is never a stop's doing
#   child_runner_do CODE     runs CODE in the runner's own shell (below), as
#                            `exec 9>FILE`, so that every later command holds
#                            the descriptor
#   child_redirect=REDIRS    before child_start: redirections of the command,
#                            as `>FILE 2>&1` (quote the names with printf %q)
#   child_group=1            before child_start: the command runs in a session
#                            and process group of its own, and every signal
#                            is passed on to that whole group, so that nothing
#                            a command such as a build starts runs on after a
#                            stop (it gets no Ctrl-C from the terminal itself);
#                            child_wait returns once the whole group is gone
#   child_ignore_stops       once the script's last long step has ended: a
#                            stop is no longer even noted, and every command
#                            the script then runs itself ignores it too
#   child_end_by_signal      ends the script by the first signal that reached
#                            it, as a program that cleans up and then dies of
#                            Ctrl-C does, so that its caller stops as well
#   child_finish             ends the runner; called at the script's end
#
# No command is started by the script itself while it notes stops: a command
# it forked would take the signal's default action from the fork on, so that
# a stop to the process group (Ctrl-C, a closed terminal) could kill a short
# step half done, or a long step before it could even be told. Instead every
# command is started by the runner, a process started before the script takes
# any signal, that ignores SIGHUP, SIGINT, SIGQUIT and SIGTERM: what it
# forks ignores them from the first instant, and a short step keeps them
# ignored, while a long step restores them (to what the script was started
# with: under nohup SIGHUP stays ignored) just before the command begins.
# The runner tells the script each command's pid and then its status, one
# line each, through a pipe; a long step tells its pid only once the stops
# are at their defaults, so that a stop the script noted before (no pid to
# pass it on to yet) and passes on then always ends it. A read that a
# signal cuts short is read again, and the pipe's end tells the script that
# the runner has gone, so no read waits for ever. The command gets the
# script's standard input, output and error, and its environment, as they
# were when child.sh was sourced (pass what changed since with env), and a
# stop to the group reaches it as it reaches a foreground command.
child_pid=""
child_status=0
child_signal=""
child_signal_status=""  # 128 + the signal's number, as a shell reports a death by it
child_group=""
child_redirect=""
child_line=""
child_ended=""  # the status line of a command that ended as it began

# The runner's side: serves one request a line, in the order they come.
child_runner() {
  trap '' HUP INT QUIT TERM
  set +euo pipefail
  echo ready
  local request
  while IFS= read -r request; do
    eval "$request"
  done
}

# child_serve MODE DIR REDIRS COMMAND... (in the runner): runs the command
# in DIR with the redirections REDIRS, tells its pid ("pid N") and then its
# status ("status N"). MODE: step (stops stay ignored), long (stops at their
# defaults) or group (and in a session of its own). A long step tells its
# pid only once the stops are at their defaults, so that a stop the script
# passes on from then on ends it, whenever it came; one that kills it before
# it could tell leaves the status line alone. Bash itself holds SIGINT
# back (it ends at its next command) from `trap -` until it execs the
# command, so the pid is told by a new bash, which takes SIGINT at its
# default from its start.
child_serve() {
  local mode=$1 dir=$2 redirs=$3 status=0
  shift 3
  (
    [ "$mode" != step ] || echo "pid $BASHPID"
    exec {child_tell}>&1 <&"$child_in" >&"$child_out" 2>&"$child_err" {child_in}<&- {child_out}>&- {child_err}>&-
    if [ -n "$redirs" ]; then eval "exec $redirs" || exit 1; fi
    cd "$dir" || exit 1
    [ "$mode" != step ] || exec {child_tell}>&- "$@"
    trap - HUP INT QUIT TERM
    # Not a process group's leader, so setsid makes its own session here.
    [ "$mode" != group ] || set -- setsid "$@"
    exec "$BASH" -c 'tell=$1; shift; echo "pid $$" >&"$tell" || exit 1; exec {tell}>&- "$@"' child "$child_tell" "$@"
  ) || status=$?
  echo "status $status"
}

exec {child_in}<&0 {child_out}>&1 {child_err}>&2
coproc CHILD_RUNNER { child_runner; }
child_runner_pid=$CHILD_RUNNER_PID
# The script's own copies, which stay open should the runner end (the shell
# closes a coprocess's descriptors when it reaps it).
exec {child_fd}<&"${CHILD_RUNNER[0]}" {child_req}>&"${CHILD_RUNNER[1]}"
eval "exec ${CHILD_RUNNER[0]}<&- ${CHILD_RUNNER[1]}>&- $child_in<&- $child_out>&- $child_err>&-"

# child_read: the runner's next line in child_line; false at the pipe's end.
child_read() {
  local rc
  while :; do
    child_line=""
    read -r child_line <&"$child_fd"
    rc=$?
    [ "$rc" -gt 128 ] || return "$rc"  # above 128: cut short by a signal
  done
}

if ! child_read || [ "$child_line" != ready ]; then
  echo "child: the runner of this script's commands did not start" >&2
  exit 1
fi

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
  if [ -z "$child_signal" ]; then
    child_signal=$1
    child_signal_status=$((128 + $2))
  fi
  child_pass_on "$1"
}
trap 'child_on_signal HUP 1' HUP
trap 'child_on_signal INT 2' INT
trap 'child_on_signal TERM 15' TERM
trap child_finish EXIT

child_ignore_stops() {
  trap '' HUP INT TERM
}

child_finish() {
  [ -n "$child_req" ] || return 0
  exec {child_req}>&-
  child_req=""
  # The runner ends at the end of its requests; it is waited for unless it
  # still waits for a command (a script that ends while a step runs).
  [ -n "$child_pid" ] || wait "$child_runner_pid" 2>/dev/null
  return 0
}

child_end_by_signal() {
  child_finish
  trap - "$child_signal" EXIT
  kill -s "$child_signal" $$
  exit "$child_signal_status"  # the signal was ignored when the script began
}

# child_request MODE COMMAND...: hands the command to the runner.
child_request() {
  local request
  printf -v request '%q ' child_serve "$1" "$PWD" "$child_redirect" "${@:2}"
  printf '%s\n' "$request" >&"$child_req"
}

child_start() {
  child_pid=""
  child_ended=""
  if [ -n "$child_group" ]; then child_request group "$@"; else child_request long "$@"; fi || return 0
  if child_read; then
    case $child_line in
      "pid "*) child_pid=${child_line#pid } ;;
      *) child_ended=$child_line ;;  # (a stop ended it as it began)
    esac
  fi
  # A signal that came before the command could be told it.
  [ -z "$child_signal" ] || child_pass_on "$child_signal"
}

child_wait() {
  local i
  [ -n "$child_ended" ] || [ -z "$child_pid" ] || ! child_read || child_ended=$child_line
  # A command that was not started, or a runner killed before it could
  # tell, leaves the status unknown: a failure.
  case $child_ended in
    "status "[0-9]*) child_status=${child_ended#status } ;;
    *) child_status=1 ;;
  esac
  if [ -n "$child_group" ] && [ -n "$child_pid" ]; then
    # What the group's leader left behind winds down; whatever has not
    # after 5 s is killed.
    for ((i = 0; i < 100; i++)); do
      kill -0 -- "-$child_pid" 2>/dev/null || break
      child_step sleep 0.05
    done
    kill -s KILL -- "-$child_pid" 2>/dev/null || :
  fi
  child_pid=""
  child_ended=""
}

# child_reply: reads the runner's lines up to the status line and returns
# that status.
child_reply() {
  while child_read; do
    [ "${child_line#status }" = "$child_line" ] || return "${child_line#status }"
  done
  return 1
}

child_step() {
  child_request step "$@" && child_reply
}

child_runner_do() {
  printf '%s\n' "$1"'; echo "status $?"' >&"$child_req" && child_reply
}

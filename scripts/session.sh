#!/usr/bin/env bash
# Sets up, builds and runs a real QoS session: the manager `decide` starts one
# qos_player per application of the parameter file (media/tavo_app_list
# unless -i names another) on the session's video (build/media/session720.m2v,
# made by media/make_media.sh at set-up), in the current X display or in a
# private Xvfb when there is none, and ends by itself after the run length.
# Prints the manager's level decisions, every application's levels as its
# records show them (under DISTRIBUTED the players change their own levels),
# each player's exit, the manager's summary per application and each
# application's run_scorer line.
#
#   bash scripts/session.sh [decide options] [run_length]
#
# The arguments go to the manager after the defaults "-a 3 -r 1" (OPTIMAL,
# recording on), so later options override them, e.g.
#   bash scripts/session.sh -a 1 -s 2 -l 20     DISTRIBUTED, skip 2, raise limit 20
#   bash scripts/session.sh -a 2 -o 2 60        FAIR PROPORTIONAL, 60 periods
#   bash scripts/session.sh -i my_list          another parameter file
# Outputs (the manager's log, odata-p<N> records, the copy of the parameter
# file) are left in build/session/; a session the manager refuses (its
# options, its parameter file) leaves the last session's there as they were.
# Ctrl-C, a closed terminal (SIGHUP) or SIGTERM, to this script or to the
# manager, stop the session early: the summary and the scores cover the
# periods recorded until then, printed wherever the output still goes, and
# the private X server, if one was started, ends with the session. Once the
# manager has ended, a stop no longer cuts anything short. A stop before the
# manager began (while the script builds, waits for another session or moves
# the last session's files aside) ends the script by that signal, the build
# with it, runs no session and leaves build/session/ as it was. Ends with
# the manager's status: 0 for a session that ran to its end (or whose
# manager alone was stopped), 1 when a player failed (ended with a status
# other than 0, or by a signal that was neither the manager's nor a stop
# signal while the session was being stopped), -1 (255) for a session that
# could not run; by the stop's signal when a stop to the script cut the
# session short (after printing all of it) or came before it began.
#
# How it keeps its promises:
# - Every command runs through scripts/child.sh's runner, which ignores the
#   stops. Short steps keep them ignored and always run to their end: making
#   build/session/, taking the IPC keys, moving the last session's files
#   aside, copying the parameter file. Long steps (set-up, the wait for
#   another session, the manager) get them at their defaults, and a stop to
#   this script alone is passed on to them, whenever it came.
# - The last session's records, log and parameter file wait in
#   build/session/.last from the moment the script holds the IPC keys until
#   the manager has accepted the new session; the log moves last, so a log
#   in .last tells that every file is there. A script killed outright
#   (SIGKILL) in between leaves them there, and the next run puts them back
#   before anything else (or drops them when a session was accepted since).
# - Once the manager has ended, the script and every command it runs ignore
#   the stops: a stop could otherwise cut the check of the log, the levels
#   or the scores short, or make the script take a session that ran for one
#   that did not.
# - SIGPIPE is ignored from the start, by the script and every command: a
#   reader of the output that has gone (`session.sh | head -2`) fails their
#   writes, and set-up and the session run as they would with it there.
set -uo pipefail
trap '' PIPE  # (before the runner starts, so that every command has it so)
# From here on a stop is noted, and acted on only where it may be: a long
# step (set-up, the wait for the lock, the manager) is stopped at once; a
# short one (the moves of the last session's files) is never cut short, and
# the stop is acted on after it. No command runs before child.sh is sourced
# (see its head).
caller=$PWD
here=${0%/*}
[ "$here" != "$0" ] || here=.
cd "$here/.." || exit 1
root=$PWD
. "$root/scripts/child.sh"
moved=""  # set once the last session's files are being moved to $last (below)
copied=""  # set once the parameter file is copied into build/session/
started=""  # set once the manager is started (its log is this session's)

# A stop before the manager began (Ctrl-C, a closed terminal, SIGTERM) ends
# the script by that signal, with build/session/ as it was.
stop_if_stopped() {
  [ -n "$child_signal" ] || return 0
  [ -z "$moved" ] || put_back_last_session
  echo "session: stopped before the session began; build/session/ is left as it was" >&2
  child_end_by_signal
}

# Waits for a step before the session (set-up, the wait for the lock); a stop
# or the step's failure ends the script.
finish_step() {
  child_wait
  stop_if_stopped
  [ "$child_status" -eq 0 ] || exit "$child_status"
}

child_start bash scripts/setup.sh
finish_step

# The manager runs in the session folder and reads the parameter file named
# with -i, taken relative to where this script was called from; the players
# read theirs under the fixed name tavo_app_list in their own folder (the
# session folder), so the script puts a copy of that same file there. The
# options are read as the manager's option parser reads them, so that the
# file is found in "-i FILE", "-iFILE" and "-di FILE" alike, and a value such
# as the -1 of "-l -1" is not read as options.
args=("$@")
list="$root/media/tavo_app_list"
take_list() {
  list=$1
  [[ -z "$list" || "$list" == /* ]] || list="$caller/$list"
}
takes_value=aceiklmoprstwvz
for ((n = 0; n < ${#args[@]}; n++)); do
  a=${args[n]}
  [ "$a" != "--" ] || break
  [[ "$a" == -?* ]] || continue
  for ((c = 1; c < ${#a}; c++)); do
    letter=${a:c:1}
    [[ "$takes_value" == *"$letter"* ]] || continue
    if ((c + 1 < ${#a})); then  # the value is the rest of the word
      if [ "$letter" = i ]; then take_list "${a:c+1}"; args[n]="${a:0:c+1}$list"; fi
    elif ((++n < ${#args[@]})); then  # the value is the next word
      if [ "$letter" = i ]; then take_list "${args[n]}"; args[n]=$list; fi
    fi
    break
  done
done

video="$root/build/media/session720.m2v"
out="$root/build/session"
log="$out/decide.log"
child_step mkdir -p "$out" || exit 1

# The IPC keys are fixed and the session folder is shared: wait while another
# session or the test suite (which takes this same lock) is using them, before
# anything in the folder is touched, and hold the lock to the end of this
# script, summary and scores included. The lock is taken on a descriptor of
# the runner (see child.sh), which the manager and the players inherit (they
# use the keys) and no other process that can outlive this script holds (the
# private X server of with-x.sh closes it).
if command -v flock >/dev/null; then
  child_runner_do 'exec 9>/tmp/tavo-qos-sysv-keys.lock' || exit 1
  if ! child_step flock -n 9; then
    echo "session: another session or the test suite is using the IPC keys; waiting for it to end"
    child_start flock 9
    finish_step
  fi
fi

# The last session's files (records, log, parameter file) stay until the
# manager has accepted this session: one it refuses (its options, its
# parameter file), or a stop before it began, leaves the folder as it was.
# Meanwhile they wait in .last. The log moves last: a log in .last tells that
# every file of the last session is there.
last="$out/.last"
# move_session_files FROM TO
move_session_files() {
  local f
  for f in "$1"/odata-p* "$1/tavo_app_list" "$1/decide.log"; do
    [ ! -e "$f" ] || child_step mv -f "$f" "$2/" || return 1
  done
}
# Puts the last session's files back in place of what this script made.
put_back_last_session() {
  [ -z "$started" ] || child_step rm -f "$log"
  [ -z "$copied" ] || child_step rm -f "$out/tavo_app_list"
  move_session_files "$last" "$out" && child_step rmdir "$last"
}
# A .last that a script killed outright left behind: a session accepted since
# (its log says so while .last holds the log before it) made it out of date;
# else its files go back, finishing what the script had begun.
if [ -d "$last" ]; then
  if [ -e "$last/decide.log" ] && child_step grep -q '^Applications:' "$log"; then
    child_step rm -rf "$last"
  else
    move_session_files "$last" "$out" && child_step rm -rf "$last"
  fi || exit 1
fi
moved=1
child_step mkdir "$last" && move_session_files "$out" "$last" || {
  put_back_last_session
  echo "session: cannot move the last session's files to $last; build/session/ is left as it was" >&2
  exit 1
}
# A file the manager will refuse is not copied: its refusal says why.
if [ -f "$list" ] && [ -r "$list" ]; then
  copied=1
  child_step cp "$list" "$out/tavo_app_list"
fi

stop_if_stopped
shown=""
[ ${#args[@]} -eq 0 ] || shown=" ${args[*]}"
echo "session: decide -a 3 -r 1$shown -- qos_player build/media/session720.m2v (log: build/session/decide.log)"
# Ctrl-C, a closed terminal (SIGHUP) and SIGTERM stop the session, and the
# script goes on to the summary and the scores of what was recorded.
started=1
printf -v child_redirect '>%q 2>&1' "$log"
cd "$out"
child_start bash "$root/scripts/with-x.sh" "$root/build/bin/decide" -a 3 -r 1 "${args[@]}" \
  -- "$root/build/bin/qos_player" "$video"
cd "$root"
child_redirect=""
child_wait
status=$child_status

# The manager has ended: from here on no stop cuts the script or a command
# it runs short, so that the session's files are kept and its summary and
# scores printed in full, wherever the output still goes (a closed terminal
# or a reader that has gone fails every write). A stop that came while the
# manager ran is acted on at the end.
child_ignore_stops

# The manager prints its configuration once it has accepted the command line
# and the parameter file; a log without it (grep's 1, where 2 would be a log
# it could not read), or no log at all (a stop as the step began), is a
# session that never ran, and the last session's files go back.
ran=1
if [ -e "$log" ]; then
  grep -q '^Applications:' "$log"
  [ $? -ne 1 ] || ran=""
else
  ran=""
fi
if [ -z "$ran" ]; then
  # (the stop came before the manager accepted the session)
  stop_if_stopped
  echo "session: the session did not run; build/session/ is left as it was. The manager's output:" >&2
  cat "$log" >&2
  put_back_last_session
  exit $status
fi
rm -rf "$last"

grep -E '^(Lowering after|Raising, idle|App [0-9]+: level)' "$log"

# Every application's levels from its records (counted from 1), as runs of
# "level x periods" in the order they ran.
for f in "$out"/odata-p*; do
  [ -e "$f" ] || continue
  n=${f##*odata-p}
  awk -v app=$((n + 1)) -F'[:,]' '
    { level = $2 + 0 }
    NR > 1 && level != cur { runs = runs " " cur "x" len; len = 0 }
    { cur = level; len++ }
    END { runs = NR > 0 ? runs " " cur "x" len : " none recorded"
          printf "Application %d levels (level x periods):%s\n", app, runs }' "$f"
done

grep -E '^Application [0-9]+ \(process' "$log"
sed -n '/^Session summary/,$p' "$log" | grep -v '^\[main\]'
if grep -Eq '^QoS Recording +0$' "$log"; then
  echo "session: recording was off (-r 0): nothing was recorded and nothing is scored"
elif ! grep -q '^Session summary' "$log"; then
  echo "session: no summary; the end of the manager's log:"
  tail -n 20 "$log"
fi
for f in "$out"/odata-p*; do
  [ -e "$f" ] || continue
  n=${f##*odata-p}
  # The scorer's words when it refuses the file (a session stopped before
  # its first period recorded nothing).
  scored=$("$root/build/bin/run_scorer" "$f" 2>/dev/null) || scored=$("$root/build/bin/run_scorer" "$f" 2>&1)
  echo "Application $((n + 1)) run_scorer: ${scored#run_scorer: }"
done

# The players the manager counted as failed (it marks those that ended by a
# signal it sent, or by the one that stopped the session, as stopped with it).
bad=$(grep -E '^Application [0-9]+ \(process [0-9]+\) (ended with status [1-9]|killed by signal)' "$log" |
  grep -v ': stopped with the session$')
if [ -n "$bad" ]; then
  echo "session: a player failed:"
  echo "$bad"
fi
# A session that a stop cut short ends by that stop, once all of it is
# printed, so that whoever started the script stops too (a loop, &&).
[ -z "$child_signal" ] || child_end_by_signal
exit $status

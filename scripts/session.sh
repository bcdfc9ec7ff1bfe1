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
# Outputs (the manager's log, odata-p<N> records) are left in build/session/.
# Ctrl-C (or SIGINT, SIGTERM, SIGHUP to the manager) stops the session early:
# the summary and the scores cover the periods recorded until then. Ends with
# the manager's status: 0 for a session that ran to its end or was stopped, 1
# when a player failed (ended with a status other than 0, or by a signal that
# neither the manager sent nor stopped the session), -1 (255) for a session
# that could not run.
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/setup.sh

# The manager runs in the session folder; a parameter file named with -i is
# taken relative to where this script was called from, and the players read
# the same file (under the fixed name tavo_app_list in their folder).
args=()
list="$root/media/tavo_app_list"
prev=""
for a in "$@"; do
  if [ "$prev" = "-i" ]; then
    [[ "$a" != /* ]] && a="$caller/$a"
    list="$a"
  elif [[ "$a" == -i?* ]]; then
    f=${a#-i}
    [[ "$f" != /* ]] && f="$caller/$f"
    a="-i$f"
    list="$f"
  fi
  args+=("$a")
  prev="$a"
done
if [ ! -r "$list" ]; then
  echo "session: cannot read the parameter file $list" >&2
  exit 1
fi

video="$root/build/media/session720.m2v"
out="$root/build/session"
mkdir -p "$out"

# The IPC keys are fixed and the session folder is shared: wait while another
# session or the test suite (which takes this same lock) is using them, before
# anything in the folder is touched, and hold the lock to the end of this
# script, summary and scores included. The lock is taken on a descriptor, with
# no process of its own between this script and the manager: Ctrl-C at the
# terminal reaches the whole foreground group, and every process on the way
# to the manager must wait for the manager's end instead of dying of it, so
# that this script goes on to the summary.
if command -v flock >/dev/null; then
  exec 9>/tmp/tavo-qos-sysv-keys.lock
  if ! flock -n 9; then
    echo "session: another session or the test suite is using the IPC keys; waiting for it to end"
    flock 9
  fi
fi
rm -f "$out"/odata-p* "$out/decide.log"
cp "$list" "$out/tavo_app_list"

echo "session: decide -a 3 -r 1 ${args[*]} -- qos_player build/media/session720.m2v (log: build/session/decide.log)"
status=0
(
  cd "$out"
  exec bash "$root/scripts/with-x.sh" "$root/build/bin/decide" -a 3 -r 1 "${args[@]}" \
    -- "$root/build/bin/qos_player" "$video"
) >"$out/decide.log" 2>&1 || status=$?

log="$out/decide.log"
grep -E '^(Lowering after|Raising, idle|App [0-9]+: level)' "$log" || true

# Every application's levels from its records (counted from 1), as runs of
# "level x periods" in the order they ran.
for f in "$out"/odata-p*; do
  [ -e "$f" ] || continue
  n=${f##*odata-p}
  awk -v app=$((n + 1)) -F'[:,]' '
    { level = $2 + 0 }
    NR > 1 && level != cur { runs = runs " " cur "x" len; len = 0 }
    { cur = level; len++ }
    END { if (NR > 0) runs = runs " " cur "x" len
          printf "Application %d levels (level x periods):%s\n", app, runs }' "$f"
done

grep -E '^Application [0-9]+ \(process' "$log" || true
sed -n '/^Session summary/,$p' "$log" | grep -v '^\[main\]' || true
if ! grep -q '^Session summary' "$log"; then
  echo "session: no summary; the end of the manager's log:"
  tail -n 20 "$log"
fi
for f in "$out"/odata-p*; do
  [ -e "$f" ] || continue
  n=${f##*odata-p}
  echo "Application $((n + 1)) run_scorer: $("$root/build/bin/run_scorer" "$f")"
done

# The players the manager counted as failed (it marks those that ended by a
# signal it sent, or by the one that stopped the session, as stopped with it).
bad=$(grep -E '^Application [0-9]+ \(process [0-9]+\) (ended with status [1-9]|killed by signal)' "$log" |
  grep -v ': stopped with the session$' || true)
if [ -n "$bad" ]; then
  echo "session: a player failed:"
  echo "$bad"
fi
exit $status

#!/usr/bin/env bash
# Runs the bundled session several times and sums up what its records show,
# for the README's description of the session:
#
#   bash bench/session_figures.sh [runs] [session options...]
#   bash bench/session_figures.sh --records DIR
#
# The first form runs `runs` sessions of scripts/session.sh (3 unless the
# first argument is a whole number, which must be 1 or more) with the options
# given (none: the default session); the second sums up the record files
# odata-p<N> already in DIR (one session) without running one. Records are
# read with run_scorer (build/bin/run_scorer), by its rules.
#
# Per application, from its record file: the periods missed in its first ten
# records and in the first and the second half of its own records (55 and 55
# of a run of 110); its mean benefit (run_scorer's B); its CPU share over its
# own run (the CPU time its records' samples account for, MCPU x period, over
# the run's length, the sum of its records' periods) and its largest MCPU.
# For the session: the players' CPU share, together, while all of them run
# (from the common start to the end of the shortest run) and over the whole
# session (to the end of the longest), each with the span's length in
# seconds. The players' periods begin together, and every period of a run,
# met or missed, has its record, so a run's records lay out its time line.
# With several runs, the median of every figure over the runs follows.
#
# A run is left out, with a line "run N: ...; left out" that says why, when
# its session failed, when run_scorer refuses its records, or when the
# session did not run its whole length (a stop, its manager killed): an
# application recorded fewer periods than the run length ("run N: app A
# recorded K of the L periods; left out"). The run length is the session's:
# its first operand after the options (110 when none is given), read as the
# manager reads its options, e.g. 40 in "-a 2 -l -1 40" and in "-s2 40".
#
# Ctrl-C, a closed terminal (SIGHUP) and SIGTERM stop the bench: when one
# reaches it, or the session it runs dies of one, it removes its temporary
# files and ends by that signal, with no more runs and no medians. One that
# reaches it is passed on to the session at once, whenever it comes, and the
# bench ends once the session has stopped: the session runs through
# scripts/child.sh, as the session script runs its own steps, with the
# bench's standard input and the stops at their defaults.
#
# The machine should be otherwise idle, the session's processor above all:
# other load on it shows as missed periods and lower shares.
set -euo pipefail
# (no command before scripts/child.sh is sourced: see its head)
here=${0%/*}
[ "$here" != "$0" ] || here=.
cd "$here/.."

# figures RUN FILE...: one line per application, then one for the session,
# each starting with RUN:
#   RUN app N first10 half1 half2 benefit share seconds max_mcpu records
#   RUN session all_share all_seconds whole_share whole_seconds
# The records are read by run_scorer's rules, and with it: a file it refuses
# gives no figures (its message, status 1), the cut last line it leaves out
# is left out here too, and the mean benefit is its B. records is the count
# of the application's records, one per period it ran.
figures() {
  local f scored cut operands=()
  [ -x "$scorer" ] || { echo "session_figures: $scorer is not built (bash scripts/setup.sh builds it)" >&2; return 1; }
  for f in "${@:2}"; do
    if ! scored=$("$scorer" "$f" 2>&1); then
      printf '%s\n' "$scored" >&2
      echo "session_figures: run_scorer refuses $f: no figures" >&2
      return 1
    fi
    cut=$(printf '%s\n' "$scored" | sed -n 's/.*: line \([0-9]*\): not a complete record.*/\1/p')
    operands+=("cut=${cut:-0}" "scored=$(printf '%s\n' "$scored" | sed -n 's/^B:\([^,]*\),.*/\1/p')" "$f")
  done
  awk -v run="$1" -F'[:,]' '
    FNR == 1 { app = FILENAME; sub(/.*odata-p/, "", app); app += 1; apps[app] = 1; n[app] = 0; benefit[app] = scored }
    # run_scorer scored every line but white space after the last record and
    # a cut last line.
    FNR == cut || /^[ \t\r\v\f]*$/ { next }
    {
      k = ++n[app]
      level[app, k] = $2 + 0; b[app, k] = $6 + 0; m[app, k] = $8 + 0; p[app, k] = $10 / 1e6
      # A missed period shows a benefit of 0.00 at a level whose met periods
      # show more (every level but the last of the bundled file).
      if (b[app, k] > 0) paid[app, level[app, k]] = 1
    }
    # CPU seconds application a used from the common start to time s.
    function cpu_until(a, s,   k, t, d, used) {
      for (k = 1; k <= n[a]; k++) {
        d = p[a, k]
        if (t + d > s) d = s - t
        if (d <= 0) break
        used += m[a, k] * d
        t += p[a, k]
      }
      return used
    }
    END {
      shortest = -1; longest = 0
      for (a in apps) {
        if (n[a] == 0) continue
        first = h1 = h2 = max = len = 0
        for (k = 1; k <= n[a]; k++) {
          miss = (b[a, k] == 0 && ((a SUBSEP level[a, k]) in paid))
          if (k <= 10) first += miss
          if (k <= n[a] / 2) h1 += miss; else h2 += miss
          if (m[a, k] > max) max = m[a, k]; len += p[a, k]
        }
        end[a] = len
        if (shortest < 0 || len < shortest) shortest = len
        if (len > longest) longest = len
        printf "%d app %d %d %d %d %.2f %.3f %.2f %.2f %d\n", run, a, first, h1, h2, benefit[a],
               (len > 0 ? cpu_until(a, len) / len : 0), len, max, n[a]
      }
      if (shortest <= 0) exit
      for (a in end) { together += cpu_until(a, shortest); total += cpu_until(a, end[a]) }
      printf "%d session %.3f %.2f %.3f %.2f\n", run, together / shortest, shortest, total / longest, longest
    }' "${operands[@]}" | sort -k2,2 -k3n
}

# show [median]: the lines of figures in words.
show() {
  awk -v what="${1:-run}" '
    $2 == "app" {
      printf "%s %s app %d: missed %s of the first 10 records, %s + %s in the halves of its records, " \
             "benefit %.2f, CPU share %.3f over its run (%.2f s), largest MCPU %.2f\n",
             what, $1, $3, $4, $5, $6, $7, $8, $9, $10 }
    $2 == "session" {
      printf "%s %s: players together: CPU share %.3f while all run (%.2f s), %.3f over the whole " \
             "session (%.2f s)\n", what, $1, $3, $4, $5, $6 }' | sed 's/^median [^ ]* /median /'
}

scorer=build/bin/run_scorer
if [ "${1:-}" = "--records" ]; then
  [ $# -eq 2 ] || { echo "usage: $0 --records DIR" >&2; exit 2; }
  files=("$2"/odata-p*)
  [ -e "${files[0]}" ] || { echo "session_figures: no record files odata-p<N> in $2" >&2; exit 1; }
  figures 1 "${files[@]}" | show || exit 1
  exit 0
fi

# A first argument that is a whole number is the count of runs; everything
# else goes to the sessions.
runs=3
if [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  runs=$((10#$1))
  shift
fi
if [ "$runs" -lt 1 ]; then
  echo "session_figures: the count of runs must be 1 or more, not $runs" >&2
  exit 2
fi
# The session's run length: its first operand (110 when none is given). As
# the manager's option parser (and session.sh) reads them, the letters
# aceiklmoprstwvz take a value, the rest of their word or the next word.
periods=110
for ((n = 1; n <= $#; n++)); do
  a=${!n}
  [ "$a" != "--" ] || break
  if [[ "$a" != -?* ]]; then
    periods=$a
    break
  fi
  for ((c = 1; c < ${#a}; c++)); do
    [[ aceiklmoprstwvz == *"${a:c:1}"* ]] || continue
    ((c + 1 < ${#a})) || n=$((n + 1))
    break
  done
done

# From here on a stop is noted, passed on to the session that runs and acted
# on once it has ended.
. scripts/child.sh

# end_by SIGNAL: a stop ends the bench, its temporary files removed, by the
# stop that reached it first (else SIGNAL, the one that ended its session),
# so that whoever started it stops too.
end_by() {
  child_ignore_stops
  rm -f "$tmp" "$tmp.run"
  if [ -z "$child_signal" ]; then
    child_signal=$1
    child_signal_status=$((128 + $(kill -l "$1")))
  fi
  child_end_by_signal
}
# (named here, not by $(mktemp): see scripts/child.sh's head)
set -C
for ((n = 0; n < 100; n++)); do
  tmp=${TMPDIR:-/tmp}/tmp.session_figures.$$.$RANDOM$RANDOM
  { : >"$tmp"; } 2>/dev/null && break
  tmp=""
done
set +C
[ -n "$tmp" ] || { echo "session_figures: cannot make a file in ${TMPDIR:-/tmp}" >&2; exit 1; }
trap 'rm -f "$tmp" "$tmp.run"; child_finish' EXIT
used=0
for ((r = 1; r <= runs; r++)); do
  [ -z "$child_signal" ] || end_by "$child_signal"
  # A session that failed (or never ran: a build that failed) may have left
  # an earlier session's records: its run is left out. One that a stop ended
  # died of it (a shell's 128 + its number), and so does the bench.
  child_redirect='>/dev/null 2>&1'
  child_start bash scripts/session.sh "$@"
  child_wait
  child_redirect=""
  status=$child_status
  [ -z "$child_signal" ] || end_by "$child_signal"
  case $status in
    129) end_by HUP ;;
    130) end_by INT ;;
    143) end_by TERM ;;
  esac
  if [ $status -ne 0 ]; then
    echo "run $r: session.sh ended with status $status; left out"
    continue
  fi
  files=(build/session/odata-p*)
  if [ ! -e "${files[0]}" ]; then
    echo "run $r: no record files"
    continue
  fi
  if ! figures "$r" "${files[@]}" >"$tmp.run"; then
    echo "run $r: left out"
    continue
  fi
  # A session cut short recorded fewer periods than its run length.
  if awk -v run="$r" -v periods="$periods" '
       $2 == "app" && $11 < periods + 0 {
         printf "run %d: app %d recorded %d of the %d periods; left out\n", run, $3, $11, periods; short = 1; exit }
       END { exit !short }' "$tmp.run"; then
    continue
  fi
  tee -a "$tmp" <"$tmp.run" | show
  used=$((used + 1))
done
rm -f "$tmp.run"
[ -z "$child_signal" ] || end_by "$child_signal"
if [ ! -s "$tmp" ]; then
  echo "session_figures: no run gave figures" >&2
  exit 1
fi
echo "medians over $used runs:"
# Every column's median, per application and for the session.
awk '
  function median(s,   a, n, i, j, t) {
    n = split(s, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  { key = $2 == "app" ? "app " $3 : "session"; first = $2 == "app" ? 4 : 3
    keys[key] = first; last[key] = NF
    for (i = first; i <= NF; i++) v[key, i] = v[key, i] " " $i }
  END {
    for (key in keys) {
      line = "- " key
      for (i = keys[key]; i <= last[key]; i++) line = line " " median(v[key, i])
      print line
    }
  }' "$tmp" | sort -k2,2 -k3n | show median

#!/usr/bin/env bash
# Sets up, builds and runs a real QoS session: the manager `decide` starts one
# qos_player per application of media/tavo_app_list on the bundled sample
# video, in the current X display or in a private Xvfb when there is none,
# and ends by itself after the run length. Prints the manager's summary per
# application and each application's run_scorer line.
#
#   bash scripts/session.sh [decide options] [run_length]
#
# The arguments go to the manager after the defaults "-a 3 -r 1" (OPTIMAL,
# recording on), so later options override them, e.g.
#   bash scripts/session.sh -a 1 -s 2 -l 20     DISTRIBUTED, skip 2, raise limit 20
#   bash scripts/session.sh -a 2 -o 2 60        FAIR PROPORTIONAL, 60 periods
# Outputs (the manager's log, odata-p<N> records) are left in build/session/.
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/setup.sh

# The manager runs in the session folder; a parameter file named with -i is
# taken relative to where this script was called from.
args=()
prev=""
for a in "$@"; do
  if [ "$prev" = "-i" ] && [[ "$a" != /* ]]; then
    a="$caller/$a"
  fi
  args+=("$a")
  prev="$a"
done

out="$root/build/session"
mkdir -p "$out"
rm -f "$out"/odata-p* "$out/decide.log"
cp "$root/media/tavo_app_list" "$out/tavo_app_list"

echo "session: decide -a 3 -r 1 ${args[*]} -- qos_player media/sample.m1v (log: build/session/decide.log)"
# The IPC keys are fixed: wait while the test suite (which takes this same
# lock) is using them.
lock=()
if command -v flock >/dev/null; then lock=(flock /tmp/tavo-qos-sysv-keys.lock); fi
status=0
(cd "$out" && "${lock[@]}" bash "$root/scripts/with-x.sh" "$root/build/bin/decide" -a 3 -r 1 "${args[@]}" \
  -- "$root/build/bin/qos_player" "$root/media/sample.m1v") >"$out/decide.log" 2>&1 || status=$?

grep -E '^(App [0-9]+: level|Application [0-9]+ \(process)' "$out/decide.log" || true
sed -n '/^Session summary/,$p' "$out/decide.log" | grep -v '^\[main\]' || true
if ! grep -q '^Session summary' "$out/decide.log"; then
  echo "session: no summary; the end of the manager's log:"
  tail -n 20 "$out/decide.log"
fi
for f in "$out"/odata-p*; do
  [ -e "$f" ] || continue
  n=${f##*odata-p}
  echo "Application $((n + 1)) run_scorer: $("$root/build/bin/run_scorer" "$f")"
done
exit $status

#!/usr/bin/env bash
# Runs the bundled session several times and summarises what its records
# show, for the README's description of the session:
#
#   bash bench/session_figures.sh [runs] [session options...]
#
# runs (default 3) sessions of scripts/session.sh with the options given
# (none: the default session), and after each prints, from the record files
# build/session/odata-p<N>: per application the periods missed in its first
# ten records, in the first and in the second half of its run, its mean
# benefit (run_scorer's B), its mean measured CPU share (MCPU) and its
# largest one; then the players' mean MCPU together. Finally the median of each figure over the runs. The machine
# should be otherwise idle: other load on the session's processor shows as
# missed periods.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
[ $# -gt 0 ] && shift
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
for ((r = 1; r <= runs; r++)); do
  bash scripts/session.sh "$@" >/dev/null 2>&1 || echo "run $r: session.sh ended with status $?"
  for f in build/session/odata-p*; do
    [ -e "$f" ] || continue
    n=${f##*odata-p}
    # A missed period shows a benefit of 0.00 at a level whose met periods
    # show more (every level but the last of the bundled file).
    awk -v run=$r -v app=$((n + 1)) -F'[:,]' '
      { level[NR] = $2 + 0; b[NR] = $6 + 0; m[NR] = $8 + 0; if (b[NR] > 0) paid[level[NR]] = 1 }
      END {
        for (k = 1; k <= NR; k++) {
          miss = (b[k] == 0 && (level[k] in paid))
          if (k <= 10) first += miss
          if (k <= NR / 2) h1 += miss; else h2 += miss
          sum += m[k]; if (m[k] > max) max = m[k]; bsum += b[k]
        }
        printf "%d %d %d %d %d %.3f %.2f %.2f\n", run, app, first, h1, h2, sum / NR, max, bsum / NR
      }' "$f" >>"$tmp"
  done
  awk -v run=$r '$1 == run {
      printf "run %d app %d: missed %d of the first 10, %d + %d in the halves, benefit %.2f, MCPU mean %.3f max %.2f\n",
             $1, $2, $3, $4, $5, $8, $6, $7; total += $6 }
    END { printf "run %d: players mean MCPU together %.3f\n", run, total }' "$tmp"
done
echo "medians over $runs runs:"
awk '
  { key = $2; v3[key] = v3[key] " " $3; v4[key] = v4[key] " " $4; v5[key] = v5[key] " " $5
    v6[key] = v6[key] " " $6; v7[key] = v7[key] " " $7; v8[key] = v8[key] " " $8
    tot[$1] += $6; apps[key] = 1 }
  function median(s,   a, n, i, j, t) {
    n = split(s, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  END {
    for (k in apps)
      printf "app %d: missed %s of the first 10, %s + %s in the halves, benefit %.2f, MCPU mean %.3f max %.2f\n",
             k, median(v3[k]), median(v4[k]), median(v5[k]), median(v8[k]), median(v6[k]), median(v7[k])
    for (r in tot) all = all " " tot[r]
    printf "players mean MCPU together %.3f\n", median(all)
  }' "$tmp" | sort

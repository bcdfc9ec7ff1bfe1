#!/usr/bin/env bash
# mpeg2_speed.sh: steady-state decoding cost of the decoder against ffmpeg on
# one thread, with start-up excluded.
#
#   bench/mpeg2_speed.sh [--reps N] [--cpu C] [--bin DIR] [--dir DIR] [CASE...]
#
# CASE is sd-null, sd-rgb, hd-null or hd-rgb (default: all four):
#   sd: 720x576 MPEG-2, 25 frames/s, 6 Mbit/s, two B frames between references
#   hd: 1920x1080 MPEG-2, 25 frames/s, 15 Mbit/s, two B frames between references
#   null: decode only   - `mpeg_dump --null S` against `ffmpeg -threads 1 -i S -f null -`
#   rgb:  decode to RGB - `mpeg_dump S` against `ffmpeg -threads 1 -i S -pix_fmt rgb24 -f null -`
#
# The streams are made once with ffmpeg (kept in --dir, default
# /tmp/mpeg2_speed): a long stream (1200 frames at 720x576, 400 at 1920x1080)
# and its first quarter, cut at a group of pictures. Each tool decodes both, in turn, N times (default 7), pinned to
# processor C (default the last one the script may run on); the cost of a tool is the median CPU time
# (user + system) of the long decode minus that of the short one, so process
# start-up, the first picture and the file set-up cancel out. The ratio is the
# decoder's cost over ffmpeg's; below 1.00 the decoder is the faster. The peak
# resident memory of the decoder's long decode is printed beside it.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
reps=7
# The last processor this script may run on (its affinity, e.g. under
# `taskset -c 6,7` processor 7).
allowed=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
cpu=${allowed##*[,-]}
bin="$here/build/bin"
dir=/tmp/mpeg2_speed
cases=()
while [ $# -gt 0 ]; do
  case "$1" in
    --reps) reps=$2; shift 2 ;;
    --cpu) cpu=$2; shift 2 ;;
    --bin) bin=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    sd-null|sd-rgb|hd-null|hd-rgb) cases+=("$1"); shift ;;
    *) echo "usage: $0 [--reps N] [--cpu C] [--bin DIR] [--dir DIR] [sd-null|sd-rgb|hd-null|hd-rgb...]" >&2
       exit 2 ;;
  esac
done
[ ${#cases[@]} -gt 0 ] || cases=(sd-null sd-rgb hd-null hd-rgb)
case "$reps" in ''|*[!0-9]*|0) echo "$0: --reps needs a positive count" >&2; exit 2 ;; esac
dump="$bin/mpeg_dump"
[ -x "$dump" ] || { echo "$0: $dump not built" >&2; exit 1; }
command -v ffmpeg >/dev/null || { echo "$0: the ffmpeg command-line tool is not installed" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "$0: /usr/bin/time is not installed (Debian package time; scripts/setup.sh installs it)" >&2; exit 1; }
mkdir -p "$dir"

# make_stream NAME SIZE BITRATE FRAMES: NAME.m2v and its first quarter NAME-q.m2v.
make_stream() {
  local name=$1 size=$2 rate=$3 frames=$4
  local long="$dir/$name.m2v" short="$dir/$name-q.m2v"
  [ -s "$long" ] && [ -s "$short" ] && return 0
  echo "making $long ($size, $rate, $frames frames)" >&2
  # A moving test picture with light temporal noise, so that the bit rate is
  # spent on coefficients as in camera material.
  ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi \
    -i "testsrc2=size=$size:rate=25,noise=alls=6:allf=t" -frames:v "$frames" \
    -c:v mpeg2video -b:v "$rate" -maxrate "$rate" -bufsize 4M -g 12 -bf 2 \
    -f mpeg2video "$long"
  # Cut before the group of pictures that starts the second quarter and end
  # the stream with a sequence_end_code.
  local offsets gops cut
  offsets=$(LC_ALL=C grep -obUaP '\x00\x00\x01\xb8' "$long" | cut -d: -f1)
  gops=$(printf '%s\n' "$offsets" | wc -l)
  cut=$(printf '%s\n' "$offsets" | sed -n "$((gops / 4 + 1))p")
  head -c "$cut" "$long" > "$short"
  printf '\x00\x00\x01\xb7' >> "$short"
}

tf=$(mktemp)
trap 'rm -f "$tf"' EXIT
# cpu_time COMMAND...: "user+system maxrss_kb" of one pinned run.
cpu_time() {
  if ! /usr/bin/time -f "%U %S %M" -o "$tf" taskset -c "$cpu" "$@" >/dev/null 2>&1; then
    echo "$0: failed: $*" >&2
    exit 1
  fi
  awk '{printf "%.3f %d\n", $1 + $2, $3}' "$tf"
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }

printf '%-8s %6s %10s %10s %8s\n' case ratio "ours (s)" "ffmpeg (s)" "peak MB"
for c in "${cases[@]}"; do
  case "$c" in
    sd-*) name=sd1200; make_stream $name 720x576 6M 1200 ;;
    hd-*) name=hd400; make_stream $name 1920x1080 15M 400 ;;
  esac
  long="$dir/$name.m2v" short="$dir/$name-q.m2v"
  if [ "${c#*-}" = null ]; then
    ours=("$dump" --null)
    ff=(-f null -)
  else
    ours=("$dump")
    ff=(-pix_fmt rgb24 -f null -)
  fi
  ol=() os=() fl=() fs=() peak=0
  for _ in $(seq "$reps"); do
    read -r t m < <(cpu_time "${ours[@]}" "$long"); ol+=("$t"); [ "$m" -gt "$peak" ] && peak=$m
    read -r t m < <(cpu_time ffmpeg -nostdin -hide_banner -loglevel error -threads 1 -i "$long" "${ff[@]}"); fl+=("$t")
    read -r t m < <(cpu_time "${ours[@]}" "$short"); os+=("$t")
    read -r t m < <(cpu_time ffmpeg -nostdin -hide_banner -loglevel error -threads 1 -i "$short" "${ff[@]}"); fs+=("$t")
  done
  a=$(awk -v l="$(median "${ol[@]}")" -v s="$(median "${os[@]}")" 'BEGIN {print l - s}')
  b=$(awk -v l="$(median "${fl[@]}")" -v s="$(median "${fs[@]}")" 'BEGIN {print l - s}')
  awk -v c="$c" -v a="$a" -v b="$b" -v m="$peak" \
    'BEGIN {printf "%-8s %6.2f %10.2f %10.2f %8.1f\n", c, (b > 0 ? a / b : 99), a, b, m / 1024}'
done

#!/usr/bin/env bash
# Makes the project's video streams from synthetic patterns with the ffmpeg
# command-line tool (elementary video streams, progressive).
#
#   bash media/make_media.sh [dir]
#       The session's video, made at set-up time (not stored in the
#       repository): dir/session720.m2v (default dir: build/media), 4 s of a
#       moving test pattern, MPEG-2, 1280x720, 25 frames a second, a frame
#       of two P and B pictures every 12. Large enough that one qos_player at
#       60 frames a second needs most of a processor (see the README).
#   bash media/make_media.sh --test-streams
#       Remakes the small stream the player tests use, stored next to this
#       script: quad25.m1v, 25 identical frames of four coloured quadrants,
#       160x128 (red, green / blue, white), MPEG-1.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
ff=(ffmpeg -hide_banner -loglevel error -nostdin -y)

if [ "${1:-}" = "--test-streams" ]; then
  cd "$here"
  "${ff[@]}" -f lavfi \
    -i "color=c=red:size=160x128:rate=25,format=yuv420p,drawbox=x=80:y=0:w=80:h=64:color=lime:t=fill,drawbox=x=0:y=64:w=80:h=64:color=blue:t=fill,drawbox=x=80:y=64:w=80:h=64:color=white:t=fill" \
    -frames:v 25 -c:v mpeg1video -q:v 2 -g 12 -bf 2 -f mpeg1video quad25.m1v
  ls -l quad25.m1v
  exit 0
fi

dir="${1:-$here/../build/media}"
mkdir -p "$dir"
out="$dir/session720.m2v"
# Written under another name first, so an interrupted run leaves no half file.
"${ff[@]}" -f lavfi -i "testsrc2=size=1280x720:rate=25:duration=4" \
  -c:v mpeg2video -pix_fmt yuv420p -q:v 4 -g 12 -bf 2 -f mpeg2video "$out.part"
mv "$out.part" "$out"
# (a reader of the output that has gone fails only this line)
echo "make_media: made $out" || :

#!/usr/bin/env bash
# Makes the bundled video streams from synthetic patterns with the ffmpeg
# command-line tool (elementary MPEG-1 video streams, progressive):
#   sample.m1v   the session's video: 4 s of the moving test pattern, 320x240
#   quad25.m1v   25 identical frames of four coloured quadrants, 160x128
#                (red, green / blue, white), for the player tests
# Run from anywhere; writes next to this script.
set -euo pipefail
cd "$(dirname "$0")"
ff=(ffmpeg -hide_banner -loglevel error -y)
"${ff[@]}" -f lavfi -i "testsrc=size=320x240:rate=25:duration=4" \
  -c:v mpeg1video -q:v 4 -g 12 -bf 2 -f mpeg1video sample.m1v
"${ff[@]}" -f lavfi \
  -i "color=c=red:size=160x128:rate=25,format=yuv420p,drawbox=x=80:y=0:w=80:h=64:color=lime:t=fill,drawbox=x=0:y=64:w=80:h=64:color=blue:t=fill,drawbox=x=80:y=64:w=80:h=64:color=white:t=fill" \
  -frames:v 25 -c:v mpeg1video -q:v 2 -g 12 -bf 2 -f mpeg1video quad25.m1v
ls -l sample.m1v quad25.m1v

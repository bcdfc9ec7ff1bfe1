#!/usr/bin/env bash
# Makes the conformance streams in streams/ with the ffmpeg command-line tool.
# Each stream is a short video elementary stream of the moving test pattern;
# the test decodes it with mpeg_dump and with ffmpeg and compares the planes.
# Re-run only to change the set; the streams are committed.
set -euo pipefail
cd "$(dirname "$0")/streams"

src() { echo "-f lavfi -i testsrc2=size=$1:rate=25:duration=0.48"; }
enc() {
  local out=$1 size=$2; shift 2
  # shellcheck disable=SC2046
  ffmpeg -hide_banner -loglevel error -y $(src "$size") "$@" "$out"
  echo "$out: $(stat -c %s "$out") bytes"
}

m2="-c:v mpeg2video -f mpeg2video"

enc mpeg1.m1v        128x96 -c:v mpeg1video -f mpeg1video -g 6 -bf 2 -q:v 8
enc progressive420.m2v 128x96 $m2 -g 6 -bf 0 -q:v 8
enc progressive422.m2v 128x96 $m2 -pix_fmt yuv422p -g 6 -bf 0 -q:v 8
enc alternate_scan.m2v 128x96 $m2 -alternate_scan 1 -g 6 -bf 0 -q:v 8
enc nonlinear_quant.m2v 128x96 $m2 -non_linear_quant 1 -qmax 28 -dc 10 -g 6 -bf 0 -q:v 12
enc intra_vlc.m2v    128x96 $m2 -intra_vlc 1 -g 6 -bf 0 -q:v 8
enc interlaced.m2v   128x96 $m2 -flags +ildct+ilme -top 1 -g 6 -bf 2 -q:v 8
enc bframes.m2v      128x96 $m2 -g 9 -bf 2 -q:v 8
enc odd_size.m2v     100x76 $m2 -g 6 -bf 2 -q:v 8

# bframes.m2v cut at its second group of pictures (the sequence header kept):
# an open group whose leading B pictures lack their forward reference.
gops=($(LC_ALL=C grep -obUaP '\x00\x00\x01\xb8' bframes.m2v | cut -d: -f1))
{ head -c "${gops[0]}" bframes.m2v; tail -c +"$((gops[1] + 1))" bframes.m2v; } >open_gop_cut.m2v
echo "open_gop_cut.m2v: $(stat -c %s open_gop_cut.m2v) bytes"

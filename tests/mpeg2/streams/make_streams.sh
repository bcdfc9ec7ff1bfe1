#!/bin/sh
# Makes the small test streams of the decoder tests with the ffmpeg
# command-line tool. Run from anywhere; the streams land beside this script.
# Add a stream by adding a line. Streams are committed; rerun only to change them.
set -e
cd "$(dirname "$0")"
FF="ffmpeg -hide_banner -loglevel error -y -bitexact"
SRC="-f lavfi -i testsrc=rate=25:size"

# MPEG-1, 352x240, I P B B, default matrices, sequence end code.
$FF $SRC=352x240 -frames:v 4 -c:v mpeg1video -g 4 -bf 2 -q:v 8 -f mpeg1video mpeg1_352x240.m1v

# MPEG-1 with a size that is not a multiple of 16 (100x60 -> 112x64).
$FF $SRC=100x60 -frames:v 3 -c:v mpeg1video -g 3 -bf 0 -q:v 6 -f mpeg1video mpeg1_100x60.m1v

# MPEG-2 progressive 4:2:0 with loaded matrices, non-linear quantiser, alternate scan,
# intra VLC, 10-bit DC precision, sequence display extension with colour description.
$FF $SRC=176x144 -frames:v 4 -c:v mpeg2video -g 4 -bf 1 -q:v 6 \
  -intra_matrix 8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47,48,49,50,51,52,53,54,55,56,57,58,59,60,61,62,63,64,65,66,67,68,69,70,71 \
  -inter_matrix 16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47,48,49,50,51,52,53,54,55,56,57,58,59,60,61,62,63,64,65,66,67,68,69,70,71,72,73,74,75,76,77,78,79 \
  -non_linear_quant 1 -qmax 28 -alternate_scan 1 -intra_vlc 1 -dc 10 -seq_disp_ext always -video_format pal \
  -color_primaries bt709 -color_trc bt709 -colorspace bt709 \
  -b:v 1000k -maxrate 1000k -bufsize 400k -f mpeg2video mpeg2_176x144_matrices.m2v

# MPEG-2 interlaced (frame pictures with field DCT and field prediction), 4:2:0,
# vertical size 90 (coded 96: whole pairs of macroblock rows).
$FF $SRC=96x90 -frames:v 4 -c:v mpeg2video -g 4 -bf 1 -q:v 5 -flags +ilme+ildct -top 1 \
  -f mpeg2video mpeg2_96x90_interlaced.m2v

# MPEG-2 4:2:2 progressive.
$FF $SRC=64x48 -frames:v 3 -c:v mpeg2video -pix_fmt yuv422p -profile:v 0 -level:v 5 -g 3 -bf 0 -q:v 5 \
  -f mpeg2video mpeg2_64x48_422.m2v

# MPEG program stream (pack and system headers around the video): the decoder
# reports the system start codes as unexpected and passes over them.
$FF $SRC=64x48 -frames:v 2 -c:v mpeg1video -g 2 -bf 0 -q:v 6 -f mpeg mpeg1_64x48_system.mpg

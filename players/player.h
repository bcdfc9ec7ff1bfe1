// Player core shared by scale_sweep, pace_probe and qos_player: the video
// slots, the fixed GL view, the reshape and pointer callbacks, the restart of
// a stream at its end, the textured box and the common start-up.
#pragma once

#include <cstdint>

#include "mpeg2.h"

// One video slot.
struct mpegImage {
    int32_t more_frames;       // 0: the stream is exhausted and must be restarted
    MPEGImageInfo image_desc;  // descriptor and stream handle
    char file_name[1024];      // NUL-terminated, reused by every reopen
};

extern mpegImage MpegImg[2];
extern int NumImages;  // opened slots; 1 draws the flat picture, else the box
extern float lastx, lasty;
extern int ApplyTexture;
extern int ImgWd, ImgHt;
extern float lightPos[4], lightAmb[4], lightDiff[4], lightSpec[4];

// A slot restarted this many times in a row without yielding a frame is given
// up (message on standard error, exit status 1). 0 means never give up.
extern int BarrenRestartLimit;
constexpr int kBarrenRestarts = 10;

void initview(int w, int h);
void reshape(int w, int h);
void MouseMotion(int x, int y);
void ImageRewind(mpegImage *slot);
void DrawBox(void);

// Next frame of a slot: GetMPEGFrame's result, also stored in more_frames.
int NextFrame(mpegImage *slot, unsigned char **pixels);
// Clears the window, draws slot 0's frame scaled by the pixel zoom, swaps.
void DrawFrame(const unsigned char *pixels);

// Start-up, in this order. player_args: usage check, file name into slot 0,
// window position. player_open: open slot 0 (exit 1 on failure), the
// descriptor line on standard error when describe is set. player_window:
// toolkit, window of side x side, callbacks, GL state, initial view.
// player_run: the toolkit's loop, for ever.
void player_args(int argc, char **argv, const char *name, int *x, int *y);
void player_open(bool describe);
void player_window(int x, int y, int side, void (*display)(void));
[[noreturn]] void player_run(void);

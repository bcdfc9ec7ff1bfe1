// qos_player: the video player that runs under the QoS manager, one frame per
// period of its current level, nothing at level 5, until the run is over. Its
// periods start once its start-up, first frame included, is done.
#include <cstdio>

#include "player.h"
#include "tavo.h"

// The player's start-up ends with its first frames decoded and drawn: the
// first decodes and draws (the GL context's own start, the GL library
// settling its memory) cost many times a later frame, here for about the
// first ten frames. They are done before the first tavo_loop call, which
// starts the periods, and the stream is then put back to its start, so the
// first period shows the first frame.
#define WARM_UP_FRAMES 15

static void warm_up(void) {
    mpegImage *slot = &MpegImg[0];
    for (int i = 0; i < WARM_UP_FRAMES && NumImages == 1; i++) {
        unsigned char *pixels = nullptr;
        if (!NextFrame(slot, &pixels)) break;  // a short stream: once through is enough
        DrawFrame(pixels);
    }
    if (RewindMPEG(&slot->image_desc)) slot->more_frames = 1;
}

static void displayframe(void) {
    static bool started = false;
    if (!started) {
        started = true;
        warm_up();
    }
    int r = tavo_loop();
    if (r == -1) tavo_exit();
    if (r == 5) return;
    if (NumImages != 1) {
        DrawBox();
        return;
    }
    mpegImage *slot = &MpegImg[0];
    if (slot->more_frames == 0) ImageRewind(slot);
    unsigned char *pixels = nullptr;
    if (NextFrame(slot, &pixels)) DrawFrame(pixels);
}

int main(int argc, char **argv) {
    int x, y;
    // A player under the manager keeps trying a stream that yields nothing:
    // the file may come back, and the run ends at the manager's run length.
    BarrenRestartLimit = 0;
    player_args(argc, argv, "qos_player", &x, &y);
    printf("qos_player: Calling tavo_init\n");
    fflush(stdout);
    tavo_init(argc, argv);
    player_open(true);
    player_window(x, y, 200, displayframe);
    player_run();
}

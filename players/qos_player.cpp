// qos_player: the video player that runs under the QoS manager, one frame per
// period of its current level, nothing at level 5, until the run is over.
#include <cstdio>

#include "player.h"
#include "tavo.h"

static void displayframe(void) {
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

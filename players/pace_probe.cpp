// pace_probe: times the player's frames at one picture size (the window's,
// 200 x 200 at start) over whole passes of the stream until at least 60 frames
// are counted, prints one report line and exits with status 0.
#include <cstdio>
#include <cstdlib>

#include "frame_timing.h"
#include "player.h"

static int level = 0;  // 0 measuring, 1 done

static void level_done(void) {
    printf("%d Frames, Min = %5.2f Sec, Max = %5.2f Sec, %5.5f Frames/Sec\n", timing.frame_count,
           timing.min_secs, timing.max_secs, FrameRate(timing));
    timing = tzero;
    level = level + 1;
}

static void displayframe(void) {
    if (level > 0) exit(0);
    if (NumImages != 1) {
        DrawBox();
        return;
    }
    TimedFrame(level_done);
}

int main(int argc, char **argv) {
    int x, y;
    player_args(argc, argv, "pace_probe", &x, &y);
    player_open(false);
    player_window(x, y, 200, displayframe);
    timing = tzero;
    player_run();
}

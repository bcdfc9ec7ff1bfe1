// scale_sweep: times the player's frames at seven picture sizes, from 350 down
// to 50 pixels square, one report line per size, then exits with status 0.
#include <GL/glut.h>

#include <cstdio>
#include <cstdlib>

#include "frame_timing.h"
#include "player.h"

static int level = 0;  // 7 ends the program

static void level_done(void) {
    printf("Level %d: %d Frames, Min = %5.2f Sec, Max = %5.2f Sec, %5.5f Frames/Sec\n", level,
           timing.frame_count, timing.min_secs, timing.max_secs, FrameRate(timing));
    level = level + 1;
    timing = tzero;
}

static void displayframe(void) {
    static int oldlevel = 37;
    if (level == 7) exit(0);
    if (level != oldlevel) {
        oldlevel = level;
        ImgWd = ImgHt = 350 - 50 * level;
        printf("scale_sweep: Changing size to %d x %d\n", ImgWd, ImgHt);
        reshape(ImgWd, ImgHt);
    }
    reshape(ImgWd, ImgHt);
    if (NumImages != 1) {
        DrawBox();
        return;
    }
    TimedFrame(level_done);
}

int main(int argc, char **argv) {
    int x, y;
    player_args(argc, argv, "scale_sweep", &x, &y);
    player_open(false);
    player_window(x, y, 350, displayframe);
    timing = tzero;
    player_run();
}

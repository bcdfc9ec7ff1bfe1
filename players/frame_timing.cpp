// Frame timing of the measuring players: one decoded, drawn and timed frame
// per call, over whole passes of the stream.
#include "frame_timing.h"

#include <GL/gl.h>

#include "player.h"
#include "timing.h"

FrameTiming timing;
const FrameTiming tzero = {3.4028234663852886e38, 0.0, 0.0, 0, 0.0, 0.0};

double FrameRate(const FrameTiming &t) {
    double total = t.total_secs > 0.0 ? t.total_secs : 0.001;
    return (double)t.frame_count / total;
}

// The first frame shown in a new window carries the window's start-up
// (mapping, the first use of the drawing path, the decoder's first
// allocations), many times a frame's cost. It is shown once untimed, and the
// stream restarted, before the first timed frame.
static void WarmUp(mpegImage *slot) {
    unsigned char *pixels = nullptr;
    if (!NextFrame(slot, &pixels)) return;  // the timed loop restarts it
    DrawFrame(pixels);
    glFinish();
    ImageRewind(slot);
}

void TimedFrame(void (*level_done)(void)) {
    static bool warmed = false;
    mpegImage *slot = &MpegImg[0];
    if (!warmed) {
        warmed = true;
        WarmUp(slot);
    }
    for (;;) {
        timing.start_secs = Wallclock::current();
        if (slot->more_frames) break;
        ImageRewind(slot);
        if (timing.frame_count >= kLevelFrames) level_done();
    }
    unsigned char *pixels = nullptr;
    if (!NextFrame(slot, &pixels)) return;
    DrawFrame(pixels);
    double d = Wallclock::delta(timing.start_secs, timing.stop_secs);
    if (d < timing.min_secs) timing.min_secs = d;
    if (d > timing.max_secs) timing.max_secs = d;
    timing.frame_count = timing.frame_count + 1;
    timing.total_secs = timing.total_secs + d;
}

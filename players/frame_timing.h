// Frame statistics and the timed-frame step shared by the measuring players
// (scale_sweep and pace_probe).
#pragma once

struct FrameTiming {
    double min_secs;    // shortest frame time of the level
    double max_secs;    // longest frame time of the level
    double total_secs;  // sum of the frame times of the level
    int frame_count;    // frames timed in the level
    double start_secs;  // wall clock at the start of the current frame
    double stop_secs;   // wall clock at the end of the last timed frame
};

extern FrameTiming timing;
extern const FrameTiming tzero;  // start of a level: min_secs at FLT_MAX, the rest 0

// A level is complete at the first restart with at least this many frames.
constexpr int kLevelFrames = 60;

// Frames per second of a level: frame_count / total_secs. A level whose
// frames all fell within one clock step (total 0) is counted as taking one
// step, 0.001 s, so the rate printed is finite: frame_count * 1000.
double FrameRate(const FrameTiming &t);

// One call of a measuring player's frame callback from the start of the
// timed frame on: restarts slot 0 when an earlier call found its end (and
// calls level_done when that restart completes a level), decodes the next
// frame, draws it and adds its time to `timing`. Nothing is drawn or timed
// in the call that finds the end of the stream. The first call first shows
// one frame untimed and restarts the stream, so the window's start-up is in
// no timed frame.
void TimedFrame(void (*level_done)(void));

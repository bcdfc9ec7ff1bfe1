// workload_bench: the share of one processor a qos_player needs at each
// frame rate, measured on this machine, for the declared CPU needs of a
// parameter file such as media/tavo_app_list.
//
//   workload_bench video [rounds [frames]]
//
// It runs on one processor, as a session does, and plays the video the way
// qos_player does (decode a frame, draw it scaled into a 200x200 window, swap
// buffers, restart the stream at its end), as fast as it can. The first pass
// of the stream is a warm-up that keeps the start-up (window, GL context,
// first frames) out of the figures. Then it times `rounds` rounds of `frames`
// frames (default 5 x 100) by the process's own CPU time, which other load on
// the machine barely changes, and by wall time. It prints every round, the
// median CPU time per frame and the share of one processor that a player
// showing 60, 40, 25, 15 and 5 frames a second needs (the bundled levels),
// with the relative column of the parameter file.
#include <GL/glut.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "player.h"
#include "proc_cpu.h"

namespace {

int rounds = 5;
int frames_per_round = 100;

bool warming = true;
int frames_in_round = 0;
int64_t round_cpu0 = 0, round_wall0 = 0;
std::vector<double> cpu_ms, wall_ms;  // per frame, one entry per round

// The highest processor this process may use, as the manager picks for a
// session; -1 when the affinity cannot be set.
int pin_to_one_cpu(void) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
    int cpu = -1;
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &set)) cpu = c;
    if (cpu < 0) return -1;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0 ? cpu : -1;
}

void start_round(void) {
    frames_in_round = 0;
    round_cpu0 = proc_cpu_ns(getpid());
    round_wall0 = proc_wall_ns();
}

void report(void) {
    std::vector<double> sorted = cpu_ms;
    std::sort(sorted.begin(), sorted.end());
    double cpu = sorted[sorted.size() / 2];
    std::vector<double> wall_sorted = wall_ms;
    std::sort(wall_sorted.begin(), wall_sorted.end());
    double wall = wall_sorted[wall_sorted.size() / 2];
    const MPEGImageInfo &d = MpegImg[0].image_desc;
    printf("%s (%dx%d): median %.2f ms of CPU a frame (%.0f frames a second of CPU), "
           "%.2f ms of wall time (%.0f frames a second)\n",
           MpegImg[0].file_name, d.Width, d.Height, cpu, 1000.0 / cpu, wall, 1000.0 / wall);
    printf("frames/s  share of one processor  rel_cpu\n");
    const int rates[] = {60, 40, 25, 15, 5};
    for (int fps : rates)
        printf("%8d  %22.2f  %7.2f\n", fps, fps * cpu / 1000.0, fps / 60.0);
    printf("(a level that shows nothing needs about 0)\n");
}

void displayframe(void) {
    mpegImage *slot = &MpegImg[0];
    if (slot->more_frames == 0) {
        ImageRewind(slot);
        if (warming) {  // the first pass is over
            warming = false;
            start_round();
        }
    }
    unsigned char *pixels = nullptr;
    if (NextFrame(slot, &pixels)) {
        DrawFrame(pixels);
        if (!warming) frames_in_round++;
    }
    if (warming || frames_in_round < frames_per_round) return;
    double cpu = (proc_cpu_ns(getpid()) - round_cpu0) / 1e6 / frames_in_round;
    double wall = (proc_wall_ns() - round_wall0) / 1e6 / frames_in_round;
    cpu_ms.push_back(cpu);
    wall_ms.push_back(wall);
    printf("round %d: %d frames, %.2f ms of CPU and %.2f ms of wall time a frame\n",
           (int)cpu_ms.size(), frames_in_round, cpu, wall);
    fflush(stdout);
    if ((int)cpu_ms.size() == rounds) {
        report();
        exit(0);
    }
    start_round();
}

int whole(const char *text, const char *what) {
    char *end;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < 1 || v > 100000) {
        fprintf(stderr, "workload_bench: %s \"%s\" is not a whole number from 1 to 100000\n", what,
                text);
        exit(2);
    }
    return (int)v;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argc > 4) {
        fprintf(stderr, "usage: workload_bench video [rounds [frames]]\n");
        return 2;
    }
    if (strlen(argv[1]) >= sizeof MpegImg[0].file_name) {
        fprintf(stderr, "workload_bench: file name too long\n");
        return 2;
    }
    if (argc > 2) rounds = whole(argv[2], "rounds");
    if (argc > 3) frames_per_round = whole(argv[3], "frames");
    strcpy(MpegImg[0].file_name, argv[1]);
    int cpu = pin_to_one_cpu();
    if (cpu < 0)
        fprintf(stderr, "workload_bench: cannot bind to one processor; the figures may differ\n");
    else
        printf("workload_bench: on processor %d\n", cpu);
    player_open(false);
    player_window(10, 40, 200, displayframe);
    player_run();
}

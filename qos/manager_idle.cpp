// The manager's idle measure: the share of the session's processor that
// nothing used, as the kernel counts that processor's idle time (the
// processor's line in /proc/stat, idle + iowait). Whatever else runs on the
// processor, the session's own processes or any other program, is load.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include "manager.h"

int idle_pin_to_one_cpu(void)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return -1;
    int cpu = -1;
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &set))
            cpu = c;
    if (cpu < 0)
        return -1;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0)
        return -1;
    return cpu;
}

double now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

idle_read_t idle_read_ticks(const char *stat_path, int cpu, uint64_t *ticks)
{
    FILE *f = fopen(stat_path, "r");
    if (f == nullptr)
        return IDLE_UNREADABLE;
    char want[32];
    int want_len = snprintf(want, sizeof want, "cpu%d ", cpu);
    char line[512];
    bool line_start = true;  // a long line comes in several pieces
    idle_read_t result = IDLE_NO_CPU;
    while (result == IDLE_NO_CPU && fgets(line, sizeof line, f) != nullptr) {
        bool at_start = line_start;
        line_start = strchr(line, '\n') != nullptr;
        if (!at_start || strncmp(line, want, (size_t)want_len) != 0)
            continue;
        // user nice system idle iowait ...
        uint64_t user, nice, system, idle, iowait;
        if (sscanf(line + want_len, "%" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64, &user,
                   &nice, &system, &idle, &iowait) != 5)
            result = IDLE_BAD_LINE;
        else {
            *ticks = idle + iowait;
            result = IDLE_READ;
        }
    }
    if (ferror(f) && result == IDLE_NO_CPU)
        result = IDLE_UNREADABLE;
    fclose(f);
    return result;
}

// Shorter intervals than this are not measured: the kernel counts idle time
// in ticks of 10 ms.
#define IDLE_MIN_MS 100.0

static const char *const stat_path = "/proc/stat";
static int idle_cpu = -1;          // the session's processor; -1 when not measured
static double idle_since_ms;       // start of the measuring interval
static uint64_t idle_since_ticks;  // the processor's idle ticks then

void idle_watch(int cpu)
{
    idle_cpu = cpu;
}

// The processor's idle ticks now. When they cannot be read, says why and that
// the session goes on without raise offers, and stops measuring for good: a
// processor that went offline has had the session moved off it.
static bool read_now(uint64_t *ticks)
{
    if (idle_cpu < 0)
        return false;
    int e = 0;
    idle_read_t r = idle_read_ticks(stat_path, idle_cpu, ticks);
    if (r == IDLE_UNREADABLE)
        e = errno;
    if (r == IDLE_READ)
        return true;
    fflush(stdout);
    if (r == IDLE_UNREADABLE)
        fprintf(stderr, "decide: cannot read %s: %s;", stat_path, strerror(e));
    else if (r == IDLE_NO_CPU)
        fprintf(stderr, "decide: processor %d has no line in %s: it went offline, and the session "
                "no longer runs on it;", idle_cpu, stat_path);
    else
        fprintf(stderr, "decide: %s: the line of processor %d is not understood;", stat_path, idle_cpu);
    fprintf(stderr, " its idle time is not measured from now on, so no raises are offered\n");
    idle_cpu = -1;
    return false;
}

void idle_restart(void)
{
    idle_since_ms = now_ms();
    read_now(&idle_since_ticks);
}

double idle_measure(void)
{
    uint64_t ticks;
    double now = now_ms();
    if (!read_now(&ticks))
        return -1.0;
    double wall_ms = now - idle_since_ms;
    // The kernel's sum of idle and iowait does not go back; should it, the
    // interval counts as busy.
    uint64_t idle_ticks = ticks > idle_since_ticks ? ticks - idle_since_ticks : 0;
    idle_since_ms = now;
    idle_since_ticks = ticks;
    if (wall_ms < IDLE_MIN_MS)
        return -1.0;
    static const long ticks_per_sec = sysconf(_SC_CLK_TCK);
    double idle = (double)idle_ticks / (double)ticks_per_sec * 1000.0 / wall_ms;
    return idle < 0.0 ? 0.0 : (idle > 1.0 ? 1.0 : idle);
}

// Reader of a process's CPU time at nanosecond resolution. The process file
// system's time fields count clock ticks (10 ms on most systems), too coarse
// for a period of a few milliseconds; the kernel's CPU-time clock of a
// process counts nanoseconds and covers all its threads.
#include "proc_cpu.h"

#include <ctime>
#include <unistd.h>

static int64_t to_ns(const struct timespec &ts) { return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec; }

int64_t proc_cpu_ns(pid_t pid)
{
    if (pid <= 0)
        return -1;
    clockid_t clock;
    if (pid == getpid())
        clock = CLOCK_PROCESS_CPUTIME_ID;
    else if (clock_getcpuclockid(pid, &clock) != 0)
        return -1;
    struct timespec ts;
    if (clock_gettime(clock, &ts) != 0)
        return -1;
    return to_ns(ts);
}

int64_t proc_wall_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return to_ns(ts);
}

double proc_cpu_share(int64_t cpu_ns, int64_t wall_ns)
{
    if (wall_ns <= 0 || cpu_ns < 0)
        return 0.0;
    if (cpu_ns >= wall_ns)
        return 1.0;
    return (double)cpu_ns / (double)wall_ns;
}

// Reader of a process's CPU time at nanosecond resolution, shared by the QoS
// manager (the idle measure) and the runtime (the measured CPU share of each
// period), and the share of one processor that a CPU time over a wall time is.
#pragma once

#include <cstdint>
#include <sys/types.h>

// CPU time, in nanoseconds, that process `pid` has used since it started: all
// its threads together, user and system. -1 when `pid` is not positive or the
// process cannot be read (it has ended and been reaped, or never was).
int64_t proc_cpu_ns(pid_t pid);

// The monotonic wall clock, in nanoseconds.
int64_t proc_wall_ns(void);

// The share of one processor that `cpu_ns` of CPU time over `wall_ns` of wall
// time is, from 0 to 1: one processor gives at most all of its time (a
// process with threads on several processors, or two readings taken a little
// apart, could otherwise show more). 0 when wall_ns is not positive or
// cpu_ns is negative.
double proc_cpu_share(int64_t cpu_ns, int64_t wall_ns);

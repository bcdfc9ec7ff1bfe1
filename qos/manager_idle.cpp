// The manager's idle measure: the share of the session's processor that the
// manager and its applications left unused, from their CPU times read to the
// nanosecond (proc_cpu). The session runs on one processor.
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include "manager.h"
#include "proc_cpu.h"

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

// CPU seconds used so far by process `pid` (all its threads), to the
// nanosecond; -1 when it cannot be read.
static double process_cpu_secs(pid_t pid)
{
    int64_t ns = proc_cpu_ns(pid);
    return ns < 0 ? -1.0 : (double)ns / 1e9;
}

// The processor is the session's alone in the model; other users' load on it
// is not counted, so the levels follow what the session itself needs. An
// application started by hand counts when its process id is known.
static double idle_since_ms;
static double idle_cpu_last[MAX_APPS + 1];  // applications, then the manager

// CPU seconds the session used since the last update.
static double session_cpu_delta(bool update)
{
    double used = 0.0;
    for (int i = 0; i <= MAX_APPS; i++) {
        double now;
        if (i == MAX_APPS) {
            now = process_cpu_secs(getpid());
        } else {
            // Started here, or started by hand and known by the process id
            // it stored itself.
            pid_t pid = apps_pid(i);
            if (pid == 0 && rdata->application[i].going == 1)
                pid = rdata->application[i].rpid;
            if (pid <= 0 || (now = process_cpu_secs(pid)) < 0.0)
                continue;
        }
        if (now > idle_cpu_last[i])
            used += now - idle_cpu_last[i];
        if (update)
            idle_cpu_last[i] = now;
    }
    return used;
}

void idle_restart(void)
{
    session_cpu_delta(true);
    idle_since_ms = now_ms();
}

double idle_measure(void)
{
    double wall = (now_ms() - idle_since_ms) / 1000.0;
    double used = session_cpu_delta(true);
    idle_since_ms = now_ms();
    if (wall <= 0.0)
        return -1.0;
    double idle = 1.0 - used / wall;
    return idle < 0.0 ? 0.0 : (idle > 1.0 ? 1.0 : idle);
}

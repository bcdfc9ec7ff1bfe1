// The QoS manager program's units and how they meet. manager.cpp holds the
// entry, the driver loop and the one way out; the other units each own one
// concern: the IPC objects' lifetime (manager_ipc.cpp), the applications the
// manager starts (manager_apps.cpp), the idle measure (manager_idle.cpp) and
// the session report (manager_report.cpp).
#pragma once

#include <csignal>
#include <sys/types.h>

#include "qos.h"

// ---------------------------------------------------------------------------
// The way out (manager.cpp). Every ending of the manager comes here: it stops
// and reaps the applications, writes and checks the records (once the
// session has begun), removes the IPC objects and exits with `status`, or
// with 1 when the session succeeded so far but an application failed or a
// record could not be written. reason is printed as "[main]: reason", null
// meaning "Normal termination".
[[noreturn]] void manager_exit(int status, const char *reason);

// The signal (SIGINT, SIGTERM or SIGHUP) that stopped the session, or 0.
// Once it is set, an application that ends by any of these signals, as
// players at a terminal do on Ctrl-C, was stopped with the session and has
// not failed.
int manager_stop_signal(void);

// A session that cannot run: "decide: <message>" on standard error, then the
// way out with status -1.
[[noreturn]] __attribute__((format(printf, 1, 2))) void manager_fail(const char *fmt, ...);

// ---------------------------------------------------------------------------
// IPC objects (manager_ipc.cpp)

// Removes objects that an earlier session left under the fixed keys. A
// segment that is still attached belongs to a live session: then nothing is
// touched and the manager ends with status 1.
void ipc_remove_leftovers(void);
// Creates the segment and both semaphore sets (every semaphore at 0),
// attaches the segment and points the globals at it. False, after a
// message, when an object cannot be made.
bool ipc_create(void);
// Detaches and removes every object this manager created. Safe to call more
// than once and after a partial creation; the globals are cleared.
void ipc_remove(void);

// ---------------------------------------------------------------------------
// Applications (manager_apps.cpp)

// Starts application i as "program arguments... X Y -- -p i [-t seconds]";
// its rpid is set before it may run. False, after a message, when the
// program cannot be started or another process that still runs holds the
// slot (an application started by hand).
bool apps_start(int i, char **program, int nwords, const char *run_seconds);
// Reaps every application that has ended, printing how it ended. With
// mark_gone, one that did not leave by itself is marked gone in the segment.
void apps_reap(bool mark_gone);
// Stops the applications that still run (SIGTERM, then SIGKILL for those
// that have not ended within a few seconds) and reaps them all. Leaves the
// segment alone.
void apps_stop_all(void);
bool apps_any_running(void);
// Process id of application i while the manager's child runs, else 0.
pid_t apps_pid(int i);
// Number of started applications that ended with a non-zero status or by a
// signal that was neither the manager's nor a stop signal while the session
// was being stopped.
int apps_failed(void);

// Start-up handshake (START_WAIT in qos.h). apps_expect_ready marks the
// slots of the parameter file's applications before any application starts.
// apps_wait_ready waits until every started application that still runs is
// ready, at most timeout_ms (then it names the late ones) or until *stop is
// set, reaping those that end meanwhile; true when every application started
// is ready. apps_release_ready gives the go to
// every ready application that has not had it (also those started by hand,
// whenever they get ready) and returns how many it released.
void apps_expect_ready(void);
bool apps_wait_ready(double timeout_ms, volatile sig_atomic_t *stop);
int apps_release_ready(void);

// ---------------------------------------------------------------------------
// Processor and idle time (manager_idle.cpp)

// Binds this process and its future children to one processor (the highest
// it may use); the processor's number, or -1.
int idle_pin_to_one_cpu(void);
// What the line of one processor in a file of /proc/stat's format gave.
typedef enum { IDLE_READ, IDLE_UNREADABLE, IDLE_NO_CPU, IDLE_BAD_LINE } idle_read_t;
// The idle time (idle + iowait, in clock ticks) of processor cpu, as the
// file stat_path (the format of /proc/stat) counts it. IDLE_UNREADABLE leaves
// errno set; IDLE_NO_CPU means the processor has no line (it is offline).
idle_read_t idle_read_ticks(const char *stat_path, int cpu, uint64_t *ticks);
// The processor whose idle time is measured: the session's (-1: none, then
// nothing is measured).
void idle_watch(int cpu);
// Starts a new measuring interval.
void idle_restart(void);
// Idle fraction of the session's processor since the interval began (then a
// new one begins): the time the kernel counted it idle, whatever else ran on
// it. -1 when the interval was too short to tell, or when the processor's
// idle time cannot be read (the first time, a message says why; nothing is
// measured from then on).
double idle_measure(void);
// Monotonic milliseconds.
double now_ms(void);

// ---------------------------------------------------------------------------
// Session report (manager_report.cpp)

// Marks every record slot unused; the report counts an application's
// records up to the first unused slot. Call before applications start.
void report_prepare(void);
// Prints the session summary and, in the adaptive-player build, writes each
// application's records to "odata-p<n>". False, after a message naming the
// file and the error, when a record file could not be written in full.
bool report_write(void);

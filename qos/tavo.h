// QoS application runtime: what an application calls to join the QoS manager,
// run one job per period and leave. Two builds share this interface: the
// standard build (vantel.cpp, in qos_std) and the adaptive-player build
// (tavo_if.cpp, in qos_ap, QOS_ADAPTIVE_BUILD defined).
//
// Use:
//     tavo_init(argc, argv);            // whole command line; own options after "--"
//     for (;;) {
//         int level = tavo_loop();      // waits for the next period
//         if (level < 0) tavo_exit();   // run over: level -1, detach, exit 0
//         ... one job at `level` ...
//     }
//
// Runtime options after a literal "--": -p <n> application number (0 to 9,
// required); standard build only: -t <seconds> run length (default 10).
#pragma once

#include <sys/time.h>

#include "qos.h"

// ---- the runtime's own globals (one set per process) ----------------------
// The shared-state pointers and IPC ids (shared_data, rdata, odata, qdata,
// bdata, shmid, deadline_sem, miss_sem) are the engine's, declared in qos.h.

extern int proc_num;                  // application number from -p, -1 until given
extern int last_period;               // period the timer is armed with, -1 = not armed
extern application_benefit_t mybdata; // own block of the parameter file (drives nothing)
#ifndef QOS_ADAPTIVE_BUILD
extern float processing_time;         // run length in seconds from -t (default 10.0)
extern struct timeval starttime;      // wall-clock time at the end of tavo_init
#endif

// ---- entry points ----------------------------------------------------------

// Reads the runtime options, joins the manager's IPC objects (creating missing
// ones, initialising nothing), reads the own parameter block and marks the
// application as going.
void tavo_init(int argc, char **argv);

// Waits for the next period and returns the level to run the next job at, or
// -1 when the run is over.
int tavo_loop(void);

// Sets the level to -1, recomputes the totals, detaches and exits with status
// 0 (standard build: -1 when a run-record file could not be written).
[[noreturn]] void tavo_exit(void);

// Sets proc_num (and, standard build, processing_time) from the words after "--".
void get_tavo_options(int argc, char **argv);

// Fills mybdata, as declared, from the block headed "Application <proc_num + 1>"
// of the file. The whole file is read with the manager's reader, so a file the
// manager refuses ends the application too (status -1, after the message).
void get_app(const char *input_file_name);

// Prints mybdata on standard output.
void dump_mybdata(void);

// SIGALRM handler: one deadline-semaphore post per period the timer counted
// (a tick and the expirations that merged into it while the process could
// not run).
void deadline(int signum);

// What a period's records tell of it: the level the timer ran the period
// at, that level's CPU usage and benefit, and its length in microseconds.
typedef struct period_values {
    int level;
    double cpu_usage;
    double benefit;
    long period;
} period_values_t;

// The values of period `tick`, the tick-th period the timer ran (from 0;
// the record of that period has index `tick`).
void tavo_period_values(long tick, period_values_t *values);

#ifndef QOS_ADAPTIVE_BUILD
// Seconds since the end of tavo_init.
double elapsed_time(void);

// Appends one per-period record line to "odata-p<proc_num>" (1 = met period)
// for a period of `values`. A record file that cannot be created or written
// ends the application.
void dump_stats(int deadline_met, const period_values_t *values);
#endif

// ---- between the shared part (tavo_core.cpp) and each build's own file ----

// Defined in tavo_core.cpp, called by each build's own file:
// First thing of tavo_init: every ending of the application from here on
// stops the timer and closes the run records before the segment is detached.
void tavo_begin(void);
// Gets the manager's segment and both semaphore sets and attaches the
// segment; without a running manager the application ends, creating nothing.
void tavo_join_ipc(void);
// Takes the application's runtime slot (its process id in rpid); one held by
// another process that still runs ends the application, naming the slot and
// that process, without touching the slot.
void tavo_claim_slot(void);
// Blocks SIGALRM and stops the period timer.
void tavo_stop_timer(void);
// Ends the application on an error: "[<n>: where]: <message>" on standard
// error, the application marked gone when it has joined, status -1.
[[noreturn]] __attribute__((format(printf, 2, 3))) void tavo_fail(const char *where,
                                                                  const char *fmt, ...);

// Provided by vantel.cpp and tavo_if.cpp:
// Writes the per-tick lines noted since the last call (standard build; the
// adaptive-player build has none). Called by the loop after each wait.
void tavo_flush_ticks(void);
// Marks the application as gone the way the build's exit does (level -1,
// totals; standard build: timer stopped first, going 0), without ending.
void tavo_leave_segment(void);
// Writes what is pending and closes the run-record files; false, after a
// message naming the file and the error, when one could not be written.
// Nothing to do in the adaptive-player build.
bool tavo_close_records(void);
#ifndef QOS_ADAPTIVE_BUILD
// Notes a timer tick standing for `ticks` periods (the expirations that
// merged into it), the first of them period `first`, with the measured CPU
// share of the moment; runs in the SIGALRM handler, so it only stores into
// memory.
void tavo_note_tick(long first, long ticks);
#endif

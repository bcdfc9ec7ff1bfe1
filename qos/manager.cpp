// The QoS manager program. Built twice: `decide` on the adaptive-player
// layout (it serves qos_player) and `decide_std` on the standard layout.
//
//   decide [options] [run_length] [-- program arguments...]
//
// It creates the shared segment and semaphores, reads its options and the
// application-parameter file, sets the initial levels and then drives the
// session: it answers posted misses (FAIR, OPTIMAL, CONSTRAINED OPTIMAL) with
// a lowering step, offers raises while the processor has idle time, and ends
// when every application it started has ended, or on SIGINT, SIGTERM or SIGHUP
// (a closed terminal), which all end it the same way: the applications
// stopped and reaped, the records written, the IPC objects removed. SIGHUP
// ignored at its start (nohup) stays ignored, for it and its applications.
//
// run_length: decide: the run length in periods (default 110, at most 110
// with recording on); decide_std: the run length in seconds, handed to each
// application as -t. With "-- program arguments...", application i is started
// (fork/exec, no shell) as "program arguments... X Y -- -p i", X and Y placing
// the windows side by side. The whole session runs on one processor.
//
// Exit status: 0 for a session that ran to its end or was stopped by SIGINT,
// SIGTERM or SIGHUP; 1 when an application it started ended with a non-zero
// status or by a signal that was neither the manager's nor a stop signal
// while the session was being stopped (Ctrl-C at a terminal sends SIGINT to
// the players too), when a record could not be written, or when the IPC
// objects failed; -1 (255) for a session that cannot run (a
// bad command line or parameter file, which are checked before any IPC object
// is opened or removed).
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/sem.h>
#include <time.h>
#include <unistd.h>

#include "manager.h"

#ifdef QOS_ADAPTIVE_BUILD
#define DEFAULT_RUN_LENGTH 110  // periods
#endif

// How often idle time is measured and raises are offered.
#define SAMPLE_MS 250

// How long the session waits for the applications it started to finish their
// start-up before it begins without the late ones.
#define START_TIMEOUT_MS 30000.0

static volatile sig_atomic_t stop_requested = 0;
static volatile sig_atomic_t stop_signal = 0;  // the first signal that stopped the session
static volatile sig_atomic_t child_event = 0;

static void on_stop_signal(int sig)
{
    if (stop_signal == 0)
        stop_signal = sig;
    stop_requested = 1;
}

int manager_stop_signal(void) { return stop_signal; }
static void on_child(int) { child_event = 1; }

// ---------------------------------------------------------------------------
// The way out

static bool ended = false;          // the session's end has run
static bool session_begun = false; // records are prepared: the report is due

// The end of the session, whichever way the manager ends: stops and reaps the
// applications (before the segment goes), writes and checks the records,
// removes the IPC objects. Returns the status to exit with. It runs once:
// from manager_exit, from terminate (as its cleanup, before the detach) and,
// for a plain exit in the engine's code (a usage error, an unreadable
// parameter file), at exit.
static int session_end(int status)
{
    if (ended)
        return status;
    ended = true;
    // Output whose reader has gone (a closed terminal's pipe) must not cut
    // the end short.
    signal(SIGPIPE, SIG_IGN);
    apps_stop_all();
    if (session_begun && !report_write() && status == 0)
        status = 1;
    int failed = apps_failed();
    if (failed > 0) {
        fflush(stdout);
        fprintf(stderr, "decide: %d application(s) failed\n", failed);
        if (status == 0)
            status = 1;
    }
    ipc_remove();
    return status;
}

static void session_end_at_exit(void)
{
    session_end(0);  // the status is the one exit was given
}

void manager_exit(int status, const char *reason)
{
    status = session_end(status);
    printf("[main]: %s\n", reason != nullptr ? reason : "Normal termination");
    fflush(stdout);
    exit(status);
}

void manager_fail(const char *fmt, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    fflush(stdout);
    fprintf(stderr, "decide: %s\n", text);
    manager_exit(-1, text);
}

// ---------------------------------------------------------------------------
// Decision steps

// Runs one decision step and prints the levels it changed ("App 2: level
// 1 -> 2", levels counted from 1). A raise offer that changed nothing prints
// nothing.
static void decide_step(int op, double idle, int misses)
{
    int32_t before[MAX_APPS];
    for (int i = 0; i < MAX_APPS; i++)
        before[i] = qdata->application[i].current_level;
    if (op == OP_LOWER && idle < 0.0)
        printf("Lowering after %d missed period(s), idle unknown\n", misses);
    else if (op == OP_LOWER)
        printf("Lowering after %d missed period(s), idle %.2f\n", misses, idle);
    act(op, idle < 0.0 ? 0.0 : idle);
    bool header = op == OP_LOWER;
    for (int i = 0; i < bdata->num_apps; i++) {
        int32_t after = qdata->application[i].current_level;
        if (after == before[i] || after == LEVEL_GONE)
            continue;  // unchanged, or the application left meanwhile
        if (!header) {
            printf("Raising, idle %.2f\n", idle);
            header = true;
        }
        printf("App %d: level %d -> %d\n", i + 1, before[i] + 1, after + 1);
    }
}

// ---------------------------------------------------------------------------
// Command line

// Parses a whole non-negative decimal number; -1 when the text is not one.
[[maybe_unused]] static long parse_count(const char *text)
{
    char *end;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 0 || v > INT_MAX)
        return -1;
    return v;
}

// True when the text is a non-negative number of seconds (fractions allowed).
[[maybe_unused]] static bool parse_seconds(const char *text)
{
    char *end;
    errno = 0;
    double v = strtod(text, &end);
    return errno == 0 && end != text && *end == '\0' && std::isfinite(v) && v >= 0.0;
}

static const char *extra_usage =
    "usage: decide [options] [run_length] [-- program arguments...]\n"
#ifdef QOS_ADAPTIVE_BUILD
    "       run_length: periods each application runs (default 110; at most 110 with -r 1)\n"
#else
    "       run_length: seconds each application runs, passed on as -t\n"
#endif
    "       program: started once per application as \"program arguments... X Y -- -p N\"\n";

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // The application command after "--" is not the manager's to parse.
    int opt_argc = argc;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--") == 0) {
            opt_argc = i;
            break;
        }
    }
    char **program = opt_argc < argc ? argv + opt_argc + 1 : nullptr;
    int program_words = opt_argc < argc ? argc - opt_argc - 1 : 0;
    if (program != nullptr && program_words == 0) {
        fputs(extra_usage, stderr);
        manager_fail("no program after \"--\"");
    }

    // The command line and the parameter file are read and checked into a
    // copy before any IPC object is opened or removed: a usage error or a bad
    // file leaves an earlier session's objects (and the records they hold)
    // as they are.
    static bds_t config;
    bdata = &config;
    char *input_file_name = nullptr;
    char *saved = argv[opt_argc];
    argv[opt_argc] = nullptr;
    optind = 1;
    get_options(opt_argc, argv, bdata, &input_file_name);
    argv[opt_argc] = saved;

    // At most one operand: the run length.
    const char *run_operand = nullptr;
    if (optind < opt_argc) {
        if (optind + 1 < opt_argc) {
            fputs(extra_usage, stderr);
            manager_fail("more than one run length given");
        }
        run_operand = argv[optind];
    }

    get_apps(input_file_name);  // refuses counts the tables cannot hold and periods below 1 ms

#ifdef QOS_ADAPTIVE_BUILD
    long run_length = DEFAULT_RUN_LENGTH;
    if (run_operand != nullptr && (run_length = parse_count(run_operand)) < 0) {
        fputs(extra_usage, stderr);
        manager_fail("run length \"%s\" is not a whole number of periods", run_operand);
    }
    if (bdata->qos_recording == 1 && run_length > MAX_ITERATIONS)
        manager_fail("with recording on the run length is at most %d periods, not %ld", MAX_ITERATIONS,
             run_length);
    const char *run_seconds = nullptr;
#else
    const char *run_seconds = run_operand;
    if (run_operand != nullptr && !parse_seconds(run_operand)) {
        fputs(extra_usage, stderr);
        manager_fail("run length \"%s\" is not a number of seconds", run_operand);
    }
#endif

    ipc_remove_leftovers();

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;  // calls that are not restarted are retried
    sa.sa_handler = on_stop_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // A manager started with SIGHUP ignored (under nohup) keeps it ignored,
    // and so do the applications it starts: the session outlives the
    // terminal.
    struct sigaction hup;
    if (sigaction(SIGHUP, nullptr, &hup) != 0 || hup.sa_handler != SIG_IGN)
        sigaction(SIGHUP, &sa, nullptr);
    sa.sa_handler = on_child;
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, nullptr);

    atexit(session_end_at_exit);
    terminate_cleanup = session_end;
    if (!ipc_create())
        manager_exit(1, "the IPC objects could not be made");
    rdata->mgr_pid = (int32_t)getpid();
    *bdata = config;
#ifdef QOS_ADAPTIVE_BUILD
    rdata->num_iterations = (int32_t)run_length;
#endif

    report_prepare();
    session_begun = true;

    dump_bdata();
    act(OP_INITIAL, 0.0);
    dump_qdata();

    int cpu = idle_pin_to_one_cpu();
    if (cpu < 0)
        fprintf(stderr, "decide: cannot bind the session to one processor: %s; no processor's idle "
                "time is measured, so no raises are offered\n", strerror(errno));
    else
        printf("Session runs on processor %d\n", cpu);
    idle_watch(cpu);

    // Every application's periods begin together, once all have finished
    // their start-up (window, GL context, first frame), so that no start-up
    // is counted as missed periods, its own or another's.
    apps_expect_ready();
    if (program != nullptr) {
        for (int i = 0; i < bdata->num_apps; i++) {
            if (!apps_start(i, program, program_words, run_seconds)) {
                apps_reap(false);
                manager_fail("stopping the session");
            }
        }
        // Now that the applications have joined, OPTIMAL's initial
        // assignment can take them into account and fit their declared needs
        // in the processor (the other algorithms put everyone at the top
        // whatever runs). An application that ended meanwhile would be given
        // a level again, so then the first assignment stays.
        bool all_ready = apps_wait_ready(START_TIMEOUT_MS, &stop_requested);
        if (all_ready && (bdata->algorithm == ALG_OPTIMAL ||
                          bdata->algorithm == ALG_CONSTRAINED_OPTIMAL)) {
            act(OP_INITIAL, 0.0);
            dump_qdata();
        }
    }
    int ready = apps_release_ready();
    if (program != nullptr)
        printf("Session begins: %d application(s) ready\n", ready);

    // The driver loop.
    const int algorithm = bdata->algorithm;
    const bool posts_misses = algorithm != ALG_DISTRIBUTED;
    int skipped = 0;
    idle_restart();
    double next_sample = now_ms() + SAMPLE_MS;

    while (!stop_requested) {
        if (child_event) {
            child_event = 0;
            apps_reap(true);
        }
        apps_release_ready();  // applications started by hand
        if (program != nullptr && !apps_any_running())
            break;

        double wait_ms = next_sample - now_ms();
        if (wait_ms < 0)
            wait_ms = 0;
        if (posts_misses) {
            struct sembuf take = {0, -1, 0};
            struct timespec ts = {(time_t)(wait_ms / 1000), (long)(fmod(wait_ms, 1000.0) * 1e6)};
            if (semtimedop(miss_sem, &take, 1, &ts) == 0) {
                // Misses are counted collectively; every (skip + 1)-th lowers.
                if (skipped < bdata->skip) {
                    skipped++;
                } else {
                    int misses = skipped + 1;
                    skipped = 0;
                    decide_step(OP_LOWER, idle_measure(), misses);
                    next_sample = now_ms() + SAMPLE_MS;
                }
                continue;
            }
            if (errno != EAGAIN && errno != EINTR) {
                fprintf(stderr, "decide: error waiting on the miss semaphore: %s\n", strerror(errno));
                manager_exit(1, "error waiting on the miss semaphore");
            }
        } else if (wait_ms > 0) {
            struct timespec ts = {(time_t)(wait_ms / 1000), (long)(fmod(wait_ms, 1000.0) * 1e6)};
            nanosleep(&ts, nullptr);
        }

        if (now_ms() < next_sample)
            continue;
        next_sample = now_ms() + SAMPLE_MS;
        if (!posts_misses)
            continue;  // DISTRIBUTED applications raise themselves
        double idle = idle_measure();
        if (idle < 0.0)
            continue;
#ifdef QOS_ADAPTIVE_BUILD
        float threshold = bdata->raise_limit;
#else
        float threshold = qdata->raise_limit;
#endif
        if (idle > threshold) {
            decide_step(OP_RAISE, idle, 0);
            idle_restart();
        }
    }

    if (stop_requested)
        printf("Stopping the session\n");
    manager_exit(0, nullptr);
}

// The QoS manager program. Built twice: `decide` on the adaptive-player
// layout (it serves qos_player) and `decide_std` on the standard layout.
//
//   decide [options] [run_length] [-- program arguments...]
//
// It creates the shared segment and semaphores, reads its options and the
// application-parameter file, sets the initial levels and then drives the
// session: it answers posted misses (FAIR, OPTIMAL, CONSTRAINED OPTIMAL) with
// a lowering step, offers raises while the processor has idle time, and ends
// when every application it started has ended, or on SIGINT/SIGTERM.
//
// run_length: decide: the run length in periods (default 110, at most 110
// with recording on); decide_std: the run length in seconds, handed to each
// application as -t. With "-- program arguments...", application i is started
// (fork/exec, no shell) as "program arguments... X Y -- -p i", X and Y placing
// the windows side by side. The whole session runs on one processor.
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qos.h"

#ifdef QOS_ADAPTIVE_BUILD
#define DEFAULT_RUN_LENGTH 110  // periods
#endif

// How often idle time is measured and raises are offered.
#define SAMPLE_MS 250

// Window placement of started applications (the players' windows are 200x200).
#define WINDOW_X0 10
#define WINDOW_DX 210
#define WINDOW_Y 40

static volatile sig_atomic_t stop_requested = 0;
static volatile sig_atomic_t child_event = 0;

struct app_proc_t {
    pid_t pid;     // 0: not started
    bool running;
};
static app_proc_t apps[MAX_APPS];
static int apps_started = 0;

// Set once terminate("main") is the way out; until then any exit removes the
// IPC objects and stops the started applications.
static bool terminating = false;

static void on_stop_signal(int) { stop_requested = 1; }
static void on_child(int) { child_event = 1; }

// ---------------------------------------------------------------------------
// IPC objects

// Removes objects that an earlier session left under the keys. A segment that
// is still attached belongs to a live session: then nothing is touched.
static void remove_leftovers(void)
{
    int id = shmget(SHARED_DATA_KEY, 0, 0);
    if (id >= 0) {
        struct shmid_ds ds;
        if (shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_nattch > 0) {
            fprintf(stderr,
                    "decide: the shared segment (key 0x%x) is attached by %lu process(es): "
                    "another session is still running; end its processes first\n",
                    SHARED_DATA_KEY, (unsigned long)ds.shm_nattch);
            exit(1);
        }
        if (shmctl(id, IPC_RMID, nullptr) == 0)
            fprintf(stderr, "decide: removed the shared segment (key 0x%x) left by an earlier session\n",
                    SHARED_DATA_KEY);
    }
    const struct {
        key_t key;
        const char *what;
    } sets[] = {{DEADLINE_SEM_KEY, "deadline semaphores"}, {MISS_SEM_KEY, "miss semaphore"}};
    for (const auto &s : sets) {
        id = semget(s.key, 0, 0);
        if (id >= 0 && semctl(id, 0, IPC_RMID) == 0)
            fprintf(stderr, "decide: removed the %s (key 0x%x) left by an earlier session\n", s.what,
                    s.key);
    }
}

static void create_ipc(void)
{
    shmid = shmget(SHARED_DATA_KEY, sizeof(shared_data_t), IPC_CREAT | IPC_EXCL | SHARED_DATA_MODE);
    if (shmid == -1)
        terminate("main", "shmget failed");
    void *seg = shmat(shmid, nullptr, 0);
    if (seg == (void *)-1)
        terminate("main", "shmat failed");
    qos_set_pointers((shared_data_t *)seg);
    deadline_sem = semget(DEADLINE_SEM_KEY, DEADLINE_SEMS, IPC_CREAT | IPC_EXCL | SEM_MODE);
    if (deadline_sem == -1)
        terminate("main", "Error initializing deadline semaphores");
    miss_sem = semget(MISS_SEM_KEY, MISS_SEMS, IPC_CREAT | IPC_EXCL | SEM_MODE);
    if (miss_sem == -1)
        terminate("main", "Error initializing miss semaphore");
    unsigned short zeros[DEADLINE_SEMS] = {0};
    semctl(deadline_sem, 0, SETALL, zeros);
    semctl(miss_sem, 0, SETALL, zeros);
}

// Stops the started applications that still run: SIGTERM, then SIGKILL for
// those that have not ended within a few seconds; all of them are reaped.
static void reap_children(bool block);
static void stop_applications(void)
{
    for (int i = 0; i < MAX_APPS; i++)
        if (apps[i].running)
            kill(apps[i].pid, SIGTERM);
    for (int tries = 0; tries < 60; tries++) {
        reap_children(false);
        bool any = false;
        for (int i = 0; i < MAX_APPS; i++)
            any = any || apps[i].running;
        if (!any)
            return;
        usleep(50000);
    }
    for (int i = 0; i < MAX_APPS; i++)
        if (apps[i].running)
            kill(apps[i].pid, SIGKILL);
    reap_children(true);
}

// Any exit that is not terminate("main") (a usage error, an unreadable
// parameter file, a bad algorithm number, a failed semaphore call) still
// stops the applications and removes the IPC objects.
static void cleanup_at_exit(void)
{
    if (terminating)
        return;
    stop_applications();
    if (miss_sem != -1)
        semctl(miss_sem, 0, IPC_RMID);
    if (deadline_sem != -1)
        semctl(deadline_sem, 0, IPC_RMID);
    if (shmid != -1)
        shmctl(shmid, IPC_RMID, nullptr);
}

// A session that cannot run: the message on standard error, status -1.
[[noreturn]] __attribute__((format(printf, 1, 2))) static void fail(const char *fmt, ...)
{
    va_list ap;
    fflush(stdout);
    fputs("decide: ", stderr);
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    exit(-1);
}

// ---------------------------------------------------------------------------
// Processor and idle time

// Runs this process and its future children on one processor: the highest
// one it may use.
static int pin_to_one_cpu(void)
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

static double now_ms(void);

// CPU seconds used so far by process `pid` (all its threads), from
// /proc/<pid>/stat; -1 when it cannot be read.
static double process_cpu_secs(pid_t pid)
{
    char path[64], line[1024];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    FILE *f = fopen(path, "r");
    if (f == nullptr)
        return -1.0;
    char *got = fgets(line, sizeof line, f);
    fclose(f);
    if (got == nullptr)
        return -1.0;
    const char *p = strrchr(line, ')');  // the name may hold blanks
    unsigned long long utime, stime;
    if (p == nullptr ||
        sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
        return -1.0;
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

// Idle time of the session's processor: the share of it that the manager and
// its applications left unused since the last reading. The processor is the
// session's alone in the model; other users' load on it is not counted, so
// the levels follow what the session itself needs. An application started by
// hand counts when its process id is known.
static double idle_since_ms;
static double idle_cpu_last[MAX_APPS + 1];  // applications, then the manager

static double session_cpu_delta(bool update)
{
    double used = 0.0;
    for (int i = 0; i <= MAX_APPS; i++) {
        double now;
        if (i == MAX_APPS) {
            struct timespec ts;
            clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
            now = ts.tv_sec + ts.tv_nsec / 1e9;
        } else {
            // Started here, or started by hand and known by the process id
            // it stored itself (the standard layout's runtime does).
            pid_t pid = apps[i].running ? apps[i].pid
                        : rdata->application[i].going == 1 ? rdata->application[i].rpid : 0;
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

// Starts a new measuring interval.
static void idle_restart(void)
{
    session_cpu_delta(true);
    idle_since_ms = now_ms();
}

// Idle fraction since the interval began (then a new interval begins); -1
// when too little time has passed to tell.
static double idle_measure(void)
{
    double wall = (now_ms() - idle_since_ms) / 1000.0;
    double used = session_cpu_delta(true);
    idle_since_ms = now_ms();
    if (wall <= 0.0)
        return -1.0;
    double idle = 1.0 - used / wall;
    return idle < 0.0 ? 0.0 : (idle > 1.0 ? 1.0 : idle);
}

static double now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

// ---------------------------------------------------------------------------
// Applications

// Marks application i as gone in the segment, unless it left by itself.
static void mark_gone(int i)
{
    rdata->application[i].going = 0;
    if (qdata->application[i].current_level != LEVEL_GONE) {
        qdata->application[i].current_level = LEVEL_GONE;
        update_qdata(bdata, qdata);
    }
}

static void reap_children(bool block)
{
    for (;;) {
        int status;
        pid_t pid = waitpid(-1, &status, block ? 0 : WNOHANG);
        if (pid <= 0)
            return;
        for (int i = 0; i < MAX_APPS; i++) {
            if (apps[i].pid != pid || !apps[i].running)
                continue;
            apps[i].running = false;
            if (WIFSIGNALED(status))
                printf("Application %d (process %d) killed by signal %d (%s)\n", i + 1, (int)pid,
                       WTERMSIG(status), strsignal(WTERMSIG(status)));
            else
                printf("Application %d (process %d) ended with status %d\n", i + 1, (int)pid,
                       WEXITSTATUS(status));
            fflush(stdout);
            if (bdata != nullptr)
                mark_gone(i);
        }
    }
}

// Starts application i: "program arguments... X Y -- -p i [-t seconds]". Its
// rpid is set before it may run. Returns false (after a message) when the
// program cannot be started.
static bool start_application(int i, char **program, int nwords, const char *run_seconds)
{
    std::vector<std::string> words(program, program + nwords);
    words.push_back(std::to_string(WINDOW_X0 + WINDOW_DX * i));
    words.push_back(std::to_string(WINDOW_Y));
    words.push_back("--");
    words.push_back("-p");
    words.push_back(std::to_string(i));
    if (run_seconds != nullptr) {
        words.push_back("-t");
        words.push_back(run_seconds);
    }
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);

    int go[2], err[2];
    if (pipe2(go, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        perror("decide: pipe");
        return false;
    }
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        perror("decide: fork");
        return false;
    }
    if (pid == 0) {
        close(go[1]);
        close(err[0]);
        char c;
        while (read(go[0], &c, 1) < 0 && errno == EINTR) {
        }
        execvp(argv[0], argv.data());
        int e = errno;
        ssize_t w = write(err[1], &e, sizeof e);
        (void)w;
        _exit(127);
    }
    close(go[0]);
    close(err[1]);
    apps[i].pid = pid;
    apps[i].running = true;
    apps_started++;
    rdata->application[i].rpid = (int32_t)pid;
    close(go[1]);  // the child may run now
    int e = 0;
    ssize_t n;
    while ((n = read(err[0], &e, sizeof e)) < 0 && errno == EINTR) {
    }
    close(err[0]);
    if (n > 0) {
        fprintf(stderr, "decide: cannot start %s: %s\n", argv[0], strerror(e));
        return false;
    }
    return true;
}

// Runs one decision step and prints the levels it changed ("App 2: level
// 1 -> 2", levels counted from 1). A raise offer that changed nothing prints
// nothing.
static void decide_step(int op, double idle, int misses)
{
    int32_t before[MAX_APPS];
    for (int i = 0; i < MAX_APPS; i++)
        before[i] = qdata->application[i].current_level;
    if (op == OP_LOWER)
        printf("Lowering after %d missed period(s), idle %.2f\n", misses, idle);
    act(op, idle);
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

static bool any_running(void)
{
    for (int i = 0; i < MAX_APPS; i++)
        if (apps[i].running)
            return true;
    return false;
}

// ---------------------------------------------------------------------------
// Records and summary

// Number of periods application i recorded: the manager fills `miss` with -1
// before the session, and every record sets it to 0 or 1.
static int recorded_periods(int i)
{
    int k = 0;
    while (k < MAX_ITERATIONS && odata->application[i].miss[k] != -1)
        k++;
    return k;
}

// The benefit of record k of application i as its record line shows it.
static double shown_benefit(int i, int k)
{
    const output_application_data *rec = &odata->application[i];
    char text[64];
    snprintf(text, sizeof text, "%2.2f", rec->miss[k] ? 0.0 : rec->benefit[k]);
    return (double)strtof(text, nullptr);
}

#ifdef QOS_ADAPTIVE_BUILD
// Writes application i's recorded periods into "odata-p<i>" in the per-period
// record line format.
static void write_odata_file(int i, int periods)
{
    char name[32];
    snprintf(name, sizeof name, "odata-p%d", i);
    FILE *out = fopen(name, "w");
    if (out == nullptr) {
        printf("Unable to open output file: %s\n", name);
        return;
    }
    const output_application_data *rec = &odata->application[i];
    for (int k = 0; k < periods; k++) {
        int level = rec->level[k];
        long period = (level >= 0 && level < MAX_APP_LEVELS) ? bdata->application[i].period[level] : 0;
        fprintf(out, "L:%d, CPU:%2.2f, B:%2.2f, MCPU:%2.2f, P: %ld\n", level + 1, rec->cpu_usage[k],
                rec->miss[k] ? 0.0 : rec->benefit[k], rec->measured_cpu_usage[k], period);
    }
    fclose(out);
}
#endif

static void summarize(void)
{
    if (bdata->qos_recording != 1) {
        printf("\nQoS recording was off: no per-period summary\n");
        return;
    }
    printf("\nSession summary\n");
    for (int i = 0; i < bdata->num_apps && i < MAX_APPS; i++) {
        int periods = recorded_periods(i);
#ifdef QOS_ADAPTIVE_BUILD
        write_odata_file(i, periods);
#endif
        int misses = 0;
        double sum = 0.0, changes = 0.0, prev = 0.0;
        for (int k = 0; k < periods; k++) {
            double b = shown_benefit(i, k);
            misses += odata->application[i].miss[k] ? 1 : 0;
            if (k > 0)
                changes += std::fabs(b - prev);
            sum += b;
            prev = b;
        }
        if (periods == 0) {
            printf("Application %d: 0 periods\n", i + 1);
            continue;
        }
        printf("Application %d: %d periods, %d missed, mean benefit %.2f, instability %.5f, "
               "last level %d\n",
               i + 1, periods, misses, sum / periods, changes / periods,
               odata->application[i].level[periods - 1] + 1);
    }
    fflush(stdout);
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
        fail("no program after \"--\"");
    }

    remove_leftovers();

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_stop_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = on_child;
    sa.sa_flags = SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, nullptr);

    create_ipc();
    atexit(cleanup_at_exit);
    rdata->mgr_pid = (int32_t)getpid();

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
            fail("more than one run length given");
        }
        run_operand = argv[optind];
    }
    if (bdata->mi_skip < 0)
        fail("measure-idle skip (-k) is %d; it must be 0 or more", bdata->mi_skip);

    get_apps(input_file_name);
    if (bdata->num_apps < 0 || bdata->num_apps > MAX_APPS)
        fail("%d applications in the parameter file; at most %d", bdata->num_apps, MAX_APPS);
    for (int i = 0; i < bdata->num_apps; i++) {
        const application_benefit_t *a = &bdata->application[i];
        if (a->num_levels < 1 || a->num_levels > MAX_APP_LEVELS)
            fail("application %d: %u levels; it must have 1 to %d", i + 1, a->num_levels,
                 MAX_APP_LEVELS);
        for (uint32_t j = 0; j < a->num_levels; j++)
            if (a->period[j] <= 0)
                fail("application %d, level %u: period %d is not a positive number of "
                     "microseconds", i + 1, j + 1, (int)a->period[j]);
    }

#ifdef QOS_ADAPTIVE_BUILD
    long run_length = DEFAULT_RUN_LENGTH;
    if (run_operand != nullptr && (run_length = parse_count(run_operand)) < 0) {
        fputs(extra_usage, stderr);
        fail("run length \"%s\" is not a whole number of periods", run_operand);
    }
    if (bdata->qos_recording == 1 && run_length > MAX_ITERATIONS)
        fail("with recording on the run length is at most %d periods, not %ld", MAX_ITERATIONS,
             run_length);
    rdata->num_iterations = (int32_t)run_length;
    const char *run_seconds = nullptr;
#else
    const char *run_seconds = run_operand;
    if (run_operand != nullptr && !parse_seconds(run_operand)) {
        fputs(extra_usage, stderr);
        fail("run length \"%s\" is not a number of seconds", run_operand);
    }
#endif

    // Records are counted by their miss flags (see recorded_periods).
    for (int i = 0; i < MAX_APPS; i++)
        for (int k = 0; k < MAX_ITERATIONS; k++)
            odata->application[i].miss[k] = -1;

    dump_bdata();
    act(OP_INITIAL, 0.0);
    dump_qdata();

    int cpu = pin_to_one_cpu();
    if (cpu < 0)
        fprintf(stderr, "decide: cannot bind the session to one processor: %s\n", strerror(errno));
    else
        printf("Session runs on processor %d\n", cpu);

    if (program != nullptr) {
        for (int i = 0; i < bdata->num_apps; i++) {
            if (!start_application(i, program, program_words, run_seconds)) {
                reap_children(false);
                fail("stopping the session");
            }
        }
    }

    // The driver loop.
    const int algorithm = bdata->algorithm;
    const bool posts_misses = algorithm != ALG_DISTRIBUTED;
    int skipped = 0;
    idle_restart();
    double next_sample = now_ms() + SAMPLE_MS;

    while (!stop_requested) {
        if (child_event) {
            child_event = 0;
            reap_children(false);
        }
        if (program != nullptr && !any_running())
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
            if (errno != EAGAIN && errno != EINTR)
                terminate("main", "error waiting on the miss semaphore");
        } else if (wait_ms > 0) {
            struct timespec ts = {(time_t)(wait_ms / 1000), (long)(fmod(wait_ms, 1000.0) * 1e6)};
            nanosleep(&ts, nullptr);
        }

        if (now_ms() < next_sample)
            continue;
        double idle = idle_measure();
        next_sample = now_ms() + SAMPLE_MS;
        if (idle < 0.0 || !posts_misses)
            continue;  // DISTRIBUTED applications raise themselves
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
    stop_applications();
    reap_children(false);
    summarize();
    terminating = true;
    terminate("main", nullptr);
}

// QoS application runtime, the part both builds share: runtime options, the
// own parameter block, joining the IPC objects, the SIGALRM handler and the
// period loop. The build compiles this file once per runtime build (into
// qos_std and into qos_ap, where QOS_ADAPTIVE_BUILD is defined); the start
// and end of the run and the standard build's run records are in vantel.cpp
// and tavo_if.cpp, which provide the hooks declared at the end of tavo.h.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "tavo.h"

int proc_num = -1;
int last_period = -1;
application_benefit_t mybdata;

// Loop state, kept from call to call for the whole process.
static int count = 0;      // periods accounted = index of the next record
static int ignored = 0;    // misses passed over since the last DISTRIBUTED drop
static int completed = 0;  // periods met in a row
#ifndef QOS_ADAPTIVE_BUILD
static profile_t my_profile;  // the previous CPU sample
#endif
// The CPU share sampled in this call of tavo_loop; -1 until it is taken.
static double call_sample = -1.0;

#define MICROS_PER_SEC 1000000

// errno of a post on the deadline semaphore that failed in the SIGALRM
// handler; the main flow ends the application on it.
static volatile sig_atomic_t post_error = 0;

// The period timer. A POSIX timer rather than the interval timer: while the
// application cannot run (the processor busy with others, the process
// stopped), the expirations after the first merge into one pending signal,
// and the timer counts them as its overrun; the handler posts them all, so
// every period that elapses reaches the loop.
static timer_t period_timer;
static bool timer_made = false;
// Ticks the deadline semaphore could not take (it was at its maximum); the
// loop counts them as pending ticks.
static volatile sig_atomic_t unposted = 0;

void tavo_fail(const char *where, const char *fmt, ...)
{
    va_list ap;
    fflush(stdout);
    fprintf(stderr, "[%d: %s]: ", proc_num + 1, where);
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    if (qdata != nullptr)
        tavo_leave_segment();
    qos_exit(where, -1);
}

// The set of SIGALRM alone.
static sigset_t alarm_only(void)
{
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    return alarm;
}

// Blocks SIGALRM (the previous mask in *old, unless null), or puts the mask
// back.
static void block_alarm(sigset_t *old)
{
    sigset_t alarm = alarm_only();
    sigprocmask(SIG_BLOCK, &alarm, old);
}

static void unblock_alarm(const sigset_t *old) { sigprocmask(SIG_SETMASK, old, nullptr); }

// Stops the period timer: no tick until it is armed again.
static void stop_period_timer(void)
{
    struct itimerspec it;
    memset(&it, 0, sizeof it);
    timer_settime(period_timer, 0, &it, nullptr);
}

void tavo_stop_timer(void)
{
    block_alarm(nullptr);
    if (timer_made)
        stop_period_timer();
}

// Run by every ending of the application before the segment is detached:
// no more ticks, and the run records closed and checked.
static int runtime_cleanup(int status)
{
    tavo_stop_timer();
    if (!tavo_close_records() && status == 0)
        status = -1;
    return status;
}

void tavo_begin(void) { terminate_cleanup = runtime_cleanup; }

// ---------------------------------------------------------------------------
// Options and the own parameter block

// True when `text` is a whole decimal number from lo to hi, stored in *out.
static bool whole_number(const char *text, long lo, long hi, int *out)
{
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < lo || v > hi)
        return false;
    *out = (int)v;
    return true;
}

// Ends the application on a missing application number: the runtime's line,
// then what is missing (there is no system error to report).
[[noreturn]] static void missing_number(const char *text, const char *how)
{
    printf("[get_tavo_options]: %s\n", text);
    fflush(stdout);
    fprintf(stderr, "get_tavo_options: the application number is missing: %s, N from 0 to %d\n",
            how, MAX_APPS - 1);
    qos_exit("get_tavo_options", -1);
}

void get_tavo_options(int argc, char **argv)
{
    int i = 0;
    while (i < argc && strcmp(argv[i], "--") != 0)
        i++;
    if (i == argc) {
        const char *how = "end the command line with \"-- -p N\"";
#ifdef QOS_ADAPTIVE_BUILD
        missing_number("proc_num not specified!", how);
#else
        missing_number("tavo_options not specified!", how);
#endif
    }

    // Parse the words from "--" on, "--" standing as the program name.
    int sub_argc = argc - i;
    char **sub_argv = argv + i;
    optind = 0;  // a fresh scan
    opterr = 1;
#ifdef QOS_ADAPTIVE_BUILD
    const char *letters = "p:";
#else
    const char *letters = "p:t:";
#endif
    int c;
    while ((c = getopt(sub_argc, sub_argv, letters)) != -1) {
        switch (c) {
        case 'p':
            // Two processes on one number would take each other's ticks:
            // nothing but a whole number from 0 to MAX_APPS - 1 will do.
            if (!whole_number(optarg, 0, MAX_APPS - 1, &proc_num)) {
                char text[160];
                snprintf(text, sizeof text,
                         "-p \"%.64s\": the application number must be a whole number from 0 to %d",
                         optarg, MAX_APPS - 1);
                errno = EINVAL;
                terminate("get_tavo_options", text);
            }
            break;
#ifndef QOS_ADAPTIVE_BUILD
        case 't': {
            char *end = nullptr;
            errno = 0;
            double t = strtod(optarg, &end);
            if (end == optarg || *end != '\0' || errno != 0 || !(t >= 0.0) || t > 1e9) {
                char text[160];
                snprintf(text, sizeof text,
                         "-t \"%.64s\": the run length must be a number of seconds, 0 or more",
                         optarg);
                errno = EINVAL;
                terminate("get_tavo_options", text);
            }
            processing_time = (float)t;
            break;
        }
#endif
        default:
            printf("get_tavo_options: Invalid parameter - %c\n", c);
            break;
        }
    }

    if (proc_num == -1)
        missing_number("proc_num not specified", "give \"-p N\" after \"--\"");
}

// The application reads the whole file with the manager's reader, so that it
// refuses exactly the files the manager refuses, and keeps its own block as
// declared (no error factor, no floor).
void get_app(const char *input_file_name)
{
#ifdef QOS_ADAPTIVE_BUILD
    printf("%d: Reading application parameters from file %s\n", proc_num + 1, input_file_name);
#endif
    FILE *in = fopen(input_file_name, "r");
    mybdata.num_levels = 0;
    if (in == nullptr) {
        qos_open_failed(input_file_name);
        qos_exit("get_app", -1);
    }

    static bds_t file;  // the whole file; only the own block is kept
    memset(&file, 0, sizeof file);
    char head[32];
    snprintf(head, sizeof head, "[%d: get_app]: ", proc_num + 1);
    int status = qos_read_app_file(in, input_file_name, head, false, &file);
    fclose(in);
    if (status != 0)
        qos_exit("get_app", -1);
    if (proc_num < 0 || proc_num >= file.num_apps) {
        fflush(stdout);
        fprintf(stderr, "[%d: get_app]: no block headed \"Application %d\" in %s\n", proc_num + 1,
                proc_num + 1, input_file_name);
        qos_exit("get_app", -1);
    }
#ifdef QOS_ADAPTIVE_BUILD
    printf("Reading Data for application %d...\n", proc_num + 1);
#endif
    mybdata = file.application[proc_num];
#ifdef QOS_ADAPTIVE_BUILD
    printf("%d: Done reading\n", proc_num + 1);
#endif
}

void dump_mybdata(void)
{
    int n = proc_num + 1;
    printf("\nApplication %d\n", n);
    printf("%d: Benefit:    %d\n", n, (int)mybdata.benefit);
    printf("%d: CPU Usage:  %2.2f\n", n, mybdata.cpu_usage);
    printf("%d: Num Levels: %d\n", n, (int)mybdata.num_levels);
    printf("%d: level\trel_cpu\trel_benefit\tperiod(ms)\n", n);
    for (uint32_t j = 0; j < mybdata.num_levels && j < MAX_APP_LEVELS; j++)
        printf("%d: %d\t%2.2f\t%2.2f\t%ld\n", n, (int)j + 1, mybdata.relative_cpu_usage[j],
               mybdata.relative_benefit[j], (long)mybdata.period[j]);
    fflush(stdout);
}

// ---------------------------------------------------------------------------
// Joining the manager's IPC objects

// Ends the join: no manager to join, or objects that are not its own.
[[noreturn]] static void refuse_join(int err, const char *fmt, ...)
{
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    errno = err;
    terminate("tavo_init", text);
}

// Gets and attaches the manager's segment and gets both semaphore sets, and
// points the globals at the segment's parts. Nothing is created: without a
// manager the application ends and leaves no object behind. The segment
// must be the manager's: this build's size, this user's, and made by the
// live process it names as the manager.
void tavo_join_ipc(void)
{
    shmid = shmget(SHARED_DATA_KEY, 0, 0);
    if (shmid == -1) {
        if (errno == ENOENT)
            refuse_join(ENOENT, "no QoS manager is running (no shared segment under key 0x%x)",
                        SHARED_DATA_KEY);
        terminate("tavo_init", "shm_get failed");
    }
    struct shmid_ds ds;
    if (shmctl(shmid, IPC_STAT, &ds) == -1)
        terminate("tavo_init", "shm_get failed");
    // Another size is the other build's layout: every offset would be wrong.
    if (ds.shm_segsz != sizeof(shared_data_t))
        refuse_join(EINVAL, "the shared segment has another build's size (%lu bytes, not %lu)",
                    (unsigned long)ds.shm_segsz, (unsigned long)sizeof(shared_data_t));
    if (ds.shm_perm.uid != geteuid())
        refuse_join(EPERM, "the shared segment under key 0x%x belongs to user %lu, not to this "
                    "user (%lu)", SHARED_DATA_KEY, (unsigned long)ds.shm_perm.uid,
                    (unsigned long)geteuid());
    void *seg = shmat(shmid, nullptr, 0);
    if (seg == (void *)-1)
        terminate("tavo_init", "shmat failed");
    qos_set_pointers((shared_data_t *)seg);
    pid_t manager = (pid_t)rdata->mgr_pid;
    if (manager <= 0 || manager != ds.shm_cpid || (kill(manager, 0) == -1 && errno == ESRCH))
        refuse_join(ESRCH, "no QoS manager is running (the shared segment under key 0x%x was "
                    "left by process %d)", SHARED_DATA_KEY, (int)ds.shm_cpid);
    deadline_sem = semget(DEADLINE_SEM_KEY, DEADLINE_SEMS, 0);
    if (deadline_sem == -1)
        terminate("tavo_init", "Error initializing deadline semaphores");
    miss_sem = semget(MISS_SEM_KEY, MISS_SEMS, 0);
    if (miss_sem == -1)
        terminate("tavo_init", "Error initializing miss semaphore");
}

// Takes the application's runtime slot, storing the process id in it. A
// slot held by another process that still runs (one started there by the
// manager, or one that joined by hand) is refused before anything of it is
// touched: two processes on one number would take each other's ticks and
// write into each other's records.
void tavo_claim_slot(void)
{
    int holder = 0;
    if (!qos_claim_slot(proc_num, (int)getpid(), &holder))
        refuse_join(EBUSY, "the slot of application %d (-p %d) is held by process %d, which "
                    "still runs", proc_num + 1, proc_num, holder);
}

// ---------------------------------------------------------------------------
// The period loop

// The level the application runs at now, as the segment holds it.
static int32_t &my_level(void) { return qdata->application[proc_num].current_level; }

static int64_t now_ns(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// Stretches of periods. The timer's periods are numbered from 0 in the order
// they end; period n has the record at index n. A stretch is a run of
// periods at one level: from period `first` on they are `values.period`
// microseconds long, the first of them beginning at `origin`, up to the next
// stretch's first. A new level begins a new stretch with the period in
// progress, so every period that has elapsed keeps the level the timer ran
// it at, and the periods of all stretches follow one another without gap or
// overlap.
struct stretch_t {
    long first;
    int64_t origin;  // CLOCK_MONOTONIC, nanoseconds
    period_values_t values;
};

// The last stretch is the current one. The loop accounts every period
// posted before its wait, so a stretch is done with one call after the next
// one began; a call begins at most two.
#define STRETCHES 16
static stretch_t stretches[STRETCHES];
static long stretch_count = 0;  // stretches begun
// Periods posted so far, by the handler or by a re-arm. Written in the
// handler, and in the main flow only with SIGALRM blocked.
static volatile long ticks_posted = 0;

void tavo_period_values(long tick, period_values_t *values)
{
    memset(values, 0, sizeof *values);
    if (stretch_count == 0)
        return;
    long oldest = stretch_count > STRETCHES ? stretch_count - STRETCHES : 0;
    long i = stretch_count - 1;
    while (i > oldest && stretches[i % STRETCHES].first > tick)
        i--;
    *values = stretches[i % STRETCHES].values;
}

// Arms the period timer at `period` microseconds (whole seconds go into the
// seconds field), its first tick one period after `origin` (which may have
// passed: the periods since then are then posted at once), with `deadline`
// as the SIGALRM handler. The timer is made on the first call.
static void arm_timer(int64_t origin, long period)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = deadline;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &sa, nullptr);

    if (!timer_made) {
        struct sigevent ev;
        memset(&ev, 0, sizeof ev);
        ev.sigev_notify = SIGEV_SIGNAL;
        ev.sigev_signo = SIGALRM;
        if (timer_create(CLOCK_MONOTONIC, &ev, &period_timer) != 0)
            tavo_fail("tavo_loop", "the period timer could not be made: %s", strerror(errno));
        timer_made = true;
    }
    struct itimerspec it;
    it.it_interval.tv_sec = period / MICROS_PER_SEC;
    it.it_interval.tv_nsec = period % MICROS_PER_SEC * 1000;
    int64_t first = origin + (int64_t)period * 1000;
    it.it_value.tv_sec = (time_t)(first / 1000000000);
    it.it_value.tv_nsec = (long)(first % 1000000000);
    timer_settime(period_timer, TIMER_ABSTIME, &it, nullptr);
}

// Stops the period timer, with SIGALRM blocked, and drops a tick it
// signalled that is not delivered yet: the caller counts the periods that
// elapsed from the clock.
static void disarm_timer(void)
{
    stop_period_timer();
    sigset_t alarm = alarm_only();
    struct timespec none = {0, 0};
    int taken;
    do
        taken = sigtimedwait(&alarm, nullptr, &none);
    while (taken == SIGALRM || (taken == -1 && errno == EINTR));
}

// Posts `ticks` periods on the deadline semaphore; what the semaphore cannot
// hold is kept for the loop, a failed post is noted for the main flow. Only
// async-signal-safe work: it runs in the handler, or in the main flow with
// SIGALRM blocked.
static void post_ticks(long ticks)
{
#ifndef QOS_ADAPTIVE_BUILD
    tavo_note_tick(ticks_posted, ticks);
#endif
    ticks_posted = ticks_posted + ticks;
    struct sembuf op;
    op.sem_num = (unsigned short)proc_num;
    op.sem_op = (short)(ticks < SHRT_MAX ? ticks : SHRT_MAX);
    op.sem_flg = 0;
    if (semop(deadline_sem, &op, 1) == 0)
        ticks -= op.sem_op;
    else if (errno != ERANGE && post_error == 0)
        post_error = errno;
    if (ticks > 0 && post_error == 0)
        unposted = (sig_atomic_t)(unposted + ticks < INT_MAX ? unposted + ticks : INT_MAX);
}

// Makes `level` the level of the periods from the one in progress on. Another
// level begins a new stretch; another period re-arms the timer, the period in
// progress taking the new length from its beginning. The periods that have
// elapsed keep their stretch. The first call arms the timer, its first period
// beginning now.
static void follow_level(int level)
{
    const application_benefit_t *table = &bdata->application[proc_num];
    if (level < 0 || level >= MAX_APP_LEVELS || (uint32_t)level >= table->num_levels)
        tavo_fail("tavo_loop", "level %d is outside the application's table of %u levels", level,
                  table->num_levels);
    long period = table->period[level];
    const stretch_t *cur = stretch_count > 0 ? &stretches[(stretch_count - 1) % STRETCHES] : nullptr;
    if (cur != nullptr && cur->values.level == level && cur->values.period == period)
        return;
    if (period <= 0)
        tavo_fail("tavo_loop", "period %ld of level %d is not a positive number of microseconds",
                  period, level);

    sigset_t old;
    block_alarm(&old);
    bool rearm = cur == nullptr || cur->values.period != period;
    if (cur != nullptr && rearm)
        disarm_timer();
    stretch_t next;
    next.first = 0;
    next.origin = now_ns();
    if (cur != nullptr) {
        int64_t length = (int64_t)cur->values.period * 1000;
        long elapsed = (long)((next.origin - cur->origin) / length);
        next.first = cur->first + elapsed;
        next.origin = cur->origin + elapsed * length;
        // The periods that elapsed before the timer stopped and had not
        // reached the handler.
        if (rearm && next.first > ticks_posted)
            post_ticks(next.first - ticks_posted);
        if (elapsed == 0)
            stretch_count--;  // none of the current stretch's periods elapsed: replace it
    }
    next.values.level = level;
    qos_level_values(table, level, &next.values.cpu_usage, &next.values.benefit);
    next.values.period = period;
    stretches[stretch_count % STRETCHES] = next;
    stretch_count++;
    if (rearm) {
        last_period = (int)period;
#ifdef QOS_ADAPTIVE_BUILD
        printf("%d: changing period to %ld\n", proc_num, period);
#endif
        arm_timer(next.origin, period);
    }
    unblock_alarm(&old);
}

// One post for the tick and one for each expiration that merged into it.
void deadline(int)
{
    int saved = errno;
    long ticks = 1;
    if (timer_made) {
        int overrun = timer_getoverrun(period_timer);
        if (overrun > 0)
            ticks += overrun;
    }
    post_ticks(ticks);
    errno = saved;
}

// The ticks the handler could not post, taken over by the loop.
static int take_unposted(void)
{
    sigset_t old;
    block_alarm(&old);
    int n = unposted;
    unposted = 0;
    unblock_alarm(&old);
    return n;
}

// Ends the application when the handler could not post a tick.
static void check_posts(void)
{
    if (post_error != 0)
        tavo_fail("deadline", "the timer's post on the deadline semaphore failed: %s",
                  strerror(post_error));
}

// Waits for the manager's go: one post on the application's deadline
// semaphore, given when every application of the session is ready. The
// period timer is not armed yet, so nothing else posts it. A manager that
// ends before it gives the go (killed, so it could not remove the objects)
// would leave the application waiting for ever: it is looked for every
// second.
static void wait_for_go(void)
{
    struct sembuf take = {(unsigned short)proc_num, -1, 0};
    for (;;) {
        struct timespec slice = {1, 0};
        if (semtimedop(deadline_sem, &take, 1, &slice) == 0)
            return;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            tavo_fail("tavo_loop", "waiting for the session to begin: %s", strerror(errno));
        pid_t manager = rdata->mgr_pid;
        if (manager > 0 && kill(manager, 0) != 0 && errno == ESRCH)
            tavo_fail("tavo_loop", "the QoS manager (process %d) ended before the session "
                         "began", (int)manager);
    }
}

// The first call, before it reads its level and arms the period timer: the
// application's own start-up is over. Under a manager that holds the periods
// until every application is ready (START_WAIT in the slot), report ready
// and wait for the go. Then, when recording, take a CPU sample, so that the
// first record measures the first period, not the start-up.
static void begin_periods(void)
{
    runtime_application_data *slot = &rdata->application[proc_num];
    if (slot->psinfo == START_WAIT) {
        slot->psinfo = START_READY;
        wait_for_go();
    }
    if (bdata->qos_recording != 1)
        return;
#ifdef QOS_ADAPTIVE_BUILD
    profile(proc_num);
#else
    profile(proc_num, &my_profile);
#endif
}

// The end-of-run test.
static bool run_over(void)
{
#ifdef QOS_ADAPTIVE_BUILD
    return count >= rdata->num_iterations;
#else
    return elapsed_time() > processing_time;
#endif
}

// Writes the lines (standard build) and the record of period `count`, the
// record when recording is on. A run longer than the arrays stops recording
// at their end.
static void record_period(bool missed)
{
    period_values_t v;
    tavo_period_values(count, &v);
#ifndef QOS_ADAPTIVE_BUILD
    dump_stats(missed ? 0 : 1, &v);
#endif
    if (bdata->qos_recording != 1 || count >= MAX_ITERATIONS)
        return;
    output_application_data *rec = &odata->application[proc_num];
    rec->miss[count] = missed ? 1 : 0;
    rec->level[count] = v.level;
    rec->cpu_usage[count] = v.cpu_usage;
    rec->benefit[count] = v.benefit;
    int mi_skip = bdata->mi_skip;
    if (mi_skip < 0)
        tavo_fail("tavo_loop", "measure-idle skip %d is negative; it must be 0 or more", mi_skip);
    if (count % ((long long)mi_skip + 1) == 0) {
        // The missed periods and the met one of a call all lie between the
        // previous sample and this call's wait: one sample covers them all,
        // so that the records' MCPU x P add up to the CPU time of the run.
        if (call_sample < 0.0) {
#ifdef QOS_ADAPTIVE_BUILD
            call_sample = profile(proc_num);
#else
            call_sample = profile(proc_num, &my_profile);
#endif
        }
        rec->measured_cpu_usage[count] = call_sample;
    } else {
        rec->measured_cpu_usage[count] = count > 0 ? rec->measured_cpu_usage[count - 1] : 0.0;
    }
}

int tavo_loop(void)
{
    check_posts();
    const application_benefit_t *table = &bdata->application[proc_num];
    static bool begun = false;
    if (!begun) {
        begun = true;
        begin_periods();
    }

    // 1. The level; 2. the timer runs the period in progress at it.
    int level = my_level();
    follow_level(level);

    // 3. DISTRIBUTED raise after raise_limit periods met in a row.
    if (bdata->algorithm == ALG_DISTRIBUTED && bdata->raise_limit != -1.0f &&
        (float)completed >= bdata->raise_limit) {
#ifdef QOS_ADAPTIVE_BUILD
        if (my_level() > 0) {
            my_level()--;
            update_qdata(bdata, qdata);
            completed = 0;
            printf("%d: raising\n", proc_num + 1);
        }
#else
        if (level > 0) {
            level = level - 1;
            my_level() = level;
            update_qdata(bdata, qdata);
            completed = 0;
        }
#endif
    }

    // 4. Wait for the next tick; 5. the ticks still pending are missed periods.
    sem_wait(deadline_sem, proc_num);
    check_posts();
    call_sample = -1.0;
    int num_posted = sem_check(deadline_sem, proc_num);
    long num_misses = (long)num_posted + take_unposted();

    // 6. Account each missed period.
    for (long m = 0; m < num_misses; m++) {
        completed = 0;
        if (m < num_posted)
            sem_wait(deadline_sem, proc_num);
        tavo_flush_ticks();
        record_period(true);
        if (bdata->algorithm == ALG_DISTRIBUTED) {
            if (ignored < bdata->skip) {
                ignored++;
            } else {
                uint32_t lowest = table->num_levels - 1;
#ifdef QOS_ADAPTIVE_BUILD
                if ((uint32_t)my_level() < lowest) {
                    my_level()++;
                    update_qdata(bdata, qdata);
                }
#else
                if ((uint32_t)level < lowest) {
                    level = level + 1;
                    my_level() = level;
                    update_qdata(bdata, qdata);
                }
#endif
                ignored = 0;
            }
        } else {
            sem_put(miss_sem, 0);
        }
        count++;
        if (run_over())
            return -1;
    }

    // 7. - 11. The met period.
    tavo_flush_ticks();
    if (run_over())
        return -1;
    record_period(false);
    count++;
    if (run_over())
        return -1;
    completed++;

    // The next job runs at the level returned, and so does the period in
    // progress (the adaptive-player build returns a level the manager set
    // during the wait at once).
#ifdef QOS_ADAPTIVE_BUILD
    level = my_level();
#endif
    follow_level(level);
    return level;
}

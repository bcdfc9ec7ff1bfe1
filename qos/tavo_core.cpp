// QoS application runtime, the part both builds share: runtime options, the
// own parameter block, joining the IPC objects, the SIGALRM handler and the
// period loop. The build compiles this file once per runtime build (into
// qos_std and into qos_ap, where QOS_ADAPTIVE_BUILD is defined); the start
// and end of the run and the standard build's run records are in vantel.cpp
// and tavo_if.cpp, which provide the hooks declared at the end of tavo.h.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/time.h>
#include <unistd.h>

#include "tavo.h"

int proc_num = -1;
int last_period = -1;
application_benefit_t mybdata;

// Loop state, kept from call to call for the whole process.
static int count = 0;      // periods accounted = index of the next record
static int ignored = 0;    // misses passed over since the last DISTRIBUTED drop
static int completed = 0;  // periods met in a row

#define MICROS_PER_SEC 1000000

// Ends the application on an error it cannot run with: the message on
// standard error, the application marked gone, status -1.
[[noreturn]] static void runtime_fail(const char *where, const char *fmt, ...)
{
    va_list ap;
    fflush(stdout);
    fprintf(stderr, "[%d: %s]: ", proc_num + 1, where);
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    if (qdata != nullptr) {
        tavo_leave_segment();
        shmdt(shared_data);
    }
    exit(-1);
}

// ---------------------------------------------------------------------------
// Options and the own parameter block

void get_tavo_options(int argc, char **argv)
{
    int i = 0;
    while (i < argc && strcmp(argv[i], "--") != 0)
        i++;
    if (i == argc) {
#ifdef QOS_ADAPTIVE_BUILD
        terminate("get_tavo_options", "proc_num not specified!");
#else
        terminate("get_tavo_options", "tavo_options not specified!");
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
            proc_num = atoi(optarg);
            break;
#ifndef QOS_ADAPTIVE_BUILD
        case 't':
            processing_time = (float)atof(optarg);
            break;
#endif
        default:
            printf("get_tavo_options: Invalid parameter - %c\n", c);
            break;
        }
    }

    if (proc_num == -1)
        terminate("get_tavo_options", "proc_num not specified");
    // The number indexes every per-application table and the deadline set.
    if (proc_num < 0 || proc_num >= MAX_APPS) {
        char text[96];
        snprintf(text, sizeof text, "application number %d is outside 0 to %d", proc_num,
                 MAX_APPS - 1);
        terminate("get_tavo_options", text);
    }
}

void get_app(const char *input_file_name)
{
#ifdef QOS_ADAPTIVE_BUILD
    printf("%d: Reading application parameters from file %s\n", proc_num + 1, input_file_name);
#endif
    FILE *in = fopen(input_file_name, "r");
    mybdata.num_levels = 0;
    if (in == nullptr) {
        printf("Unable to open %s for read\n", input_file_name);
        fflush(stdout);
        perror("decide:");
        exit(-1);
    }

    char heading[32];
    snprintf(heading, sizeof heading, "Application %d\n", proc_num + 1);
    char line[100];
    bool found = false;
    while (fgets(line, sizeof line, in) != nullptr) {
        if (strcmp(line, heading) == 0) {
            found = true;
            break;
        }
    }
    if (!found) {
        fclose(in);
        fflush(stdout);
        fprintf(stderr, "[%d: get_app]: no block headed \"Application %d\" in %s\n", proc_num + 1,
                proc_num + 1, input_file_name);
        exit(-1);
    }
#ifdef QOS_ADAPTIVE_BUILD
    printf("Reading Data for application %d...\n", proc_num + 1);
#endif

    int scratch;
    int ival = 0;
    double dval;
    if (fscanf(in, "Benefit: %d\n", &ival) == 1)
        mybdata.benefit = (uint32_t)ival;
    if (fscanf(in, "CPU Usage: %lf\n", &dval) == 1)
        mybdata.cpu_usage = dval;
    if (fscanf(in, "Num Levels: %d\n", &ival) == 1)
        mybdata.num_levels = (uint32_t)ival;
    int title = fscanf(in, "level rel_cpu rel_benefit period(ms)\n");
    (void)title;
    // Rows past the table's nine are read and dropped.
    for (uint32_t j = 0; j < mybdata.num_levels; j++) {
        double rel_cpu = 0.0, rel_benefit = 0.0;
        long period = 0;
        int n = fscanf(in, "%d %lf %lf %ld\n", &scratch, &rel_cpu, &rel_benefit, &period);
        if (n == EOF)
            break;
        if (j < MAX_APP_LEVELS) {
            if (n >= 2)
                mybdata.relative_cpu_usage[j] = rel_cpu;
            if (n >= 3)
                mybdata.relative_benefit[j] = rel_benefit;
            if (n >= 4)
                mybdata.period[j] = (int32_t)period;
        }
        if (n < 4)
            break;
    }
#ifdef QOS_ADAPTIVE_BUILD
    printf("%d: Done reading\n", proc_num + 1);
#endif
    fclose(in);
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

// Gets (creating when missing, initialising nothing) and attaches the segment
// and both semaphore sets, and points the globals at the segment's parts.
void tavo_join_ipc(void)
{
    shmid = shmget(SHARED_DATA_KEY, sizeof(shared_data_t), IPC_CREAT | SHARED_DATA_MODE);
    if (shmid == -1)
        terminate("tavo_init", "shm_get failed");
    // A larger segment under the key is the other build's layout: every
    // offset would be wrong.
    struct shmid_ds ds;
    if (shmctl(shmid, IPC_STAT, &ds) == 0 && ds.shm_segsz != sizeof(shared_data_t)) {
        errno = EINVAL;
        terminate("tavo_init", "the shared segment has another build's size");
    }
    void *seg = shmat(shmid, nullptr, 0);
    if (seg == (void *)-1)
        terminate("tavo_init", "shmat failed");
    qos_set_pointers((shared_data_t *)seg);
    deadline_sem = semget(DEADLINE_SEM_KEY, DEADLINE_SEMS, IPC_CREAT | SEM_MODE);
    if (deadline_sem == -1)
        terminate("tavo_init", "Error initializing deadline semaphores");
    miss_sem = semget(MISS_SEM_KEY, MISS_SEMS, IPC_CREAT | SEM_MODE);
    if (miss_sem == -1)
        terminate("tavo_init", "Error initializing miss semaphore");
}

// ---------------------------------------------------------------------------
// The period loop

// The level the application runs at now, as the segment holds it.
static int32_t &my_level(void) { return qdata->application[proc_num].current_level; }

// Arms the real-time interval timer at `period` microseconds (whole seconds
// go into the seconds field) with `deadline` as the SIGALRM handler.
static void arm_timer(long period)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = deadline;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGALRM, &sa, nullptr);

    struct itimerval it;
    it.it_interval.tv_sec = period / MICROS_PER_SEC;
    it.it_interval.tv_usec = period % MICROS_PER_SEC;
    it.it_value = it.it_interval;
    setitimer(ITIMER_REAL, &it, nullptr);
}

void deadline(int)
{
    int saved = errno;
#ifndef QOS_ADAPTIVE_BUILD
    tavo_note_tick();
#endif
    sem_put(deadline_sem, proc_num);
    errno = saved;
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

// Writes the record of period `count` when recording is on. A run longer than
// the arrays stops recording at their end.
static void record_period(bool missed, int level)
{
    if (bdata->qos_recording != 1 || count >= MAX_ITERATIONS)
        return;
    output_application_data *rec = &odata->application[proc_num];
    const application_qos_t *q = &qdata->application[proc_num];
    rec->miss[count] = missed ? 1 : 0;
#ifdef QOS_ADAPTIVE_BUILD
    (void)level;
    rec->level[count] = q->current_level;
#else
    rec->level[count] = level;
#endif
    rec->cpu_usage[count] = q->current_cpu_usage;
    rec->benefit[count] = q->current_benefit;
    if (missed) {
        rec->measured_cpu_usage[count] = 0.0;
        return;
    }
    int mi_skip = bdata->mi_skip;
    if (mi_skip < 0)
        runtime_fail("tavo_loop", "measure-idle skip %d is negative; it must be 0 or more", mi_skip);
    if (count % ((long long)mi_skip + 1) == 0) {
#ifdef QOS_ADAPTIVE_BUILD
        rec->measured_cpu_usage[count] = profile(proc_num);
#else
        static profile_t my_profile;
        rec->measured_cpu_usage[count] = profile(proc_num, &my_profile);
#endif
    } else {
        rec->measured_cpu_usage[count] = count > 0 ? rec->measured_cpu_usage[count - 1] : 0.0;
    }
}

int tavo_loop(void)
{
    const application_benefit_t *table = &bdata->application[proc_num];

    // 1. The level and its period.
    int level = my_level();
    if (level < 0 || level >= MAX_APP_LEVELS || (uint32_t)level >= table->num_levels)
        runtime_fail("tavo_loop", "level %d is outside the application's table of %u levels",
                     level, table->num_levels);
    long period = table->period[level];

    // 2. Re-arm the timer when the period changed.
    if (period != last_period) {
        if (period <= 0)
            runtime_fail("tavo_loop", "period %ld of level %d is not a positive number of "
                         "microseconds", period, level);
        last_period = (int)period;
#ifdef QOS_ADAPTIVE_BUILD
        printf("%d: changing period to %ld\n", proc_num, period);
#endif
        arm_timer(period);
    }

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
    int num_misses = sem_check(deadline_sem, proc_num);

    // 6. Account each missed period.
    for (int m = 0; m < num_misses; m++) {
        completed = 0;
        sem_wait(deadline_sem, proc_num);
        tavo_flush_ticks();
#ifndef QOS_ADAPTIVE_BUILD
        dump_stats(0);
#endif
        record_period(true, level);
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
#ifndef QOS_ADAPTIVE_BUILD
    dump_stats(1);
#endif
    record_period(false, level);
    count++;
    if (run_over())
        return -1;
    completed++;

#ifdef QOS_ADAPTIVE_BUILD
    return my_level();
#else
    return level;
#endif
}

// QoS application runtime, standard build: joins the manager, runs the
// period loop (tavo_core.cpp), ends the run after the -t run length and writes
// the run-record files "odata-p<n>" (one line per accounted period) and
// "odata-p<n>d" (one line per timer tick).
#ifdef QOS_ADAPTIVE_BUILD
#error "vantel.cpp is the standard build's runtime"
#endif

#include <atomic>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "tavo.h"

float processing_time = 10.0f;
struct timeval starttime;

// ---------------------------------------------------------------------------
// Timer ticks. The SIGALRM handler notes each tick with the values of that
// moment in a ring; the main flow writes the per-tick lines from it, so no
// stdio runs inside the handler.

struct tick_t {
    int32_t level;
    double cpu_usage;
    double benefit;
    double measured;
    long period;
};

#define TICK_RING 4096
static tick_t tick_ring[TICK_RING];
static std::atomic<uint32_t> tick_head{0};  // written by the handler only
static std::atomic<uint32_t> tick_tail{0};  // written by the main flow only

static long period_of(int level)
{
    if (level < 0 || level >= MAX_APP_LEVELS)
        return 0;
    return bdata->application[proc_num].period[level];
}

void tavo_note_tick(void)
{
    uint32_t head = tick_head.load(std::memory_order_relaxed);
    if (head - tick_tail.load(std::memory_order_relaxed) >= TICK_RING)
        return;  // the main flow is thousands of periods behind: drop the tick
    const application_qos_t *q = &qdata->application[proc_num];
    tick_t *t = &tick_ring[head % TICK_RING];
    t->level = q->current_level;
    t->cpu_usage = q->current_cpu_usage;
    t->benefit = q->current_benefit;
    t->measured = q->average_measured_cpu_usage;
    t->period = period_of(t->level);
    tick_head.store(head + 1, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Run-record files

// Opens the record stream on first use; null (after the message) when the
// file cannot be created, so that the next line tries again.
static FILE *record_stream(FILE **stream, const char *format)
{
    if (*stream == nullptr) {
        char name[32];
        snprintf(name, sizeof name, format, proc_num);
        *stream = fopen(name, "w");
        if (*stream == nullptr)
            printf("Unable to open output file: %s\n", name);
    }
    return *stream;
}

static FILE *stats_file = nullptr;
static FILE *statsd_file = nullptr;

void dump_stats(int deadline_met)
{
    FILE *out = record_stream(&stats_file, "odata-p%d");
    if (out == nullptr)
        return;
    const application_qos_t *q = &qdata->application[proc_num];
    fprintf(out, "L:%d, CPU:%2.2f, B:%2.2f, MCPU:%2.2f, P: %ld\n", q->current_level + 1,
            q->current_cpu_usage, deadline_met ? q->current_benefit : 0.0,
            q->average_measured_cpu_usage, period_of(q->current_level));
}

// The per-tick line with the values noted at the tick.
static void write_tick(const tick_t *t)
{
    FILE *out = record_stream(&statsd_file, "odata-p%dd");
    if (out == nullptr)
        return;
    fprintf(out, "L:%d, CPU:%2.2f, B:%2.2f, MCPU:%2.2f, P:%ld\n", t->level + 1, t->cpu_usage,
            t->benefit, t->measured, t->period);
}

void dump_statsd(int deadline_met)
{
    const application_qos_t *q = &qdata->application[proc_num];
    tick_t t = {q->current_level, q->current_cpu_usage, deadline_met ? q->current_benefit : 0.0,
                q->average_measured_cpu_usage, period_of(q->current_level)};
    write_tick(&t);
}

void tavo_flush_ticks(void)
{
    uint32_t head = tick_head.load(std::memory_order_acquire);
    for (uint32_t tail = tick_tail.load(std::memory_order_relaxed); tail != head; tail++) {
        write_tick(&tick_ring[tail % TICK_RING]);
        tick_tail.store(tail + 1, std::memory_order_relaxed);
    }
}

// ---------------------------------------------------------------------------
// Start and end

double elapsed_time(void)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    return (double)(now.tv_sec - starttime.tv_sec) +
           (double)(now.tv_usec - starttime.tv_usec) / 1000000.0;
}

void tavo_init(int argc, char **argv)
{
    get_tavo_options(argc, argv);
    printf("[%d: tavo_init]\n", proc_num + 1);
    tavo_join_ipc();
    get_app(DEFAULT_APP_FILE);
    rdata->application[proc_num].rpid = (int32_t)getpid();
    int r = nice(5);
    (void)r;
    rdata->application[proc_num].going = 1;
    gettimeofday(&starttime, nullptr);
}

static void stop_timer(void)
{
    struct itimerval it;
    memset(&it, 0, sizeof it);
    setitimer(ITIMER_REAL, &it, nullptr);
}

void tavo_leave_segment(void)
{
    stop_timer();
    qdata->application[proc_num].current_level = LEVEL_GONE;
    update_qdata(bdata, qdata);
    rdata->application[proc_num].going = 0;
    tavo_flush_ticks();
}

void tavo_exit(void)
{
    static char name[32];
    stop_timer();
    qdata->application[proc_num].current_level = LEVEL_GONE;
    update_qdata(bdata, qdata);
    snprintf(name, sizeof name, "%d: tavo_exit", proc_num + 1);
    rdata->application[proc_num].going = 0;
    tavo_flush_ticks();
    terminate(name, nullptr);
}

// QoS application runtime, standard build: joins the manager, runs the
// period loop (tavo_core.cpp), ends the run after the -t run length and writes
// the run-record files "odata-p<n>" (one line per accounted period) and
// "odata-p<n>d" (one line per timer tick).
#ifdef QOS_ADAPTIVE_BUILD
#error "vantel.cpp is the standard build's runtime"
#endif

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "tavo.h"

float processing_time = 10.0f;
struct timeval starttime;

// ---------------------------------------------------------------------------
// Timer ticks. The SIGALRM handler notes each tick in a ring; the main flow
// writes the per-tick lines from it, so no stdio runs inside the handler.

struct tick_t {
    long first;  // the first period the tick stands for
    long ticks;  // the tick and the expirations that merged into it
    double measured;
};

#define TICK_RING 4096
static tick_t tick_ring[TICK_RING];
static std::atomic<uint32_t> tick_head{0};  // written by the handler only
static std::atomic<uint32_t> tick_tail{0};  // written by the main flow only

void tavo_note_tick(long first, long ticks)
{
    uint32_t head = tick_head.load(std::memory_order_relaxed);
    if (head - tick_tail.load(std::memory_order_relaxed) >= TICK_RING)
        return;  // the main flow is thousands of ticks behind: drop the tick
    tick_t *t = &tick_ring[head % TICK_RING];
    t->first = first;
    t->ticks = ticks;
    t->measured = qdata->application[proc_num].average_measured_cpu_usage;
    tick_head.store(head + 1, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Run-record files

// One record file: opened on its first line, written through a buffered
// stream, closed and checked when the application ends. A file that cannot
// be created or written ends the application, naming the file and the error:
// a cut record would be scored as if it were whole.
struct record_file_t {
    const char *format;  // "odata-p%d" or "odata-p%dd"
    FILE *stream;
    bool failed;         // reported; nothing more is written to it
};

static record_file_t stats_file = {"odata-p%d", nullptr, false};
static record_file_t statsd_file = {"odata-p%dd", nullptr, false};

static void record_name(const record_file_t *f, char *name, size_t size)
{
    snprintf(name, size, f->format, proc_num);
}

// Drops the stream after a failure and tells which file and why.
static void record_error(record_file_t *f, int err)
{
    char name[32];
    record_name(f, name, sizeof name);
    if (f->stream != nullptr)
        fclose(f->stream);
    f->stream = nullptr;
    f->failed = true;
    fflush(stdout);
    fprintf(stderr, "[%d: run records]: %s: %s\n", proc_num + 1, name, strerror(err));
}

static bool closing = false;  // the records are being closed on the way out

// A failed line ends the application, unless it is already ending.
static void record_failed(record_file_t *f, const char *where, int err)
{
    record_error(f, err);
    if (!closing)
        tavo_fail(where, "the run record is incomplete");
}

// Appends one formatted line; a failed write ends the application.
__attribute__((format(printf, 3, 4))) static void record_line(record_file_t *f, const char *where,
                                                             const char *fmt, ...)
{
    if (f->failed)
        return;
    if (f->stream == nullptr) {
        char name[32];
        record_name(f, name, sizeof name);
        f->stream = fopen(name, "w");
        if (f->stream == nullptr) {
            int err = errno;
            printf("Unable to open output file: %s\n", name);
            record_failed(f, where, err);
            return;
        }
    }
    va_list ap;
    va_start(ap, fmt);
    errno = 0;
    int n = vfprintf(f->stream, fmt, ap);
    va_end(ap);
    if (n < 0 || ferror(f->stream))
        record_failed(f, where, errno != 0 ? errno : EIO);
}

static bool close_record(record_file_t *f)
{
    if (f->stream == nullptr)
        return !f->failed;
    errno = 0;
    bool ok = !ferror(f->stream);
    ok = fflush(f->stream) == 0 && ok;
    int err = errno != 0 ? errno : EIO;
    ok = fclose(f->stream) == 0 && ok;
    if (!ok && errno != 0)
        err = errno;
    f->stream = nullptr;
    if (!ok)
        record_error(f, err);
    return ok;
}

void dump_stats(int deadline_met, const period_values_t *v)
{
    const application_qos_t *q = &qdata->application[proc_num];
    record_line(&stats_file, "dump_stats", "L:%d, CPU:%2.2f, B:%2.2f, MCPU:%2.2f, P: %ld\n",
                v->level + 1, v->cpu_usage, deadline_met ? v->benefit : 0.0,
                q->average_measured_cpu_usage, v->period);
}

// The per-tick lines of a tick, one for each period it stands for, with the
// values of that period's level.
static void write_tick(const tick_t *t)
{
    for (long k = 0; k < t->ticks; k++) {
        period_values_t v;
        tavo_period_values(t->first + k, &v);
        record_line(&statsd_file, "deadline", "L:%d, CPU:%2.2f, B:%2.2f, MCPU:%2.2f, P:%ld\n",
                    v.level + 1, v.cpu_usage, v.benefit, t->measured, v.period);
    }
}

void tavo_flush_ticks(void)
{
    uint32_t head = tick_head.load(std::memory_order_acquire);
    for (uint32_t tail = tick_tail.load(std::memory_order_relaxed); tail != head; tail++) {
        tick_tail.store(tail + 1, std::memory_order_relaxed);
        write_tick(&tick_ring[tail % TICK_RING]);
    }
}

bool tavo_close_records(void)
{
    closing = true;
    tavo_flush_ticks();
    bool ok = close_record(&stats_file);
    ok = close_record(&statsd_file) && ok;
    return ok;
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
    tavo_begin();
    get_tavo_options(argc, argv);
    printf("[%d: tavo_init]\n", proc_num + 1);
    tavo_join_ipc();
    get_app(DEFAULT_APP_FILE);
    tavo_claim_slot();
    int r = nice(5);
    (void)r;
    rdata->application[proc_num].going = 1;
    gettimeofday(&starttime, nullptr);
}

void tavo_leave_segment(void)
{
    tavo_stop_timer();
    qdata->application[proc_num].current_level = LEVEL_GONE;
    update_qdata(bdata, qdata);
    rdata->application[proc_num].going = 0;
}

void tavo_exit(void)
{
    static char name[32];
    tavo_leave_segment();
    snprintf(name, sizeof name, "%d: tavo_exit", proc_num + 1);
    // The records first: a file that could not be written is no normal end.
    if (!tavo_close_records())
        qos_exit(name, -1);
    terminate(name, nullptr);
}

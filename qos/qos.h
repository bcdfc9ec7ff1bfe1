// Shared QoS state: the layout of the System V segment that the QoS manager
// and its applications share, the bounds and constants of the system, the
// shared globals and the prototypes of the engine, the process utilities and
// the semaphore wrappers.
//
// Two layouts come from this one header: the standard build and, with
// QOS_ADAPTIVE_BUILD defined, the adaptive-player build (smaller recording
// arrays, fewer configuration fields, the CPU sample kept in the runtime
// slot). Every structure is packed to 4 bytes and built from 32-bit fields so
// that the byte layout is the same on every target; the static_asserts below
// pin it down.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---------------------------------------------------------------------------
// Bounds and constants

#define MAX_APPS 10        // application slots in bdata, qdata and odata
#define MAX_APP_LEVELS 9   // level rows in one application table
#define RUNTIME_SLOTS 11   // slots in rdata (slot 10 is unused)
#ifdef QOS_ADAPTIVE_BUILD
#define MAX_ITERATIONS 110
#else
#define MAX_ITERATIONS 10010
#endif

#define LEVEL_GONE (-1)    // level of an application that has left

// IPC keys of the shared segment and the two semaphore sets.
#define SHARED_DATA_KEY 0x7777
#define DEADLINE_SEM_KEY 0x7373
#define MISS_SEM_KEY 0x3737

// Access modes of the IPC objects: one user runs the whole system, so nobody
// else gets to read or write the segment or the semaphores.
#define SHARED_DATA_MODE 0600
#define SEM_MODE 0600

// Number of semaphores in each set.
#define DEADLINE_SEMS MAX_APPS
#define MISS_SEMS 1

// Decision operations: the op argument of act and of every algorithm.
#define OP_INITIAL 0
#define OP_LOWER 1
#define OP_RAISE 2

// Algorithms (bdata->algorithm).
#define ALG_DISTRIBUTED 1
#define ALG_FAIR 2
#define ALG_OPTIMAL 3
#define ALG_CONSTRAINED_OPTIMAL 4

// Sentinel level of the optimiser: no combination or no application chosen.
#define NOT_CHOSEN 37

// Default application-parameter file.
#define DEFAULT_APP_FILE "tavo_app_list"

// Result type of the decision algorithms.
enum boole { FALSE = 0, TRUE = 1 };

// ---------------------------------------------------------------------------
// Layout. Everything between the pragmas is packed to 4 bytes.

#pragma pack(push, 4)

// Wall-clock time as it is stored in the segment: seconds, microseconds.
typedef struct qos_timeval {
    int32_t tv_sec;
    int32_t tv_usec;
} qos_timeval_t;

// One application's declared level table.
typedef struct application_benefit {
    uint32_t benefit;
    double cpu_usage;
    uint32_t num_levels;
    double relative_benefit[MAX_APP_LEVELS];
    double relative_cpu_usage[MAX_APP_LEVELS];
    int32_t period[MAX_APP_LEVELS];  // microseconds
} application_benefit_t;

// The manager's configuration and the application tables.
typedef struct benefit_data_struct {
    int32_t algorithm;
    int32_t data_case;
#ifndef QOS_ADAPTIVE_BUILD
    float error;
    int32_t players;
#endif
    int32_t option;
    int32_t num_apps;
    int32_t max_benefit;
    double max_cpu_usage;
    int32_t max_levels;
    int32_t skip;
    float raise_limit;
#ifndef QOS_ADAPTIVE_BUILD
    float raise_increment;
#endif
    int32_t measure_idle;
    int32_t mi_skip;
    int32_t qos_recording;
    int32_t dynamic_estimate_refinement;
    int32_t dynamic_refinement_weight;
#ifndef QOS_ADAPTIVE_BUILD
    float variance;
    float processing_time;
    int32_t sampler_period;
#endif
    application_benefit_t application[MAX_APPS];
} bds_t;

// Current level, CPU usage and benefit of one application.
typedef struct application_qos {
    int32_t current_level;
    double current_cpu_usage;
    double current_benefit;
    double average_measured_cpu_usage;
} application_qos_t;

// Current levels, values and totals.
typedef struct qos {
    int32_t num_running_apps;
    int32_t misser;
    double cpu_usage;
    double benefit;
#ifndef QOS_ADAPTIVE_BUILD
    float raise_limit;
#endif
    application_qos_t application[MAX_APPS];
} qos_t;

// Start-up handshake, in a runtime slot's `psinfo`: before applications
// start, the manager sets START_WAIT in the slots of its applications. An
// application that finds START_WAIT in its slot sets START_READY once its own
// start-up is done (its first tavo_loop call, before the period timer is
// armed) and waits for one post on its deadline semaphore; the manager posts
// it, and sets START_GO, once every application it started is ready, so that
// no application's start-up falls into another's periods. A slot left at 0
// (no manager that knows the handshake) starts its periods at once.
#define START_WAIT 1
#define START_READY 2
#define START_GO 3

// One application's runtime slot.
struct runtime_application_data {
    int32_t rpid;
    int32_t psinfo;
#ifdef QOS_ADAPTIVE_BUILD
    qos_timeval_t last_time;  // wall-clock time of the previous CPU sample
    double last_secs;         // CPU seconds used at the previous sample
#endif
    int32_t going;
};

typedef struct runtime_data {
    int32_t num_iterations;
    int32_t mgr_pid;
    int32_t idle;
    runtime_application_data application[RUNTIME_SLOTS];
} run_t;

// Per-period records of one application.
struct output_application_data {
    int32_t miss[MAX_ITERATIONS];
    int32_t level[MAX_ITERATIONS];
    double cpu_usage[MAX_ITERATIONS];
    double benefit[MAX_ITERATIONS];
    double measured_cpu_usage[MAX_ITERATIONS];
    double average_measured_cpu_usage[MAX_ITERATIONS];
};

typedef struct output_data {
    int32_t num_iterations;
    output_application_data application[MAX_APPS];
    int32_t qos_level[MAX_APPS][MAX_ITERATIONS];
    double idle[MAX_ITERATIONS];
    double computed_idle[MAX_ITERATIONS];
    int32_t qos_changes;
} out_t;

// The whole shared segment.
typedef struct shared_data_buf {
    run_t rdata;
    out_t odata;
    qos_t qdata;
    bds_t bdata;
} shared_data_t;

// Previous CPU sample of one process (kept by the standard build's caller;
// the adaptive-player build keeps it in the runtime slot instead).
typedef struct profile_struct {
    double last_secs;
    qos_timeval_t last_cpu;
} profile_t;

#pragma pack(pop)

// ---------------------------------------------------------------------------
// The layout, fixed byte for byte.

static_assert(sizeof(float) == 4 && sizeof(double) == 8, "IEEE single and double");
static_assert(sizeof(qos_timeval_t) == 8, "timeval");
static_assert(sizeof(application_benefit_t) == 196, "application_benefit_t");
static_assert(offsetof(application_benefit_t, cpu_usage) == 4, "cpu_usage");
static_assert(offsetof(application_benefit_t, num_levels) == 12, "num_levels");
static_assert(offsetof(application_benefit_t, relative_benefit) == 16, "relative_benefit");
static_assert(offsetof(application_benefit_t, relative_cpu_usage) == 88, "relative_cpu_usage");
static_assert(offsetof(application_benefit_t, period) == 160, "period");
static_assert(sizeof(application_qos_t) == 28, "application_qos_t");
static_assert(offsetof(application_qos_t, current_cpu_usage) == 4, "current_cpu_usage");
static_assert(offsetof(application_qos_t, current_benefit) == 12, "current_benefit");
static_assert(offsetof(application_qos_t, average_measured_cpu_usage) == 20, "amcu");
static_assert(offsetof(qos_t, misser) == 4, "misser");
static_assert(offsetof(qos_t, cpu_usage) == 8, "qos cpu_usage");
static_assert(offsetof(qos_t, benefit) == 16, "qos benefit");
static_assert(offsetof(run_t, application) == 12, "run_t application");
static_assert(offsetof(out_t, application) == 4, "out_t application");
static_assert(offsetof(profile_t, last_cpu) == 8, "profile_t");

#ifdef QOS_ADAPTIVE_BUILD
static_assert(MAX_ITERATIONS == 110, "adaptive recording bound");
static_assert(offsetof(bds_t, option) == 8, "option");
static_assert(offsetof(bds_t, num_apps) == 12, "num_apps");
static_assert(offsetof(bds_t, max_benefit) == 16, "max_benefit");
static_assert(offsetof(bds_t, max_cpu_usage) == 20, "max_cpu_usage");
static_assert(offsetof(bds_t, max_levels) == 28, "max_levels");
static_assert(offsetof(bds_t, skip) == 32, "skip");
static_assert(offsetof(bds_t, raise_limit) == 36, "raise_limit");
static_assert(offsetof(bds_t, measure_idle) == 40, "measure_idle");
static_assert(offsetof(bds_t, mi_skip) == 44, "mi_skip");
static_assert(offsetof(bds_t, qos_recording) == 48, "qos_recording");
static_assert(offsetof(bds_t, dynamic_estimate_refinement) == 52, "der");
static_assert(offsetof(bds_t, dynamic_refinement_weight) == 56, "der weight");
static_assert(offsetof(bds_t, application) == 60, "bds application");
static_assert(sizeof(bds_t) == 2020, "bds_t");
static_assert(offsetof(qos_t, application) == 24, "qos application");
static_assert(sizeof(qos_t) == 304, "qos_t");
static_assert(offsetof(runtime_application_data, psinfo) == 4, "psinfo");
static_assert(offsetof(runtime_application_data, last_time) == 8, "last_time");
static_assert(offsetof(runtime_application_data, last_secs) == 16, "last_secs");
static_assert(offsetof(runtime_application_data, going) == 24, "going");
static_assert(sizeof(runtime_application_data) == 28, "runtime slot");
static_assert(sizeof(run_t) == 320, "run_t");
static_assert(offsetof(output_application_data, level) == 440, "level");
static_assert(offsetof(output_application_data, cpu_usage) == 880, "cpu_usage rec");
static_assert(offsetof(output_application_data, benefit) == 1760, "benefit rec");
static_assert(offsetof(output_application_data, measured_cpu_usage) == 2640, "mcu rec");
static_assert(offsetof(output_application_data, average_measured_cpu_usage) == 3520, "amcu rec");
static_assert(sizeof(output_application_data) == 4400, "output_application_data");
static_assert(offsetof(out_t, qos_level) == 44004, "qos_level");
static_assert(offsetof(out_t, idle) == 48404, "idle");
static_assert(offsetof(out_t, computed_idle) == 49284, "computed_idle");
static_assert(offsetof(out_t, qos_changes) == 50164, "qos_changes");
static_assert(sizeof(out_t) == 50168, "out_t");
static_assert(offsetof(shared_data_t, odata) == 320, "odata");
static_assert(offsetof(shared_data_t, qdata) == 50488, "qdata");
static_assert(offsetof(shared_data_t, bdata) == 50792, "bdata");
static_assert(sizeof(shared_data_t) == 52812, "shared_data_t");
#else
static_assert(MAX_ITERATIONS == 10010, "standard recording bound");
static_assert(offsetof(bds_t, error) == 8, "error");
static_assert(offsetof(bds_t, players) == 12, "players");
static_assert(offsetof(bds_t, option) == 16, "option");
static_assert(offsetof(bds_t, num_apps) == 20, "num_apps");
static_assert(offsetof(bds_t, max_benefit) == 24, "max_benefit");
static_assert(offsetof(bds_t, max_cpu_usage) == 28, "max_cpu_usage");
static_assert(offsetof(bds_t, max_levels) == 36, "max_levels");
static_assert(offsetof(bds_t, skip) == 40, "skip");
static_assert(offsetof(bds_t, raise_limit) == 44, "raise_limit");
static_assert(offsetof(bds_t, raise_increment) == 48, "raise_increment");
static_assert(offsetof(bds_t, measure_idle) == 52, "measure_idle");
static_assert(offsetof(bds_t, mi_skip) == 56, "mi_skip");
static_assert(offsetof(bds_t, qos_recording) == 60, "qos_recording");
static_assert(offsetof(bds_t, dynamic_estimate_refinement) == 64, "der");
static_assert(offsetof(bds_t, dynamic_refinement_weight) == 68, "der weight");
static_assert(offsetof(bds_t, variance) == 72, "variance");
static_assert(offsetof(bds_t, processing_time) == 76, "processing_time");
static_assert(offsetof(bds_t, sampler_period) == 80, "sampler_period");
static_assert(offsetof(bds_t, application) == 84, "bds application");
static_assert(sizeof(bds_t) == 2044, "bds_t");
static_assert(offsetof(qos_t, raise_limit) == 24, "qos raise_limit");
static_assert(offsetof(qos_t, application) == 28, "qos application");
static_assert(sizeof(qos_t) == 308, "qos_t");
static_assert(offsetof(runtime_application_data, psinfo) == 4, "psinfo");
static_assert(offsetof(runtime_application_data, going) == 8, "going");
static_assert(sizeof(runtime_application_data) == 12, "runtime slot");
static_assert(sizeof(run_t) == 144, "run_t");
static_assert(offsetof(output_application_data, level) == 40040, "level");
static_assert(offsetof(output_application_data, cpu_usage) == 80080, "cpu_usage rec");
static_assert(offsetof(output_application_data, benefit) == 160160, "benefit rec");
static_assert(offsetof(output_application_data, measured_cpu_usage) == 240240, "mcu rec");
static_assert(offsetof(output_application_data, average_measured_cpu_usage) == 320320, "amcu rec");
static_assert(sizeof(output_application_data) == 400400, "output_application_data");
static_assert(offsetof(out_t, qos_level) == 4004004, "qos_level");
static_assert(offsetof(out_t, idle) == 4404404, "idle");
static_assert(offsetof(out_t, computed_idle) == 4484484, "computed_idle");
static_assert(offsetof(out_t, qos_changes) == 4564564, "qos_changes");
static_assert(sizeof(out_t) == 4564568, "out_t");
static_assert(offsetof(shared_data_t, odata) == 144, "odata");
static_assert(offsetof(shared_data_t, qdata) == 4564712, "qdata");
static_assert(offsetof(shared_data_t, bdata) == 4565020, "bdata");
static_assert(sizeof(shared_data_t) == 4567064, "shared_data_t");
#endif

// ---------------------------------------------------------------------------
// Shared globals, one set per process (defined in globals.cpp). The pointers
// are null until the segment is attached; an IPC id of -1 means "never
// obtained" (System V ids start at 0).

extern shared_data_t *shared_data;
extern run_t *rdata;
extern out_t *odata;
extern qos_t *qdata;
extern bds_t *bdata;
extern int shmid;
extern int deadline_sem;
extern int miss_sem;

#ifdef QOS_ADAPTIVE_BUILD
// Manager options that have no field in the adaptive-player layout: the
// manager still reads them (get_options) and the file reader still applies
// the error factor (get_apps). In the standard build they live in bdata.
typedef struct qos_extra_options {
    float error;
    float raise_increment;
    float variance;
    float processing_time;
    int32_t sampler_period;
} qos_extra_options_t;
extern qos_extra_options_t qos_extra_options;
#endif

// Number of application tables in use: num_apps bounded to 0..MAX_APPS.
int qos_app_count(const bds_t *b);

// Points rdata, odata, qdata and bdata at the parts of the segment at seg
// (or sets them all to null when seg is null). shared_data is set too.
void qos_set_pointers(shared_data_t *seg);

// ---------------------------------------------------------------------------
// Current values and totals, trace dumps (decide.cpp)

// The CPU usage and benefit an application has at `level` by its table; 0
// and 0 for a level outside any table (an application that has left).
void qos_level_values(const application_benefit_t *app, int32_t level, double *cpu_usage,
                      double *benefit);
// Recomputes every application's current CPU usage and benefit from its
// level, and the three totals, on the segment's bdata and qdata.
void update_qdata(void);
// The same on the given parts. The standard build works on the globals and
// leaves the arguments unused; the adaptive-player build works on them.
// The result carries nothing.
int update_qdata(bds_t *bdata_arg, qos_t *qdata_arg);
void all_highest(void);
void dump_qdata(void);
void dump_qdata2(void);

// Manager configuration and the application-parameter file (decide.cpp)
void get_options(int argc, char **argv, bds_t *bdata_arg, char **input_file_name);
// get_apps_into reads the parameter file into `into` (the segment's bdata
// for get_apps), needing no segment: it prints the reading line, clears every
// table's level count, reads every block (qos_read_app_file), then inflates
// each declared CPU usage by the error factor of the options (the standard
// build's into->error, the adaptive-player build's qos_extra_options.error;
// get_options first) and floors it at 0.001. A file that cannot be opened or
// is refused ends the process with status -1 after its message.
void get_apps(const char *input_file_name);
void get_apps_into(const char *input_file_name, bds_t *into);
// The one reader of the whole parameter file, on an open file: fills the
// header fields, num_apps and the declared tables of `into` with the values
// as declared (no error factor, no floor), printing "Reading Data for
// application <n>..." as each block begins when `announce` is true. Returns
// -1, after a message on standard error that begins with `head` and names
// the file, the line and what was expected there, at the first text that
// does not follow the format, a count the tables cannot hold (applications
// 0 to 10, levels 1 to 9), a negative benefit, CPU usage, rel_cpu or
// rel_benefit, a period below 1000 microseconds, or anything after the last
// declared block; the fields read before it keep their values.
int qos_read_app_file(FILE *f, const char *input_file_name, const char *head, bool announce,
                      bds_t *into);
// Says that the parameter file could not be opened, after fopen set errno:
// "Unable to open <file> for read" on standard output, then
// "decide: <file>: <system error>" on standard error (both readers).
void qos_open_failed(const char *input_file_name);
void dump_bdata(void);

// Decision step (decide.cpp) and the algorithms
void act(int op, double idle);
boole misser(int op);                         // DISTRIBUTED (decide.cpp)
boole cpu_usage(int op, double idle);         // FAIR (cpu_usage.cpp)
boole optimize(int op, double idle);          // OPTIMAL (optimize.cpp)
boole optimize_one_move(int op, double idle); // CONSTRAINED OPTIMAL (optimize_one_move.cpp)
double myrandom(double dmin, double dmax);

// The search of OPTIMAL for op (optimize.cpp): prints every combination it
// accepts, each with a larger benefit than the last, and leaves the last one's
// levels in level_of_best (untouched when it accepts none).
void optimize_search(int op, double idle, uint32_t level_of_best[MAX_APPS]);
// Below this many combinations the search tries every one: building its
// bounds would take longer (20000; the tests lower it to try the bounds).
extern uint64_t optimize_bounds_from;

// Level codes, the order of OPTIMAL's combinations (optimize.cpp): decimal
// digit i is the level of application i. mypow[i] = 10^i; the codes of n
// applications end at mypow[n]. myincr gives the code after j.
extern const uint64_t mypow[MAX_APPS + 1];
uint64_t myincr(uint64_t j);

// ---------------------------------------------------------------------------
// Process utilities (util.cpp)

// CPU seconds used so far by the process in slot proc's rpid, to the
// nanosecond; -1.0 when it cannot be read.
double get_used_secs(int proc);
#ifdef QOS_ADAPTIVE_BUILD
double profile(int proc);
#else
double profile(int proc, profile_t *prof);
#endif
int open_psinfo(int pid);
// Takes runtime slot i for process pid: its rpid becomes pid unless another
// process that still runs holds it (its id in rpid), which is then stored in
// *holder and the slot is left as it was. A slot that is empty or whose
// process has ended is taken; of processes that take one slot at the same
// moment, one gets it. True when pid holds the slot (it may already have).
bool qos_claim_slot(int i, int pid, int *holder);
// Prints the reason ("Normal termination" when there is none; else the
// reason and the system error line), then qos_exit with status 0 when there
// is no reason and -1 when there is one.
[[noreturn]] void terminate(const char *function, const char *string);
// The end of a process after its message: blocks SIGALRM, runs and clears
// terminate_cleanup (whose result becomes the exit status), detaches the
// segment, removes the IPC objects when `function` is "main", and exits.
[[noreturn]] void qos_exit(const char *function, int status);
// Set by a process with work to finish before it detaches (the runtime's
// timer and record files); given the exit status, returns the one to use.
extern int (*terminate_cleanup)(int status);

// Semaphore wrappers (sem_ops.cpp). sem_wait is told apart from the POSIX
// call of the same name by its argument types.
int sem_wait(int semid, int semnum);
int sem_check(int semid, int semnum);
int sem_put(int semid, int semnum);
int sem_delete(int semid);

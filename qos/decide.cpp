// The QoS decision engine's core: recomputation of current values and
// totals, the trace dumps, the manager's command line and application-
// parameter file, and the decision step act with DISTRIBUTED's manager side.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "qos.h"

#ifdef QOS_ADAPTIVE_BUILD
// The adaptive-player layout has no room for these options; the manager
// still reads them, and the file reader still applies the error factor.
qos_extra_options_t qos_extra_options;
#define OPT_OF(b, field) ((void)(b), qos_extra_options.field)
#else
#define OPT_OF(b, field) ((b)->field)
#endif
#define OPT(field) OPT_OF(bdata, field)

int qos_app_count(const bds_t *b)
{
    if (b->num_apps < 0)
        return 0;
    return b->num_apps > MAX_APPS ? MAX_APPS : b->num_apps;
}

// ---------------------------------------------------------------------------
// Current values and totals

void qos_level_values(const application_benefit_t *app, int32_t level, double *cpu_usage,
                      double *benefit)
{
    if (level >= 0 && level < MAX_APP_LEVELS) {
        *cpu_usage = app->cpu_usage * app->relative_cpu_usage[level];
        *benefit = (double)app->benefit * app->relative_benefit[level];
    } else {
        // No table row: an application that has left (or a level outside
        // any table) is worth nothing and costs nothing.
        *cpu_usage = 0.0;
        *benefit = 0.0;
    }
}

static void recompute(const bds_t *b, qos_t *q)
{
    q->num_running_apps = 0;
    q->cpu_usage = 0.0;
    q->benefit = 0.0;
    int n = qos_app_count(b);
    for (int i = 0; i < n; i++) {
        const application_benefit_t *app = &b->application[i];
        application_qos_t *cur = &q->application[i];
        int32_t l = cur->current_level;
        double cpu, benefit;  // the fields lie at 4-byte offsets: no pointers to them
        qos_level_values(app, l, &cpu, &benefit);
        cur->current_cpu_usage = cpu;
        cur->current_benefit = benefit;
        if ((uint32_t)l < app->num_levels - 1u && l != LEVEL_GONE) {
            q->num_running_apps++;
            q->cpu_usage += cur->current_cpu_usage;
            q->benefit += cur->current_benefit;
        }
    }
}

void update_qdata(void)
{
    recompute(bdata, qdata);
}

#ifdef QOS_ADAPTIVE_BUILD
int update_qdata(bds_t *bdata_arg, qos_t *qdata_arg)
{
    recompute(bdata_arg, qdata_arg);
    return 0;
}
#else
int update_qdata(bds_t *, qos_t *)
{
    recompute(bdata, qdata);
    return 0;
}
#endif

void all_highest(void)
{
    int n = qos_app_count(bdata);
    qdata->cpu_usage = 0.0;
    qdata->benefit = 0.0;
    for (int i = 0; i < n; i++) {
        application_qos_t *cur = &qdata->application[i];
        cur->current_level = 0;
        cur->current_cpu_usage = bdata->application[i].cpu_usage;
        cur->current_benefit = (double)bdata->application[i].benefit;
        qdata->cpu_usage += cur->current_cpu_usage;
        qdata->benefit += cur->current_benefit;
    }
    qdata->num_running_apps = bdata->num_apps;
}

void dump_qdata(void)
{
    int n = qos_app_count(bdata);
    printf("\nQOS Data\n");
    printf("%d running applications\n", qdata->num_running_apps);
    printf("App\tLevel\tCPU\tBenefit\n");
    for (int i = 0; i < n; i++) {
        const application_qos_t *cur = &qdata->application[i];
        printf("%d\t%d/%d\t%2.2f\t%2.2f\n", i + 1, cur->current_level + 1,
               (int)bdata->application[i].num_levels, cur->current_cpu_usage,
               cur->current_benefit);
    }
    printf("Total:\t\t%2.2f\t%2.2f\n", qdata->cpu_usage, qdata->benefit);
    fflush(stdout);
}

void dump_qdata2(void)
{
    int n = qos_app_count(bdata);
    double cpu = 0.0, benefit = 0.0;
    for (int i = 0; i < n; i++) {
        const application_qos_t *cur = &qdata->application[i];
        printf("\t%d-%1.2f(%0.2f)", cur->current_level + 1, cur->current_cpu_usage, 0.0);
        cpu += cur->current_cpu_usage;
        benefit += cur->current_benefit;
    }
    printf("\t%1.2f(%0.2f - %0.2f),%2.2f\n", cpu, 0.0, 0.0, benefit);
}

// ---------------------------------------------------------------------------
// Manager command line

// The usage text; both FAIR options are explained by the same seven lines.
static const char *const fair_rule[] = {
    "        Every time skip deadlines are missed collectively\n",
    "        among the set of running applications, the level\n",
    "        of the application with the highest CPU usage is \n",
    "        lowered.\n",
    "        Every time the idle time is greater than raise_limit\n",
    "        the level of the application with the lowest CPU\n",
    "        is raised\n",
};

[[noreturn]] static void usage(void)
{
    fputs("usage: decide [-a algorithm -o option -i input_file_name -s skip -l raise_limit "
          "-m measure_idle -k measure_idle_skip -r qos_recording]\n"
          "\n"
          " -a 1 = DISTRIBUTED (default)\n"
          "        Each time an application misses skip deadlines,\n"
          "        it autonomously lowers its level.\n"
          "        If it makes raise_limit deadlines in a row,\n"
          "        it autonomously raises it's level.\n"
          "\n"
          " -a 2 = FAIR\n"
          "   -o 1 EVEN (default)\n",
          stdout);
    for (const char *line : fair_rule)
        fputs(line, stdout);
    fputs("\n   -o 2 PROPORTIONAL\n", stdout);
    for (const char *line : fair_rule)
        fputs(line, stdout);
    fputs("\n -a 3 = OPTIMAL\n\n -a 4 = CONSTRAINED OPTIMAL\n\n", stdout);
    exit(-1);
}

// Option values. Every value must be a whole valid number in the option's
// range; anything else ends the manager with a message naming the option and
// status -1, as a usage error does.
[[noreturn]] static void bad_value(int letter, const char *value, const char *expected)
{
    fflush(stdout);
    fprintf(stderr, "decide: option -%c: \"%s\" is not %s\n", letter, value, expected);
    exit(-1);
}

static int32_t whole_option(int letter, const char *s, long lo, long hi, const char *expected)
{
    char *end;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi)
        bad_value(letter, s, expected);
    return (int32_t)v;
}

static float real_option(int letter, const char *s, double lo, const char *expected)
{
    char *end;
    errno = 0;
    double v = strtod(s, &end);
    float f = (float)v;
    if (errno != 0 || end == s || *end != '\0' || !std::isfinite(v) || !std::isfinite(f) || v < lo)
        bad_value(letter, s, expected);
    return f;
}

#define COUNT_OPTION(letter) whole_option(letter, optarg, 0, INT32_MAX, "a whole number of 0 or more")

static char default_app_file[] = DEFAULT_APP_FILE;

void get_options(int argc, char **argv, bds_t *b, char **input_file_name)
{
    b->algorithm = ALG_DISTRIBUTED;
    b->data_case = 0;
    b->option = 1;
    b->skip = 0;
    b->raise_limit = -1.0f;
    b->measure_idle = 0;
    b->mi_skip = 0;
    b->qos_recording = 0;
    b->dynamic_estimate_refinement = 0;
    b->dynamic_refinement_weight = 0;
#ifdef QOS_ADAPTIVE_BUILD
    qos_extra_options_t *x = &qos_extra_options;
#else
    bds_t *x = b;
#endif
    x->error = 0.0f;
    x->raise_increment = 0.0f;
    x->variance = 0.0f;
    x->processing_time = 100.0f;
    x->sampler_period = 100000;
    *input_file_name = default_app_file;

    optind = 0;  // start a fresh scan
    int c;
    while ((c = getopt(argc, argv, "a:c:de:hi:k:l:m:o:p:r:s:t:w:v:z:")) != -1) {
        switch (c) {
        case 'a': b->algorithm = whole_option(c, optarg, 1, 4, "an algorithm number from 1 to 4"); break;
        case 'd': b->dynamic_estimate_refinement = 1; break;
        case 'e': x->error = real_option(c, optarg, -HUGE_VAL, "a number"); break;
        case 'i':
            if (*optarg == '\0')
                bad_value(c, optarg, "a file name");
            *input_file_name = optarg;
            break;
        case 'k': b->mi_skip = COUNT_OPTION(c); break;
        case 'l': {
            float limit = real_option(c, optarg, -1.0, "-1 (off) or a number of 0 or more");
            if (limit < 0.0f && limit != -1.0f)
                bad_value(c, optarg, "-1 (off) or a number of 0 or more");
            b->raise_limit = limit;
            break;
        }
        case 'm': b->measure_idle = COUNT_OPTION(c); break;
        case 'o': b->option = whole_option(c, optarg, 1, 2, "an option number, 1 or 2"); break;
        case 'p': x->sampler_period = COUNT_OPTION(c); break;
        case 'r':
            b->qos_recording = whole_option(c, optarg, 0, 1, "0 (off) or 1 (on)");
            printf("QOS Recording = %d\n", b->qos_recording);
            break;
        case 's': b->skip = COUNT_OPTION(c); break;
        case 't':
            x->processing_time = real_option(c, optarg, 0.0, "a number of 0 or more");
            printf("processing_time = %f\n", x->processing_time);
            break;
        case 'v': x->variance = real_option(c, optarg, 0.0, "a number of 0 or more"); break;
        case 'w': b->dynamic_refinement_weight = COUNT_OPTION(c); break;
        case 'z': x->raise_increment = real_option(c, optarg, -HUGE_VAL, "a number"); break;
        default: usage();  // -c, -h, an unknown letter, a missing argument
        }
    }
}

// ---------------------------------------------------------------------------
// Application-parameter file: the one reader of the whole file, used by the
// manager (get_apps) and by every application for its own block (get_app).
// Each directive is matched by the C library's formatted input (a blank
// matches any run of white space, none included), and every field is checked
// as it is read: the first text that does not match, or a value no table can
// mean, ends the reading with a message naming the file, the line and what
// was expected there.

// The shortest period a level may have, in microseconds. Each period is a
// timer signal to the application; at a few microseconds the signals of one
// application take the whole processor and no period is ever accounted, so a
// session would not end. A session of ten applications at this period ends
// as it should, and a video's frame period is tens of milliseconds.
#define PERIOD_FLOOR 1000
#define PERIOD_FLOOR_TEXT "1000"

// Every figure the file gives, every CPU usage and benefit of a level (the
// declared figure times its fraction, the CPU usage after the manager's -e
// factor too) and the CPU usage and the benefit of all applications
// together must lie within FIGURE_LIMIT: far beyond what any table means
// (CPU usages are fractions of one processor, benefits 32-bit counts times
// fractions), small enough that every figure and every total the system
// forms from them is finite, prints in a few digits and survives the
// single-precision reading of the run records.
#define FIGURE_LIMIT 1e15
#define FIGURE_LIMIT_TEXT "1e15"

typedef struct app_file {
    FILE *f;
    const char *name;
    const char *head;  // what every message begins with
    float error;       // the manager's -e factor; 0 for an application's reader
    double cpu_total, benefit_total;  // of the blocks read so far, at their largest
} app_file_t;

// The CPU usage the manager stores for a declared one: inflated by the -e
// factor and, at 0 or below, a thousandth of the processor.
static double inflated_cpu(double declared, float error)
{
    double d = declared + (double)error * declared;
    return d <= 0.0 ? 0.001 : d;
}

// The text of a line as a message quotes it, in `out` (4 x len + 1 bytes):
// every byte that does not print as itself (control characters, bytes past
// ASCII) as \xNN, and the backslash as \\, so that nothing of a binary file
// reaches the terminal raw.
static void quote_text(const char *text, size_t len, char *out)
{
    for (size_t i = 0; i < len; i++) {
        unsigned char c = (unsigned char)text[i];
        if (c == '\\')
            out += sprintf(out, "\\\\");
        else if (c < 0x20 || c > 0x7e)
            out += sprintf(out, "\\x%02x", c);
        else
            *out++ = (char)c;
    }
    *out = '\0';
}

// Reports that the text at `offset` is not what was expected (`expected`, as
// the message says it): the line number and that line's text come from a
// second pass over the file.
static bool refuse_at(app_file_t *r, long offset, const char *expected)
{
    if (ferror(r->f)) {  // not the text's fault: the file could not be read
        int e = errno;
        fflush(stdout);
        fprintf(stderr, "%s%s: cannot read: %s\n", r->head, r->name, strerror(e));
        return false;
    }
    rewind(r->f);
    long line = 1, pos = 0;
    char text[81];
    size_t len = 0;
    int c;
    while ((c = getc(r->f)) != EOF) {
        if (pos >= offset && c == '\n')
            break;
        if (c == '\n') {
            line++;
            len = 0;
        } else if (len + 1 < sizeof text) {
            text[len++] = (char)c;
        }
        pos++;
    }
    text[len] = '\0';
    bool blank = true;
    for (size_t i = 0; i < len; i++)
        blank = blank && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r');
    char quoted[4 * sizeof text + 1];
    quote_text(text, len, quoted);
    fflush(stdout);
    if (blank && c == EOF)
        fprintf(stderr, "%s%s: line %ld: expected %s, found the end of the file\n", r->head, r->name,
                line, expected);
    else
        fprintf(stderr, "%s%s: line %ld: expected %s, found \"%s\"\n", r->head, r->name, line,
                expected, quoted);
    return false;
}

// The text at the stream's position is not the directive `directive`.
static bool mismatch(app_file_t *r, const char *directive)
{
    char quoted[96];
    snprintf(quoted, sizeof quoted, "\"%s\"", directive);
    return refuse_at(r, ftell(r->f), quoted);
}

// After a directive: its last item must end at white space or at the end of
// the file ("Applications: 1.5" is not a count); the white space is skipped.
static bool directive_end(app_file_t *r, const char *expected)
{
    int c = getc(r->f);
    if (c != EOF) {
        ungetc(c, r->f);
        if (!isspace(c))
            return mismatch(r, expected);
    }
    int skipped = fscanf(r->f, " ");
    (void)skipped;
    return true;
}

// `fmt` converts with %ld, so that a number past the 32 bits of the field is
// seen and refused instead of wrapping into another number.
static bool read_int(app_file_t *r, const char *fmt, int *value, const char *expected)
{
    long v;
    if (fscanf(r->f, fmt, &v) != 1 || v < INT32_MIN || v > INT32_MAX)
        return mismatch(r, expected);
    *value = (int)v;
    return directive_end(r, expected);
}

static bool read_double(app_file_t *r, const char *fmt, double *value, const char *expected)
{
    if (fscanf(r->f, fmt, value) != 1 || !std::isfinite(*value))
        return mismatch(r, expected);
    return directive_end(r, expected);
}

// The line number of the directive that starts at the stream's position.
static long line_here(FILE *f)
{
    long offset = ftell(f), line = 1;
    rewind(f);
    for (long i = 0; i < offset; i++)
        if (getc(f) == '\n')
            line++;
    fseek(f, offset, SEEK_SET);
    return line;
}

// Reports a count the tables cannot hold, read at `line`.
static int bad_count(app_file_t *r, long line, const char *what, long value, int lo, int hi)
{
    fflush(stdout);
    fprintf(stderr, "%s%s: line %ld: %s %ld is outside %d to %d\n", r->head, r->name, line, what,
            value, lo, hi);
    return -1;
}

// One level row: level number (not used), rel_cpu, rel_benefit, period.
static bool read_row(app_file_t *r, application_benefit_t *app, uint32_t j)
{
    const char *row = "<level> <rel_cpu> <rel_benefit> <period>";
    long at = ftell(r->f);
    int level;
    double rcpu, rben;
    long period;
    if (fscanf(r->f, "%d %lf %lf %ld", &level, &rcpu, &rben, &period) != 4 ||
        !std::isfinite(rcpu) || !std::isfinite(rben) || period < INT32_MIN || period > INT32_MAX)
        return mismatch(r, row);
    if (!directive_end(r, row))
        return false;
    if (rcpu < 0.0)
        return refuse_at(r, at, "a rel_cpu of 0 or more");
    if (rben < 0.0)
        return refuse_at(r, at, "a rel_benefit of 0 or more");
    if (period < PERIOD_FLOOR)
        return refuse_at(r, at, "a period of at least " PERIOD_FLOOR_TEXT " microseconds");
    if (rcpu > FIGURE_LIMIT)
        return refuse_at(r, at, "a rel_cpu of at most " FIGURE_LIMIT_TEXT);
    if (rben > FIGURE_LIMIT)
        return refuse_at(r, at, "a rel_benefit of at most " FIGURE_LIMIT_TEXT);
    if (app->cpu_usage * rcpu > FIGURE_LIMIT)
        return refuse_at(r, at, "a rel_cpu for which CPU Usage x rel_cpu is at most " FIGURE_LIMIT_TEXT);
    if (inflated_cpu(app->cpu_usage, r->error) * rcpu > FIGURE_LIMIT) {
        char expected[128];
        snprintf(expected, sizeof expected, "a rel_cpu for which CPU Usage x rel_cpu, after the "
                 "error factor -e %g, is at most " FIGURE_LIMIT_TEXT, (double)r->error);
        return refuse_at(r, at, expected);
    }
    if ((double)app->benefit * rben > FIGURE_LIMIT)
        return refuse_at(r, at, "a rel_benefit for which Benefit x rel_benefit is at most "
                         FIGURE_LIMIT_TEXT);
    app->relative_cpu_usage[j] = rcpu;
    app->relative_benefit[j] = rben;
    app->period[j] = (int32_t)period;
    return true;
}

// One application's block, after its header line: benefit, CPU usage, level
// count, title line and rows, as declared.
static bool read_block(app_file_t *r, int number, application_benefit_t *app)
{
    FILE *f = r->f;
    int v;
    double d;
    long at = ftell(f), benefit_at = at;
    if (!read_int(r, "Benefit: %ld", &v, "Benefit: <whole number>"))
        return false;
    if (v < 0)
        return refuse_at(r, at, "a benefit of 0 or more");
    app->benefit = (uint32_t)v;
    at = ftell(f);
    if (!read_double(r, "CPU Usage: %lf", &d, "CPU Usage: <number>"))
        return false;
    if (d < 0.0)
        return refuse_at(r, at, "a CPU usage of 0 or more");
    if (d > FIGURE_LIMIT)
        return refuse_at(r, at, "a CPU usage of at most " FIGURE_LIMIT_TEXT);
    if (inflated_cpu(d, r->error) > FIGURE_LIMIT) {
        char expected[96];
        snprintf(expected, sizeof expected, "a CPU usage of at most " FIGURE_LIMIT_TEXT
                 " after the error factor -e %g", (double)r->error);
        return refuse_at(r, at, expected);
    }
    app->cpu_usage = d;
    long cpu_at = at;
    long line = line_here(f);
    if (!read_int(r, "Num Levels: %ld", &v, "Num Levels: <number of levels>"))
        return false;
    if (v < 1 || v > MAX_APP_LEVELS) {
        char what[64];
        snprintf(what, sizeof what, "application %d: Num Levels:", number);
        return bad_count(r, line, what, v, 1, MAX_APP_LEVELS), false;
    }
    app->num_levels = (uint32_t)v;
    const char *title = "level rel_cpu rel_benefit period(ms)";
    int matched = -1;
    if (fscanf(f, "level rel_cpu rel_benefit period(ms)%n", &matched) < 0 || matched < 0)
        return mismatch(r, title);
    if (!directive_end(r, title))
        return false;
    // The largest CPU usage and benefit the system forms for this
    // application (its declared figures, or a level's, whichever is larger),
    // and the line that gives each.
    double cpu = fmax(app->cpu_usage, inflated_cpu(app->cpu_usage, r->error));
    double most_cpu = cpu, most_benefit = (double)app->benefit;
    long most_cpu_at = cpu_at, most_benefit_at = benefit_at;
    for (uint32_t j = 0; j < app->num_levels; j++) {
        at = ftell(f);
        if (!read_row(r, app, j))
            return false;
        if (cpu * app->relative_cpu_usage[j] > most_cpu) {
            most_cpu = cpu * app->relative_cpu_usage[j];
            most_cpu_at = at;
        }
        if ((double)app->benefit * app->relative_benefit[j] > most_benefit) {
            most_benefit = (double)app->benefit * app->relative_benefit[j];
            most_benefit_at = at;
        }
    }
    // All applications together, as the totals and the optimiser add them.
    char expected[128];
    r->cpu_total += most_cpu;
    if (r->cpu_total > FIGURE_LIMIT) {
        snprintf(expected, sizeof expected, "a %s that keeps the CPU usage of applications 1 to %d "
                 "together at most " FIGURE_LIMIT_TEXT, most_cpu_at == cpu_at ? "CPU usage" : "rel_cpu",
                 number);
        return refuse_at(r, most_cpu_at, expected);
    }
    r->benefit_total += most_benefit;
    if (r->benefit_total > FIGURE_LIMIT) {
        snprintf(expected, sizeof expected, "a %s that keeps the benefit of applications 1 to %d "
                 "together at most " FIGURE_LIMIT_TEXT,
                 most_benefit_at == benefit_at ? "benefit" : "rel_benefit", number);
        return refuse_at(r, most_benefit_at, expected);
    }
    return true;
}

// Reads the whole file into `into`, checking its figures against the CPU
// usages that the -e factor `error` makes of them (0: as declared).
static int read_app_file(FILE *f, const char *input_file_name, const char *head, bool announce,
                         bds_t *into, float error)
{
    app_file_t file = {f, input_file_name, head, error, 0.0, 0.0};
    app_file_t *r = &file;
    int v;
    double d;
    // A directory opens as a file does on Linux; only its reads fail.
    struct stat st;
    if (fileno(f) >= 0 && fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        fflush(stdout);
        fprintf(stderr, "%s%s: is a directory, not a parameter file\n", head, input_file_name);
        return -1;
    }
    int skipped = fscanf(f, " ");  // white space before the header
    (void)skipped;

    long line = line_here(f);
    if (!read_int(r, "Applications: %ld", &v, "Applications: <number of applications>"))
        return -1;
    if (v < 0 || v > MAX_APPS)
        return bad_count(r, line, "Applications:", v, 0, MAX_APPS);
    into->num_apps = v;
    if (!read_int(r, "Max Benefit: %ld", &v, "Max Benefit: <whole number>"))
        return -1;
    into->max_benefit = v;
    long at = ftell(f);
    if (!read_double(r, "Max CPU Usage: %lf", &d, "Max CPU Usage: <number>"))
        return -1;
    if (fabs(d) > FIGURE_LIMIT)
        return refuse_at(r, at, "a Max CPU Usage from -" FIGURE_LIMIT_TEXT " to " FIGURE_LIMIT_TEXT),
               -1;
    into->max_cpu_usage = d;
    if (!read_int(r, "Max Levels: %ld", &v, "Max Levels: <whole number>"))
        return -1;
    into->max_levels = v;
    if (!read_int(r, "Data Case: %ld", &v, "Data Case: <whole number>"))
        return -1;
    into->data_case = v;

    for (int i = 0; i < into->num_apps; i++) {
        char expected[64];
        snprintf(expected, sizeof expected, "Application %d", i + 1);
        long at = ftell(f);
        if (!read_int(r, "Application %ld", &v, expected))
            return -1;
        if (v != i + 1) {  // the applications find their blocks by number
            fseek(f, at, SEEK_SET);
            return mismatch(r, expected), -1;
        }
        if (announce)
            printf("Reading Data for application %d...\n", v);
        if (!read_block(r, v, &into->application[i]))
            return -1;
    }

    // Nothing may follow the last declared block: a block past the count
    // would otherwise be dropped without a word.
    int c = getc(f);
    if (c != EOF) {
        ungetc(c, f);
        char expected[80];
        if (into->num_apps == 0)
            snprintf(expected, sizeof expected, "the end of the file after the header (Applications: 0)");
        else
            snprintf(expected, sizeof expected, "the end of the file after application %d",
                     into->num_apps);
        return refuse_at(r, ftell(f), expected), -1;
    }
    return 0;
}

void qos_open_failed(const char *input_file_name)
{
    int err = errno;
    printf("Unable to open %s for read\n", input_file_name);
    fflush(stdout);
    fprintf(stderr, "decide: %s: %s\n", input_file_name, strerror(err));
}

int qos_read_app_file(FILE *f, const char *input_file_name, const char *head, bool announce,
                      bds_t *into)
{
    return read_app_file(f, input_file_name, head, announce, into, 0.0f);
}

void get_apps_into(const char *input_file_name, bds_t *into)
{
    printf("Reading application parameters from file %s\n", input_file_name);
    FILE *f = fopen(input_file_name, "r");
    for (int i = 0; i < MAX_APPS; i++)
        into->application[i].num_levels = 0;
    if (f == nullptr) {
        qos_open_failed(input_file_name);
        exit(-1);
    }
    float error = OPT_OF(into, error);
    int status = read_app_file(f, input_file_name, "decide: ", true, into, error);
    fclose(f);
    if (status != 0)
        exit(-1);
    // The declared CPU usage, inflated by the error factor; a usage of 0 or
    // below (declared 0, or brought there by a negative factor) would make
    // an application free: it counts as a thousandth of the processor.
    for (int i = 0; i < into->num_apps; i++)
        into->application[i].cpu_usage = inflated_cpu(into->application[i].cpu_usage, error);
}

void get_apps(const char *input_file_name)
{
    get_apps_into(input_file_name, bdata);
}

void dump_bdata(void)
{
    printf("Applications:  %d\n", bdata->num_apps);
    printf("Max Benefit:   %d\n", bdata->max_benefit);
    printf("Max CPU Usage: %2.2f\n", bdata->max_cpu_usage);
    printf("Max Levels:    %d\n", bdata->max_levels);
    printf("Data Case:     %d\n", bdata->data_case);
    printf("Algorithm:     %d\n", bdata->algorithm);
    printf("Option:        %d\n", bdata->option);
    printf("Skip:          %d\n", bdata->skip);
    printf("Raise Limit    %.2f\n", bdata->raise_limit);
    printf("QoS Recording  %d\n", bdata->qos_recording);
    printf("Measure Idle   %d\n", bdata->measure_idle);
    printf("MI Skip        %d\n", bdata->mi_skip);
    printf("DER            %d\n", bdata->dynamic_estimate_refinement);
    printf("DER Weight     %d\n", bdata->dynamic_refinement_weight);
    printf("Variance       %.2f\n", OPT(variance));
    printf("Error          %.2f\n", OPT(error));
    printf("Proc Time      %f\n", OPT(processing_time));
    int n = qos_app_count(bdata);
    for (int i = 0; i < n; i++) {
        const application_benefit_t *app = &bdata->application[i];
        printf("\nApplication %d\n", i + 1);
        printf("Benefit:    %d\n", (int)app->benefit);
        printf("CPU Usage:  %2.2f\n", app->cpu_usage);
        printf("Num Levels: %d\n", (int)app->num_levels);
        printf("level\trel_cpu\trel_benefit\tperiod(ms)\n");
        for (uint32_t j = 0; j < app->num_levels && j < MAX_APP_LEVELS; j++)
            printf("%d\t%2.2f\t%2.2f\t%ld\n", (int)j + 1, app->relative_cpu_usage[j],
                   app->relative_benefit[j], (long)app->period[j]);
    }
    fflush(stdout);
}

// ---------------------------------------------------------------------------
// Decision step

double myrandom(double dmin, double dmax)
{
    return dmin + drand48() * (dmax - dmin);
}

// True when application i stands above its lowest level (a level that has
// left reads as the largest unsigned value and so never qualifies).
static bool lowerable(int i)
{
    return (uint32_t)qdata->application[i].current_level <
           bdata->application[i].num_levels - 1u;
}

// Draws the application to lower into qdata->misser: one draw among a
// snapshot of the applications that can be lowered, so that levels moving
// meanwhile (under DISTRIBUTED the applications move their own) cannot keep
// the draw going. False, drawing nothing, when none can be lowered.
static bool draw_misser(void)
{
    int n = qos_app_count(bdata);
    int candidates[MAX_APPS], count = 0;
    for (int i = 0; i < n; i++)
        if (lowerable(i))
            candidates[count++] = i;
    if (count == 0)
        return false;
    int k = (int)floor(count * drand48());
    qdata->misser = candidates[k < count ? k : count - 1];
    return true;
}

boole misser(int op)
{
    switch (op) {
    case OP_INITIAL:
        all_highest();
        break;
    case OP_LOWER: {
        int m = qdata->misser;  // still above its lowest level: it may have moved itself
        if (m >= 0 && m < qos_app_count(bdata) && lowerable(m))
            qdata->application[m].current_level++;
        break;
    }
    case OP_RAISE:
        printf("Can't increase based on missed deadline\n");
        break;
    default:
        break;
    }
    return TRUE;
}

void act(int op, double idle)
{
    // Nothing can be lowered (every application at its lowest level or
    // gone): there is nothing to answer a miss with.
    if (op == OP_LOWER && !draw_misser())
        return;

    boole acted;
    switch (bdata->algorithm) {
    case ALG_DISTRIBUTED: acted = misser(op); break;
    case ALG_FAIR: acted = cpu_usage(op, idle); break;
    case ALG_OPTIMAL: acted = optimize(op, idle); break;
    case ALG_CONSTRAINED_OPTIMAL: acted = optimize_one_move(op, idle); break;
    default:
        printf("Bad algorithm selection\n");
        exit(0);
    }

#ifndef QOS_ADAPTIVE_BUILD
    if (acted == TRUE)
        qdata->raise_limit = bdata->raise_limit;
    else
        qdata->raise_limit = qdata->raise_limit + bdata->raise_increment;
#else
    (void)acted;
#endif
    update_qdata();
}

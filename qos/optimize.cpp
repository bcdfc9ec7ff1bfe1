// OPTIMAL: the combination of levels with the largest total benefit within
// the CPU bound of the operation.
//
// The result is the one of the exhaustive search over every combination:
// combinations are ordered by their level code (decimal digit i is the level
// of application i, so application 0's level changes fastest), each one's
// benefit and CPU are summed over the applications in index order, and among
// equal benefits the first combination in that order wins. Ten applications
// of nine levels make 3.5 billion combinations, so the search walks the same
// order depth-first, the last application's level outermost, and passes over
// every branch in which no combination could be accepted: one whose CPU
// cannot fit the operation's bound, one that cannot reach the CPU a raise must
// add, and one whose benefit cannot beat the best found so far. The bounds
// are built from the same additions, in the same order, as a combination's
// sums (rounding never makes a larger sum smaller), so the branches passed
// over hold no combination the exhaustive search would have accepted, and the
// trace of accepted combinations is the same line for line.
#include <cmath>
#include <cstdio>
#include <sys/time.h>

#include "qos.h"

// Margin of CPU a step must free (lowering) or add (raising).
#define CPU_MARGIN 0.02

// Steps of the CPU grid of the benefit bound (see search_t): at most
// GRID_STEPS when the step is a decimal that every CPU is a whole number of,
// ROUNDED_STEPS when the CPUs are rounded down to the step.
#define GRID_STEPS 16384
#define ROUNDED_STEPS 2048

uint64_t optimize_bounds_from = 20000;

const uint64_t mypow[MAX_APPS + 1] = {
    1ull,         10ull,         100ull,         1000ull,
    10000ull,     100000ull,     1000000ull,     10000000ull,
    100000000ull, 1000000000ull, 10000000000ull};

uint64_t myincr(uint64_t j)
{
    int n = qos_app_count(bdata);
    j = j + 1;
    for (int i = 0; i < n; i++) {
        uint64_t d = (j / mypow[i]) % 10u;
        if (d < bdata->application[i].num_levels)
            break;
        j += (10u - d) * mypow[i];
    }
    return j;
}

// The levels one application can take in the search, in increasing order.
// One that adds nothing (it has left, or is not going) has a single level.
typedef struct search_app {
    bool adds;                         // adds its benefit and CPU to the sums
    int num_choices;
    int32_t level[MAX_APP_LEVELS];
    double benefit[MAX_APP_LEVELS];    // its benefit at that level
    double cpu[MAX_APP_LEVELS];        // its CPU at that level
    int32_t grid[MAX_APP_LEVELS];      // CPU in grid steps above its cheapest
} search_app_t;

// One search. The bounds of a branch, where applications k to n - 1 have
// their levels and 0 to k - 1 are free, come from tables over the free ones.
// Their CPU is counted in whole steps of a grid, less each application's
// cheapest level, so that a CPU range of the whole combination becomes a
// range of step counts of the free ones (set_bounds says how the step is
// chosen and how wide the range is). bounds[k][b] is the largest benefit sum
// of the free ones over the step counts from b - window[k] to b; every sum
// there is made of the additions of some combination's sum, in its order,
// with the largest taken at each one, so no combination's sum exceeds it.
typedef struct search {
    int op, n;
    double idle, total, lower_limit;
    double limit;          // the CPU bound of the operation, for the bounds
    bool bounded;          // the bounds are in use
    bool any_adds;         // some application adds to the sums
    double step, slack;    // grid step, and the CPU rounding margin
    bool rounded;          // CPUs are rounded down to the step
    search_app_t app[MAX_APPS];
    int choice[MAX_APPS];  // the combination being tried
    double max_benefit, max_cpu_usage;
    uint32_t *level_of_best;
    double steps_below[MAX_APPS + 1];  // sum of the free ones' cheapest, in steps
    double most_cpu[MAX_APPS + 1];     // largest CPU sum of the free ones
    double most_benefit[MAX_APPS + 1]; // largest benefit sum of the free ones
    int width[MAX_APPS + 1];           // largest step count in bounds[k]
    bool cut[MAX_APPS + 1];            // step counts above GRID_STEPS left out
    double window[MAX_APPS + 1];       // step counts a CPU range spans
    double bounds[MAX_APPS + 1][GRID_STEPS + 1];
    double sums[2][GRID_STEPS + 1];    // largest benefit sum at each step count
    int queue[GRID_STEPS + 1];
} search_t;

static search_t s;

static bool cpu_rejected(double cpu)
{
    if (s.op == OP_INITIAL)
        return cpu > 1.0;
    if (s.op == OP_LOWER)
        return cpu > s.lower_limit;
    return cpu > s.total + s.idle || cpu > 1.0;
}

// The levels application k can take, with its benefit and CPU at each.
static void set_choices(int k)
{
    search_app_t *a = &s.app[k];
    const application_benefit_t *t = &bdata->application[k];
    int32_t current = qdata->application[k].current_level;
    a->num_choices = 0;
    a->adds = false;
    if ((s.op == OP_LOWER || s.op == OP_RAISE) && current == LEVEL_GONE) {
        a->level[a->num_choices++] = LEVEL_GONE;
        return;
    }
    if (rdata->application[k].going == 0) {
        a->level[a->num_choices++] = 0;
        return;
    }
    a->adds = true;
    // A table of no levels counts one, as the level code does (its digit
    // never moves from 0); the tables hold no more than MAX_APP_LEVELS.
    uint32_t levels = t->num_levels;
    if (levels < 1)
        levels = 1;
    if (levels > MAX_APP_LEVELS)
        levels = MAX_APP_LEVELS;
    for (int32_t l = 0; l < (int32_t)levels; l++) {
        if (s.op != OP_INITIAL && bdata->option == 2) {
            int64_t diff = (int64_t)l - current;
            if (diff > 1 || diff < -1)
                continue;
        }
        a->level[a->num_choices] = l;
        a->benefit[a->num_choices] = (double)t->benefit * t->relative_benefit[l];
        a->cpu[a->num_choices] = t->cpu_usage * t->relative_cpu_usage[l];
        a->num_choices++;
    }
}

// Fills bounds[k] from the largest sums at each step count: the largest
// over the last `window` + 1 counts up to each one.
static void window_max(const double *sums, int width, double window, double *bounds)
{
    int head = 0, tail = 0;  // counts whose sums fall from head to tail
    for (int b = 0; b <= width; b++) {
        while (tail > head && sums[s.queue[tail - 1]] <= sums[b])
            tail--;
        s.queue[tail++] = b;
        if (s.queue[head] < b - window)
            head++;
        bounds[b] = window < 0.0 ? -INFINITY : sums[s.queue[head]];
    }
}

// A CPU in whole steps of the grid.
static double cpu_steps(double cpu)
{
    return s.rounded ? floor(cpu / s.step) : nearbyint(cpu / s.step);
}

// The bound tables. Leaves s.bounded false when a benefit or CPU is not a
// finite number, or there are fewer than optimize_bounds_from combinations
// (the search then tries every combination).
static void set_bounds(void)
{
    int n = s.n;
    double cheapest = 0.0, largest = 0.0;
    uint64_t combinations = 1;
    for (int k = 0; k < n; k++)
        combinations *= (uint64_t)s.app[k].num_choices;
    s.bounded = combinations >= optimize_bounds_from;
    s.any_adds = false;
    for (int k = 0; k < n; k++) {
        const search_app_t *a = &s.app[k];
        if (!a->adds || a->num_choices == 0)
            continue;
        s.any_adds = true;
        double least = INFINITY, most = 0.0;
        for (int c = 0; c < a->num_choices; c++) {
            if (!std::isfinite(a->benefit[c]) || !std::isfinite(a->cpu[c]))
                s.bounded = false;
            least = fmin(least, a->cpu[c]);
            most = fmax(most, fabs(a->cpu[c]));
        }
        cheapest += least;
        largest += most;
    }
    if (!s.bounded || !std::isfinite(s.limit))
        return;

    // The grid spans the CPU the free applications can take above their
    // cheapest. Its step is the largest of 0.01 to 0.000001 that every CPU is
    // a whole number of, when the span takes no more than GRID_STEPS of it:
    // the counts of steps are then exact. Otherwise the step is a power of
    // two that spans it in ROUNDED_STEPS, each CPU is rounded down to a step,
    // and a range of CPU widens by a step per application at its low end; no
    // step is finer than 2^-40 of the largest CPU, so counts stay exact.
    s.slack = 1e-7 * (1.0 + fabs(s.limit) + largest);
    double span = s.limit + s.slack - cheapest;
    const double decimals[] = {1e-2, 1e-3, 1e-4, 1e-5, 1e-6};
    s.rounded = true;
    for (double q : decimals) {
        if (span / q > GRID_STEPS - 2 * MAX_APPS || largest / q > 1e12)
            break;
        bool whole = true;
        for (int k = 0; k < n && whole; k++)
            for (int c = 0; c < s.app[k].num_choices && s.app[k].adds && whole; c++) {
                double steps = s.app[k].cpu[c] / q;
                whole = fabs(steps - nearbyint(steps)) <= 1e-7;
            }
        if (whole) {
            s.step = q;
            s.rounded = false;
            break;
        }
    }
    if (s.rounded) {
        int e;
        frexp(fmax(span / (ROUNDED_STEPS - 2 * MAX_APPS), ldexp(largest, -40)), &e);
        s.step = ldexp(1.0, e);
    }
    // A raise must add CPU: its combinations lie in a range of CPU as wide
    // as from that floor to the bound, plus a step of rounding per free
    // application and two for the bounds'.
    double range = INFINITY;
    if (s.op == OP_RAISE)
        range = floor((s.limit - (s.total + CPU_MARGIN) + 2 * s.slack) / s.step) + 2;

    s.steps_below[0] = 0.0;
    s.most_cpu[0] = 0.0;
    s.most_benefit[0] = 0.0;
    s.width[0] = 0;
    s.cut[0] = false;
    s.sums[0][0] = 0.0;
    int free_apps = 0;
    for (int k = 0; k <= n; k++) {
        double *sums = s.sums[k % 2], *next = s.sums[(k + 1) % 2];
        s.window[k] = s.rounded ? range + free_apps : range;
        window_max(sums, s.width[k], s.window[k], s.bounds[k]);
        if (k == n)
            break;
        search_app_t *a = &s.app[k];
        s.steps_below[k + 1] = s.steps_below[k];
        s.most_cpu[k + 1] = s.most_cpu[k];
        s.most_benefit[k + 1] = s.most_benefit[k];
        s.width[k + 1] = s.width[k];
        s.cut[k + 1] = s.cut[k];
        if (!a->adds) {
            for (int b = 0; b <= s.width[k]; b++)
                next[b] = sums[b];
            continue;
        }
        free_apps++;
        double least_steps = INFINITY;
        double top_cpu = -INFINITY, top_benefit = -INFINITY;
        int32_t top_grid = 0;
        for (int c = 0; c < a->num_choices; c++) {
            least_steps = fmin(least_steps, cpu_steps(a->cpu[c]));
            top_cpu = fmax(top_cpu, s.most_cpu[k] + a->cpu[c]);
            top_benefit = fmax(top_benefit, s.most_benefit[k] + a->benefit[c]);
        }
        for (int c = 0; c < a->num_choices; c++) {
            // A level above the grid's span never fits a range of the table.
            double g = cpu_steps(a->cpu[c]) - least_steps;
            a->grid[c] = g > GRID_STEPS ? GRID_STEPS + 1 : (int32_t)g;
            if (a->grid[c] > top_grid)
                top_grid = a->grid[c];
        }
        if (a->num_choices == 0)  // nothing below this application is accepted
            least_steps = 0.0;
        s.steps_below[k + 1] += least_steps;
        s.most_cpu[k + 1] = top_cpu;
        s.most_benefit[k + 1] = top_benefit;
        int width = s.width[k] + top_grid;
        s.width[k + 1] = width > GRID_STEPS ? GRID_STEPS : width;
        s.cut[k + 1] = s.cut[k] || width > GRID_STEPS;
        for (int b = 0; b <= s.width[k + 1]; b++) {
            double best = -INFINITY;
            for (int c = 0; c < a->num_choices; c++) {
                int rest = b - a->grid[c];
                if (rest < 0 || rest > s.width[k] || sums[rest] == -INFINITY)
                    continue;
                double sum = sums[rest] + a->benefit[c];
                if (sum > best)
                    best = sum;
            }
            next[b] = best;
        }
    }
}

// Whether a combination in the branch where applications k to n - 1 have
// their levels (s.choice) could be accepted.
static bool branch_may_win(int k)
{
    double fixed_cpu = 0.0;
    for (int i = k; i < s.n; i++)
        if (s.app[i].adds)
            fixed_cpu += s.app[i].cpu[s.choice[i]];

    // The free applications' benefit sum, as far as the CPU bound (and the
    // floor of a raise) lets it go.
    double benefit = s.most_benefit[k];
    if (s.any_adds) {
        double top = floor((s.limit + s.slack - fixed_cpu) / s.step) - s.steps_below[k];
        if (top < 0.0)
            return false;
        if (top <= s.width[k])
            benefit = s.bounds[k][(int)top];
        else if (!s.cut[k]) {
            if (top - s.window[k] > s.width[k])
                return false;
            benefit = s.bounds[k][s.width[k]];
        }
    }
    if (benefit == -INFINITY)
        return false;
    double cpu = s.most_cpu[k];
    for (int i = k; i < s.n; i++) {
        const search_app_t *a = &s.app[i];
        if (a->adds) {
            benefit += a->benefit[s.choice[i]];
            cpu += a->cpu[s.choice[i]];
        }
    }
    if (s.op == OP_RAISE && cpu < s.total + CPU_MARGIN)
        return false;
    return benefit > s.max_benefit;
}

// Sums the combination in s.choice as the exhaustive search does, and takes
// it when it is accepted.
static void try_combination(void)
{
    double benefit = 0.0, cpu = 0.0;
    for (int k = 0; k < s.n; k++) {
        const search_app_t *a = &s.app[k];
        if (!a->adds)
            continue;
        benefit += a->benefit[s.choice[k]];
        cpu += a->cpu[s.choice[k]];
        if (cpu_rejected(cpu))
            return;
    }
    if (s.op == OP_RAISE && cpu < s.total + CPU_MARGIN)
        return;
    if (benefit > s.max_benefit) {
        for (int k = 0; k < s.n; k++) {
            int32_t level = s.app[k].level[s.choice[k]];
            s.level_of_best[k] = (uint32_t)level;
            printf("%d", level);
        }
        s.max_benefit = benefit;
        s.max_cpu_usage = cpu;
        printf(" -- CPU: %2.2f, Benefit: %2.2f\n", s.max_cpu_usage, s.max_benefit);
    }
}

// Tries, in order, the levels of application k under the levels above it.
static void descend(int k)
{
    for (int c = 0; c < s.app[k].num_choices; c++) {
        s.choice[k] = c;
        if (k == 0)
            try_combination();
        else if (!s.bounded || branch_may_win(k))
            descend(k - 1);
    }
}

void optimize_search(int op, double idle, uint32_t level_of_best[MAX_APPS])
{
    s.op = op;
    s.n = qos_app_count(bdata);
    s.idle = idle;
    s.total = qdata->cpu_usage;
    s.lower_limit = s.total - CPU_MARGIN;
    s.limit = op == OP_INITIAL ? 1.0 : op == OP_LOWER ? s.lower_limit
              : s.total + s.idle < 1.0 ? s.total + s.idle : 1.0;
    s.max_benefit = -1.0;
    s.max_cpu_usage = 0.0;
    s.level_of_best = level_of_best;
    for (int k = 0; k < s.n; k++)
        set_choices(k);
    set_bounds();
    // A raise whose floor is above its bound accepts nothing once any
    // application adds CPU: a sum cannot be both.
    if (op == OP_RAISE && s.any_adds && s.total + CPU_MARGIN > s.limit)
        return;
    if (s.n == 0)
        try_combination();
    else
        descend(s.n - 1);
}

static void apply(const uint32_t level_of_best[MAX_APPS])
{
    int n = qos_app_count(bdata);
    for (int i = 0; i < n; i++)
        qdata->application[i].current_level = (int32_t)level_of_best[i];
}

boole optimize(int op, double idle)
{
    struct timeval start, end;
    gettimeofday(&start, nullptr);
    int n = qos_app_count(bdata);
    uint32_t level_of_best[MAX_APPS];
    for (int i = 0; i < MAX_APPS; i++)
        level_of_best[i] = NOT_CHOSEN;

    boole result = FALSE;
    switch (op) {
    case OP_INITIAL:
        printf("Optimizing...\n");
        optimize_search(op, idle, level_of_best);
        // No combination accepted (nothing fits in the processor): start
        // every application at level 0, as the other algorithms' initial
        // step does; the lowering steps bring the levels down from there.
        for (int i = 0; i < n; i++)
            if (level_of_best[i] == NOT_CHOSEN)
                level_of_best[i] = 0;
        apply(level_of_best);
        result = TRUE;
        break;
    case OP_LOWER:
        printf("Optimizing...\n");
        result = TRUE;
        if (qdata->cpu_usage < CPU_MARGIN) {
            printf("Almost done\n");
            for (int i = 0; i < n; i++)  // an application that has left stays gone
                if (qdata->application[i].current_level != LEVEL_GONE)
                    qdata->application[i].current_level =
                        (int32_t)(bdata->application[i].num_levels - 1u);
            break;
        }
        optimize_search(op, idle, level_of_best);
        if (level_of_best[0] == NOT_CHOSEN) {
            for (int i = 0; i < n; i++) {
                application_qos_t *cur = &qdata->application[i];
                if ((uint32_t)cur->current_level < bdata->application[i].num_levels - 1u)
                    cur->current_level++;
            }
        } else {
            apply(level_of_best);
        }
        break;
    case OP_RAISE:
        printf("Optimizing...\n");
        optimize_search(op, idle, level_of_best);
        if (level_of_best[0] != NOT_CHOSEN) {
            apply(level_of_best);
            result = TRUE;
        }
        break;
    default:
        break;
    }

    gettimeofday(&end, nullptr);
    float secs = (float)(end.tv_sec - start.tv_sec);
    secs = (float)(secs + (end.tv_usec - start.tv_usec) / 1000000.0);
    printf("elapsed: %2.2f secs\n", secs);
    return result;
}

// OPTIMAL: an exhaustive search over every combination of levels for the
// largest total benefit within the CPU bound of the operation.
//
// A combination is a level code: decimal digit i is the level of
// application i, so at most ten applications of at most nine levels fit in
// one unsigned 32-bit number.
#include <cstdio>
#include <sys/time.h>

#include "qos.h"

// Margin of CPU a step must free (lowering) or add (raising).
#define CPU_MARGIN 0.02

const uint32_t mypow[MAX_APPS + 1] = {1u,       10u,       100u,       1000u,
                                      10000u,   100000u,   1000000u,   10000000u,
                                      100000000u, 1000000000u, 0u};

uint32_t myincr(uint32_t j)
{
    int n = qos_app_count(bdata);
    j = j + 1;
    for (int i = 0; i < n; i++) {
        uint32_t d = (j / mypow[i]) % 10u;
        if (d < bdata->application[i].num_levels)
            break;
        j += (10u - d) * mypow[i];
    }
    return j;
}

// Runs the search for op and leaves the winning levels in level_of_best
// (untouched when no combination is accepted).
static void search(int op, double idle, uint32_t level_of_best[MAX_APPS])
{
    int n = qos_app_count(bdata);
    uint32_t end = mypow[n];
    double max_benefit = -1.0;
    double max_cpu_usage = 0.0;
    int32_t level[MAX_APPS];

    for (uint32_t j = 0; j < end; j = myincr(j)) {
        double benefit = 0.0, cpu = 0.0;
        bool rejected = false;
        for (int k = 0; k < n && !rejected; k++) {
            const application_benefit_t *app = &bdata->application[k];
            int32_t current = qdata->application[k].current_level;
            level[k] = (int32_t)((j / mypow[k]) % 10u);
            if ((op == OP_LOWER || op == OP_RAISE) && current == LEVEL_GONE) {
                level[k] = LEVEL_GONE;
                continue;
            }
            if (rdata->application[k].going == 0) {
                level[k] = 0;
                continue;
            }
            benefit += (double)app->benefit * app->relative_benefit[level[k]];
            cpu += app->cpu_usage * app->relative_cpu_usage[level[k]];
            double total = qdata->cpu_usage;
            if (op == OP_INITIAL)
                rejected = cpu > 1.0;
            else if (op == OP_LOWER)
                rejected = cpu > total - CPU_MARGIN;
            else
                rejected = cpu > total + idle || cpu > 1.0;
            if (!rejected && op != OP_INITIAL && bdata->option == 2) {
                int32_t diff = level[k] - current;
                rejected = diff > 1 || diff < -1;
            }
        }
        if (rejected)
            continue;
        if (op == OP_RAISE && cpu < qdata->cpu_usage + CPU_MARGIN)
            continue;
        if (benefit > max_benefit) {
            for (int k = 0; k < n; k++) {
                level_of_best[k] = (uint32_t)level[k];
                printf("%d", level[k]);
            }
            max_benefit = benefit;
            max_cpu_usage = cpu;
            printf(" -- CPU: %2.2f, Benefit: %2.2f\n", max_cpu_usage, max_benefit);
        }
    }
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
        search(op, idle, level_of_best);
        // No combination accepted (nothing fits in the processor, or ten
        // applications, which the level code cannot enumerate): start every
        // application at level 0, as the other algorithms' initial step
        // does; the lowering steps bring the levels down from there.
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
        search(op, idle, level_of_best);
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
        search(op, idle, level_of_best);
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

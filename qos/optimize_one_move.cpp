// CONSTRAINED OPTIMAL: one application moves one level per step, the one
// whose move costs the least benefit (lowering) or gains the most (raising),
// by the benefit alone (option 1) or per unit of CPU (option 2). The initial
// levels come from the full OPTIMAL search.
#include <cmath>
#include <cstdio>
#include <sys/time.h>

#include "qos.h"

#define OPTION_PER_CPU 2

// Ranking value of a move that changes the benefit by `benefit` and the CPU
// by `cpu`. Any option but 2 ranks by the benefit alone. Per unit of CPU, a
// move that changes no CPU ranks as infinitely good or bad by the sign of its
// benefit change; one that changes neither gets `neutral`, a value that is
// never chosen, so the ranking never compares a NaN.
static double move_value(double benefit, double cpu, double neutral)
{
    if (bdata->option != OPTION_PER_CPU)
        return benefit;
    if (cpu == 0.0) {
        if (benefit > 0.0)
            return INFINITY;
        if (benefit < 0.0)
            return -INFINITY;
        return neutral;
    }
    return benefit / cpu;
}

boole optimize_one_move(int op, double idle)
{
    struct timeval start, end;
    gettimeofday(&start, nullptr);
    int n = qos_app_count(bdata);
    int app = NOT_CHOSEN;
    boole result = FALSE;

    switch (op) {
    case OP_INITIAL:
        optimize(OP_INITIAL, 0.0);
        result = TRUE;
        break;
    case OP_LOWER: {
        printf("Optimizing...\n");
        double min_value = 100000.0;
        for (int j = 0; j < n; j++) {
            const application_benefit_t *a = &bdata->application[j];
            int32_t l = qdata->application[j].current_level;
            if (l == LEVEL_GONE || (uint32_t)l == a->num_levels - 1u)
                continue;
            if (l < 0 || l + 1 >= MAX_APP_LEVELS)
                continue;  // no table row to step to
            double lost = (double)a->benefit * (a->relative_benefit[l] - a->relative_benefit[l + 1]);
            double freed = (a->relative_cpu_usage[l] - a->relative_cpu_usage[l + 1]) * a->cpu_usage;
            double value = move_value(lost, freed, INFINITY);
            if (value < min_value) {
                app = j;
                min_value = value;
                printf(" -- CPU: %2.2f, Benefit: %2.2f\n", freed, lost);
            }
        }
        if (app != NOT_CHOSEN)
            qdata->application[app].current_level++;
        result = TRUE;
        break;
    }
    case OP_RAISE: {
        printf("Optimizing...\n");
        double max_value = 0.0;
        for (int j = 0; j < n; j++) {
            const application_benefit_t *a = &bdata->application[j];
            int32_t l = qdata->application[j].current_level;
            if (l == LEVEL_GONE || l == 0)
                continue;
            if (l < 0 || l >= MAX_APP_LEVELS)
                continue;  // no table row to step from
            double gained = (double)a->benefit * (a->relative_benefit[l - 1] - a->relative_benefit[l]);
            double added = (a->relative_cpu_usage[l - 1] - a->relative_cpu_usage[l]) * a->cpu_usage;
            double value = move_value(gained, added, 0.0);
            if (value > max_value && added <= idle) {
                app = j;
                max_value = value;
                printf(" -- CPU: %2.2f, Benefit: %2.2f\n", added, gained);
            }
        }
        if (app != NOT_CHOSEN) {
            qdata->application[app].current_level--;
            result = TRUE;
        }
        break;
    }
    default:
        break;
    }

    gettimeofday(&end, nullptr);
    printf("elapsed: %.2f secs\n", (double)(end.tv_sec - start.tv_sec));
    return result;
}

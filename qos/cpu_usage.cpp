// FAIR: on a miss, lower the running application with the largest CPU usage
// (EVEN) or CPU usage per benefit (PROPORTIONAL) by one level; on spare CPU,
// raise the one with the smallest by one level if its step fits.
#include <cmath>

#include "qos.h"

#define OPTION_EVEN 1
#define OPTION_PROPORTIONAL 2

// Ranking key of application i. An application whose current benefit is 0
// ranks as if its ratio were infinite when it uses CPU (spent for nothing:
// lowered first, raised last), and as 0 when it uses none either; so the
// ranking never compares a NaN.
static double fair_key(int i)
{
    const application_qos_t *cur = &qdata->application[i];
    if (bdata->option == OPTION_EVEN)
        return cur->current_cpu_usage;
    double cpu = cur->current_cpu_usage;
    double benefit = cur->current_benefit;
    if (benefit == 0.0) {
        if (cpu > 0.0)
            return INFINITY;
        if (cpu < 0.0)
            return -INFINITY;
        return 0.0;
    }
    return cpu / benefit;
}

static bool ranked(void)
{
    return bdata->option == OPTION_EVEN || bdata->option == OPTION_PROPORTIONAL;
}

static boole fair_lower(void)
{
    int n = qos_app_count(bdata);
    int choice = -1;
    double best = 0.0;
    for (int i = 0; i < n; i++) {
        int32_t l = qdata->application[i].current_level;
        // An application that has left (level -1) is never a candidate:
        // lowering it would bring it back at level 0.
        if (rdata->application[i].going == 0 || l == LEVEL_GONE ||
            (uint32_t)l == bdata->application[i].num_levels - 1u)
            continue;
        if (choice == -1) {
            choice = i;
            best = fair_key(i);
        } else if (ranked()) {
            double key = fair_key(i);
            if (key > best) {
                choice = i;
                best = key;
            }
        }
    }
    if (choice != -1)
        qdata->application[choice].current_level++;
    return TRUE;
}

static boole fair_raise(double idle)
{
    int n = qos_app_count(bdata);
    int choice = -1;
    double best = 0.0;
    for (int i = 0; i < n; i++) {
        int32_t l = qdata->application[i].current_level;
        if (l == 0 || l == LEVEL_GONE || rdata->application[i].going == 0)
            continue;
        if (l < 0 || l >= MAX_APP_LEVELS)
            continue;  // no table row to step from
        if (choice == -1) {
            choice = i;
            best = fair_key(i);
        } else if (ranked()) {
            double key = fair_key(i);
            if (key < best) {
                choice = i;
                best = key;
            }
        }
    }
    if (choice == -1)
        return FALSE;
    const application_benefit_t *app = &bdata->application[choice];
    int32_t l = qdata->application[choice].current_level;
    double step = app->cpu_usage * (app->relative_cpu_usage[l - 1] - app->relative_cpu_usage[l]);
    if (step <= idle) {
        qdata->application[choice].current_level = l - 1;
        return TRUE;
    }
    return FALSE;
}

boole cpu_usage(int op, double idle)
{
    switch (op) {
    case OP_INITIAL:
        all_highest();
        return TRUE;
    case OP_LOWER:
        return fair_lower();
    case OP_RAISE:
        return fair_raise(idle);
    default:
        return FALSE;
    }
}

// The session report: the per-application summary of the recorded periods,
// scored as run_scorer scores a record file, and, in the adaptive-player
// build (whose runtime writes no files), the record files "odata-p<n>".
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "manager.h"
#include "metric_data.h"

void report_prepare(void)
{
    for (int i = 0; i < MAX_APPS; i++)
        for (int k = 0; k < MAX_ITERATIONS; k++)
            odata->application[i].miss[k] = -1;
}

// Number of periods application i recorded: every record sets its miss flag
// to 0 or 1 over the -1 of report_prepare.
static int recorded_periods(int i)
{
    int k = 0;
    while (k < MAX_ITERATIONS && odata->application[i].miss[k] != -1)
        k++;
    return k;
}

// The benefit of record k of application i as its record line shows it, so
// that the summary and a score of the record file agree.
static double shown_benefit(int i, int k)
{
    const output_application_data *rec = &odata->application[i];
    char text[64];
    snprintf(text, sizeof text, "%2.2f", rec->miss[k] ? 0.0 : rec->benefit[k]);
    return (double)strtof(text, nullptr);
}

#ifdef QOS_ADAPTIVE_BUILD
// Writes application i's recorded periods into "odata-p<i>" in the
// per-period record line format. False, after a message, on any failure.
static bool write_odata_file(int i, int periods)
{
    char name[32];
    snprintf(name, sizeof name, "odata-p%d", i);
    FILE *out = fopen(name, "w");
    if (out == nullptr) {
        printf("Unable to open output file: %s\n", name);
        fprintf(stderr, "decide: %s: %s\n", name, strerror(errno));
        return false;
    }
    const output_application_data *rec = &odata->application[i];
    bool ok = true;
    for (int k = 0; k < periods && ok; k++) {
        int level = rec->level[k];
        long period = (level >= 0 && level < MAX_APP_LEVELS) ? bdata->application[i].period[level] : 0;
        ok = fprintf(out, "L:%d, CPU:%2.2f, B:%2.2f, MCPU:%2.2f, P: %ld\n", level + 1,
                     rec->cpu_usage[k], rec->miss[k] ? 0.0 : rec->benefit[k],
                     rec->measured_cpu_usage[k], period) > 0;
    }
    // A full disk may show only when the buffer goes out, at the close.
    ok = fflush(out) == 0 && ok;
    int e = errno;
    if (fclose(out) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        fflush(stdout);
        fprintf(stderr, "decide: %s: %s\n", name, strerror(e));
    }
    return ok;
}
#endif

bool report_write(void)
{
    bool ok = true;
    if (bdata->qos_recording != 1) {
        printf("\nQoS recording was off: no per-period summary\n");
        return ok;
    }
    printf("\nSession summary\n");
    for (int i = 0; i < qos_app_count(bdata); i++) {
        int periods = recorded_periods(i);
#ifdef QOS_ADAPTIVE_BUILD
        ok = write_odata_file(i, periods) && ok;
#endif
        if (periods == 0) {
            printf("Application %d: 0 periods\n", i + 1);
            continue;
        }
        MetricData score;
        int misses = 0;
        for (int k = 0; k < periods; k++) {
            score.add_sample(shown_benefit(i, k));
            misses += odata->application[i].miss[k] ? 1 : 0;
        }
        printf("Application %d: %d periods, %d missed, mean benefit %.2f, instability %.5f, "
               "last level %d\n",
               i + 1, periods, misses, score.get_benefit(), score.get_instability(),
               odata->application[i].level[periods - 1] + 1);
    }
    fflush(stdout);
    return ok;
}

// run_scorer: scores one recorded run of an application. Reads a per-period
// run-record file ("odata-p<n>") and prints the run's mean benefit and its
// instability, the mean absolute change of the benefit between records.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>

#include "metric_data.h"

int main(int argc, char **argv) {
    MetricData metrics;

    if (argc != 2) {
        printf("usage: run_scorer file\n");
        exit(-1);
    }

    FILE *in = fopen(argv[1], "r");
    if (in == nullptr) {
        fprintf(stderr, "run_scorer: cannot open %s: %s\n", argv[1], strerror(errno));
        return 1;
    }

    for (;;) {
        int level;
        float cpu, benefit, mcpu;
        int n = fscanf(in, "L:%d, CPU:%f, B:%f, MCPU:%f", &level, &cpu, &benefit, &mcpu);
        if (n != 4) break;
        metrics.add_sample(benefit);
        // The rest of the line (the period field) is not scored.
        if (fscanf(in, "%*[^\n]") == EOF) break;
        fgetc(in);
    }

    if (metrics.count() == 0.0) {
        fprintf(stderr, "run_scorer: no run records in %s\n", argv[1]);
        return 1;
    }

    printf("B:%2.2f, I:%2.5f\n", metrics.get_benefit(), metrics.get_instability());
    return 0;
}

// run_scorer: scores one recorded run of an application. Reads a per-period
// run-record file ("odata-p<n>") and prints the run's mean benefit and its
// instability, the mean absolute change of the benefit between records.
//
// Every line must be a record; a line that is not (one whose figures are not
// finite numbers included) makes the score wrong, so it is an error (no score
// line, status 1). Only the end of the file is allowed to differ: a last line
// without its newline that is not a whole record is what a writer cut short
// (a crash, a kill) leaves behind, and is left out with a note; white space
// after the last record holds nothing.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "metric_data.h"

// True when the `len` characters of `text` are all white space.
static bool blank(const char *text, size_t len)
{
    for (size_t i = 0; i < len; i++)
        if (strchr(" \t\r\v\f", text[i]) == nullptr || text[i] == '\0')
            return false;
    return true;
}

// Adds the benefit of every record of `in` to `metrics`; false, after a
// message naming the file and the line, at a line that is not a record.
static bool read_records(FILE *in, const char *name, MetricData *metrics)
{
    char *text = nullptr;
    size_t size = 0;
    ssize_t len;
    long line = 0, first_blank = 0;  // first_blank: a run of blank lines begins there
    bool ok = true;
    while (ok && (len = getline(&text, &size, in)) > 0) {
        line++;
        bool whole = text[len - 1] == '\n';
        if (whole)
            text[--len] = '\0';
        if (blank(text, (size_t)len)) {
            if (first_blank == 0)
                first_blank = line;
            continue;
        }
        // The rest of the line after these four fields (the period) is not scored.
        int level;
        float cpu, benefit, mcpu;
        bool fields = sscanf(text, "L:%d, CPU:%f, B:%f, MCPU:%f", &level, &cpu, &benefit, &mcpu) == 4;
        // A record's figures are finite numbers: nan, inf or a figure past
        // the range of the record's numbers (1e39) is no record, and no
        // writer's cut leaves one.
        bool record = fields && std::isfinite(cpu) && std::isfinite(benefit) && std::isfinite(mcpu);
        if (first_blank == 0 && record) {
            metrics->add_sample(benefit);
        } else if (first_blank == 0 && !whole && !fields) {
            // Only the last line can lack its newline.
            fprintf(stderr, "run_scorer: %s: line %ld: not a complete record (the end of a cut "
                    "write?); not scored\n", name, line);
        } else {
            // A line that is not a record, or blank lines with more after them.
            long bad = first_blank != 0 ? first_blank : line;
            fprintf(stderr, "run_scorer: %s: line %ld: expected a run record \"L:<level>, CPU:<cpu>, "
                    "B:<benefit>, MCPU:<cpu>, P: <period>\", found \"%.80s\"\n", name, bad,
                    bad == line ? text : "");
            ok = false;
        }
    }
    free(text);
    return ok;
}

int main(int argc, char **argv)
{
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

    if (!read_records(in, argv[1], &metrics))
        return 1;
    if (ferror(in)) {
        fprintf(stderr, "run_scorer: cannot read %s: %s\n", argv[1], strerror(errno));
        return 1;
    }

    if (metrics.count() == 0.0) {
        fprintf(stderr, "run_scorer: no run records in %s\n", argv[1]);
        return 1;
    }

    printf("B:%2.2f, I:%2.5f\n", metrics.get_benefit(), metrics.get_instability());
    return 0;
}

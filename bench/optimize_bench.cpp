// optimize_bench: the time of one OPTIMAL decision (optimize, as the manager
// calls it, with its trace sent to /dev/null) for 3, 6, 9 and 10
// applications of 6 and 9 levels, for each op, on three kinds of tables:
//
//   bundled       the bundled parameter file's level table (its six levels,
//                 or nine in the same style), benefits 10, 9, 8, ...
//   proportional  every application the same, relative benefit equal to
//                 relative CPU at every level, in uneven hundredths: many
//                 combinations within a hair of the best, and equal benefits
//                 summed in different orders
//   uneven        declared CPUs and relative values that are no round
//                 decimals, benefit close to proportional to CPU
//
// The applications together need twice the processor at level 0, so the
// bound decides. The initial step starts from nothing, the lowering step
// from the initial step's levels, the raise from every application at its
// middle level with the rest of the processor idle.
//
//   optimize_bench [google benchmark options]     (figures on standard error)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <unistd.h>

#include "qos.h"

namespace {

enum table_kind { BUNDLED, PROPORTIONAL, UNEVEN };

const double bundled6_cpu[6] = {1.00, 0.67, 0.42, 0.25, 0.08, 0.00};
const double bundled6_benefit[6] = {1.00, 0.90, 0.75, 0.55, 0.30, 0.00};
const double bundled9_cpu[9] = {1.00, 0.80, 0.67, 0.52, 0.42, 0.25, 0.16, 0.08, 0.00};
const double bundled9_benefit[9] = {1.00, 0.95, 0.90, 0.82, 0.75, 0.55, 0.42, 0.30, 0.00};
const double proportional9[9] = {1.00, 0.83, 0.71, 0.64, 0.47, 0.39, 0.22, 0.13, 0.00};
const double proportional6[6] = {1.00, 0.71, 0.47, 0.39, 0.13, 0.00};

shared_data_t *segment;

void set_tables(table_kind kind, int n, int levels)
{
    if (!segment)
        segment = static_cast<shared_data_t *>(calloc(1, sizeof(shared_data_t)));
    qos_set_pointers(segment);
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    bdata->num_apps = n;
    bdata->option = 1;
    for (int i = 0; i < n; i++) {
        application_benefit_t *a = &bdata->application[i];
        a->num_levels = (uint32_t)levels;
        a->cpu_usage = (double)(int)(200.0 / n) / 100.0;
        a->benefit = (uint32_t)(10 - i);
        for (int l = 0; l < levels; l++) {
            a->period[l] = 40000;
            switch (kind) {
            case BUNDLED:
                a->relative_cpu_usage[l] = levels == 6 ? bundled6_cpu[l] : bundled9_cpu[l];
                a->relative_benefit[l] = levels == 6 ? bundled6_benefit[l] : bundled9_benefit[l];
                break;
            case PROPORTIONAL:
                a->benefit = 7;
                a->relative_cpu_usage[l] = levels == 6 ? proportional6[l] : proportional9[l];
                a->relative_benefit[l] = a->relative_cpu_usage[l];
                break;
            case UNEVEN:
                a->relative_cpu_usage[l] = l == 0 ? 1.0 : a->relative_cpu_usage[l - 1] * (0.5 + 0.5 * uniform(rng));
                a->relative_benefit[l] = a->relative_cpu_usage[l] * (1.0 + 0.01 * uniform(rng));
                break;
            }
        }
        if (kind == UNEVEN)
            a->cpu_usage = 2.0 / n * (0.8 + 0.4 * uniform(rng));
        a->relative_cpu_usage[levels - 1] = 0.0;
        a->relative_benefit[levels - 1] = 0.0;
        rdata->application[i].going = 1;
    }
}

// The levels each op starts from, and its idle fraction.
void set_start(int op, int n, int levels, double *idle)
{
    *idle = 0.0;
    for (int i = 0; i < n; i++)
        qdata->application[i].current_level = op == OP_RAISE ? levels / 2 : 0;
    if (op == OP_LOWER) {
        uint32_t best[MAX_APPS];
        optimize_search(OP_INITIAL, 0.0, best);
        for (int i = 0; i < n; i++)
            qdata->application[i].current_level = (int32_t)best[i];
    }
    update_qdata();
    if (op == OP_RAISE)
        *idle = 1.0 - qdata->cpu_usage;
}

void decision(benchmark::State &state)
{
    table_kind kind = (table_kind)state.range(0);
    int n = (int)state.range(1), levels = (int)state.range(2), op = (int)state.range(3);
    set_tables(kind, n, levels);
    double idle;
    set_start(op, n, levels, &idle);
    int32_t start[MAX_APPS];
    for (int i = 0; i < n; i++)
        start[i] = qdata->application[i].current_level;
    for (auto _ : state) {
        for (int i = 0; i < n; i++)
            qdata->application[i].current_level = start[i];
        benchmark::DoNotOptimize(optimize(op, idle));
    }
    const char *kinds[] = {"bundled", "proportional", "uneven"};
    const char *ops[] = {"initial", "lower", "raise"};
    state.SetLabel(std::string(kinds[kind]) + " " + ops[op]);
}

void all_sizes(benchmark::internal::Benchmark *b)
{
    for (int kind : {BUNDLED, PROPORTIONAL, UNEVEN})
        for (int levels : {6, 9})
            for (int n : {3, 6, 9, 10})
                for (int op : {OP_INITIAL, OP_LOWER, OP_RAISE})
                    b->Args({kind, n, levels, op});
}

BENCHMARK(decision)->Apply(all_sizes)->ArgNames({"kind", "apps", "levels", "op"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv)
{
    // The decisions' trace goes to /dev/null; the figures to standard error.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (!freopen("/dev/null", "w", stdout))
        return 1;
    benchmark::ConsoleReporter reporter(isatty(2) ? benchmark::ConsoleReporter::OO_Color
                                                  : benchmark::ConsoleReporter::OO_None);
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    return 0;
}

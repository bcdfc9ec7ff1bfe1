// The benefit-series accumulator shared by run_scorer and the manager's
// session summary.
#include "metric_data.h"

#include <cmath>

MetricData::MetricData()
    : prev_sample(0.0), last_sample(0.0), sample_sum(0.0), change_sum(0.0), max_change(0.0),
      sample_count(0.0)
{
}

void MetricData::add_sample(double b)
{
    prev_sample = last_sample;
    last_sample = b;
    if (sample_count == 0.0)
        prev_sample = last_sample;  // the first sample brings no change
    double d = std::fabs(last_sample - prev_sample);
    if (d > max_change)
        max_change = d;
    sample_sum += last_sample;
    change_sum += d;
    sample_count += 1.0;
}

// The instability divides the n - 1 changes by n: the first sample counts
// in the divisor though it adds no change.
double MetricData::get_benefit() const { return sample_sum / sample_count; }
double MetricData::get_instability() const { return change_sum / sample_count; }

// MetricData: the accumulator that scores a series of benefit values by its
// mean and its instability (the mean absolute change from one value to the
// next). run_scorer scores record files with it, the manager its session
// summary, so both give the same figures for the same records.
#pragma once

class MetricData {
public:
    MetricData();
    void add_sample(double b);
    double get_benefit() const;      // sample_sum / sample_count
    double get_instability() const;  // change_sum / sample_count
    double count() const { return sample_count; }

private:
    double prev_sample;
    double last_sample;
    double sample_sum;
    double change_sum;
    double max_change;
    double sample_count;
};

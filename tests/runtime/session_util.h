// Helpers shared by the runtime and manager tests: reading files, the
// per-period records of a run, and a replay of the DISTRIBUTED rules.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace session_util {

inline std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}

// One accounted period: missed or met, the level (0-based) it ran at, and
// its length in microseconds.
struct Record {
    int miss, level;
    double cpu, benefit, measured;
    long period;
};

inline int count_misses(const std::vector<Record> &recs) {
    int n = 0;
    for (auto &r : recs) n += r.miss;
    return n;
}

// Reads a per-period record file ("L:%d, CPU:%f, B:%f, MCPU:%f, P: %ld");
// a benefit of 0.00 marks a missed period, so the tables used with this keep
// every level's benefit above 0.
inline std::vector<Record> read_record_file(const std::string &path) {
    std::vector<Record> v;
    for (const std::string &l : lines_of(slurp(path))) {
        int level;
        float cpu, b, m;
        long period;
        if (sscanf(l.c_str(), "L:%d, CPU:%f, B:%f, MCPU:%f, P: %ld", &level, &cpu, &b, &m, &period) != 5)
            break;
        v.push_back({b == 0.0f ? 1 : 0, level - 1, cpu, b, m, period});
    }
    return v;
}

// Replays the DISTRIBUTED rules over the records: every (skip + 1)-th miss
// lowers one level, raise_limit periods met in a row raise one level at the
// start of the next call (a call ends with its met period). A record carries
// the level its period ran at: the one the call before it returned, which
// holds from the period in progress at that return. Only a period that
// elapsed during the accounting before that return keeps the level before,
// and is the first one the next call accounts.
inline void expect_distributed_levels(const std::vector<Record> &recs, int start, int levels,
                                      int skip, float raise_limit, int *raises, int *drops) {
    int lvl = start, ignored = 0, completed = 0;
    int timer = start, before = start;  // the periods' level now, and before the last return
    bool call_start = true, timer_seen = false;
    *raises = *drops = 0;
    for (size_t k = 0; k < recs.size(); k++) {
        if (call_start) {
            if (raise_limit != -1.0f && completed >= raise_limit && lvl > 0) {
                lvl--;
                completed = 0;
                ++*raises;
            }
            call_start = false;
            timer_seen = false;
        }
        if (recs[k].level == timer) {
            timer_seen = true;
        } else {
            ASSERT_TRUE(!timer_seen && recs[k].level == before)
                << "record " << k << " at level " << recs[k].level << ", periods ran at " << timer;
        }
        if (recs[k].miss) {
            completed = 0;
            if (ignored < skip) {
                ignored++;
            } else {
                if (lvl < levels - 1) {
                    lvl++;
                    ++*drops;
                }
                ignored = 0;
            }
        } else {
            completed++;
            call_start = true;
            before = timer;
            timer = lvl;
        }
    }
}

}  // namespace session_util

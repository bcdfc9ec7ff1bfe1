// Synthetic QoS application for the runtime and manager tests: one job of a
// given CPU cost per period, through the QoS runtime.
//
//   synth_app COSTS X Y -- -p N [-t seconds]
//
// COSTS is one group per application number, separated by '/'; application
// N takes group N (or the last group). A group is the CPU cost of one job in
// microseconds for each level, separated by ',' (levels past the list use the
// last cost), optionally followed, in this order, by "@K": the application
// leaves after K jobs, by "!J": it stops itself (SIGSTOP) at the start of its
// J-th job (from 1), so that its periods pile up until it is continued,
// by "^A": it leaves not before application A (from 1) has been lowered from
// its top level, and by "&": every job burns its CPU in a thread of its own
// while the main thread waits for it. X and Y (window position for a real
// player) are accepted and ignored. With SYNTH_TRACE set, every level
// tavo_loop returns is printed as "returned <level>", and the CPU time the
// process has used (all its threads) when tavo_loop ends the run, before its
// exit, as "used <nanoseconds> ns".
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "tavo.h"

static double cpu_now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// Spins until the process has used `micros` more microseconds of CPU.
static void burn(long micros)
{
    double end = cpu_now() + micros;
    while (cpu_now() < end) {
    }
}

int main(int argc, char **argv)
{
    if (argc < 5) {
        fprintf(stderr, "usage: synth_app COSTS X Y -- -p N [-t seconds]\n");
        return 2;
    }
    tavo_init(argc, argv);

    // Pick this application's group.
    std::vector<std::string> groups;
    std::string all = argv[1];
    size_t start = 0;
    for (;;) {
        size_t slash = all.find('/', start);
        groups.push_back(all.substr(start, slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    std::string group = groups[(size_t)proc_num < groups.size() ? proc_num : groups.size() - 1];
    bool in_thread = !group.empty() && group.back() == '&';
    if (in_thread) group.pop_back();
    int wait_for = -1;  // application whose lowering the departure waits for
    size_t caret = group.find('^');
    if (caret != std::string::npos) {
        wait_for = atoi(group.c_str() + caret + 1) - 1;
        group.resize(caret);
    }
    long stop_at = -1;
    size_t bang = group.find('!');
    if (bang != std::string::npos) {
        stop_at = atol(group.c_str() + bang + 1);
        group.resize(bang);
    }
    long jobs_left = -1;
    size_t at = group.find('@');
    if (at != std::string::npos) {
        jobs_left = atol(group.c_str() + at + 1);
        group.resize(at);
    }
    std::vector<long> costs;
    for (char *tok = strtok(&group[0], ","); tok; tok = strtok(nullptr, ",")) costs.push_back(atol(tok));
    if (costs.empty()) costs.push_back(0);

    const bool trace = getenv("SYNTH_TRACE") != nullptr;
    for (long job = 1;; job++) {
        int level = tavo_loop();
        if (trace) {
            printf("returned %d\n", level);
            struct timespec ts;
            if (level < 0 && clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) == 0)
                printf("used %lld ns\n", (long long)ts.tv_sec * 1000000000 + ts.tv_nsec);
        }
        bool may_leave = wait_for < 0 || qdata->application[wait_for].current_level > 0;
        if (level < 0 || (jobs_left == 0 && may_leave)) tavo_exit();
        if (jobs_left > 0) jobs_left--;
        if (job == stop_at) raise(SIGSTOP);
        long cost = costs[(size_t)level < costs.size() ? level : costs.size() - 1];
        if (in_thread)
            std::thread([cost] { burn(cost); }).join();
        else
            burn(cost);
    }
}

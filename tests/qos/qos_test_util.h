// Helpers for the QoS engine tests: a segment in shared anonymous memory
// (so a forked child's writes are visible to the test), stdout capture, and
// running a piece of code in a child process with its output collected.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <signal.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "qos.h"

// Test suite names carry the layout so both builds' tests live side by side.
#ifdef QOS_ADAPTIVE_BUILD
#define LAYOUT(name) name##Ap
#else
#define LAYOUT(name) name##Std
#endif
// INSTANTIATE_TEST_SUITE_P pastes its arguments unexpanded; this expands
// LAYOUT(...) first.
#define QOS_INSTANTIATE(prefix, suite, ...) INSTANTIATE_TEST_SUITE_P(prefix, suite, __VA_ARGS__)

namespace qos_test {

inline std::string read_all(FILE *f)
{
    std::string s;
    rewind(f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    return s;
}

// Collects what the process writes on standard output between start and stop.
class StdoutCapture {
public:
    StdoutCapture()
    {
        fflush(stdout);
        file_ = tmpfile();
        saved_ = dup(1);
        dup2(fileno(file_), 1);
    }
    ~StdoutCapture() { stop(); }
    std::string stop()
    {
        if (saved_ >= 0) {
            fflush(stdout);
            dup2(saved_, 1);
            close(saved_);
            saved_ = -1;
            text_ = read_all(file_);
            fclose(file_);
        }
        return text_;
    }

private:
    FILE *file_ = nullptr;
    int saved_ = -1;
    std::string text_;
};

struct ChildResult {
    bool exited = false;     // ended through exit/_exit
    int status = -1;         // its exit status
    bool returned = false;   // the code ran to its end without exiting
    bool timed_out = false;  // killed after the time limit
    std::string out, err;
};

// Runs fn in a forked child with stdout and stderr collected; kills and
// reaps the child when it outlives timeout_s seconds.
inline ChildResult run_child(const std::function<void()> &fn, int timeout_s = 60)
{
    constexpr int kReturned = 77;
    ChildResult r;
    fflush(stdout);
    fflush(stderr);
    FILE *out = tmpfile();
    FILE *err = tmpfile();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        fn();
        fflush(stdout);
        fflush(stderr);
        _exit(kReturned);
    }
    int status = 0;
    struct timespec pause = {0, 5 * 1000 * 1000};
    long waited_ms = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (waited_ms >= timeout_s * 1000L) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            r.timed_out = true;
            break;
        }
        nanosleep(&pause, nullptr);
        waited_ms += 5;
    }
    if (!r.timed_out && WIFEXITED(status)) {
        r.status = WEXITSTATUS(status);
        r.returned = r.status == kReturned;
        r.exited = !r.returned;
    }
    r.out = read_all(out);
    r.err = read_all(err);
    fclose(out);
    fclose(err);
    return r;
}

// A zeroed segment of the build's layout, shared with forked children,
// with the global pointers set to it.
class SegmentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        void *p = mmap(nullptr, sizeof(shared_data_t), PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(p, MAP_FAILED);
        seg_ = static_cast<shared_data_t *>(p);
        qos_set_pointers(seg_);
    }
    void TearDown() override
    {
        qos_set_pointers(nullptr);
        munmap(seg_, sizeof(shared_data_t));
    }

    // Fills table i: benefit, declared CPU, and the rows (rel_cpu, rel_benefit).
    void set_app(int i, uint32_t benefit, double cpu, std::initializer_list<double> rel_cpu,
                 std::initializer_list<double> rel_benefit)
    {
        application_benefit_t *a = &bdata->application[i];
        a->benefit = benefit;
        a->cpu_usage = cpu;
        a->num_levels = (uint32_t)rel_cpu.size();
        int j = 0;
        for (double v : rel_cpu)
            a->relative_cpu_usage[j++] = v;
        j = 0;
        for (double v : rel_benefit)
            a->relative_benefit[j++] = v;
        for (j = 0; j < MAX_APP_LEVELS; j++)
            a->period[j] = 40000;
    }
    void set_levels(std::initializer_list<int> levels)
    {
        int i = 0;
        for (int l : levels)
            qdata->application[i++].current_level = l;
    }
    void set_going(std::initializer_list<int> going)
    {
        int i = 0;
        for (int g : going)
            rdata->application[i++].going = g;
    }
    int level(int i) const { return qdata->application[i].current_level; }

    shared_data_t *seg_ = nullptr;
};

}  // namespace qos_test

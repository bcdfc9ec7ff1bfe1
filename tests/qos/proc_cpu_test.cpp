// The reader of a process's CPU time: nanoseconds of all the process's
// threads, read from another process as exactly as the process reads itself,
// and the share of one processor bounded to what one processor can give.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include "proc_cpu.h"

namespace {

int64_t clock_ns(clockid_t clock)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// Burns the calling thread's CPU until its own clock has run `ns` more.
void spin_thread(int64_t ns)
{
    int64_t end = clock_ns(CLOCK_THREAD_CPUTIME_ID) + ns;
    volatile unsigned x = 0;
    while (clock_ns(CLOCK_THREAD_CPUTIME_ID) < end)
        for (int i = 0; i < 1000; i++)
            x = x + i;
}

void *spin_helper(void *arg)
{
    spin_thread(*(int64_t *)arg);
    return nullptr;
}

// A child that burns `main_ns` in its main thread and `helper_ns` in a second
// thread, then reports its own process CPU clock and waits to be killed.
struct Child {
    pid_t pid = -1;
    int64_t reported = -1;

    Child(int64_t main_ns, int64_t helper_ns)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            pthread_t helper;
            bool threaded = helper_ns > 0 &&
                            pthread_create(&helper, nullptr, spin_helper, &helper_ns) == 0;
            spin_thread(main_ns);
            if (threaded)
                pthread_join(helper, nullptr);
            int64_t now = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
            if (write(fds[1], &now, sizeof now) != sizeof now)
                _exit(1);
            for (;;)
                pause();
        }
        close(fds[1]);
        if (read(fds[0], &reported, sizeof reported) != sizeof reported)
            reported = -1;
        close(fds[0]);
    }
    ~Child()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

TEST(ProcCpu, ReadsAnotherProcessToTheNanosecond)
{
    const int64_t ms = 1000000;
    const struct {
        int64_t main_ns, helper_ns;
    } cases[] = {
        {13 * ms + 300000, 0},
        {47 * ms + 700000, 0},
        {21 * ms + 100000, 34 * ms + 500000},  // both threads count
    };
    for (const auto &c : cases) {
        Child child(c.main_ns, c.helper_ns);
        ASSERT_GT(child.pid, 0);
        ASSERT_GE(child.reported, c.main_ns + c.helper_ns);
        int64_t read = proc_cpu_ns(child.pid);
        // Everything the child used before its own reading, and only the
        // little it used after it (reporting, going to sleep).
        EXPECT_GE(read, child.reported) << c.main_ns << " + " << c.helper_ns;
        EXPECT_LT(read - child.reported, 20 * ms) << c.main_ns << " + " << c.helper_ns;
        // Not counted in clock ticks (10 ms, or 1 ms at most on any system).
        EXPECT_NE(read % ms, 0) << read;
    }
}

TEST(ProcCpu, ReadsItselfLikeItsOwnClock)
{
    spin_thread(3000000);
    int64_t before = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
    int64_t read = proc_cpu_ns(getpid());
    int64_t after = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
    EXPECT_GE(read, before);
    EXPECT_LE(read, after);
}

TEST(ProcCpu, NoProcessGivesMinusOne)
{
    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    for (pid_t pid : {(pid_t)0, (pid_t)-1, (pid_t)-4000, gone})
        EXPECT_EQ(proc_cpu_ns(pid), -1) << pid;
}

TEST(ProcCpu, ShareIsBoundedToOneProcessor)
{
    const struct {
        int64_t cpu, wall;
        double share;
    } cases[] = {
        {5000000, 10000000, 0.5},
        {16666, 16666000, 0.001},
        {10000000, 10000000, 1.0},
        {10000001, 10000000, 1.0},  // readings a hair apart
        {30000000, 10000000, 1.0},  // threads on several processors
        {0, 10000000, 0.0},
        {-1, 10000000, 0.0},  // the process could not be read
        {5000000, 0, 0.0},
        {5000000, -3, 0.0},
    };
    for (const auto &c : cases)
        EXPECT_DOUBLE_EQ(proc_cpu_share(c.cpu, c.wall), c.share) << c.cpu << " / " << c.wall;
}

TEST(ProcCpu, WallClockAdvancesInNanoseconds)
{
    int64_t a = proc_wall_ns();
    struct timespec d = {0, 3000000};
    nanosleep(&d, nullptr);
    int64_t b = proc_wall_ns();
    EXPECT_GE(b - a, 3000000);
}

}  // namespace

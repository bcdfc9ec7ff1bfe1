// Process utilities (CPU time of a process, the CPU share between samples,
// terminate) and the semaphore wrappers, in the layout this file is compiled
// for. The IPC objects here are private (IPC_PRIVATE), so these tests never
// touch the system's fixed keys.
#include <cmath>
#include <ctime>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/time.h>

#include "qos_test_util.h"

using qos_test::run_child;
using qos_test::SegmentTest;

namespace {

// Checks CPU time readings, process endings and semaphore wrappers against real child processes
// and real kernel objects. Calls that may end their process run inside run_child, and the test
// then judges the exit status and the captured output. Objects and attachments left in the kernel
// are inspected from the test process, which outlives the child. The CPU tests connect the two
// sides through slot 0: start_child stores a sleeping child's pid there, and get_used_secs and
// profile are then asked about application 0.
class LAYOUT(CpuTime) : public SegmentTest {
protected:
    void TearDown() override
    {
        // The guard matters: child_ is -1 before the fork and after a failed one, and kill(-1,
        // ...) would signal every process this user may signal.
        if (child_ > 0) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
        }
        SegmentTest::TearDown();
    }
    // Starts a process named `name` that uses about `cpu_secs` of CPU and
    // then sleeps; returns once it sleeps. Its pid goes into slot 0.
    void start_child(const char *name, double cpu_secs)
    {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        child_ = fork();
        ASSERT_GE(child_, 0);
        if (child_ == 0) {
            prctl(PR_SET_NAME, name);
            // volatile keeps the compiler from dropping the additions. clock() counts the CPU time
            // of the child alone, which starts at zero after the fork, so a busy machine prolongs
            // the loop but not the CPU used.
            volatile double x = 0;
            while ((double)clock() / CLOCKS_PER_SEC < cpu_secs)
                x = x + 1.0;
            char ok = 1;
            if (write(fds[1], &ok, 1) != 1)
                _exit(1);
            for (;;)
                pause();
        }
        // With the parent's write end closed, a child that dies before writing leaves no writer;
        // the read then returns 0 and the assertion fails instead of blocking for ever.
        close(fds[1]);
        char ok = 0;
        ASSERT_EQ(read(fds[0], &ok, 1), 1);
        close(fds[0]);
        // The write's return and the way into pause() still cost the child
        // CPU; on a busy machine that can come after the test's first
        // reading. Wait until it is asleep, so its CPU time stays put.
        for (int i = 0; i < 5000 && process_state(child_) != 'S'; i++)
            usleep(1000);
        ASSERT_EQ(process_state(child_), 'S');
        rdata->application[0].rpid = child_;
    }
    // The state letter of a process (R, S, ...), or 0 when it cannot be read.
    static char process_state(pid_t pid)
    {
        char path[64], line[512];
        snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
        FILE *f = fopen(path, "r");
        if (f == nullptr)
            return 0;
        size_t n = fread(line, 1, sizeof line - 1, f);
        fclose(f);
        line[n] = 0;
        // The name stands in parentheses and may itself hold some, so the last ')' is the one that
        // ends it. In "12 (x) (y z) S 1" that is the one after z, and the state is two characters
        // on; the first ')' would give '('.
        const char *end = strrchr(line, ')');
        return end != nullptr && end[1] == ' ' ? end[2] : 0;
    }
    pid_t child_ = -1;
};

TEST_F(LAYOUT(CpuTime), NoProcessGivesMinusOneAndProfileZero)
{
    rdata->application[0].rpid = 0;
    EXPECT_EQ(get_used_secs(0), -1.0);
#ifdef QOS_ADAPTIVE_BUILD
    // Arbitrary marks: with no process to measure, profile must leave the previous sample as it
    // was, and any write would show.
    rdata->application[0].last_secs = 1.5;
    rdata->application[0].last_time = {7, 8};
    EXPECT_EQ(profile(0), 0.0);
    // The unary plus makes a temporary, so the macro binds its reference to that and not to the
    // field itself.
    EXPECT_EQ(+rdata->application[0].last_secs, 1.5);
    EXPECT_EQ(rdata->application[0].last_time.tv_sec, 7);
    EXPECT_EQ(rdata->application[0].last_time.tv_usec, 8);
#else
    // In this build the caller holds the previous sample and passes it in, where the adaptive
    // build keeps it in the application's slot.
    profile_t prof = {1.5, {7, 8}};
    EXPECT_EQ(profile(0, &prof), 0.0);
    EXPECT_EQ(+prof.last_secs, 1.5);
    EXPECT_EQ(prof.last_cpu.tv_sec, 7);
    EXPECT_EQ(prof.last_cpu.tv_usec, 8);
#endif
}

TEST_F(LAYOUT(CpuTime), ReadsTheCpuTimeOfAProcessWithAnAwkwardName)
{
    start_child("x) (y z", 0.3);
    auto r = run_child([] { printf("%.2f", get_used_secs(0)); });
    ASSERT_TRUE(r.returned) << r.out;
    double secs = atof(r.out.c_str());
    EXPECT_GE(secs, 0.3);
    // A loose upper bound that still catches a wrong unit: 0.3 s reported in hundredths would be
    // 30.
    EXPECT_LT(secs, 10.0);
}

TEST_F(LAYOUT(CpuTime), ProfileDividesCpuByWallTimeAndKeepsTheSample)
{
    start_child("sleeper", 0.05);
    double used = get_used_secs(0);
    ASSERT_GE(used, 0.0);
    struct timeval now;
    gettimeofday(&now, nullptr);
    qos_timeval_t two_ago = {(int32_t)now.tv_sec - 2, (int32_t)now.tv_usec};
#ifdef QOS_ADAPTIVE_BUILD
    // Fakes a previous sample 0.5 CPU seconds and 2 s ago, so the expected share is known: 0.5 / 2
    // = 0.25, or slightly less as wall time passes.
    rdata->application[0].last_secs = used - 0.5;
    rdata->application[0].last_time = two_ago;
    double share = profile(0);
    double kept = rdata->application[0].last_secs;
    int32_t kept_sec = rdata->application[0].last_time.tv_sec;
#else
    profile_t prof = {used - 0.5, two_ago};
    double share = profile(0, &prof);
    double kept = prof.last_secs;
    int32_t kept_sec = prof.last_cpu.tv_sec;
#endif
    struct timeval after;
    gettimeofday(&after, nullptr);
    // The microsecond part may be negative and still add up: from 3.9 s to 4.1 s gives 1 - 0.8 =
    // 0.2.
    double delay = (double)(after.tv_sec - now.tv_sec) + (after.tv_usec - now.tv_usec) / 1e6;
    // The sleeper uses no CPU meanwhile: 0.5 CPU seconds over 2 s and the
    // little wall time this test took since.
    EXPECT_LE(share, 0.25 + 1e-9);
    EXPECT_GE(share, 0.5 / (2.0 + delay) - 1e-9);
    // Exact equality holds because the sleeping child gains no CPU time between the two readings.
    EXPECT_EQ(kept, used);
    EXPECT_GE(kept_sec, (int32_t)now.tv_sec);
}

// ---------------------------------------------------------------------------
// terminate

class LAYOUT(Terminate) : public ::testing::Test {
protected:
    void SetUp() override
    {
        shm_ = shmget(IPC_PRIVATE, sizeof(shared_data_t), IPC_CREAT | 0600);
        deadline_ = semget(IPC_PRIVATE, DEADLINE_SEMS, IPC_CREAT | 0600);
        miss_ = semget(IPC_PRIVATE, MISS_SEMS, IPC_CREAT | 0600);
        ASSERT_GE(shm_, 0);
        ASSERT_GE(deadline_, 0);
        ASSERT_GE(miss_, 0);
    }
    void TearDown() override
    {
        // Kernel objects outlive the processes that use them, so they are removed here. Results
        // are ignored, since a test may have removed some already and the call then just fails.
        shmctl(shm_, IPC_RMID, nullptr);
        semctl(deadline_, 0, IPC_RMID);
        semctl(miss_, 0, IPC_RMID);
    }
    // In the child: take the objects as a manager or application would.
    void adopt() const
    {
        // These globals change only in the forked child, so the test process keeps its own values
        // and each case starts afresh.
        shmid = shm_;
        deadline_sem = deadline_;
        miss_sem = miss_;
        qos_set_pointers(static_cast<shared_data_t *>(shmat(shm_, nullptr, 0)));
    }
    bool shm_exists() const
    {
        struct shmid_ds ds;
        // Removing a segment that is still attached only marks it; it disappears at the last
        // detach. A false result therefore means both removed and detached by all.
        return shmctl(shm_, IPC_STAT, &ds) == 0;
    }
    // A semaphore's value is never negative, so -1 can only mean that the call failed, as it does
    // once the set is gone.
    static bool sem_exists(int id) { return semctl(id, 0, GETVAL) != -1; }

    int shm_ = -1, deadline_ = -1, miss_ = -1;
};

TEST_F(LAYOUT(Terminate), MainRemovesEveryObject)
{
    auto r = run_child([&] {
        adopt();
        terminate("main", nullptr);
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "[main]: Normal termination\n");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(shm_exists());
    EXPECT_FALSE(sem_exists(deadline_));
    EXPECT_FALSE(sem_exists(miss_));
}

TEST_F(LAYOUT(Terminate), MainPassesOverASetAlreadyGone)
{
    // The child still adopts the old id, so its removal of this set fails; that must go unreported
    // and must not keep the other two objects from being removed.
    semctl(miss_, 0, IPC_RMID);
    auto r = run_child([&] {
        adopt();
        terminate("main", "stopped");
    });
    // A parent sees only the low eight bits of an exit status, so -1 arrives as 255.
    EXPECT_EQ(r.status, 255) << "a reason is a failure";
    EXPECT_EQ(r.out, "[main]: stopped\n");
    // rfind with position 0 tests for a prefix; the system's error text after it is left open.
    EXPECT_EQ(r.err.rfind("main: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("error deleting"), std::string::npos);
    EXPECT_FALSE(shm_exists());
    EXPECT_FALSE(sem_exists(deadline_));
}

TEST_F(LAYOUT(Terminate), OtherNamesOnlyDetach)
{
    auto r = run_child([&] {
        adopt();
        terminate("3: tavo_exit", "why");
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "[3: tavo_exit]: why\n");
    EXPECT_EQ(r.err.rfind("3: tavo_exit: ", 0), 0u) << r.err;
    EXPECT_TRUE(shm_exists());
    EXPECT_TRUE(sem_exists(deadline_));
    EXPECT_TRUE(sem_exists(miss_));
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(shm_, IPC_STAT, &ds), 0);
    // The test process never attaches the segment, so the child's attachment was the only one.
    EXPECT_EQ(ds.shm_nattch, 0u);
}

// The cleanup runs once, with SIGALRM blocked and the segment still
// attached, and its result is the exit status.
int cleanup_calls = 0;
// Runs as terminate_cleanup and calls terminate again from within. That nested call must end the
// process without coming back here; a second entry would print "again" and spoil the expected
// output.
int cleanup_to_failure(int status)
{
    cleanup_calls++;
    sigset_t now;
    sigprocmask(SIG_BLOCK, nullptr, &now);
    // Reading the level through qdata works only while the segment is attached, so the 3 in the
    // output proves the order.
    printf("alarm %s, level %d, status %d\n", sigismember(&now, SIGALRM) ? "blocked" : "open",
           qdata->application[0].current_level, status);
    if (cleanup_calls > 1)
        printf("again\n");
    terminate("cleanup", "fails too");  // an ending inside the cleanup
}
int cleanup_passes(int status) { return status; }

TEST_F(LAYOUT(Terminate), CleanupRunsBeforeTheDetachAndSetsTheStatus)
{
    // The passing cleanup keeps the status that the reason gave, 0 or 255. In the last case the
    // status enters as 0 and the cleanup's own failure turns it into 255.
    struct {
        int (*cleanup)(int);
        const char *reason;
        int status;
        const char *out;
    } cases[] = {
        {cleanup_passes, nullptr, 0, "[4: tavo_exit]: Normal termination\n"},
        {cleanup_passes, "why", 255, "[4: tavo_exit]: why\n"},
        {cleanup_to_failure, nullptr, 255,
         "[4: tavo_exit]: Normal termination\nalarm blocked, level 3, status 0\n"
         "[cleanup]: fails too\n"},
    };
    for (const auto &c : cases) {
        auto r = run_child([&] {
            adopt();
            qdata->application[0].current_level = 3;
            terminate_cleanup = c.cleanup;
            terminate("4: tavo_exit", c.reason);
        });
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        struct shmid_ds ds;
        ASSERT_EQ(shmctl(shm_, IPC_STAT, &ds), 0);
        EXPECT_EQ(ds.shm_nattch, 0u);
    }
}

// A process that never obtained its objects has ids of -1: nothing to remove.
TEST_F(LAYOUT(Terminate), MainWithNothingObtainedOnlyPrints)
{
    auto r = run_child([] { terminate("main", nullptr); });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "[main]: Normal termination\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(shm_exists());
}

TEST_F(LAYOUT(Terminate), OpenPsinfoFailsThroughTerminate)
{
    // Linux has no psinfo file under /proc, so the open fails even for process 1, which exists.
    auto r = run_child([] { open_psinfo(1); });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "[open_psinfo]: Unable to open /proc/1/psinfo\n");
    EXPECT_EQ(r.err.rfind("open_psinfo: ", 0), 0u) << r.err;
}

// ---------------------------------------------------------------------------
// Semaphore wrappers

class LAYOUT(Sem) : public ::testing::Test {
protected:
    void SetUp() override
    {
        id_ = semget(IPC_PRIVATE, 2, IPC_CREAT | 0600);
        ASSERT_GE(id_, 0);
    }
    void TearDown() override { semctl(id_, 0, IPC_RMID); }
    int id_ = -1;
};

TEST_F(LAYOUT(Sem), PutCheckWait)
{
    // Two posts on semaphore 1 make 2 and one wait leaves 1, while semaphore 0 stays at 0, which
    // shows that the index is respected.
    EXPECT_EQ(sem_put(id_, 1), 0);
    EXPECT_EQ(sem_put(id_, 1), 0);
    EXPECT_EQ(sem_check(id_, 1), 2);
    EXPECT_EQ(sem_check(id_, 1), 2);  // reading takes nothing
    EXPECT_EQ(sem_check(id_, 0), 0);
    EXPECT_EQ(sem_wait(id_, 1), 0);
    EXPECT_EQ(sem_check(id_, 1), 1);
}

TEST_F(LAYOUT(Sem), DeleteTwiceReportsTheSecond)
{
    EXPECT_EQ(sem_delete(id_), 0);
    // Unlike the other wrappers, a failed delete returns -1 to its caller, so it can be called
    // here without a child.
    EXPECT_EQ(sem_delete(id_), -1);
}

// The handler receives nothing but the signal number, so the set's id has to reach it through a
// global.
int alarm_sem = -1;
volatile sig_atomic_t alarm_ticks = 0;

// The first tick only interrupts the wait; the second posts.
void on_alarm(int)
{
    alarm_ticks = alarm_ticks + 1;
    // Equality, not "2 or more", gives exactly one post although the timer goes on ticking: the
    // wait is interrupted at 20 ms, the post comes at about 40 ms, and the wait takes it, leaving
    // 0.
    if (alarm_ticks == 2) {
        struct sembuf op = {1, 1, 0};
        semop(alarm_sem, &op, 1);
    }
}

TEST_F(LAYOUT(Sem), WaitSurvivesInterruptionsAndTakesThePost)
{
    auto r = run_child(
        [&] {
            alarm_sem = id_;
            struct sigaction sa;
            memset(&sa, 0, sizeof sa);
            sa.sa_handler = on_alarm;  // no SA_RESTART: the wait sees EINTR
            sigaction(SIGALRM, &sa, nullptr);
            struct itimerval tv = {{0, 20000}, {0, 20000}};
            setitimer(ITIMER_REAL, &tv, nullptr);
            sem_wait(id_, 1);
            struct itimerval off = {{0, 0}, {0, 0}};
            setitimer(ITIMER_REAL, &off, nullptr);
            printf("%d", (int)alarm_ticks);
        },
        60);
    ASSERT_TRUE(r.returned) << r.out << r.err;
    // More ticks may arrive between the post and the disarming of the timer, so 2 is only the
    // lower bound.
    EXPECT_GE(atoi(r.out.c_str()), 2);
    EXPECT_EQ(sem_check(id_, 1), 0);
}

TEST_F(LAYOUT(Sem), FailuresEndThroughTerminate)
{
    // With the set gone, the system call under each wrapper fails. Each case needs its own child,
    // because the wrapper ends the process that called it.
    semctl(id_, 0, IPC_RMID);
    struct {
        int which;
        const char *out, *err;
    } cases[] = {
        {0, "[error calling semop]: sem_wait\n", "error calling semop: "},
        {1, "[error calling semop]: sem_put\n", "error calling semop: "},
        {2, "[error calling semctl]: sem_check\n", "error calling semctl: "},
    };
    for (const auto &c : cases) {
        auto r = run_child([&] {
            if (c.which == 0)
                sem_wait(id_, 0);
            else if (c.which == 1)
                sem_put(id_, 0);
            else
                sem_check(id_, 0);
        });
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    }
}

}  // namespace

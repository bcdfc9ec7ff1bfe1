// Wallclock tests: millisecond clock, delta, and the timer list served by the
// real ITIMER_REAL / SIGALRM of the test process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <vector>

#include "fresh_process.h"
#include "timing.h"

namespace {

// Waits (bounded, generous) until cond() holds; alarms keep arriving meanwhile.
template <typename F>
bool wait_for(F cond, double secs = 20.0) {
    double end = Wallclock::current() + secs;
    while (!cond()) {
        if (Wallclock::current() > end) return false;
        usleep(1000);
    }
    return true;
}

std::vector<unsigned int> active_ids() {
    std::vector<unsigned int> ids;
    for (WCtimer *t = WCtimer_activeList; t; t = t->next) ids.push_back(t->id);
    return ids;
}

itimerval running_timer() {
    itimerval v;
    getitimer(ITIMER_REAL, &v);
    return v;
}

// Holds SIGALRM back while a test looks at the periods, so an alarm on a
// loaded machine cannot apply a pending period between two steps.
struct AlarmBlocked {
    sigset_t old;
    AlarmBlocked() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGALRM);
        sigprocmask(SIG_BLOCK, &set, &old);
    }
    ~AlarmBlocked() { sigprocmask(SIG_SETMASK, &old, nullptr); }
};

void clear_all() {
    while (WCtimer_activeList) Wallclock::clearitimer(WCtimer_activeList->id);
}

void noop(unsigned int, void *) {}

volatile int ticks[8];
volatile int wrong_user = 0;
// Runs in the signal handler: counts and notes, asserts nothing.
void count_tick(unsigned int id, void *user) {
    ticks[id % 8]++;
    if (user != (void *)&ticks) wrong_user = 1;
}

// Clears its own timer the first time it runs.
void clear_self(unsigned int id, void *user) {
    ++*static_cast<volatile int *>(user);
    Wallclock::clearitimer(id);
}

class WallclockTimers : public ::testing::Test {
protected:
    void SetUp() override { clear_all(); }
    void TearDown() override { clear_all(); }
};

}  // namespace

double monotonic_secs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

// The clock is the monotonic one, which no setting of the system's time
// moves: frame times never come out negative or huge.
TEST(WallclockClock, CurrentIsTheMonotonicClockInWholeMilliseconds) {
    double before = monotonic_secs();
    double c = Wallclock::current();
    double after = monotonic_secs();
    double ms = c * 1000.0;
    EXPECT_NEAR(ms, std::round(ms), 1e-3);
    EXPECT_GE(c, std::floor(before * 1000.0) / 1000.0 - 1e-9);
    EXPECT_LE(c, after);
}

TEST(WallclockClock, DeltaMeasuresFromStartAndStoresNow) {
    double t0 = Wallclock::current() - 0.25;
    double t1 = 0;
    double d = Wallclock::delta(t0, t1);
    EXPECT_NEAR(d, t1 - t0, 1e-9);  // no overhead measured in this process
    EXPECT_GE(d, 0.25);

    // One variable as both marks: the time since its old value, then now.
    double mark = t0;
    double d2 = Wallclock::delta(mark, mark);
    EXPECT_GE(mark, t1);
    EXPECT_NEAR(d2, mark - t0, 1e-9);
}

TEST(WallclockClock, OverheadIsSmallAndTakenOffLaterDeltas) {
    in_fresh_process([] {
        Wallclock::compute_overhead();
        double t0 = Wallclock::current(), t1 = 0;
        double d = Wallclock::delta(t0, t1);
        double overhead = (t1 - t0) - d;
        EXPECT_GE(overhead, 0.0);
        EXPECT_LT(overhead, 0.01);
    });
}

TEST_F(WallclockTimers, IdsStartAtOneAndClearedIdsAreReused) {
    in_fresh_process([] {
        EXPECT_EQ(Wallclock::setitimer(100, nullptr, noop), 1u);
        EXPECT_EQ(Wallclock::setitimer(50, nullptr, noop), 2u);
        EXPECT_EQ(active_ids(), (std::vector<unsigned int>{1, 2}));
        Wallclock::clearitimer(2);
        EXPECT_EQ(Wallclock::setitimer(70, nullptr, noop), 2u);
        EXPECT_EQ(Wallclock::setitimer(30, nullptr, noop), 3u);
        clear_all();
    });
}

TEST_F(WallclockTimers, FirstTimerArmsIntervalTimerAtItsPeriod) {
    struct Case {
        unsigned long msec;
        long sec, usec;
    };
    for (Case c : {Case{1500, 1, 500000}, Case{2000, 2, 0}, Case{250, 0, 250000}}) {
        SCOPED_TRACE(c.msec);
        unsigned int id = Wallclock::setitimer(c.msec, nullptr, noop);
        itimerval v = running_timer();
        EXPECT_EQ(v.it_interval.tv_sec, c.sec);
        EXPECT_EQ(v.it_interval.tv_usec, c.usec);
        EXPECT_GT(v.it_value.tv_sec * 1000000L + v.it_value.tv_usec, 0);
        EXPECT_EQ(WCtimer_timeout, c.msec);
        EXPECT_EQ(WCtimerNew_timeout, 0u);
        Wallclock::clearitimer(id);
        v = running_timer();
        EXPECT_EQ(v.it_value.tv_sec, 0);
        EXPECT_EQ(v.it_value.tv_usec, 0);
        EXPECT_EQ(WCtimer_timeout, 0u);
    }
}

TEST_F(WallclockTimers, ListKeepsLongestFirstAndNewTimerAheadOfEqualOnes) {
    unsigned int a = Wallclock::setitimer(100, nullptr, noop);
    unsigned int b = Wallclock::setitimer(300, nullptr, noop);
    unsigned int c = Wallclock::setitimer(200, nullptr, noop);
    unsigned int d = Wallclock::setitimer(100, nullptr, noop);
    unsigned int e = Wallclock::setitimer(400, nullptr, noop);
    EXPECT_EQ(active_ids(), (std::vector<unsigned int>{e, b, c, d, a}));
}

TEST_F(WallclockTimers, ShorterTimerIsPendingUntilTheNextAlarm) {
    unsigned int slow, fast;
    {
        AlarmBlocked held;
        slow = Wallclock::setitimer(100, nullptr, noop);
        fast = Wallclock::setitimer(50, nullptr, noop);
        EXPECT_EQ(WCtimer_timeout, 100u);
        EXPECT_EQ(WCtimerNew_timeout, 50u);
        EXPECT_EQ(running_timer().it_interval.tv_usec, 100000);
    }
    ASSERT_TRUE(wait_for([] { return WCtimerNew_timeout == 0; }));
    EXPECT_EQ(WCtimer_timeout, 50u);
    EXPECT_EQ(running_timer().it_interval.tv_usec, 50000);

    // Clearing the shortest timer makes the next shortest pending.
    AlarmBlocked held;
    Wallclock::clearitimer(fast);
    EXPECT_EQ(WCtimerNew_timeout, 100u);
    // Clearing the last one stops the interval timer.
    Wallclock::clearitimer(slow);
    EXPECT_EQ(WCtimer_timeout, 0u);
    EXPECT_EQ(WCtimerNew_timeout, 0u);
    EXPECT_EQ(running_timer().it_value.tv_usec, 0);
}

TEST_F(WallclockTimers, PendingPeriodFollowsTheShortestActiveTimer) {
    AlarmBlocked held;
    // A shorter pending period is not replaced by a longer new timer.
    Wallclock::setitimer(100, nullptr, noop);
    Wallclock::setitimer(50, nullptr, noop);
    Wallclock::setitimer(70, nullptr, noop);
    EXPECT_EQ(WCtimerNew_timeout, 50u);
    clear_all();

    // After the shortest is cleared, a new timer between the running and the
    // pending period becomes the pending one.
    unsigned int fast = Wallclock::setitimer(40, nullptr, noop);
    Wallclock::setitimer(100, nullptr, noop);
    Wallclock::clearitimer(fast);
    EXPECT_EQ(WCtimerNew_timeout, 100u);
    Wallclock::setitimer(70, nullptr, noop);
    EXPECT_EQ(WCtimerNew_timeout, 70u);
}

TEST_F(WallclockTimers, ClearingAnUnknownIdChangesNothing) {
    AlarmBlocked held;
    unsigned int a = Wallclock::setitimer(100, nullptr, noop);
    unsigned int b = Wallclock::setitimer(50, nullptr, noop);
    Wallclock::clearitimer(b + 100);
    EXPECT_EQ(active_ids(), (std::vector<unsigned int>{a, b}));
    EXPECT_EQ(WCtimerNew_timeout, 50u);
}

TEST_F(WallclockTimers, DueTimersRunTheirCallbacksWithIdAndUserData) {
    for (auto &t : ticks) t = 0;
    unsigned int a = Wallclock::setitimer(10, (void *)&ticks, count_tick);
    unsigned int b = Wallclock::setitimer(30, (void *)&ticks, count_tick);
    ASSERT_TRUE(wait_for([&] { return ticks[a % 8] >= 6 && ticks[b % 8] >= 2; }));
    Wallclock::clearitimer(a);
    Wallclock::clearitimer(b);
    int after = ticks[a % 8];
    usleep(50000);
    EXPECT_EQ(ticks[a % 8], after);  // stopped
    EXPECT_EQ(wrong_user, 0);
}

TEST_F(WallclockTimers, CallbackMayClearItsOwnTimer) {
    for (auto &t : ticks) t = 0;
    volatile int once = 0;
    Wallclock::setitimer(10, (void *)&once, clear_self);
    unsigned int other = Wallclock::setitimer(10, (void *)&ticks, count_tick);
    ASSERT_TRUE(wait_for([&] { return ticks[other % 8] >= 5; }));
    EXPECT_EQ(once, 1);
    EXPECT_EQ(active_ids(), (std::vector<unsigned int>{other}));
}

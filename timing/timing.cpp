// Wallclock: millisecond wall clock and periodic timers on ITIMER_REAL.
//
// The timers share the process's one real-time interval timer: it runs at the
// shortest active interval, and every SIGALRM serves the timers that are due.
// A shorter period that a change calls for is kept pending and applied by the
// next alarm, so a running period is never cut short mid-way.
#include "timing.h"

#include <signal.h>
#include <sys/time.h>
#include <time.h>

#include <cstdlib>

WCtimer *WCtimer_activeList = nullptr;
WCtimer *WCtimer_freeList = nullptr;
volatile unsigned int WCtimer_timeout = 0;
volatile unsigned int WCtimerNew_timeout = 0;

static double _etime_overhead = 0.0;

// Bumped by every change of the active list, so the alarm handler notices
// when a callback set or cleared timers while it walked the list.
static volatile sig_atomic_t list_changes = 0;

// Whole milliseconds of the monotonic clock as seconds. A monotonic clock,
// not the time of day: a step of the system's time must not show up as a
// negative or huge frame time.
static double now_msecs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)(ts.tv_nsec / 1000000) / 1000.0;
}

double Wallclock::current() { return now_msecs(); }

double Wallclock::delta(const double &t0, double &t1) {
    double now = now_msecs();
    double start = t0;
    t1 = now;
    return now - (start + _etime_overhead);
}

void Wallclock::compute_overhead() {
    double x[10];
    for (int i = 0; i < 10; i++) {
        double mark = current();
        x[i] = 0;
        for (int j = 0; j < 10; j++) x[i] += delta(mark, mark);
    }
    double emin = 1e20;
    for (int i = 0; i < 10; i++)
        if (x[i] < emin) emin = x[i];
    _etime_overhead = emin / 10;
}

// Runs the interval timer at msec milliseconds (first expiry and repeat); 0 stops it.
static void SetItimer(unsigned int msec) {
    struct itimerval v;
    v.it_value.tv_sec = msec / 1000;
    v.it_value.tv_usec = (msec % 1000) * 1000;
    v.it_interval = v.it_value;
    ::setitimer(ITIMER_REAL, &v, nullptr);
    WCtimer_timeout = msec;
}

static void alarmhand(int) {
    double now = Wallclock::current();
    // A callback that changes the list sends the walk back to the head; the
    // timers served so far are then no longer due. The bound keeps a callback
    // that changes the list on every call from holding the handler for ever.
    int restarts = 0;
    sig_atomic_t seen = list_changes;
    WCtimer *t = WCtimer_activeList;
    while (t) {
        WCtimer *next = t->next;
        if (now >= t->timeout) {
            t->func(t->id, t->userdata);
            t->timeout = now + t->interval_seconds;
            if (list_changes != seen && restarts < 64) {
                restarts++;
                seen = list_changes;
                next = WCtimer_activeList;
            }
        }
        t = next;
    }
    if (WCtimerNew_timeout != 0) {
        SetItimer(WCtimerNew_timeout);
        WCtimerNew_timeout = 0;
    }
    signal(SIGALRM, alarmhand);
}

// Keeps SIGALRM out while the list and the periods change.
static void block_alarm(sigset_t *old) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    sigprocmask(SIG_BLOCK, &set, old);
}

static void restore_alarm(const sigset_t *old) { sigprocmask(SIG_SETMASK, old, nullptr); }

unsigned int Wallclock::setitimer(unsigned long msec, void *user, WallclockCB cback) {
    static unsigned int ntimers = 1;
    sigset_t old;
    block_alarm(&old);

    WCtimer *t;
    if (WCtimer_freeList) {
        t = WCtimer_freeList;
        WCtimer_freeList = t->next;
    } else {
        t = static_cast<WCtimer *>(calloc(1, sizeof(WCtimer)));
        if (!t) abort();
        t->id = ntimers++;
    }
    t->userdata = user;
    t->func = cback;
    t->interval_msecs = (unsigned int)msec;
    t->interval_seconds = (unsigned int)msec / 1000.0;
    t->timeout = current() + t->interval_seconds;
    t->next = nullptr;

    // Descending intervals; a new timer goes ahead of equal ones.
    WCtimer **link = &WCtimer_activeList;
    while (*link && (*link)->interval_seconds > t->interval_seconds) link = &(*link)->next;
    t->next = *link;
    *link = t;
    list_changes = list_changes + 1;

    unsigned int ms = t->interval_msecs;
    if (WCtimer_timeout == 0) {
        WCtimerNew_timeout = 0;
        signal(SIGALRM, alarmhand);
        SetItimer(ms);
    } else if (WCtimerNew_timeout != 0) {
        // A period is already pending: keep whichever is shorter, so the
        // timer ends up at the shortest active interval.
        if (ms < WCtimerNew_timeout) WCtimerNew_timeout = ms;
    } else if (ms < WCtimer_timeout) {
        WCtimerNew_timeout = ms;
    }
    unsigned int id = t->id;
    restore_alarm(&old);
    return id;
}

void Wallclock::clearitimer(unsigned int id) {
    sigset_t old;
    block_alarm(&old);
    WCtimer *prev = nullptr;
    WCtimer *t = WCtimer_activeList;
    while (t && t->id != id) {
        prev = t;
        t = t->next;
    }
    if (!t) {
        restore_alarm(&old);
        return;
    }
    bool was_last = t->next == nullptr;
    if (prev)
        prev->next = t->next;
    else
        WCtimer_activeList = t->next;
    t->next = WCtimer_freeList;
    WCtimer_freeList = t;
    list_changes = list_changes + 1;

    if (!WCtimer_activeList) {
        SetItimer(0);
        WCtimerNew_timeout = 0;  // nothing left to apply it to
    } else if (was_last) {
        WCtimerNew_timeout = prev->interval_msecs;
    }
    restore_alarm(&old);
}

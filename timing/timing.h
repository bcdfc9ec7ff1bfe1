// Wallclock: a millisecond clock, a self-correcting difference and a
// list of periodic millisecond timers served by the process's one real-time
// interval timer (SIGALRM).
#pragma once

// Timer callback: the timer's id and the user pointer given to setitimer.
typedef void (*WallclockCB)(unsigned int id, void *user);

// One timer record; records of cleared timers wait on the free list.
struct WCtimer {
    WCtimer *next;
    unsigned int interval_msecs;
    double interval_seconds;
    double timeout;  // absolute time of the next expiry, on the scale of current()
    WallclockCB func;
    unsigned int id;
    void *userdata;
};

// Active timers, longest interval first.
extern WCtimer *WCtimer_activeList;
// Records of cleared timers, reused by Wallclock::setitimer.
extern WCtimer *WCtimer_freeList;
// Period (ms) the interval timer runs at; 0 when it is stopped.
extern volatile unsigned int WCtimer_timeout;
// Period (ms) to apply at the next alarm; 0 when none is pending.
extern volatile unsigned int WCtimerNew_timeout;

class Wallclock {
public:
    // Seconds of the monotonic clock (from an arbitrary start, never set
    // back), in steps of one millisecond.
    static double current();
    // Seconds from t0 to now, less the measured cost of a call; stores now in t1.
    // t0 is read before t1 is written, so one variable may be passed as both.
    static double delta(const double &t0, double &t1);
    // Measures the cost of one delta() call and subtracts it from later ones.
    static void compute_overhead();
    // Starts a periodic timer of msec milliseconds; returns its id (from 1).
    static unsigned int setitimer(unsigned long msec, void *user, WallclockCB cback);
    // Stops the timer with that id; an id that is not active changes nothing.
    static void clearitimer(unsigned int id);
};

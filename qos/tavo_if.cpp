// QoS application runtime, adaptive-player build (the one qos_player runs):
// joins the manager, runs the period loop (tavo_core.cpp) and ends the run
// after the number of periods the manager set in rdata. It writes no files;
// its only records are those in the shared segment.
#ifndef QOS_ADAPTIVE_BUILD
#error "tavo_if.cpp is the adaptive-player build's runtime"
#endif

#include <cstdio>

#include "tavo.h"

void tavo_flush_ticks(void) {}

bool tavo_close_records(void) { return true; }

void tavo_init(int argc, char **argv)
{
    tavo_begin();
    get_tavo_options(argc, argv);
    tavo_join_ipc();
    get_app(DEFAULT_APP_FILE);
    // The manager stores the id of an application it starts; one started by
    // hand stores its own, which the manager's CPU sampling reads.
    tavo_claim_slot();
    rdata->application[proc_num].going = 1;
}

void tavo_leave_segment(void)
{
    qdata->application[proc_num].current_level = LEVEL_GONE;
    update_qdata(bdata, qdata);
}

void tavo_exit(void)
{
    static char name[32];
    tavo_leave_segment();
    snprintf(name, sizeof name, "%d: tavo_exit", proc_num + 1);
    terminate(name, nullptr);
}

// Decision step and QoS state recomputation (work in progress).
#include "qos.h"

void update_qdata(void) {}
int update_qdata(bds_t *, qos_t *) { return 0; }
void all_highest(void) {}
void dump_qdata(void) {}
void dump_qdata2(void) {}
void get_options(int, char **, bds_t *, char **) {}
void get_apps(const char *) {}
void dump_bdata(void) {}
void act(int, double) {}
boole misser(int) { return TRUE; }
double myrandom(double dmin, double) { return dmin; }

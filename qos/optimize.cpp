// OPTIMAL search (work in progress).
#include "qos.h"

const uint32_t mypow[MAX_APPS + 1] = {1u, 10u, 100u, 1000u, 10000u, 100000u,
                                      1000000u, 10000000u, 100000000u, 1000000000u, 0u};
uint32_t myincr(uint32_t j) { return j + 1; }
boole optimize(int, double) { return FALSE; }

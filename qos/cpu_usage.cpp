// FAIR rule (work in progress).
#include "qos.h"

boole cpu_usage(int, double) { return FALSE; }

// CONSTRAINED OPTIMAL (work in progress).
#include "qos.h"

boole optimize_one_move(int, double) { return FALSE; }

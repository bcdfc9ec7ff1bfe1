// The shared globals of every QoS process: the attached segment, its four
// parts and the IPC ids. The pointers are null and the ids -1 (never
// obtained) until the process attaches.
#include "qos.h"

shared_data_t *shared_data = nullptr;
run_t *rdata = nullptr;
out_t *odata = nullptr;
qos_t *qdata = nullptr;
bds_t *bdata = nullptr;
int shmid = -1;
int deadline_sem = -1;
int miss_sem = -1;

void qos_set_pointers(shared_data_t *seg)
{
    shared_data = seg;
    if (seg == nullptr) {
        rdata = nullptr;
        odata = nullptr;
        qdata = nullptr;
        bdata = nullptr;
        return;
    }
    rdata = &seg->rdata;
    odata = &seg->odata;
    qdata = &seg->qdata;
    bdata = &seg->bdata;
}

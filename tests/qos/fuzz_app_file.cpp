// libFuzzer target: the manager's reader of the application-parameter file
// on arbitrary text. Whatever the text, the reads must stay inside the
// tables and the reader must return.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qos.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static shared_data_t *seg = static_cast<shared_data_t *>(calloc(1, sizeof(shared_data_t)));
    memset(&seg->bdata, 0, sizeof seg->bdata);
    qos_set_pointers(seg);
    FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (f == nullptr)
        return 0;
    qos_read_app_file(f, "fuzz_input", "", false, bdata);
    fclose(f);
    if (bdata->num_apps >= 0 && bdata->num_apps <= MAX_APPS) {
        update_qdata();
        all_highest();
    }
    return 0;
}

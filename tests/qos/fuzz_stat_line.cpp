// libFuzzer target: the process status line parser on arbitrary text.
#include <cstdint>
#include <string>

#include "qos.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string line(reinterpret_cast<const char *>(data), size);
    int utime = 0, stime = 0;
    int n = qos_parse_stat(line.c_str(), &utime, &stime);
    if (n < 0 || n > 17)
        __builtin_trap();
    return 0;
}

// The receive path with a CRC and scrambling, recomputed after mutation so inputs get past them.
#include "rudpfuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    rudpfuzz::Run(data, size, true);
    return 0;
}

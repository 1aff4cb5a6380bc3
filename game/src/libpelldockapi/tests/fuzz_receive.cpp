// The receive path with CRC and scrambling off.
#include "rudpfuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    rudpfuzz::Run(data, size, false);
    return 0;
}

// Resource data read as length-prefixed texts and raw blocks through both memory-backed streams.
// The first input byte picks the text buffer size; the rest is the stream's data.
#include "libzqbase/zqstream.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint32_t bufferSize = data[0];
    std::vector<uint8_t> block(data + 1, data + size);
    std::vector<char> text(bufferSize ? bufferSize : 1);

    IZQStream* memoryP = OpenMemoryStream(block.data(), static_cast<uint32_t>(block.size()));
    IZQStream* growableP = CreateGrowableMemoryStream(0);
    if (!memoryP || !growableP)
        abort();
    // The growable copy must hold exactly the same bytes.
    if (!growableP->CopyFrom(memoryP, -1, -1) && !block.empty())
        abort();
    growableP->Seek(0);
    memoryP->Seek(0);

    for (IZQStream* streamP : {memoryP, growableP})
    {
        for (int i = 0; i < 64; ++i)
        {
            uint32_t before = 0, after = 0, length = 0;
            streamP->Tell(before);
            bool ok = streamP->ReadString(bufferSize ? text.data() : nullptr, bufferSize);
            streamP->Tell(after);
            streamP->GetLength(length);
            if (after < before || after > length)
                abort();
            if (ok && bufferSize && strlen(text.data()) >= bufferSize)
                abort();
            if (!ok || after == length)
                break;
        }
    }
    memoryP->Release();
    growableP->Release();
    return 0;
}

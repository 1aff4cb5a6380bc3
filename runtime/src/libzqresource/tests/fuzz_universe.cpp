// A universe file from the input, loaded, looked up, reloaded against its own definitions (merge
// mode) and freed.
#include "libzqbase/zqstream.h"
#include "libzqresource/universedata.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> bytes(data, data + size);
    for (int pass = 0; pass < 2; ++pass)
    {
        CZQMemoryStream stream(bytes.data(), static_cast<uint32_t>(bytes.size()));
        GetUniverseData().Load(&stream);
        for (uint32_t id : {0u, 1u, 7u, 0xFFFFu, 0x10007u})
            if (const char* nameP = FindUniverseMetrFilename(id))
                (void)nameP[0];
        for (CZQUniverseRecord* recordP : GetUniverseData().GetRecords())
        {
            if (CZQUniverseEntry* entryP = recordP->FindEntry("Filename"))
                (void)entryP->m_Values.front().GetText();
        }
    }
    FreeUniverseData();
    return 0;
}

// Feeds the control-file reader with arbitrary documents (the signature check off, so the
// parser itself is reached). The first byte picks how the document is read.
#include "mendrel/controlfile.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool s_logOpen = Mendrel_EnableDiagnostics("/dev/null", false);
    (void)s_logOpen;
    if (size == 0)
        return 0;
    CControlFileLoad how;
    how.m_infoOnly = (data[0] & 1) != 0;
    how.m_prev = (data[0] & 2) == 0;
    how.m_runKind = (data[0] & 4) ? 2 : 1;
    CPatchFileMap map;
    CControlFileInfo info;
    ParseControlDocument(reinterpret_cast<const char*>(data + 1), size - 1, map, info, how, false, "fuzz");
    return 0;
}

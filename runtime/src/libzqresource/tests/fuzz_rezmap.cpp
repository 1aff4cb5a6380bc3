// A resource map from the input, loaded by Init, and every entry it lists requested through the
// typed and the raw path against one data file "d" (stored and deflated bytes).
#include "libzqbase/consolevar.h"
#include "libzqbase/zqstream.h"
#include "libzqresource/rezmgr.h"

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A single instance serves every type, so it keeps no state of its own between calls.
class CFuzzHandler : public IZQRezHandler
{
public:
    CZQRezNode* CreateNode() override { return new CZQRezNode(); }
    void UnloadNode(CZQRezNode* nodeP) override
    {
        // The header's contract: a node is destroyed here when the manager owns it, otherwise it
        // stays with whoever supplied it.
        if (nodeP->m_OwnedByMgr)
            delete nodeP;
    }
    bool LoadNode(CZQRezNode*, IZQStream* streamP, uint32_t size) override
    {
        uint8_t piece[4096];
        // The size can come straight from the input and reach 4 GB, so at most 1 MiB is read per
        // node. A size of 5000 takes two reads, 4096 and then 904 bytes.
        uint32_t left = size < (1u << 20) ? size : (1u << 20);
        while (left > 0)
        {
            uint32_t want = left < sizeof(piece) ? left : static_cast<uint32_t>(sizeof(piece));
            // A short read means the stream ended before the promised size, and the load is
            // reported as failed.
            if (streamP->Read(piece, want) != want)
                return false;
            left -= want;
        }
        return true;
    }
};

bool WriteFile(const std::string& path, const uint8_t* dataP, size_t size)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    if (size)
        std::fwrite(dataP, 1, size, f);
    std::fclose(f);
    return true;
}

uint32_t Le32(const uint8_t* p)
{
    // The top byte is widened first because shifting a value of 128 or more left by 24 would not
    // fit in an int.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// A fresh directory holding the data file "d"; made again whenever something outside removed it.
std::string MakeRoot()
{
    char pattern[] = "/tmp/zqrezfuzz.XXXXXX";
    if (!mkdtemp(pattern))
        std::abort();
    std::string root = std::string(pattern) + "/";
    // 64 stored bytes, then 4000 bytes deflated.
    std::vector<uint8_t> plain(4000);
    // i * 31 alone repeats every 256 bytes; adding i >> 6 changes each repeat, so byte 0 is 0 and
    // byte 256 is 4.
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<uint8_t>(i * 31 + (i >> 6));
    // In and out value: the room available before compress, the bytes really written after it.
    // That is why the file is resized twice.
    uLongf packedSize = compressBound(4000);
    std::vector<uint8_t> file(64, 0x42);
    file.resize(64 + packedSize);
    compress(file.data() + 64, &packedSize, plain.data(), 4000);
    file.resize(64 + packedSize);
    if (!WriteFile(root + "d", file.data(), file.size()))
        std::abort();
    return root;
}

void SetUpOnce()
{
    static bool s_done = false;
    if (s_done)
        return;
    s_done = true;
    static CFuzzHandler s_handler;
    for (uint32_t type = 0; type < ZQREZ_TYPE_COUNT; ++type)
        g_RezMgr.RegisterHandler(type, &s_handler);
    // Both variables are set before the first Init of the process.
    static_cast<CConsoleInt*>(CConsoleVar::Find("RezMgr_Run_Prefetch_LoaderThread"))->SetValue(0);
    static_cast<CConsoleInt*>(CConsoleVar::Find("RezMgr_UnCompress_Buffer_Size"))->SetValue(100);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SetUpOnce();
    // Built before s_cleanup and therefore destroyed after it, so the path is still valid when the
    // cleanup removes the directory.
    static std::string s_root = MakeRoot();
    // The directory goes with the process.
    static struct Cleanup
    {
        ~Cleanup()
        {
            std::error_code ec;
            std::filesystem::remove_all(s_root, ec);
        }
    } s_cleanup;
    if (!WriteFile(s_root + "rezmap.zqb", data, size))
    {
        s_root = MakeRoot();
        if (!WriteFile(s_root + "rezmap.zqb", data, size))
            std::abort();
    }
    const std::string& root = s_root;
    if (!g_RezMgr.Init(root.c_str()))
        return 0;

    // The ids the input's entry block names, as far as its sizes can be read.
    std::vector<uint32_t> ids = {0, 0x3E000000};
    if (size >= 32)
    {
        // 32 is the 20-byte header plus three sizes, and 8192 is 1024 slots of 8 bytes. Name sizes
        // of 8 and 4 put the entries at 8236. The sum is 64-bit so that two huge sizes cannot wrap
        // round to a small offset.
        uint64_t entriesAt = 32 + static_cast<uint64_t>(Le32(data + 20)) + Le32(data + 24) + 8192;
        // The id is the first field of each 56-byte entry, so four readable bytes are enough.
        for (uint64_t at = entriesAt; at + 4 <= size && ids.size() < 200; at += 56)
            ids.push_back(Le32(data + at));
    }
    for (uint32_t id : ids)
    {
        if (g_RezMgr.GetResource(id, 0, nullptr))
            g_RezMgr.ReleaseResource(id, true);
        if (IZQStream* streamP = g_RezMgr.OpenResourceFile(id))
        {
            uint8_t piece[64];
            streamP->Read(piece, sizeof(piece));
            g_RezMgr.CloseResourceFile(id, streamP);
        }
    }
    // Init returns at once while the manager is initialised, so without this the next input's map
    // would not be loaded.
    g_RezMgr.Term();
    return 0;
}

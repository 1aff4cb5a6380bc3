/*
 * Turns resource ids into loaded nodes by finding the id in a chain of maps, reading its bytes
 * from disk and passing them to the handler registered for its type. GetResource keeps the nodes
 * it creates in a hash table, and ReleaseResource parks them on a dead list, newest first, until
 * count or size limits push them out. A loader thread can read bytes ahead into two chunked
 * arenas, which LoadNode tries before opening a file. Three locks matter most on the data path:
 * one per map for cached files, one for prefetched data and one for the request queue. Init must
 * succeed before use, and Term stops the loader before it frees the maps.
 */
#include "libzqresource/rezmgr.h"

#include "libzqbase/consolevar.h"
#include "libzqbase/outputredir.h"
#include "libzqbase/zqstream.h"
#include "libzqkernel/zqsysthread.h"
#include "platform/clock/clock.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

namespace {

// Init sizes m_UncompressBuffer with this value. Zero means no shared buffer, so ReadStored
// allocates one for each read, and a negative value makes Init fail.
CConsoleInt s_prefetchBufferSize("RezMgr_Prefetch_Buffer_Size", 250000, "", 2);
// First output size that Expand tries, in bytes. Zero or less makes it start from four times the
// stored size plus 64.
CConsoleInt s_uncompressBufferSize("RezMgr_UnCompress_Buffer_Size", 1000000, "", 2);
CConsoleInt s_deadRezMem("RezMgr_Dead_Rez_Mem", 8000000, "", 2);
// At 0, TrimDeadList unloads a released resource straight away, whatever room the memory limit
// still leaves.
CConsoleInt s_deadRezCount("RezMgr_Dead_Rez_Count", 0, "", 2);
CConsoleInt s_noLoadTextures("No_Load_Textures", 0, "", 2);
CConsoleInt s_noLoadProps("No_Load_Props", 0, "", 2);
CConsoleInt s_fileCacheSizeOverride("RezMgr_FileCache_Size_Override", -1, "No Description.", 0);
CConsoleInt s_cachedFileReport("CachedFileReport", 0, "No Description.", 0);
CConsoleInt s_preAllocSubAllocs("PreAlloc_SubAllocs", 2, "Allows the sub-allocators to pre-alloc", 2);
CConsoleInt s_subAllocDebugProfile("SubAlloc_DebugProfile", 0, "No Description.", 0);
CConsoleInt s_subAllocDisable("SubAlloc_Disable", 0, "No Description.", 0);
CConsoleInt s_disableFileCache("RezMgr_Disable_FileCache", 0, "", 0);
CConsoleInt s_maxPrefetchMsPerFrame("RezMgr_Max_Prefetch_MSs_Per_Frame", 20, "", 0);
CConsoleInt s_quickRezPackInDebug("RezMgr_QuickRezPack_In_Debug", 1, "", 0);
CConsoleInt s_runPrefetchLoader("RezMgr_Run_Prefetch_LoaderThread", 1, "", 2);
CConsoleInt s_timeSliceForPrefetching("RezMgr_TimeSlice_For_Prefetching", 10, "", 2);
CConsoleInt s_prefetchChunkSize("RezMgr_Prefetch_MemStream_Chunk_Size", 16384, "", 2);
CConsoleInt s_prefetchChunkCount("RezMgr_Prefetch_MemStream_Chunk_Count", 512, "", 2);
// Counted in calls to ProcessPrefetchCompletions, since that is what advances m_PrefetchTick.
CConsoleInt s_prefetchFreeFrameCount("RezMgr_Prefetch_MemStream_Free_FrameCount", 150, "", 2);
CConsoleInt s_prefetchFlushQueue("RezMgr_Prefetch_Flush_Queue", 0, "", 2);
CConsoleInt s_prefetchForceFail("RezMgr_Prefetch_Force_Fail", 0, "", 2);

constexpr uint32_t kPrivateIdBase = 0xFE000000u;
constexpr int kRequestNodes = 64;
constexpr int kMaxFlush = 100000;
// After this many stale evictions for one placement, PlaceInArena evicts by least recent use
// without looking at age.
constexpr int kStaleEvictionsPerPass = 5;
// Expansion bounds: deflate cannot expand beyond about 1032:1, and no resource is larger than this.
constexpr uint64_t kMaxExpansionRatio = 1100;
constexpr uint64_t kMaxExpandedBytes = 512u * 1024 * 1024;
// Arenas larger than this are refused rather than attempted.
constexpr uint64_t kMaxArenaBytes = 1024u * 1024 * 1024;

bool ReportCachedFiles()
{
    return s_cachedFileReport.GetValue() != 0 && g_VerboseVar.GetValue() >= 7;
}

// True when the top seven bits are all set, that is from 0xFE000000 up to 0xFFFFFFFF. Such ids
// bypass the file cache and get a stream of their own.
bool IsPrivateId(uint32_t id)
{
    return (id & kPrivateIdBase) == kPrivateIdBase;
}

} // namespace

// Defined after the console variables above, so it is destroyed before them and its destructor's
// Term can still write to their validate hooks.
CRezMgr g_RezMgr;

// ---- Maps and their file caches ------------------------------------------------------------------

struct CRezMgr::SMap
{
    // A slot is free when m_StreamP is null. A used slot holds one stream reference and has its
    // index in exactly one bucket.
    struct CacheSlot
    {
        IZQStream* m_StreamP = nullptr;
        // Points into the entries of this SMap's own map, so it stays valid as long as the slot
        // does. Close needs it to find the bucket again.
        const CZQRezEntry* m_KeyP = nullptr;  // an entry naming the file; compared by components
        uint64_t m_LastUse = 0;
        // Acquire passes over slots with a non-zero count when it looks for a file to close.
        int m_Users = 0;
        std::string m_Path;
    };

    std::unique_ptr<CZQRezMap> m_MapP;
    CZQCriticalSection m_CacheLock;
    CacheSlot m_Slots[ZQREZ_FILE_CACHE_SLOTS];
    // Slot indexes by the low four bits of the component sum: components 3, 7 and 12 add up to 22,
    // which gives bucket 6. Files with equal sums share a bucket and SameFile tells them apart.
    std::vector<int> m_Buckets[16];
    uint64_t m_UseClock = 0;

    ~SMap() { CloseAll(); }

    void CloseAll()
    {
        CZQAutoLock lock(m_CacheLock);
        for (CacheSlot& slot : m_Slots)
        {
            if (slot.m_StreamP)
                slot.m_StreamP->Release();
            slot = CacheSlot();
        }
        for (auto& bucket : m_Buckets)
            bucket.clear();
    }

    size_t OpenCount()
    {
        CZQAutoLock lock(m_CacheLock);
        size_t count = 0;
        for (const CacheSlot& slot : m_Slots)
            count += slot.m_StreamP != nullptr;
        return count;
    }

    // With the cache lock held: the slot holding the entry's file, opened on a miss, marked in use.
    // -1 when the file does not open or every slot is in use.
    int Acquire(const CZQRezEntry& entry, const std::string& path)
    {
        std::vector<int>& bucket = m_Buckets[entry.ComponentSum() & 0xF];
        for (int index : bucket)
        {
            CacheSlot& slot = m_Slots[index];
            if (slot.m_KeyP->SameFile(entry))
            {
                slot.m_LastUse = ++m_UseClock;
                ++slot.m_Users;
                return index;
            }
        }

        int chosen = -1;
        for (int i = 0; i < static_cast<int>(ZQREZ_FILE_CACHE_SLOTS) && chosen < 0; ++i)
            if (!m_Slots[i].m_StreamP)
                chosen = i;
        if (chosen < 0)
        {
            // The least recently used file that nobody is reading from.
            for (int i = 0; i < static_cast<int>(ZQREZ_FILE_CACHE_SLOTS); ++i)
            {
                const CacheSlot& slot = m_Slots[i];
                if (slot.m_Users == 0 && (chosen < 0 || slot.m_LastUse < m_Slots[chosen].m_LastUse))
                    chosen = i;
            }
            if (chosen < 0)
                return -1;
            // Closing may erase from the very bucket referenced above. The reference stays good
            // because the bucket vectors themselves do not move.
            Close(chosen);
        }

        // The old file is already closed here, so a failed open leaves the chosen slot empty for
        // the next miss.
        IZQStream* streamP = OpenFileStream(path.c_str(), "rb");
        if (!streamP)
            return -1;
        if (ReportCachedFiles())
            DebugPrintf(g_OutputRedirP, "Opening cached file %s.\n", path.c_str());
        CacheSlot& slot = m_Slots[chosen];
        slot.m_StreamP = streamP;
        slot.m_KeyP = &entry;
        slot.m_LastUse = ++m_UseClock;
        slot.m_Users = 1;
        slot.m_Path = path;
        bucket.push_back(chosen);
        return chosen;
    }

    // Needs the cache lock, like Acquire. The file stays open for later readers; it is closed on
    // eviction or with the map.
    void Release(int index) { --m_Slots[index].m_Users; }

    void Close(int index)
    {
        CacheSlot& slot = m_Slots[index];
        if (ReportCachedFiles())
            DebugPrintf(g_OutputRedirP, "Closing cached file %s.\n", slot.m_Path.c_str());
        std::vector<int>& bucket = m_Buckets[slot.m_KeyP->ComponentSum() & 0xF];
        // The index must leave its bucket before the slot is cleared, or a later Acquire would
        // call SameFile through a null key.
        bucket.erase(std::remove(bucket.begin(), bucket.end(), index), bucket.end());
        slot.m_StreamP->Release();
        slot = CacheSlot();
    }
};

// A stream to read an entry's data from: a cached one (its cache lock held while it lives) or
// one of its own.
class CRezDataSource
{
public:
    CRezDataSource() = default;
    ~CRezDataSource() { Close(); }
    CRezDataSource(const CRezDataSource&) = delete;
    CRezDataSource& operator=(const CRezDataSource&) = delete;

    // On success with the cache, the map's cache lock stays held until Close, because a cached
    // stream has a single read position that another thread's seek would move. Cached reads from
    // one map therefore run one at a time. On failure nothing stays locked or open.
    bool Open(CRezMgr::SMap* mapP, const CZQRezEntry& entry, const std::string& path, bool useCache)
    {
        if (!useCache)
        {
            m_StreamP = OpenFileStream(path.c_str(), "rb");
            m_Private = true;
            return m_StreamP != nullptr;
        }
        m_MapP = mapP;
        m_MapP->m_CacheLock.Lock();
        m_Slot = m_MapP->Acquire(entry, path);
        if (m_Slot < 0)
        {
            m_MapP->m_CacheLock.Unlock();
            m_MapP = nullptr;
            return false;
        }
        m_StreamP = m_MapP->m_Slots[m_Slot].m_StreamP;
        return true;
    }

    // May be called more than once: the members are reset, so the destructor does nothing after an
    // explicit Close. The slot is given back before the lock is dropped because its user count is
    // guarded by that lock.
    void Close()
    {
        if (m_Private && m_StreamP)
            m_StreamP->Release();
        if (m_MapP)
        {
            m_MapP->Release(m_Slot);
            m_MapP->m_CacheLock.Unlock();
        }
        m_StreamP = nullptr;
        m_MapP = nullptr;
        m_Private = false;
    }

    IZQStream* Get() const { return m_StreamP; }

private:
    IZQStream* m_StreamP = nullptr;
    CRezMgr::SMap* m_MapP = nullptr;
    int m_Slot = -1;
    bool m_Private = false;
};

// ---- Prefetch records ----------------------------------------------------------------------------

struct CRezMgr::SPrefetchRequest
{
    // The sub-offset and size go to ResolveExtent, where -1 means from the entry's start and the
    // entry's own size.
    uint32_t m_Id = 0;
    int32_t m_SubOffset = -1;
    int32_t m_Size = -1;
    void* m_UserP = nullptr;
};

// Outcome of one request, passed from the loader to ProcessPrefetchCompletions so that handlers
// are called on that caller's thread and not on the loader's.
struct CRezMgr::SPrefetchDone
{
    uint32_t m_Id;
    int32_t m_SubOffset;
    void* m_UserP;
    bool m_Ok;
};

// Bytes read ahead, exactly as stored in the file, so compressed data is still compressed. Records
// are owned by the raw pointers in m_Prefetched and guarded by the prefetch lock once they are
// listed there.
struct CRezMgr::SPrefetchData
{
    uint32_t m_Id = 0;
    int32_t m_SubOffset = -1;
    bool m_Compressed = false;
    uint32_t m_Size = 0;
    int m_Arena = -1;  // -1: held in m_Outside
    uint32_t m_FirstChunk = 0;
    uint32_t m_ChunkCount = 0;
    std::vector<uint8_t> m_Outside;
    // The m_PrefetchTick value when the data was stored or last used by LoadNode; EvictOne picks
    // the lowest.
    uint64_t m_LastUse = 0;
};

// A fixed block cut into m_ChunkCount chunks of m_ChunkSize bytes, with one flag byte per chunk.
// Data takes a run of neighbouring chunks, so a reader sees it as one piece.
struct CRezMgr::SArena
{
    std::vector<uint8_t> m_Memory;
    std::vector<uint8_t> m_ChunkUsed;
};

class CRezMgrPrefetchLoaderThread : public CZQSysThread
{
public:
    explicit CRezMgrPrefetchLoaderThread(CRezMgr& mgr) : CZQSysThread("CRezMgr_PreFetch_Loader_Thread"), m_Mgr(mgr) {}
    // Joins here, before the wake condition is destroyed, because the running thread still uses
    // it.
    ~CRezMgrPrefetchLoaderThread() override { Wait(); }

    int ThreadRun() override
    {
        m_Mgr.LoaderRun();
        return 0;
    }

    void Wake() { m_WakeEvent.Signal(); }
    // Waits without a time limit, so whoever changes what the loader should notice, a new request
    // or the stop flag, has to call Wake afterwards.
    void WaitForWake()
    {
        m_WakeEvent.Lock();
        m_WakeEvent.Wait(ZQ_INFINITE);
        m_WakeEvent.Unlock();
    }

private:
    CRezMgr& m_Mgr;
    CZQSysCondition m_WakeEvent;
};

// ---- Life cycle ----------------------------------------------------------------------------------

CRezMgr::CRezMgr() = default;

CRezMgr::~CRezMgr()
{
    Term();
}

bool CRezMgr::Init(const char* rootP)
{
    // A second Init succeeds without looking at the new root; call Term first to change it.
    if (m_Initialised)
        return true;
    m_Root = rootP ? rootP : "";
    // The root must end in a slash, because names are appended directly: "data/" gives
    // "data/rezmap.zqb", but "data" would give "datarezmap.zqb".
    std::replace(m_Root.begin(), m_Root.end(), '\\', '/');

    if (!LoadMap(m_Root + "rezmap.zqb"))
        return false;

    m_DeadHeadP = m_DeadTailP = nullptr;
    m_DeadCount = 0;
    m_DeadSize = 0;
    m_PrefetchTick = 0;

    // Whatever fails from here on leaves nothing behind, so a later Init starts afresh.
    const int32_t bufferSize = s_prefetchBufferSize.GetValue();
    bool ok = bufferSize >= 0;
    if (ok && bufferSize > 0)
    {
        try
        {
            m_UncompressBuffer.assign(static_cast<size_t>(bufferSize), 0);
            m_HaveUncompressBuffer = true;
        }
        catch (...)
        {
            ok = false;
        }
    }
    if (ok && s_runPrefetchLoader.GetValue() != 0)
        ok = StartPrefetching();
    if (!ok)
    {
        // StartPrefetching does not undo its own partial work. StopPrefetching copes with a
        // missing loader and still clears the arenas and request records.
        StopPrefetching();
        FreeMaps();
        std::vector<uint8_t>().swap(m_UncompressBuffer);
        m_HaveUncompressBuffer = false;
        return false;
    }

    s_subAllocDisable.m_ValidateFn = &CRezMgr::RefuseSubAllocChange;
    m_Initialised = true;
    return true;
}

void CRezMgr::Term()
{
    if (!m_Initialised)
        return;
    // While this is set, ReleaseResource unloads at once. Otherwise a handler that releases other
    // resources as it unloads would put them back on the list being emptied.
    m_EmptyingDeadList = true;
    while (m_DeadTailP)
        UnloadNode(m_DeadTailP);
    m_EmptyingDeadList = false;
    // Must come before FreeMaps: the loader uses map entries while it runs, and StopPrefetching
    // itself looks entries up to clear their pending bits.
    StopPrefetching();
    FreeMaps();
    std::vector<uint8_t>().swap(m_UncompressBuffer);
    m_HaveUncompressBuffer = false;
    m_Initialised = false;
}

// Appends a map to the end of the chain. The stream is needed only during Load, and any failure
// leaves the chain as it was.
bool CRezMgr::LoadMap(const std::string& path)
{
    IZQStream* streamP = OpenFileStream(path.c_str(), "rb");
    if (!streamP)
        return false;
    std::unique_ptr<CZQRezMap> mapP = CZQRezMap::Load(streamP);
    streamP->Release();
    if (!mapP)
        return false;
    std::unique_ptr<SMap> chained(new (std::nothrow) SMap());
    if (!chained)
        return false;
    chained->m_MapP = std::move(mapP);
    try
    {
        m_Maps.push_back(std::move(chained));
    }
    catch (...)
    {
        return false;
    }
    return true;
}

void CRezMgr::FreeMaps()
{
    m_Maps.clear();
}

// Answers false whatever values are proposed; Init installs it as the validate hook of
// SubAlloc_Disable.
bool CRezMgr::RefuseSubAllocChange(const void*, const void*, int)
{
    return false;
}

// Replaces any earlier handler for the type. The pointer is borrowed, not owned, and must stay
// valid while nodes of that type exist, because UnloadNode calls it.
bool CRezMgr::RegisterHandler(uint32_t type, IZQRezHandler* handlerP)
{
    if (type >= ZQREZ_TYPE_COUNT)
        return false;
    m_Handlers[type] = handlerP;
    return true;
}

// ---- Look-ups ------------------------------------------------------------------------------------

CZQRezEntry* CRezMgr::FindEntry(uint32_t id, SMap** mapPP) const
{
    // Maps are searched in the order they were loaded, so an id present in two of them resolves to
    // the earlier one.
    for (const auto& mapP : m_Maps)
    {
        if (CZQRezEntry* entryP = mapP->m_MapP->Find(id))
        {
            if (mapPP)
                *mapPP = mapP.get();
            return entryP;
        }
    }
    return nullptr;
}

CZQRezEntry* CRezMgr::FindEntry(uint32_t id) const
{
    return FindEntry(id, nullptr);
}

// An unknown id gives 0, the same as an entry with no bits set.
uint8_t CRezMgr::GetEntryFlags(uint32_t id) const
{
    const CZQRezEntry* entryP = FindEntry(id, nullptr);
    return entryP ? entryP->m_Flags.load() : 0;
}

size_t CRezMgr::GetOpenCachedFileCount()
{
    size_t count = 0;
    for (const auto& mapP : m_Maps)
        count += mapP->OpenCount();
    return count;
}

// ---- Reading data --------------------------------------------------------------------------------

bool CRezMgr::ResolveExtent(IZQStream* streamP, const CZQRezEntry& entry, int32_t subOffset, int32_t explicitSize,
                            uint32_t& startOut, uint32_t& sizeOut)
{
    uint32_t length = 0;
    if (!streamP->GetLength(length))
        return false;
    // Summed in 64 bits so that a large offset cannot wrap round and pass the length checks. With
    // a 1000-byte file, entry offset 200, sub-offset 100 and a size of "to the end", the start is
    // 300 and the size 700.
    uint64_t start = static_cast<uint64_t>(entry.m_Offset) + (subOffset > 0 ? static_cast<uint64_t>(subOffset) : 0);
    if (start > length)
        return false;
    uint64_t size;
    if (explicitSize >= 0)
        size = static_cast<uint64_t>(explicitSize);
    else if (entry.m_Size != ZQREZ_SIZE_TO_END)
        size = entry.m_Size;
    else
        size = length - start;  // what the file holds after the data's start
    if (start + size > length)
        return false;
    startOut = static_cast<uint32_t>(start);
    sizeOut = static_cast<uint32_t>(size);
    return true;
}

// Inflates a zlib stream whose expanded size is not known beforehand. The output starts at a
// guessed size and grows until the stream ends or the cap is met. On failure the output is empty;
// empty input also fails, since it has no stream end.
bool CRezMgr::Expand(const uint8_t* dataP, uint32_t size, std::vector<uint8_t>& out)
{
    // For 100 stored bytes the cap is 100 * 1100 + 1024 = 111024, which also cuts the default
    // first size of 1000000 down to 111024.
    const uint64_t cap = std::min<uint64_t>(static_cast<uint64_t>(size) * kMaxExpansionRatio + 1024, kMaxExpandedBytes);
    int32_t first = s_uncompressBufferSize.GetValue();
    uint64_t capacity = first > 0 ? static_cast<uint64_t>(first) : static_cast<uint64_t>(size) * 4 + 64;
    capacity = std::min(capacity, cap);

    z_stream zs;
    std::memset(&zs, 0, sizeof(zs));
    if (inflateInit(&zs) != Z_OK)
        return false;
    bool ok = false;
    try
    {
        out.resize(static_cast<size_t>(capacity));
        zs.next_in = const_cast<Bytef*>(dataP);
        zs.avail_in = size;
        for (;;)
        {
            if (zs.total_out == out.size())
            {
                // Grows by half its size, never past the cap.
                if (out.size() >= cap)
                    break;
                // 1000000 bytes grow to 1500001. The added 1 keeps a one-byte buffer growing, as
                // half of 1 rounds down to 0.
                uint64_t grown = std::min<uint64_t>(out.size() + out.size() / 2 + 1, cap);
                out.resize(static_cast<size_t>(grown));
            }
            // Set again on each pass, because the resize may have moved the buffer.
            zs.next_out = out.data() + zs.total_out;
            zs.avail_out = static_cast<uInt>(out.size() - zs.total_out);
            int rc = inflate(&zs, Z_NO_FLUSH);
            if (rc == Z_STREAM_END)
            {
                ok = true;
                break;
            }
            // Input used up before the stream's end: truncated data.
            if (rc != Z_OK && !(rc == Z_BUF_ERROR && zs.avail_out == 0))
                break;
            // Room left over but no input means that the end marker never came. With the output
            // full as well, the loop goes round once more, as zlib may still hold bytes to write.
            if (zs.avail_in == 0 && zs.avail_out != 0)
                break;
        }
        if (ok)
            out.resize(zs.total_out);
    }
    catch (...)
    {
        ok = false;
    }
    inflateEnd(&zs);
    if (!ok)
        out.clear();
    return ok;
}

// Reads the stored bytes from the stream's current position and expands them. The lock covers the
// expansion too, because its input lies in the shared buffer, so no two calls expand at the same
// time.
bool CRezMgr::ReadStored(IZQStream* streamP, uint32_t size, std::vector<uint8_t>& out)
{
    CZQAutoLock lock(m_UncompressLock);
    std::vector<uint8_t> scratch;
    std::vector<uint8_t>* bufferP = &scratch;
    try
    {
        if (m_HaveUncompressBuffer)
        {
            bufferP = &m_UncompressBuffer;
            // The buffer grows to the largest stored size seen and keeps that size until Term.
            if (bufferP->size() < size)
                bufferP->resize(size);
        }
        else
        {
            scratch.resize(size);
        }
    }
    catch (...)
    {
        return false;
    }
    if (size > 0 && streamP->Read(bufferP->data(), size) != size)
        return false;
    return Expand(bufferP->data(), size, out);
}

// Gives a handler bytes that are already in memory, expanding them first if the entry is
// compressed. This is where prefetched compressed data is expanded, on the thread that asks for
// the resource.
bool CRezMgr::HandToHandler(IZQRezHandler* handlerP, CZQRezNode* nodeP, const CZQRezEntry& entry,
                            const uint8_t* dataP, uint32_t size)
{
    std::vector<uint8_t> expanded;
    if (entry.IsCompressed())
    {
        if (!Expand(dataP, size, expanded))
            return false;
        dataP = expanded.data();
        size = static_cast<uint32_t>(expanded.size());
    }
    CZQMemoryStream stream(const_cast<uint8_t*>(dataP), size);
    // The expanded size, not the stored one. The dead list later charges this amount against its
    // memory limit.
    nodeP->m_Size = size;
    return handlerP->LoadNode(nodeP, &stream, size);
}

bool CRezMgr::LoadNode(SMap* mapP, CZQRezEntry* entryP, CZQRezNode* nodeP, int32_t subOffset, int32_t explicitSize)
{
    // The type is used as an index unchecked; GetResource has compared it with ZQREZ_TYPE_COUNT
    // before calling.
    IZQRezHandler* handlerP = m_Handlers[entryP->m_Type];
    if (!handlerP)
        return false;

    // Prefetched bytes first: they are copied out so the loader may reuse the arena meanwhile.
    if (!m_Arenas.empty())
    {
        std::vector<uint8_t> bytes;
        bool found = false;
        {
            CZQAutoLock lock(m_PrefetchLock);
            // The sub-offset is part of the key. GetResource asks with -1, so data prefetched with
            // sub-offset 0 does not match.
            if (SPrefetchData* dataP = FindPrefetched(entryP->m_Id, subOffset))
            {
                dataP->m_LastUse = m_PrefetchTick.load();
                const uint8_t* fromP = dataP->m_Arena < 0
                                           ? dataP->m_Outside.data()
                                           : m_Arenas[dataP->m_Arena]->m_Memory.data() +
                                                 static_cast<size_t>(dataP->m_FirstChunk) * m_ChunkSize;
                try
                {
                    bytes.assign(fromP, fromP + dataP->m_Size);
                    found = true;
                }
                catch (...)
                {
                }
            }
        }
        // The prefetch lock is already released here, so the handler's work does not hold up the
        // loader.
        if (found)
        {
            if (!HandToHandler(handlerP, nodeP, *entryP, bytes.data(), static_cast<uint32_t>(bytes.size())))
                return false;
            nodeP->m_Loaded = true;
            return true;
        }
    }

    std::string path;
    if (!mapP->m_MapP->BuildPath(*entryP, m_Root, path))
        return false;
    // The same test as in LoaderLoad, so that both threads go through the same cache lock for a
    // shared stream.
    const bool useCache = s_disableFileCache.GetValue() == 0 && !IsPrivateId(entryP->m_Id);
    CRezDataSource source;
    if (!source.Open(mapP, *entryP, path, useCache))
        return false;
    uint32_t start = 0, size = 0;
    if (!ResolveExtent(source.Get(), *entryP, subOffset, explicitSize, start, size) || !source.Get()->Seek(start))
        return false;

    bool ok;
    if (entryP->IsCompressed())
    {
        std::vector<uint8_t> expanded;
        ok = ReadStored(source.Get(), size, expanded);
        // Frees the cached file before the handler runs, as the content is now in memory. In the
        // uncompressed branch the handler reads from the file itself, so there the source has to
        // stay open and the cache lock held.
        source.Close();
        if (ok)
        {
            CZQMemoryStream stream(expanded.data(), static_cast<uint32_t>(expanded.size()));
            nodeP->m_Size = static_cast<uint32_t>(expanded.size());
            ok = handlerP->LoadNode(nodeP, &stream, static_cast<uint32_t>(expanded.size()));
        }
    }
    else
    {
        nodeP->m_Size = size;
        ok = handlerP->LoadNode(nodeP, source.Get(), size);
    }
    if (ok)
        nodeP->m_Loaded = true;
    return ok;
}

// Opens a separate stream on each call, never a cached one, and the caller gives it back through
// CloseResourceFile. For uncompressed data this is the file itself, placed at the resource's
// offset: with an offset of 4096 the position starts at 4096. Compressed data comes as a memory
// stream that starts at 0.
IZQStream* CRezMgr::OpenResourceFile(uint32_t id)
{
    SMap* mapP = nullptr;
    CZQRezEntry* entryP = FindEntry(id, &mapP);
    if (!entryP)
        return nullptr;
    std::string path;
    if (!mapP->m_MapP->BuildPath(*entryP, m_Root, path))
        return nullptr;
    IZQStream* streamP = OpenFileStream(path.c_str(), "rb");
    if (!streamP)
        return nullptr;
    // Stored data is read by the caller, whose reads end at the end of the file anyway; only data
    // that is expanded here, or whose size depends on the file's, needs the file's length.
    if (!entryP->IsCompressed() && entryP->m_Size != ZQREZ_SIZE_TO_END)
    {
        if (entryP->m_Offset != 0 && !streamP->Seek(static_cast<uint32_t>(entryP->m_Offset)))
        {
            streamP->Release();
            return nullptr;
        }
        return streamP;
    }
    uint32_t start = 0, size = 0;
    if (!ResolveExtent(streamP, *entryP, -1, -1, start, size) || !streamP->Seek(start))
    {
        streamP->Release();
        return nullptr;
    }
    if (!entryP->IsCompressed())
        return streamP;

    // Compressed bytes are no use to a caller that reads the resource: it gets the content.
    std::vector<uint8_t> expanded;
    bool ok = ReadStored(streamP, size, expanded);
    streamP->Release();
    if (!ok)
        return nullptr;
    IZQStream* memoryP = CreateGrowableMemoryStream(0);
    if (!memoryP)
        return nullptr;
    if (!expanded.empty() && memoryP->Write(expanded.data(), static_cast<uint32_t>(expanded.size())) != expanded.size())
    {
        memoryP->Release();
        return nullptr;
    }
    // Writing left the position at the end; the caller expects to read from the start.
    memoryP->Seek(0);
    return memoryP;
}

void CRezMgr::CloseResourceFile(uint32_t, IZQStream* streamP)
{
    if (streamP)
        streamP->Release();
}

// ---- Typed resources -----------------------------------------------------------------------------

void CRezMgr::HashInsert(CZQRezNode* nodeP)
{
    CZQAutoLock lock(m_HashLock);
    // 128 buckets by the low seven bits: id 0x1234 goes to bucket 0x34.
    CZQRezNode*& headP = m_Hash[nodeP->m_Id & 0x7F];
    nodeP->m_HashNextP = headP;
    headP = nodeP;
}

// Does nothing for a node that is not in the table, which lets UnloadNode call it without
// checking.
void CRezMgr::HashRemove(CZQRezNode* nodeP)
{
    CZQAutoLock lock(m_HashLock);
    for (CZQRezNode** linkPP = &m_Hash[nodeP->m_Id & 0x7F]; *linkPP; linkPP = &(*linkPP)->m_HashNextP)
    {
        if (*linkPP == nodeP)
        {
            *linkPP = nodeP->m_HashNextP;
            nodeP->m_HashNextP = nullptr;
            return;
        }
    }
}

// The lock covers the search only. It does not keep the returned node from being unloaded
// afterwards.
CZQRezNode* CRezMgr::HashFind(uint32_t id)
{
    CZQAutoLock lock(m_HashLock);
    for (CZQRezNode* nodeP = m_Hash[id & 0x7F]; nodeP; nodeP = nodeP->m_HashNextP)
        if (nodeP->m_Id == id)
            return nodeP;
    return nullptr;
}

CZQRezNode* CRezMgr::FindLoadedResource(uint32_t id)
{
    return HashFind(id);
}

// Subtracts the node's current size, so m_Size must not change while the node is on the list or
// the total drifts.
void CRezMgr::DeadUnlink(CZQRezNode* nodeP)
{
    if (!nodeP->m_OnDeadList)
        return;
    (nodeP->m_DeadPrevP ? nodeP->m_DeadPrevP->m_DeadNextP : m_DeadHeadP) = nodeP->m_DeadNextP;
    (nodeP->m_DeadNextP ? nodeP->m_DeadNextP->m_DeadPrevP : m_DeadTailP) = nodeP->m_DeadPrevP;
    nodeP->m_DeadPrevP = nodeP->m_DeadNextP = nullptr;
    nodeP->m_OnDeadList = false;
    --m_DeadCount;
    m_DeadSize -= nodeP->m_Size;
}

void CRezMgr::UnloadNode(CZQRezNode* nodeP)
{
    // The node leaves both structures before the handler sees it, since the handler may free it
    // and nothing may still point to it.
    DeadUnlink(nodeP);
    HashRemove(nodeP);
    IZQRezHandler* handlerP = nodeP->m_Type < ZQREZ_TYPE_COUNT ? m_Handlers[nodeP->m_Type] : nullptr;
    if (handlerP)
        handlerP->UnloadNode(nodeP);
    else if (nodeP->m_OwnedByMgr)
        delete nodeP;
}

void CRezMgr::TrimDeadList()
{
    const int64_t maxCount = std::max<int32_t>(s_deadRezCount.GetValue(), 0);
    const int64_t maxSize = std::max<int32_t>(s_deadRezMem.GetValue(), 0);
    // The tail is the node released longest ago. It is read afresh on each pass because UnloadNode
    // removes it, and unloading might change the list further.
    while (m_DeadTailP && (m_DeadCount > maxCount || m_DeadSize > static_cast<uint64_t>(maxSize)))
        UnloadNode(m_DeadTailP);
}

// Returns the loaded node for an id, loading it if needed; type 0 accepts any type. When the
// caller passes its own node, the hash table is neither searched nor filled: the data is loaded
// into that node, and neither FindLoadedResource nor ReleaseResource will find it through this
// call.
CZQRezNode* CRezMgr::GetResource(uint32_t id, uint32_t type, CZQRezNode* nodeP)
{
    if (!nodeP)
    {
        if (CZQRezNode* loadedP = HashFind(id))
        {
            if (type != 0 && type != loadedP->m_Type)
                return nullptr;
            // Taking a parked node off the dead list brings it back without reading anything.
            DeadUnlink(loadedP);
            return loadedP;
        }
    }

    SMap* mapP = nullptr;
    CZQRezEntry* entryP = FindEntry(id, &mapP);
    if (!entryP || (type != 0 && type != entryP->m_Type))
        return nullptr;
    IZQRezHandler* handlerP = entryP->m_Type < ZQREZ_TYPE_COUNT ? m_Handlers[entryP->m_Type] : nullptr;
    if (!handlerP)
        return nullptr;

    const bool created = nodeP == nullptr;
    if (created)
    {
        nodeP = handlerP->CreateNode();
        if (!nodeP)
            return nullptr;
        nodeP->m_OwnedByMgr = true;
    }
    nodeP->m_Id = id;
    nodeP->m_Type = entryP->m_Type;
    if (created)
        HashInsert(nodeP);

    if (LoadNode(mapP, entryP, nodeP, -1, -1))
        return nodeP;
    // The handler is asked to unload a node whose load failed, so it must accept one that is only
    // partly filled. A node supplied by the caller is left to the caller.
    if (created)
        UnloadNode(nodeP);
    entryP->m_Flags.fetch_or(ZQREZ_FLAG_LOAD_FAILED);
    return nullptr;
}

void CRezMgr::ReleaseResource(uint32_t id, bool unloadNow)
{
    CZQRezNode* nodeP = HashFind(id);
    if (!nodeP)
        return;
    if (unloadNow || !m_Initialised || m_EmptyingDeadList)
    {
        UnloadNode(nodeP);
        return;
    }
    // Releasing a node that is already parked moves it to the front instead of linking it in
    // twice.
    DeadUnlink(nodeP);
    nodeP->m_OnDeadList = true;
    nodeP->m_DeadPrevP = nullptr;
    nodeP->m_DeadNextP = m_DeadHeadP;
    (m_DeadHeadP ? m_DeadHeadP->m_DeadPrevP : m_DeadTailP) = nodeP;
    m_DeadHeadP = nodeP;
    ++m_DeadCount;
    m_DeadSize += nodeP->m_Size;
    TrimDeadList();
}

// ---- Prefetching ---------------------------------------------------------------------------------

bool CRezMgr::StartPrefetching()
{
    const int32_t chunkSize = s_prefetchChunkSize.GetValue();
    const int32_t chunkCount = s_prefetchChunkCount.GetValue();
    // Multiplied in 64 bits so the product cannot wrap. The defaults give 16384 * 512 = 8388608
    // bytes for each of the two arenas.
    if (chunkSize <= 0 || chunkCount <= 0 || static_cast<uint64_t>(chunkSize) * static_cast<uint64_t>(chunkCount) > kMaxArenaBytes)
        return false;
    m_ChunkSize = static_cast<uint32_t>(chunkSize);
    m_ChunkCount = static_cast<uint32_t>(chunkCount);
    m_TimeSliceMs = static_cast<uint32_t>(std::max<int32_t>(s_timeSliceForPrefetching.GetValue(), 0));
    m_FreeTicks = static_cast<uint32_t>(std::max<int32_t>(s_prefetchFreeFrameCount.GetValue(), 0));
    try
    {
        for (int i = 0; i < 2; ++i)
        {
            auto arenaP = std::make_unique<SArena>();
            arenaP->m_Memory.assign(static_cast<size_t>(m_ChunkSize) * m_ChunkCount, 0);
            arenaP->m_ChunkUsed.assign(m_ChunkCount, 0);
            m_Arenas.push_back(std::move(arenaP));
        }
        for (int i = 0; i < kRequestNodes; ++i)
        {
            m_RequestStore.push_back(std::make_unique<SPrefetchRequest>());
            m_FreeRequests.push_back(m_RequestStore.back().get());
        }
        m_LoaderP = std::make_unique<CRezMgrPrefetchLoaderThread>(*this);
    }
    catch (...)
    {
        return false;
    }
    // Cleared before the thread starts, because LoaderRun tests it first and would return at once
    // after an earlier stop.
    m_StopLoader = false;
    if (m_LoaderP->Start(ZQTHREAD_PRIORITY_ABOVE_NORMAL) != ZQ_OK)
    {
        m_LoaderP.reset();
        return false;
    }
    s_prefetchFlushQueue.m_ValidateFn = &CRezMgr::FlushQueueValidate;
    return true;
}

void CRezMgr::StopPrefetching()
{
    if (m_LoaderP)
    {
        s_prefetchFlushQueue.m_ValidateFn = nullptr;
        // The flag has to be set before the wake-up, or the loader could find the queue empty and
        // go back to waiting for good. It finishes the request in hand, and Wait returns before
        // the arenas and records it uses are cleared.
        m_StopLoader = true;
        m_LoaderP->Wake();
        m_LoaderP->Wait();
        m_LoaderP.reset();
    }
    FreePrefetchedData();
    std::lock_guard<std::mutex> guard(m_QueueMutex);
    // Requests that were never started get no completion record, so only their pending bits need
    // clearing.
    for (SPrefetchRequest* requestP : m_Queue)
        if (CZQRezEntry* entryP = FindEntry(requestP->m_Id, nullptr))
            entryP->m_Flags.fetch_and(static_cast<uint8_t>(~ZQREZ_FLAG_PREFETCH_PENDING));
    m_Queue.clear();
    m_Done.clear();
    m_FreeRequests.clear();
    m_RequestStore.clear();
    m_Arenas.clear();
}

void CRezMgr::FreePrefetchedData()
{
    CZQAutoLock lock(m_PrefetchLock);
    for (auto& bucket : m_Prefetched)
    {
        for (SPrefetchData* dataP : bucket)
            delete dataP;
        bucket.clear();
    }
}

// Uses the validate hook as a command: an attempt to set the variable empties the queue, and the
// answer is false either way.
bool CRezMgr::FlushQueueValidate(const void*, const void*, int)
{
    g_RezMgr.FlushPrefetchQueue();
    return false;
}

// Drops waiting requests without reporting them, so their handlers are not called. A request the
// loader has already taken still completes. Returns the number dropped.
int CRezMgr::FlushPrefetchQueue()
{
    std::lock_guard<std::mutex> guard(m_QueueMutex);
    int flushed = 0;
    while (!m_Queue.empty() && flushed < kMaxFlush)
    {
        SPrefetchRequest* requestP = m_Queue.front();
        m_Queue.pop_front();
        if (CZQRezEntry* entryP = FindEntry(requestP->m_Id, nullptr))
            entryP->m_Flags.fetch_and(static_cast<uint8_t>(~ZQREZ_FLAG_PREFETCH_PENDING));
        m_FreeRequests.push_back(requestP);
        ++flushed;
    }
    return flushed;
}

bool CRezMgr::PrefetchResource(uint32_t id, int32_t subOffset, int32_t size, void* userP)
{
    if (!m_LoaderP)
        return false;
    CZQRezEntry* entryP = FindEntry(id, nullptr);
    if (!entryP)
        return false;
    {
        std::lock_guard<std::mutex> guard(m_QueueMutex);
        // The 64 records are shared by queued requests and the one being loaded. When none is free
        // the request is refused, not delayed.
        if (m_FreeRequests.empty())
            return false;
        SPrefetchRequest* requestP = m_FreeRequests.back();
        m_FreeRequests.pop_back();
        *requestP = SPrefetchRequest{id, subOffset, size, userP};
        // Set under the queue mutex and before the push, so the loader cannot finish the request
        // and clear the bit before it has been set.
        entryP->m_Flags.fetch_or(ZQREZ_FLAG_PREFETCH_PENDING);
        m_Queue.push_back(requestP);
    }
    m_LoaderP->Wake();
    return true;
}

size_t CRezMgr::GetQueuedPrefetchCount()
{
    std::lock_guard<std::mutex> guard(m_QueueMutex);
    return m_Queue.size();
}

// Reports finished prefetches to their handlers and advances the clock by which prefetched data
// ages. The return value counts failed requests too, although no handler is called for those.
int CRezMgr::ProcessPrefetchCompletions()
{
    ++m_PrefetchTick;
    std::deque<SPrefetchDone> done;
    {
        std::lock_guard<std::mutex> guard(m_QueueMutex);
        // Swapping the list out lets the handlers run without the queue mutex, so they can queue
        // further prefetches from the callback.
        done.swap(m_Done);
    }
    for (const SPrefetchDone& record : done)
    {
        if (!record.m_Ok)
            continue;
        CZQRezEntry* entryP = FindEntry(record.m_Id, nullptr);
        IZQRezHandler* handlerP = entryP && entryP->m_Type < ZQREZ_TYPE_COUNT ? m_Handlers[entryP->m_Type] : nullptr;
        if (handlerP)
            handlerP->OnPrefetchComplete(record.m_Id, record.m_SubOffset, record.m_UserP);
    }
    return static_cast<int>(done.size());
}

// Returns true as soon as a completion is waiting, or false on timeout. It takes nothing off the
// list; ProcessPrefetchCompletions does that.
bool CRezMgr::WaitForPrefetchCompletion(uint32_t timeoutMs)
{
    std::unique_lock<std::mutex> guard(m_QueueMutex);
    return m_DoneCv.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return !m_Done.empty(); });
}

bool CRezMgr::IsPrefetched(uint32_t id, int32_t subOffset)
{
    CZQAutoLock lock(m_PrefetchLock);
    return FindPrefetched(id, subOffset) != nullptr;
}

// The caller must hold the prefetch lock, and may use the returned pointer only while holding it,
// since the loader can evict the record.
CRezMgr::SPrefetchData* CRezMgr::FindPrefetched(uint32_t id, int32_t subOffset)
{
    for (SPrefetchData* dataP : m_Prefetched[id & 0xF])
        if (dataP->m_Id == id && dataP->m_SubOffset == subOffset)
            return dataP;
    return nullptr;
}

void CRezMgr::LoaderRun()
{
    uint32_t lastYield = zqplatform::GetTickCount();
    while (!m_StopLoader.load())
    {
        SPrefetchRequest request;
        SPrefetchRequest* nodeP = nullptr;
        {
            std::lock_guard<std::mutex> guard(m_QueueMutex);
            if (!m_Queue.empty())
            {
                nodeP = m_Queue.front();
                m_Queue.pop_front();
                // Copied so that the load below works without the queue mutex. The record itself
                // goes back to the free list only after the load.
                request = *nodeP;
            }
        }
        if (!nodeP)
        {
            m_LoaderP->WaitForWake();
            lastYield = zqplatform::GetTickCount();
            continue;
        }

        bool ok = LoaderLoad(request);
        if (CZQRezEntry* entryP = FindEntry(request.m_Id, nullptr))
        {
            // Failure is recorded before the pending bit goes, so code that sees the request as no
            // longer pending can already see that it failed.
            if (!ok)
                entryP->m_Flags.fetch_or(ZQREZ_FLAG_LOAD_FAILED);
            entryP->m_Flags.fetch_and(static_cast<uint8_t>(~ZQREZ_FLAG_PREFETCH_PENDING));
        }
        {
            std::lock_guard<std::mutex> guard(m_QueueMutex);
            m_Done.push_back(SPrefetchDone{request.m_Id, request.m_SubOffset, request.m_UserP, ok});
            m_FreeRequests.push_back(nodeP);
        }
        m_DoneCv.notify_all();

        uint32_t now = zqplatform::GetTickCount();
        // Unsigned subtraction stays right when the tick counter wraps: 5 - 0xFFFFFFFB is 10.
        // Under a long queue this gives other threads a turn about once per time slice.
        if (now - lastYield >= m_TimeSliceMs)
        {
            zqplatform::Sleep(0);
            lastYield = now;
        }
    }
}

bool CRezMgr::LoaderLoad(const SPrefetchRequest& request)
{
    if (s_prefetchForceFail.GetValue() != 0)
        return false;
    SMap* mapP = nullptr;
    CZQRezEntry* entryP = FindEntry(request.m_Id, &mapP);
    if (!entryP)
        return false;
    {
        CZQAutoLock lock(m_PrefetchLock);
        // Data already held counts as success, so a repeated request still gets its completion.
        if (FindPrefetched(request.m_Id, request.m_SubOffset))
            return true;
    }
    std::string path;
    if (!mapP->m_MapP->BuildPath(*entryP, m_Root, path))
        return false;

    std::unique_ptr<SPrefetchData> dataP(new (std::nothrow) SPrefetchData());
    if (!dataP)
        return false;
    dataP->m_Id = request.m_Id;
    dataP->m_SubOffset = request.m_SubOffset;
    dataP->m_Compressed = entryP->IsCompressed();
    {
        const bool useCache = s_disableFileCache.GetValue() == 0 && !IsPrivateId(entryP->m_Id);
        // The source is closed at the end of this block, which drops the cache lock before the
        // prefetch lock is taken below. LoadNode also never holds both at once; keep it so, or the
        // two threads could block each other.
        CRezDataSource source;
        uint32_t start = 0, size = 0;
        if (!source.Open(mapP, *entryP, path, useCache) ||
            !ResolveExtent(source.Get(), *entryP, request.m_SubOffset, request.m_Size, start, size) ||
            !source.Get()->Seek(start))
            return false;
        try
        {
            // Read into a private buffer first, so the slow disk access happens without the
            // prefetch lock.
            dataP->m_Outside.resize(size);
        }
        catch (...)
        {
            return false;
        }
        if (size > 0 && source.Get()->Read(dataP->m_Outside.data(), size) != size)
            return false;
        dataP->m_Size = size;
    }

    CZQAutoLock lock(m_PrefetchLock);
    dataP->m_LastUse = m_PrefetchTick.load();
    if (!PlaceInArena(dataP.get()))
        return false;
    try
    {
        m_Prefetched[dataP->m_Id & 0xF].push_back(dataP.get());
    }
    catch (...)
    {
        // The record is about to be deleted, and its chunks would otherwise stay marked as used
        // with no owner.
        ReleaseArenaSpace(dataP.get());
        return false;
    }
    // From here the bucket owns the record; EvictOne or FreePrefetchedData deletes it.
    dataP.release();
    return true;
}

// With the prefetch lock held: moves the data read into a run of free arena chunks, evicting
// stale and then least recently used data to make room. Data larger than an arena stays outside.
bool CRezMgr::PlaceInArena(SPrefetchData* dataP)
{
    // Rounds up to whole chunks: 40000 bytes in chunks of 16384 need 3. Data that is empty or too
    // big stays in m_Outside, and EvictOne passes over it.
    const uint32_t needed = (dataP->m_Size + m_ChunkSize - 1) / m_ChunkSize;
    if (needed == 0 || needed > m_ChunkCount)
        return true;

    int staleEvictions = 0;
    for (;;)
    {
        for (size_t a = 0; a < m_Arenas.size(); ++a)
        {
            SArena& arena = *m_Arenas[a];
            uint32_t run = 0;
            for (uint32_t c = 0; c < m_ChunkCount; ++c)
            {
                // Counts neighbouring free chunks. With 3 needed and only chunk 0 used, the run
                // reaches 3 at chunk 3, and the first chunk is 3 + 1 - 3 = 1.
                run = arena.m_ChunkUsed[c] ? 0 : run + 1;
                if (run == needed)
                {
                    uint32_t first = c + 1 - needed;
                    std::fill_n(arena.m_ChunkUsed.begin() + first, needed, 1);
                    std::memcpy(arena.m_Memory.data() + static_cast<size_t>(first) * m_ChunkSize,
                                dataP->m_Outside.data(), dataP->m_Size);
                    dataP->m_Arena = static_cast<int>(a);
                    dataP->m_FirstChunk = first;
                    dataP->m_ChunkCount = needed;
                    // Swapping with an empty vector gives the memory back, which clear() would not
                    // do.
                    std::vector<uint8_t>().swap(dataP->m_Outside);
                    return true;
                }
            }
        }
        // The search starts again after each eviction, because the freed chunks may not join up
        // into a long enough run. It ends at the latest with an empty arena, where any size that
        // passed the check above fits.
        if (staleEvictions < kStaleEvictionsPerPass && EvictOne(true))
        {
            ++staleEvictions;
            continue;
        }
        if (!EvictOne(false))
            return false;
    }
}

// Frees the arena data used longest ago, and returns false if there is no candidate. The prefetch
// lock must be held; LoadNode copies its bytes under the same lock, so a record is never deleted
// in the middle of a copy.
bool CRezMgr::EvictOne(bool staleOnly)
{
    const uint64_t now = m_PrefetchTick.load();
    SPrefetchData* victimP = nullptr;
    for (auto& bucket : m_Prefetched)
    {
        for (SPrefetchData* dataP : bucket)
        {
            if (dataP->m_Arena < 0)
                continue;
            // With the default of 150, data last used at tick 100 is kept at tick 249 and counts
            // as stale from tick 250.
            if (staleOnly && now - dataP->m_LastUse < m_FreeTicks)
                continue;
            if (!victimP || dataP->m_LastUse < victimP->m_LastUse)
                victimP = dataP;
        }
    }
    if (!victimP)
        return false;
    auto& bucket = m_Prefetched[victimP->m_Id & 0xF];
    bucket.erase(std::remove(bucket.begin(), bucket.end(), victimP), bucket.end());
    ReleaseArenaSpace(victimP);
    delete victimP;
    return true;
}

// Needs the prefetch lock. Resetting m_Arena makes a second call harmless, so chunks since given
// to other data are not freed by mistake.
void CRezMgr::ReleaseArenaSpace(SPrefetchData* dataP)
{
    if (dataP->m_Arena < 0)
        return;
    SArena& arena = *m_Arenas[dataP->m_Arena];
    std::fill_n(arena.m_ChunkUsed.begin() + dataP->m_FirstChunk, dataP->m_ChunkCount, 0);
    dataP->m_Arena = -1;
}

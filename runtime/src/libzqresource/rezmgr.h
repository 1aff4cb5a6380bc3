// CRezMgr: loads the resource map, opens resources as streams, keeps a cache of open files, loads
// typed resources through per-type handlers into reference-counted nodes, and prefetches resource
// data into memory on a loader thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libzqkernel/zqcriticalsection.h"
#include "libzqresource/rezmap.h"

class IZQStream;
class CZQRezFileCache;
class CRezMgrPrefetchLoaderThread;

// Types 0 to 54 may have a handler.
constexpr uint32_t ZQREZ_TYPE_COUNT = 55;
constexpr uint32_t ZQREZ_FILE_CACHE_SLOTS = 96;

// A loaded resource, made by its type's handler.
class CZQRezNode
{
public:
    virtual ~CZQRezNode() = default;

    uint32_t m_Id = 0;
    uint32_t m_Type = 0;
    bool m_OwnedByMgr = false;
    bool m_Loaded = false;
    uint32_t m_Size = 0;
    int32_t m_RefCount = 0;

    // Kept by the manager.
    CZQRezNode* m_DeadPrevP = nullptr;
    CZQRezNode* m_DeadNextP = nullptr;
    bool m_OnDeadList = false;
    CZQRezNode* m_HashNextP = nullptr;
};

// The code of one resource type. A module registers one per type it reads.
class IZQRezHandler
{
public:
    virtual ~IZQRezHandler() = default;
    // A new empty node, or null.
    virtual CZQRezNode* CreateNode() = 0;
    // Frees what the node loaded; destroys it when the manager owns it.
    virtual void UnloadNode(CZQRezNode* nodeP) = 0;
    // The stream stands at the resource's first byte; size bytes of it belong to the resource.
    virtual bool LoadNode(CZQRezNode* nodeP, IZQStream* streamP, uint32_t size) = 0;
    // On the caller's thread (ProcessPrefetchCompletions) once a prefetch request was loaded.
    virtual void OnPrefetchComplete(uint32_t /*id*/, int32_t /*subOffset*/, void* /*userP*/) {}
};

class CRezMgr
{
public:
    CRezMgr();
    ~CRezMgr();
    CRezMgr(const CRezMgr&) = delete;
    CRezMgr& operator=(const CRezMgr&) = delete;

    // Loads "<root>rezmap.zqb" (root null means ""). True at once when already initialised.
    bool Init(const char* rootP);
    void Term();
    bool IsInitialised() const { return m_Initialised; }
    const std::string& GetRootDirectory() const { return m_Root; }

    // A stream standing at the resource's first byte, or null. A compressed resource comes back
    // expanded in memory.
    IZQStream* OpenResourceFile(uint32_t id);
    void CloseResourceFile(uint32_t id, IZQStream* streamP);

    // type 0 takes any type. A given node is loaded in place instead of a new one.
    CZQRezNode* GetResource(uint32_t id, uint32_t type, CZQRezNode* nodeP);
    void ReleaseResource(uint32_t id, bool unloadNow);
    // The loaded node of an id, left where it is (on the dead list or not), or null.
    CZQRezNode* FindLoadedResource(uint32_t id);

    // One handler per type (null removes it); false for a type outside 0 to 54.
    bool RegisterHandler(uint32_t type, IZQRezHandler* handlerP);

    // Queues a request for the loader thread; false when it is not running, the id has no entry,
    // or every request node is taken.
    bool PrefetchResource(uint32_t id, int32_t subOffset = -1, int32_t size = -1, void* userP = nullptr);
    // Hands finished requests to their handlers (once a frame); returns how many ended.
    int ProcessPrefetchCompletions();
    // Waits until a finished request is there to process, at most timeoutMs; true when one is.
    bool WaitForPrefetchCompletion(uint32_t timeoutMs);
    bool IsPrefetched(uint32_t id, int32_t subOffset = -1);
    size_t GetQueuedPrefetchCount();
    // Cancels every queued request; returns how many.
    int FlushPrefetchQueue();

    // Inspection.
    CZQRezEntry* FindEntry(uint32_t id) const;
    uint8_t GetEntryFlags(uint32_t id) const;
    uint32_t GetDeadCount() const { return m_DeadCount; }
    uint64_t GetDeadSize() const { return m_DeadSize; }
    size_t GetOpenCachedFileCount();

private:
    struct SMap;
    struct SPrefetchRequest;
    struct SPrefetchDone;
    struct SPrefetchData;
    struct SArena;
    friend class CRezMgrPrefetchLoaderThread;
    friend class CRezDataSource;

    CZQRezEntry* FindEntry(uint32_t id, SMap** mapPP) const;
    bool LoadMap(const std::string& path);
    void FreeMaps();

    // Loads a node from the prefetched data or the file.
    bool LoadNode(SMap* mapP, CZQRezEntry* entryP, CZQRezNode* nodeP, int32_t subOffset, int32_t explicitSize);
    // Size of the data from the entry offset plus sub-offset, checked against the file's length.
    bool ResolveExtent(IZQStream* streamP, const CZQRezEntry& entry, int32_t subOffset, int32_t explicitSize,
                       uint32_t& startOut, uint32_t& sizeOut);
    // Reads stored bytes at the stream's position into the uncompress buffer and expands them.
    bool ReadStored(IZQStream* streamP, uint32_t size, std::vector<uint8_t>& out);
    bool Expand(const uint8_t* dataP, uint32_t size, std::vector<uint8_t>& out);
    bool HandToHandler(IZQRezHandler* handlerP, CZQRezNode* nodeP, const CZQRezEntry& entry,
                       const uint8_t* dataP, uint32_t size);

    void HashInsert(CZQRezNode* nodeP);
    void HashRemove(CZQRezNode* nodeP);
    CZQRezNode* HashFind(uint32_t id);
    void DeadUnlink(CZQRezNode* nodeP);
    void UnloadNode(CZQRezNode* nodeP);
    void TrimDeadList();

    bool StartPrefetching();
    void StopPrefetching();
    void FreePrefetchedData();
    // Loader thread side.
    void LoaderRun();
    bool LoaderLoad(const SPrefetchRequest& request);
    bool PlaceInArena(SPrefetchData* dataP);
    bool EvictOne(bool staleOnly);
    void ReleaseArenaSpace(SPrefetchData* dataP);
    SPrefetchData* FindPrefetched(uint32_t id, int32_t subOffset);

    static bool RefuseSubAllocChange(const void*, const void*, int);
    static bool FlushQueueValidate(const void*, const void*, int);

    bool m_Initialised = false;
    std::string m_Root;
    std::vector<std::unique_ptr<SMap>> m_Maps;

    // Uncompress buffer: the stored bytes of a compressed resource, shared by callers and loader.
    CZQCriticalSection m_UncompressLock;
    std::vector<uint8_t> m_UncompressBuffer;
    bool m_HaveUncompressBuffer = false;

    IZQRezHandler* m_Handlers[ZQREZ_TYPE_COUNT] = {};

    CZQCriticalSection m_HashLock;
    CZQRezNode* m_Hash[128] = {};

    CZQRezNode* m_DeadHeadP = nullptr;
    CZQRezNode* m_DeadTailP = nullptr;
    uint32_t m_DeadCount = 0;
    uint64_t m_DeadSize = 0;
    bool m_EmptyingDeadList = false;

    // Prefetching.
    CZQCriticalSection m_PrefetchLock;  // prefetched data and arenas
    std::mutex m_QueueMutex;            // requests and finished records
    std::condition_variable m_DoneCv;
    std::deque<SPrefetchRequest*> m_Queue;
    std::vector<SPrefetchRequest*> m_FreeRequests;
    std::vector<std::unique_ptr<SPrefetchRequest>> m_RequestStore;
    std::deque<SPrefetchDone> m_Done;
    std::vector<SPrefetchData*> m_Prefetched[16];
    std::vector<std::unique_ptr<SArena>> m_Arenas;
    std::unique_ptr<CRezMgrPrefetchLoaderThread> m_LoaderP;
    std::atomic<bool> m_StopLoader{false};
    std::atomic<uint64_t> m_PrefetchTick{0};
    uint32_t m_ChunkSize = 0;
    uint32_t m_ChunkCount = 0;
    uint32_t m_TimeSliceMs = 10;
    uint32_t m_FreeTicks = 150;
};

extern CRezMgr g_RezMgr;

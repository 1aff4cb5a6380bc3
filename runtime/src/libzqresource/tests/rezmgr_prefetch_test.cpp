// Prefetching on the loader thread: requests, completions, arenas and eviction, failure and flush.
#include "libzqresource/rezmgr.h"
#include "rezfixtures.h"
#include "testhandler.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace rezfixture;

namespace {

constexpr uint32_t kType = 12;
constexpr uint32_t kWaitMs = 10000;

Bytes Pattern(size_t size, uint8_t seed)
{
    Bytes out(size);
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<uint8_t>(seed ^ (i * 13));
    return out;
}

class PrefetchTest : public ::testing::Test
{
protected:
    PrefetchTest() : m_Handler(kType, &m_TestHandler) {}

    // Entries 1..count in "p.bin", each `size` bytes (compressed when asked).
    void Install(int count, size_t size, bool compressed = false)
    {
        std::vector<MapEntry> entries;
        DataFile data;
        for (int i = 1; i <= count; ++i)
        {
            MapEntry e{static_cast<uint32_t>(i), {"p.bin"}, 0, kType, 0, 0};
            m_Contents[i] = Pattern(size, static_cast<uint8_t>(i));
            data.Add(e, m_Contents[i], compressed);
            entries.push_back(e);
        }
        WriteFile(m_Dir.Path("p.bin"), data.GetBytes());
        WriteFile(m_Dir.Path("rezmap.zqb"), BuildMap(entries));
    }

    // Processes completions until `count` requests ended; false when they did not in time.
    bool WaitForEnded(int count)
    {
        int ended = 0;
        for (int round = 0; round < 1000 && ended < count; ++round)
        {
            if (!g_RezMgr.WaitForPrefetchCompletion(kWaitMs))
                return false;
            ended += g_RezMgr.ProcessPrefetchCompletions();
        }
        return ended == count;
    }

    TempDir m_Dir;
    CTestRezHandler m_TestHandler;
    CScopedRezHandler m_Handler;
    std::map<int, Bytes> m_Contents;
};

} // namespace

TEST_F(PrefetchTest, PrefetchedDataServesTheLoadAfterTheFileIsGone)
{
    for (bool compressed : {false, true})
    {
        SCOPED_TRACE(compressed);
        Install(2, 3000, compressed);
        // Every load opens the file anew, so only prefetched bytes can serve it once it is gone.
        CScopedCVar noCache("RezMgr_Disable_FileCache", 1);
        ASSERT_TRUE(g_RezMgr.Init(m_Dir.Root().c_str()));
        int userData = 5;
        ASSERT_TRUE(g_RezMgr.PrefetchResource(1, -1, -1, &userData));
        EXPECT_TRUE(g_RezMgr.GetEntryFlags(1) & ZQREZ_FLAG_PREFETCH_PENDING || g_RezMgr.IsPrefetched(1));
        ASSERT_TRUE(WaitForEnded(1));
        EXPECT_FALSE(g_RezMgr.GetEntryFlags(1) & ZQREZ_FLAG_PREFETCH_PENDING);
        EXPECT_TRUE(g_RezMgr.IsPrefetched(1));
        {
            std::lock_guard<std::mutex> guard(m_TestHandler.m_Mutex);
            ASSERT_EQ(m_TestHandler.m_Prefetched.size(), 1u);
            EXPECT_EQ(m_TestHandler.m_Prefetched[0], std::make_tuple(1u, -1, static_cast<void*>(&userData)));
            m_TestHandler.m_Prefetched.clear();
        }

        std::filesystem::remove(m_Dir.Path("p.bin"));
        auto* nodeP = static_cast<CTestRezNode*>(g_RezMgr.GetResource(1, kType, nullptr));
        ASSERT_NE(nodeP, nullptr);
        EXPECT_EQ(nodeP->m_Data, m_Contents[1]);
        EXPECT_EQ(g_RezMgr.GetResource(2, kType, nullptr), nullptr);
        g_RezMgr.Term();
    }
}

TEST_F(PrefetchTest, FailedRequestsMarkTheEntryAndCallNoHandler)
{
    Install(1, 100);
    CScopedCVar fail("RezMgr_Prefetch_Force_Fail", 1);
    ASSERT_TRUE(g_RezMgr.Init(m_Dir.Root().c_str()));
    ASSERT_TRUE(g_RezMgr.PrefetchResource(1));
    EXPECT_FALSE(g_RezMgr.PrefetchResource(0x999));
    ASSERT_TRUE(WaitForEnded(1));
    EXPECT_EQ(g_RezMgr.GetEntryFlags(1) & (ZQREZ_FLAG_LOAD_FAILED | ZQREZ_FLAG_PREFETCH_PENDING), ZQREZ_FLAG_LOAD_FAILED);
    EXPECT_FALSE(g_RezMgr.IsPrefetched(1));
    std::lock_guard<std::mutex> guard(m_TestHandler.m_Mutex);
    EXPECT_TRUE(m_TestHandler.m_Prefetched.empty());
}

TEST_F(PrefetchTest, WithoutTheLoaderThreadRequestsAreRefused)
{
    Install(1, 100);
    CScopedCVar noLoader("RezMgr_Run_Prefetch_LoaderThread", 0);
    ASSERT_TRUE(g_RezMgr.Init(m_Dir.Root().c_str()));
    EXPECT_FALSE(g_RezMgr.PrefetchResource(1));
    EXPECT_NE(g_RezMgr.GetResource(1, kType, nullptr), nullptr);
}

// Arenas of 4 chunks of 64 bytes: each 200-byte resource takes a whole arena, so a third one
// evicts the least recently used; one larger than an arena stays outside them.
TEST_F(PrefetchTest, FullArenasEvictTheLeastRecentlyUsedData)
{
    std::vector<MapEntry> entries;
    DataFile data;
    for (uint32_t id = 1; id <= 4; ++id)
    {
        MapEntry e{id, {"p.bin"}, 0, kType, 0, 0};
        m_Contents[id] = Pattern(id == 4 ? 600 : 200, static_cast<uint8_t>(id));
        data.Add(e, m_Contents[id]);
        entries.push_back(e);
    }
    WriteFile(m_Dir.Path("p.bin"), data.GetBytes());
    WriteFile(m_Dir.Path("rezmap.zqb"), BuildMap(entries));

    CScopedCVar chunkSize("RezMgr_Prefetch_MemStream_Chunk_Size", 64);
    CScopedCVar chunkCount("RezMgr_Prefetch_MemStream_Chunk_Count", 4);
    ASSERT_TRUE(g_RezMgr.Init(m_Dir.Root().c_str()));
    ASSERT_TRUE(g_RezMgr.PrefetchResource(1));
    ASSERT_TRUE(WaitForEnded(1));
    ASSERT_TRUE(g_RezMgr.PrefetchResource(2));
    ASSERT_TRUE(WaitForEnded(1));
    // Using 1 makes 2 the least recently used.
    auto* nodeP = static_cast<CTestRezNode*>(g_RezMgr.GetResource(1, kType, nullptr));
    ASSERT_NE(nodeP, nullptr);
    EXPECT_EQ(nodeP->m_Data, m_Contents[1]);

    ASSERT_TRUE(g_RezMgr.PrefetchResource(3));
    ASSERT_TRUE(g_RezMgr.PrefetchResource(4));
    ASSERT_TRUE(WaitForEnded(2));
    EXPECT_TRUE(g_RezMgr.IsPrefetched(1));
    EXPECT_FALSE(g_RezMgr.IsPrefetched(2));
    EXPECT_TRUE(g_RezMgr.IsPrefetched(3));
    EXPECT_TRUE(g_RezMgr.IsPrefetched(4));

    std::filesystem::remove(m_Dir.Path("p.bin"));
    CScopedCVar noCache("RezMgr_Disable_FileCache", 1);
    for (uint32_t id : {3u, 4u})
    {
        auto* loadedP = static_cast<CTestRezNode*>(g_RezMgr.GetResource(id, kType, nullptr));
        ASSERT_NE(loadedP, nullptr) << id;
        EXPECT_EQ(loadedP->m_Data, m_Contents[id]);
    }
}

// A handler load holds the file cache, so the loader cannot finish anything meanwhile: the queued
// requests are the flush's to cancel.
TEST_F(PrefetchTest, AssigningTheFlushVariableCancelsQueuedRequestsAndIsRefused)
{
    Install(5, 100);
    ASSERT_TRUE(g_RezMgr.Init(m_Dir.Root().c_str()));
    auto* flushP = static_cast<CConsoleInt*>(CConsoleVar::Find("RezMgr_Prefetch_Flush_Queue"));
    ASSERT_NE(flushP, nullptr);

    size_t queuedAtFlush = 0;
    m_TestHandler.m_OnLoad = [&](CZQRezNode*) {
        for (uint32_t id = 2; id <= 5; ++id)
            EXPECT_TRUE(g_RezMgr.PrefetchResource(id));
        queuedAtFlush = g_RezMgr.GetQueuedPrefetchCount();
        flushP->SetValue(1);
        return true;
    };
    ASSERT_NE(g_RezMgr.GetResource(1, kType, nullptr), nullptr);
    m_TestHandler.m_OnLoad = nullptr;

    EXPECT_EQ(flushP->GetValue(), 0);
    EXPECT_EQ(g_RezMgr.GetQueuedPrefetchCount(), 0u);
    // At most the one request the loader had already taken is still running.
    EXPECT_GE(queuedAtFlush, 3u);
    int running = static_cast<int>(4 - queuedAtFlush);
    if (running > 0)
    {
        ASSERT_TRUE(WaitForEnded(running));
    }
    int cancelled = 0;
    for (uint32_t id = 2; id <= 5; ++id)
    {
        EXPECT_FALSE(g_RezMgr.GetEntryFlags(id) & ZQREZ_FLAG_PREFETCH_PENDING) << id;
        cancelled += !g_RezMgr.IsPrefetched(id);
    }
    EXPECT_EQ(cancelled, static_cast<int>(queuedAtFlush));
}

TEST_F(PrefetchTest, TermWithRequestsQueuedStopsTheLoader)
{
    Install(40, 5000, true);
    ASSERT_TRUE(g_RezMgr.Init(m_Dir.Root().c_str()));
    for (uint32_t id = 1; id <= 40; ++id)
        g_RezMgr.PrefetchResource(id);
    g_RezMgr.Term();
    EXPECT_FALSE(g_RezMgr.IsInitialised());
    EXPECT_EQ(g_RezMgr.GetQueuedPrefetchCount(), 0u);
    // A fresh start prefetches again.
    ASSERT_TRUE(g_RezMgr.Init(m_Dir.Root().c_str()));
    ASSERT_TRUE(g_RezMgr.PrefetchResource(7));
    ASSERT_TRUE(WaitForEnded(1));
    EXPECT_TRUE(g_RezMgr.IsPrefetched(7));
}

// The loader and the caller read the same cached file at once: every load must still see its own
// bytes, which only holds while each read keeps the file to itself.
TEST_F(PrefetchTest, LoaderAndCallerShareTheCachedFileSafely)
{
    Install(40, 2000);
    ASSERT_TRUE(g_RezMgr.Init(m_Dir.Root().c_str()));
    int requested = 0;
    for (uint32_t id = 1; id <= 40; ++id)
        requested += g_RezMgr.PrefetchResource(id, 0, 1500) ? 1 : 0;
    for (int round = 0; round < 3; ++round)
    {
        for (uint32_t id = 40; id >= 1; --id)
        {
            auto* nodeP = static_cast<CTestRezNode*>(g_RezMgr.GetResource(id, kType, nullptr));
            ASSERT_NE(nodeP, nullptr) << id;
            ASSERT_EQ(nodeP->m_Data, m_Contents[id]) << id;
            g_RezMgr.ReleaseResource(id, true);
        }
    }
    ASSERT_TRUE(WaitForEnded(requested));
    for (uint32_t id = 1; id <= 40; ++id)
        EXPECT_TRUE(g_RezMgr.IsPrefetched(id, 0)) << id;
}

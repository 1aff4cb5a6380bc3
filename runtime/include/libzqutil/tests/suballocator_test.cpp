/*
 * Checks the fixed-size pool allocator by itself, behind the new and delete of a class, and behind
 * the secure blocks, which are zeroed on release. A pool cuts its elements out of larger chunks,
 * links the free ones through their own first bytes, and keeps its chunks until it is destroyed.
 * The checks of in-use counts rely on elements taken earlier having been given back.
 */
#include "libzqutil/zqsuballocator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

TEST(SubAllocator, ChunkSizingFillsHalfAPage)
{
    // Half a page is 2048 bytes: 127 * 16 = 2032 leaves room for the header, while 128 * 16 = 2048
    // leaves none. An element larger than half a page, such as 3000, still gets a chunk with one
    // element.
    struct Case { size_t element; size_t perChunk; };
    // 4096-byte pages: half a page less the chunk header.
    for (Case c : {Case{16, 127}, Case{32, 63}, Case{640, 3}, Case{1280, 1}, Case{4096, 1}, Case{3000, 1}})
        EXPECT_EQ(CZQSubAllocator::ElementsPerChunk(c.element, 4096, 0), c.perChunk) << c.element;
    EXPECT_EQ(CZQSubAllocator::ElementsPerChunk(16, 4096, 500), 500u); // a larger preset stands
    // A preset below the computed number has no effect: 2 gives way to 127.
    EXPECT_EQ(CZQSubAllocator::ElementsPerChunk(16, 4096, 2), 127u);
}

TEST(SubAllocator, ReusesElementsAndAddsAChunkOnlyWhenFull)
{
    int64_t blocks = ZQGetAllocatedBlocks();
    {
        CZQSubAllocator pool(16, true, false, 0, 0, 4096);
        std::vector<void*> elements;
        for (int i = 0; i < 127; ++i)
            elements.push_back(pool.Allocate());
        EXPECT_EQ(pool.GetChunkCount(), 1u);
        EXPECT_EQ(pool.GetChunkSize(), 127u * 16 + CZQSubAllocator::s_ChunkHeaderSize);
        // The last element of the chunk comes out first, then backwards.
        EXPECT_EQ(static_cast<char*>(elements[0]) - static_cast<char*>(elements[1]), 16);
        EXPECT_EQ(std::set<void*>(elements.begin(), elements.end()).size(), 127u);
        void* extra = pool.Allocate(); // the 128th makes a second chunk of the same size
        EXPECT_EQ(pool.GetChunkCount(), 2u);
        // Each chunk is a single counted heap block, however many elements it holds.
        EXPECT_EQ(ZQGetAllocatedBlocks(), blocks + 2);
        pool.Free(elements[5]);
        EXPECT_EQ(pool.Allocate(), elements[5]); // a freed element is handed out again
        pool.Free(extra);
        pool.Free(nullptr);
        EXPECT_EQ(pool.GetChunkCount(), 2u); // chunks stay until teardown
    }
    EXPECT_EQ(ZQGetAllocatedBlocks(), blocks);
}

TEST(SubAllocator, SmallElementsStillHoldTheFreeLink)
{
    CZQSubAllocator pool(1, false);
    // One byte is raised to the size of a pointer, because a free element stores the link to the
    // next one inside itself.
    EXPECT_EQ(pool.GetElementSize(), sizeof(void*));
    void* a = pool.Allocate();
    void* b = pool.Allocate();
    EXPECT_NE(a, b);
    pool.Free(a);
    pool.Free(b);
}

TEST(SubAllocator, LockedPoolUnderContention)
{
    CZQSubAllocator pool(48);
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    std::atomic<bool> clash{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::vector<unsigned char*> held;
            for (int i = 0; i < kRounds; ++i) {
                auto* p = static_cast<unsigned char*>(pool.Allocate());
                // The marks are 1 to 4, one for each thread, and fill the whole 48-byte element.
                std::memset(p, t + 1, 48);
                held.push_back(p);
                // A thread holds at most 17 elements, so no more than 4 * 17 = 68 are out at once,
                // however many rounds run. That bound is what lets the chunk count stay small.
                if (held.size() > 16) {
                    // Another thread writing into our element shows a double hand-out.
                    for (unsigned char* q : held)
                        if (q[47] != t + 1)
                            clash = true;
                    for (unsigned char* q : held)
                        pool.Free(q);
                    held.clear();
                }
            }
            for (unsigned char* q : held)
                pool.Free(q);
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_FALSE(clash);
    EXPECT_EQ(pool.GetInUse(), 0u);
    EXPECT_LE(pool.GetChunkCount(), 4u); // reuse, not growth
}

namespace {
struct Pooled : CZQPoolAllocated<Pooled>
{
    int m_A = 1;
    double m_B = 2;
};
struct Bigger : Pooled
{
    char m_Extra[100] = {};
};
} // namespace

TEST(SubAllocator, PerClassPoolForNewAndDelete)
{
    Pooled* a = new Pooled;
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(Pooled::Pool().GetInUse(), 1u);
    delete a;
    Pooled* b = new Pooled;
    EXPECT_EQ(a, b); // the element came back
    delete b;
    // Bigger inherits the pooled new and delete, but its 100 extra bytes make it larger than the
    // pool's elements.
    Bigger* big = new Bigger; // not the pool's size: the general heap
    EXPECT_EQ(Pooled::Pool().GetInUse(), 0u);
    delete big;
}

TEST(SecureBlocks, SizeClasses)
{
    // A size goes to the smallest class that holds it: 17 is too large for class 0, 33 and 640
    // share class 2, and 4097 is beyond the last class, which gives -1.
    struct Case { size_t size; int sizeClass; };
    for (Case c : {Case{1, 0}, Case{16, 0}, Case{17, 1}, Case{33, 2}, Case{640, 2}, Case{641, 3}, Case{4096, 4},
                   Case{4097, -1}})
        EXPECT_EQ(SecureSizeClass(c.size), c.sizeClass) << c.size;
    EXPECT_EQ(SecureAllocate(0), nullptr);
    void* p = SecureAllocate(33);
    EXPECT_EQ(SecurePool(2).GetInUse(), 1u);
    SecureDeallocate(p, 33);
    int64_t blocks = ZQGetAllocatedBlocks();
    // With no class to serve it, this size becomes a heap block of its own and shows in the block
    // counter.
    void* large = SecureAllocate(4097);
    EXPECT_EQ(ZQGetAllocatedBlocks(), blocks + 1);
    SecureDeallocate(large, 4097);
    EXPECT_EQ(ZQGetAllocatedBlocks(), blocks);
}

TEST(SecureBlocks, ReleasedBlockIsZeroedAndReused)
{
    // 20 bytes come from class 1, whose elements have 32 bytes. The test fills all 32, so that the
    // check covers the whole element and not just the part asked for.
    auto* block = static_cast<unsigned char*>(SecureAllocate(20));
    std::memset(block, 0xAB, 32);
    SecureDeallocate(block, 20);
    // Only the free-list link may be non-zero in the freed element.
    for (size_t i = sizeof(void*); i < 32; ++i)
        ASSERT_EQ(block[i], 0) << i;
    EXPECT_EQ(SecureAllocate(20), block);
    SecureDeallocate(block, 20);

    unsigned char* held;
    {
        SecureBlockHolder holder(100);
        held = holder.GetBytes();
        std::memset(held, 0x5A, 100);
        // The move leaves the first holder without a block, so only the second one releases it
        // when the scope ends.
        SecureBlockHolder moved(std::move(holder));
        EXPECT_EQ(holder.GetBlock(), nullptr);
        EXPECT_EQ(moved.GetSize(), 100u);
    }
    // The 100 bytes came from a 640-byte element of class 2, and it must be zero to its end, apart
    // from the link.
    for (size_t i = sizeof(void*); i < 640; ++i)
        ASSERT_EQ(held[i], 0) << i;
}

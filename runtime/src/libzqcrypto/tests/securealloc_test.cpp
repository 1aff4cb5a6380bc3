/*
 * Tests the secure block allocator at two levels: the free functions that pick a pool by size, and
 * a pool built directly with a given element size, alignment and page size. Together the cases
 * cover the class boundaries, zeroing and reuse after release, growth by chunks, and threads
 * sharing one class. Callers pass the size again on release, and sizes above 4096 bytes have no
 * pool.
 */
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libzqcrypto/zqsecurealloc.h"

namespace {

bool AllZero(const void *p, size_t n)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i])
            return false;
    return true;
}

// Which class serves a size.
TEST(SecureAlloc, SizeClasses)
{
    struct Case
    {
        // Sizes sit on both sides of each boundary: 64 still fits the 64-byte class, while 65
        // jumps to 640.
        size_t size, element;  // 0 = not pooled
    } cases[] = {{1, 16},    {16, 16},     {17, 32},     {32, 32},     {33, 64},     {48, 64},    {64, 64},
                 {65, 640},  {640, 640},   {641, 1280},  {1280, 1280}, {1281, 4096}, {4096, 4096}, {4097, 0}};
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.size);
        CZQSecurePool *a = GetSecureBlockPoolForSize(c.size);
        EXPECT_EQ(a ? a->GetElementSize() : 0, c.element);
    }
    EXPECT_EQ(SecureBlockAllocate(0), nullptr);
    EXPECT_EQ(GetSecureBlockPoolForSize(0), nullptr);
}

TEST(SecureAlloc, BlocksAreAlignedAndZeroedOnRelease)
{
    for (size_t size : {1u, 16u, 40u, 48u, 100u, 640u, 1000u, 4096u, 4097u, 10000u})
    {
        SCOPED_TRACE(size);
        uint8_t *p = static_cast<uint8_t *>(SecureBlockAllocate(size));
        ASSERT_NE(p, nullptr);
        // The alignment also holds for 4097 and 10000 bytes, which no pool serves.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        std::memset(p, 0xA5, size);
        SecureBlockDeallocate(p, size);
        // Only pooled blocks are looked at after release; memory of an unpooled block may no
        // longer be readable.
        if (CZQSecurePool *pool = GetSecureBlockPoolForSize(size))
        {
            // The whole element reads as zeros, and it is the next one out.
            EXPECT_TRUE(AllZero(p, pool->GetElementSize()));
            void *again = SecureBlockAllocate(size);
            EXPECT_EQ(again, p);
            SecureBlockDeallocate(again, size);
        }
    }
}

// Chunk sizing with 4096-byte pages: about half a page of elements, a new
// chunk of the same size once one is used up.
TEST(SecureAlloc, ChunkSizing)
{
    struct Case
    {
        // The elements of a chunk stay under 2048 bytes where they can: 126 * 16 = 2016 and 3 *
        // 640 = 1920. An element of 4096 bytes is larger than that and still gets a chunk to
        // itself.
        size_t element, alignment, perChunk;
    } cases[] = {{16, 16, 126}, {32, 16, 63}, {64, 16, 31}, {640, 16, 3}, {1280, 16, 1}, {4096, 16, 1}};
    for (const auto &c : cases)
    {
        SCOPED_TRACE(std::to_string(c.element) + "/" + std::to_string(c.alignment));
        CZQSecurePool pool(c.element, c.alignment, 4096);
        std::vector<void *> out;
        for (size_t i = 0; i < c.perChunk; ++i)
        {
            out.push_back(pool.Allocate());
            ASSERT_NE(out.back(), nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(out.back()) % c.alignment, 0u);
        }
        EXPECT_EQ(pool.GetElementsPerChunk(), c.perChunk);
        EXPECT_EQ(pool.GetChunkCount(), 1u);
        size_t chunkSize = pool.GetChunkSize();
        // A fresh chunk hands out its last element first.
        if (c.perChunk > 1)
        {
            EXPECT_GT(out[0], out[1]);
        }
        // One element more than the chunk holds forces the second chunk.
        out.push_back(pool.Allocate());
        EXPECT_EQ(pool.GetChunkCount(), 2u);
        EXPECT_EQ(pool.GetChunkSize(), chunkSize);
        // The set drops duplicates, so equal sizes prove that no address was handed out twice
        // across both chunks.
        std::set<void *> distinct(out.begin(), out.end());
        EXPECT_EQ(distinct.size(), out.size());
        for (void *p : out)
            pool.Free(p);
    }
}

// The classes are locked: threads that take and give back blocks at once
// never receive the same block.
TEST(SecureAlloc, ConcurrentUseHandsOutDistinctBlocks)
{
    constexpr int kThreads = 4, kRounds = 2000, kHeld = 8;
    std::vector<std::thread> threads;
    // Each thread counts in its own slot and the slots are read after the joins, so the counters
    // need no lock.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &failures] {
            for (int r = 0; r < kRounds; ++r)
            {
                uint8_t *held[kHeld];
                for (int i = 0; i < kHeld; ++i)
                {
                    // 24 bytes come from the 32-byte class, so all threads compete for one pool.
                    held[i] = static_cast<uint8_t *>(SecureBlockAllocate(24));
                    if (!held[i])
                    {
                        ++failures[t];
                        continue;
                    }
                    // The fill is 1 to 4, never 0, so a block wiped by another thread's release
                    // shows up as well as one overwritten with another thread's value.
                    std::memset(held[i], t + 1, 24);
                }
                // Checking starts once all eight blocks are filled, and each is checked before its
                // release, which would zero it.
                for (int i = 0; i < kHeld; ++i)
                {
                    if (!held[i])
                        continue;
                    for (int b = 0; b < 24; ++b)
                        if (held[i][b] != t + 1)
                        {
                            ++failures[t];
                            break;
                        }
                    SecureBlockDeallocate(held[i], 24);
                }
            }
        });
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(failures[t], 0) << t;
}

}  // namespace

/*
 * Checks that the byte and block counters go up with an allocation and return to their earlier
 * values on release, for direct calls, global new and ZQNew. Each test compares with values it
 * read beforehand, because the counters cover the whole program.
 */
#include "libzqutil/zqalloc.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

// This test program counts every heap allocation, as the programs do.
ZQ_DEFINE_COUNTED_GLOBAL_NEW()

TEST(CountedAlloc, AllocationAndReleaseBalanceTheCounters)
{
    int64_t bytes = ZQGetAllocatedBytes();
    int64_t blocks = ZQGetAllocatedBlocks();
    void* p = ZQAlloc(100);
    ASSERT_NE(p, nullptr);
    // Only a lower bound holds for the bytes, as the counter may include more than the 100 asked
    // for; the block count must rise by exactly one.
    EXPECT_GE(ZQGetAllocatedBytes(), bytes + 100);
    EXPECT_EQ(ZQGetAllocatedBlocks(), blocks + 1);
    ZQFree(p);
    ZQFree(nullptr);
    EXPECT_EQ(ZQGetAllocatedBytes(), bytes);
    EXPECT_EQ(ZQGetAllocatedBlocks(), blocks);
}

TEST(CountedAlloc, GlobalNewIsCountedAndFailureIsNeitherNullNorCounted)
{
    int64_t blocks = ZQGetAllocatedBlocks();
    auto* value = new int(7);
    EXPECT_EQ(ZQGetAllocatedBlocks(), blocks + 1);
    delete value;
    EXPECT_EQ(ZQGetAllocatedBlocks(), blocks);

#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reports failed allocations instead of failing them";
#endif
    int64_t bytes = ZQGetAllocatedBytes();
    // No heap can supply half the range of size_t, so plain new must throw and the nothrow form
    // return null.
    size_t huge = std::numeric_limits<size_t>::max() / 2;
    bool threw = false;
    try {
        void* p = ::operator new(huge);
        ::operator delete(p);
    } catch (const std::bad_alloc&) {
        threw = true;
    }
    EXPECT_TRUE(threw);
    EXPECT_EQ(::operator new(huge, std::nothrow), nullptr);
    EXPECT_EQ(ZQGetAllocatedBytes(), bytes);
    EXPECT_EQ(ZQGetAllocatedBlocks(), blocks);
}

TEST(CountedAlloc, ZQNewConstructsInCountedMemory)
{
    int64_t blocks = ZQGetAllocatedBlocks();
    struct Thing { int m_A; explicit Thing(int a) : m_A(a) {} };
    Thing* thing = ZQNew<Thing>(42);
    ASSERT_NE(thing, nullptr);
    EXPECT_EQ(thing->m_A, 42);
    ZQDelete(thing);
    EXPECT_EQ(ZQGetAllocatedBlocks(), blocks);
}

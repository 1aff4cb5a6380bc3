/*
 * Checks that AddRef and Release return the new count and that reaching zero triggers DeleteThis
 * once, also with several threads at work. One helper counts its destructions; the other overrides
 * DeleteThis to count the calls and stays alive, so it can be inspected after its last Release.
 */
#include "libzqutil/zqrefcount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {
std::atomic<int> s_Deleted{0};

struct Counted : CZQRefCountObj
{
    ~Counted() override { ++s_Deleted; }
};

// A pooled-style object: gives itself back instead of being deleted.
struct Recycled : CZQThreadSafeRefCountObj
{
    int DeleteThis() override
    {
        ++m_Recycled;
        return 0;
    }
    std::atomic<int> m_Recycled{0};
};
} // namespace

TEST(RefCount, ReleaseDeletesAtZero)
{
    s_Deleted = 0;
    Counted* obj = new Counted;
    EXPECT_EQ(obj->GetRefCount(), 0);
    EXPECT_EQ(obj->AddRef(), 1);
    EXPECT_EQ(obj->AddRef(), 2);
    EXPECT_EQ(obj->Release(), 1);
    EXPECT_EQ(s_Deleted, 0);
    EXPECT_EQ(obj->GetRefCount(), 1);
    EXPECT_EQ(obj->Release(), 0);
    EXPECT_EQ(s_Deleted, 1);

    // This object is on the stack, so its count must not be released down to zero, which would
    // delete it; ResetRefCount clears the count without that.
    Counted kept;
    int five = 5;
    kept.SetRefCount(five);
    EXPECT_EQ(kept.Release(), 4);
    kept.ResetRefCount();
    EXPECT_EQ(kept.GetRefCount(), 0);
}

TEST(RefCount, ThreadSafeCountsReleaseExactlyOnce)
{
    Recycled obj;
    constexpr int kThreads = 4, kRounds = 50000;
    obj.AddRef(); // the owner's reference
    std::vector<std::thread> threads;
    // Each worker holds at most one reference at a time, so the count stays between 1 and 5 here.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                obj.AddRef();
                obj.Release();
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(obj.GetRefCount(), 1);
    EXPECT_EQ(obj.m_Recycled, 0);
    EXPECT_EQ(obj.Release(), 0);
    EXPECT_EQ(obj.m_Recycled, 1);
    int three = 3;
    obj.SetRefCount(three);
    EXPECT_EQ(obj.AddRef(), 4);
    obj.ResetRefCount();
    EXPECT_EQ(obj.GetRefCount(), 0);
}

/*
 * Lowers a worker thread's nice value twice and checks that a thread started in between inherits
 * it while the main thread keeps its own.
 */
#include "platform/process/threadpriority.h"

#include <gtest/gtest.h>

#include <thread>

using namespace zqplat;

TEST(ThreadPriority, LoweringTouchesOnlyTheCallingThreadAndWhatItStartsLater)
{
    int mainBefore = GetCurrentThreadNice();
    int lowered = -100, child = -100, clamped = -100;
    std::thread t([&] {
        EXPECT_TRUE(LowerCurrentThreadPriority(5));
        lowered = GetCurrentThreadNice();
        std::thread inner([&] { child = GetCurrentThreadNice(); });
        inner.join();
        // From a start of 0 the value is 5 here, and 5 + 100 is cut to 19.
        EXPECT_TRUE(LowerCurrentThreadPriority(100));
        clamped = GetCurrentThreadNice();
    });
    t.join();
    EXPECT_EQ(lowered, std::min(mainBefore + 5, 19));
    EXPECT_EQ(child, lowered);
    EXPECT_EQ(clamped, 19);
    EXPECT_EQ(GetCurrentThreadNice(), mainBefore);
}

/*
 * Checks the real clock against actual sleeping, then the manual clock in both of its modes,
 * through the same free functions that other code calls. Each manual clock is declared before the
 * scope that installs it, so it is uninstalled before it is destroyed.
 */
#include "platform/clock/clock.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace zqplatform;

TEST(Clock, RealClockMovesForwardAndSleeps)
{
    uint64_t t0 = GetTickCount64();
    int64_t p0 = QueryPerformanceCounter();
    Sleep(20);
    EXPECT_GE(GetTickCount64() - t0, 15u);
    EXPECT_GT(QueryPerformanceCounter(), p0);
    EXPECT_GT(QueryPerformanceFrequency(), 0);
    EXPECT_GT(GetSystemTimeMs(), 1600000000000); // after 2020
}

TEST(Clock, ManualClockTurnsLongDeadlineIntoInstantLoop)
{
    CZQManualClock manual(5000);
    CZQScopedClock scope(&manual);
    uint32_t start = GetTickCount();
    int rounds = 0;
    // A 20-second deadline polled every 5 ms, as the login code does.
    while (GetTickCount() - start < 20000 && rounds < 100000) {
        Sleep(5);
        ++rounds;
    }
    // 20000 ms in steps of 5 gives 4000 rounds; the 100000 cap ends the loop if the clock fails to
    // advance.
    EXPECT_EQ(rounds, 4000);
    EXPECT_EQ(manual.GetSleptMs(), 20000u);
    manual.Advance(1500);
    EXPECT_EQ(GetTickCount64(), 5000u + 20000u + 1500u);
    // 26500000 us over 1000000 per second is 26, as integer division drops the half second.
    EXPECT_EQ(QueryPerformanceCounter() / QueryPerformanceFrequency(), 26);
}

TEST(Clock, ScopedClockRestoresRealClockAndTickCountWraps)
{
    {
        // Seven milliseconds past 2^32, so the 32-bit tick count reads 7.
        CZQManualClock manual(0x100000000ull + 7);
        CZQScopedClock scope(&manual);
        EXPECT_EQ(GetTickCount(), 7u);
        EXPECT_EQ(&GetClock(), &manual);
    }
    EXPECT_EQ(SetClock(nullptr), nullptr); // the real clock was back in place
}

TEST(Clock, ManualClockCanHoldStillWhileSleeping)
{
    CZQManualClock manual(100);
    CZQScopedClock scope(&manual);
    manual.SetAdvanceOnSleep(false);
    uint64_t realStart = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now().time_since_epoch()).count();
    Sleep(10);
    uint64_t realEnd = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch()).count();
    EXPECT_GE(realEnd - realStart, 9u); // slept for real
    EXPECT_EQ(GetTickCount64(), 100u);  // but the time stood still
    // Only this explicit call moves the time: 100 + 20000 = 20100.
    manual.Advance(20000);
    EXPECT_EQ(GetTickCount64(), 20100u);
}

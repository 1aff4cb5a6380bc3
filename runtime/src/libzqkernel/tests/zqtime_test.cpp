/*
 * Checks stop watches, the simulation time base and the machine's page and processor figures. The
 * stop watch test swaps the global clock for one moved by hand, so its results are exact; wall
 * clock and machine figures are real and are held to bounds and relations.
 */
#include "libzqkernel/zqtime.h"
#include "libzqkernel/zqsysteminfo.h"
#include "libzqbase/consolevar.h"
#include "platform/clock/clock.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

// The destructor puts the previous clock back before m_clock is destroyed, so the global pointer
// does not outlive its clock. Nested scopes must end in reverse order.
class ManualClockScope
{
public:
    explicit ManualClockScope(uint64_t startMs) : m_clock(startMs) { m_previousP = zqplatform::SetClock(&m_clock); }
    ~ManualClockScope() { zqplatform::SetClock(m_previousP); }
    zqplatform::CZQManualClock m_clock;

private:
    zqplatform::IZQClock* m_previousP;
};

} // namespace

TEST(TimeValue, StopWatchBorrowsAcrossASecond)
{
    ManualClockScope scope(5900);
    ZQTimeValue now;
    GetPreciseTimeValue(&now);
    EXPECT_EQ(now.m_seconds, 5);
    EXPECT_EQ(now.m_microseconds, 900000);

    CZQStopWatch watch;
    // From 5.9 s to 6.1 s the microseconds fall from 900000 to 100000, so a second has to be
    // borrowed.
    scope.m_clock.Advance(200);
    ZQTimeValue e = watch.GetElapsed();
    EXPECT_EQ(e.m_seconds, 0);
    EXPECT_EQ(e.m_microseconds, 200000);
    EXPECT_EQ(watch.GetLastElapsed().m_microseconds, 200000);

    // Started with 10.5 s already gone: the start lies that far back.
    CZQStopWatch ahead(ZQTimeValue{10, 500000});
    // 6.1 s less 10.5 s is -4.4 s, held as -5 s plus 600000 us: only the seconds go negative.
    EXPECT_EQ(ahead.GetStart().m_seconds, -5);
    EXPECT_EQ(ahead.GetStart().m_microseconds, 600000);
    scope.m_clock.Advance(1500);
    e = ahead.GetElapsed();
    EXPECT_EQ(e.m_seconds, 12);
    EXPECT_EQ(e.m_microseconds, 0);
}

TEST(TimeValue, SimulationTimeBaseStartsTenSecondsIn)
{
    ASSERT_NE(g_SimulationTimeBaseP, nullptr);
    EXPECT_EQ(g_SimulationTimeBaseP->m_startElapsed.m_seconds, 10);
    EXPECT_FLOAT_EQ(g_SimulationTimeBaseP->m_startSeconds, 10.0f);
    int64_t now = static_cast<int64_t>(time(nullptr));
    EXPECT_LE(g_SimulationTimeBaseP->m_wallClockBase, now - 10);
    EXPECT_GE(g_SimulationTimeBaseP->m_wallClockBase, now - 3600);
    ASSERT_NE(CConsoleVar::Find("sim_time_scale"), nullptr);
    EXPECT_NE(CConsoleVar::Find("Max_Time_Adjust_Difference"), nullptr);
}

TEST(SystemInfo, CountsAreConsistent)
{
    uint32_t page = CZQSystemInfo::GetPageSize();
    EXPECT_GE(page, 4096u);
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0.
    EXPECT_EQ(page & (page - 1), 0u);
    uint32_t logical = CZQSystemInfo::GetLogicalProcessorCount();
    uint32_t physical = CZQSystemInfo::GetPhysicalProcessorCount();
    EXPECT_GE(logical, 1u);
    EXPECT_GE(physical, 1u);
    EXPECT_LE(physical, logical);
    EXPECT_EQ(CZQSystemInfo::GetPhysicalProcessorCount(), physical);
}

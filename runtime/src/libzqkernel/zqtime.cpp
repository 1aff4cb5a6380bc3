/*
 * Turns the platform's performance counter into seconds and microseconds, and builds stopwatches
 * and the simulation time base on that. A stopwatch keeps only a start point and subtracts it from
 * the current reading. The time base is a single static object that starts as if 10 seconds had
 * already passed and publishes itself through g_SimulationTimeBaseP.
 */
#include "libzqkernel/zqtime.h"

#include "libzqbase/consolevar.h"
#include "platform/clock/clock.h"

#include <ctime>

ZQTimeValue SubtractTimeValues(const ZQTimeValue& a, const ZQTimeValue& b)
{
    ZQTimeValue r;
    r.m_seconds = a.m_seconds - b.m_seconds;
    r.m_microseconds = a.m_microseconds - b.m_microseconds;
    // Borrows one second to keep the microseconds from going negative: 5 s 200000 minus 3 s 700000
    // gives 2 s -500000, which becomes 1 s 500000.
    if (r.m_microseconds < 0)
    {
        r.m_microseconds += 1000000;
        r.m_seconds -= 1;
    }
    return r;
}

void GetPreciseTimeValue(ZQTimeValue* outP)
{
    if (!outP)
        return;
    // The frequency is asked each time: a test may swap the clock under us.
    int64_t frequency = zqplatform::QueryPerformanceFrequency();
    int64_t counter = zqplatform::QueryPerformanceCounter();
    // Avoids dividing by zero; the caller gets a zero time instead.
    if (frequency <= 0)
    {
        *outP = ZQTimeValue{};
        return;
    }
    // With a frequency of 10, a counter of 25 gives 2 s and 5 * 1000000 / 10 = 500000
    // microseconds.
    outP->m_seconds = static_cast<int32_t>(counter / frequency);
    // The remainder is below the frequency, so the product stays in range for any real frequency.
    outP->m_microseconds = static_cast<int32_t>((counter % frequency) * 1000000 / frequency);
}

CZQStopWatch::CZQStopWatch()
{
    GetPreciseTimeValue(&m_start);
}

CZQStopWatch::CZQStopWatch(const ZQTimeValue& elapsed)
{
    ZQTimeValue now;
    GetPreciseTimeValue(&now);
    // The start is moved back by the given time, so at reading 100 s with 10 s elapsed it becomes
    // 90 s and GetElapsed carries on from 10 s.
    m_start = SubtractTimeValues(now, elapsed);
}

ZQTimeValue CZQStopWatch::GetElapsed()
{
    ZQTimeValue now;
    GetPreciseTimeValue(&now);
    m_lastElapsed = SubtractTimeValues(now, m_start);
    return m_lastElapsed;
}

// ---- Simulation time base ----------------------------------------------------------------------

CZQSimulationTimeBase* g_SimulationTimeBaseP = nullptr;

namespace {

constexpr ZQTimeValue kStartElapsed = {10, 0};

CConsoleFloat s_simTimeScale("Sim_Time_Scale", 1.0f, "", 2);
CConsoleInt s_simTimeShowAdjust("Sim_Time_ShowAdjust", 0, "", 2);
CConsoleFloat s_minTimeAdjustDifference("Min_Time_Adjust_Difference", 0.1f, "", 2);
CConsoleFloat s_maxTimeAdjustDifference("Max_Time_Adjust_Difference", 3.0f, "", 2);

CZQSimulationTimeBase s_simulationTimeBase;

} // namespace

CZQSimulationTimeBase::CZQSimulationTimeBase() : m_stopWatch(kStartElapsed)
{
    // Set back by the same 10 seconds, so that base plus elapsed time matches the wall clock at
    // construction.
    m_wallClockBase = static_cast<int64_t>(time(nullptr)) - kStartElapsed.m_seconds;
    m_startElapsed = kStartElapsed;
    m_startElapsedCopy = kStartElapsed;
    m_startSeconds = static_cast<float>(m_startElapsed.m_microseconds * 0.000001 + m_startElapsed.m_seconds);
    m_startSecondsCopy = m_startSeconds;
    g_SimulationTimeBaseP = this;
}

CZQSimulationTimeBase::~CZQSimulationTimeBase()
{
    // Another instance may have published itself since; its pointer must survive this destruction.
    if (g_SimulationTimeBaseP == this)
        g_SimulationTimeBaseP = nullptr;
}

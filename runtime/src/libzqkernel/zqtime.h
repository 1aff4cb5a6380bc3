// Microsecond time values from the performance counter, a stopwatch, and the simulation time base
// that start-up creates.
#pragma once

#include <cstdint>

// (seconds, microseconds), microseconds below 1,000,000.
struct ZQTimeValue
{
    int32_t m_seconds = 0;
    int32_t m_microseconds = 0;
};

// a - b, borrowing a second when the microseconds would go negative.
ZQTimeValue SubtractTimeValues(const ZQTimeValue& a, const ZQTimeValue& b);

// Now, from the performance counter (through the clock seam).
void GetPreciseTimeValue(ZQTimeValue* outP);

class CZQStopWatch
{
public:
    // Starts now.
    CZQStopWatch();
    // Starts as if `elapsed` had already gone by.
    explicit CZQStopWatch(const ZQTimeValue& elapsed);

    // Time since the start; also kept as the last elapsed value.
    ZQTimeValue GetElapsed();
    const ZQTimeValue& GetLastElapsed() const { return m_lastElapsed; }
    const ZQTimeValue& GetStart() const { return m_start; }

private:
    ZQTimeValue m_start;
    ZQTimeValue m_lastElapsed;
};

// The simulation time base: one static object built at start-up, reachable through
// g_SimulationTimeBaseP while it lives. Its clock starts 10 seconds "in".
struct CZQSimulationTimeBase
{
    CZQSimulationTimeBase();
    ~CZQSimulationTimeBase();

    CZQStopWatch m_stopWatch;
    int64_t m_wallClockBase = 0;       // seconds since 1970 at elapsed 0
    ZQTimeValue m_startElapsed;        // elapsed time at start-up
    ZQTimeValue m_startElapsedCopy;
    float m_startSeconds = 0.0f;       // the same two in seconds
    float m_startSecondsCopy = 0.0f;
    uint32_t m_counters[8] = {};
};

extern CZQSimulationTimeBase* g_SimulationTimeBaseP;

/*
 * Sends time queries and sleeps through one atomic pointer to the installed clock, so swapping
 * that pointer changes the time for the whole process. The free functions look the pointer up on
 * each call, so a swap takes effect at the next call. The real clock reads the standard steady and
 * system clocks, while the manual one derives its ticks, counter and wall time from a single
 * microsecond value guarded by a mutex.
 */
#include "platform/clock/clock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace zqplatform {

namespace {

class CZQRealClock : public IZQClock
{
public:
    uint64_t TickCount64() override
    {
        using namespace std::chrono;
        return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    }
    int64_t PerformanceCounter() override
    {
        using namespace std::chrono;
        return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
    }
    int64_t PerformanceFrequency() override { return 1000000000; }
    int64_t SystemTimeMs() override
    {
        using namespace std::chrono;
        return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    }
    void Sleep(uint32_t milliseconds) override
    {
        if (milliseconds == 0)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
};

CZQRealClock s_RealClock;
// Never null: it starts at the real clock, and SetClock replaces a null argument with it, so
// GetClock dereferences without a check.
std::atomic<IZQClock*> s_ClockP{&s_RealClock};

} // namespace

IZQClock* SetClock(IZQClock* clockP)
{
    IZQClock* previousP = s_ClockP.exchange(clockP ? clockP : &s_RealClock);
    // The real clock is reported as null, which SetClock takes back as a request for it, so a
    // caller can restore whatever it was given.
    return previousP == &s_RealClock ? nullptr : previousP;
}

IZQClock& GetClock() { return *s_ClockP.load(); }

uint32_t GetTickCount() { return static_cast<uint32_t>(GetClock().TickCount64()); }
uint64_t GetTickCount64() { return GetClock().TickCount64(); }
int64_t QueryPerformanceCounter() { return GetClock().PerformanceCounter(); }
int64_t QueryPerformanceFrequency() { return GetClock().PerformanceFrequency(); }
int64_t GetSystemTimeMs() { return GetClock().SystemTimeMs(); }
void Sleep(uint32_t milliseconds) { GetClock().Sleep(milliseconds); }

// Wall time is stored as an offset from the ticks, so one advance moves both.
CZQManualClock::CZQManualClock(uint64_t startMs, int64_t systemTimeMs)
    : m_NowUs(startMs * 1000), m_SystemOffsetMs(systemTimeMs - static_cast<int64_t>(startMs))
{
}

uint64_t CZQManualClock::TickCount64()
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    return m_NowUs / 1000;
}

int64_t CZQManualClock::PerformanceCounter()
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    return static_cast<int64_t>(m_NowUs);
}

int64_t CZQManualClock::PerformanceFrequency() { return 1000000; }

int64_t CZQManualClock::SystemTimeMs()
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    return static_cast<int64_t>(m_NowUs / 1000) + m_SystemOffsetMs;
}

void CZQManualClock::Sleep(uint32_t milliseconds)
{
    bool advance;
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        advance = m_AdvanceOnSleep;
        // Widened before multiplying: 5000000 ms is 5000000000 us, more than 32 bits hold.
        if (advance)
            m_NowUs += static_cast<uint64_t>(milliseconds) * 1000;
        m_SleptMs += milliseconds;
    }
    // The lock is released by now, so other threads can read or advance the clock during a real
    // sleep.
    if (advance || milliseconds == 0)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void CZQManualClock::SetAdvanceOnSleep(bool advance)
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    m_AdvanceOnSleep = advance;
}

void CZQManualClock::Advance(uint64_t milliseconds)
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    m_NowUs += milliseconds * 1000;
}

uint64_t CZQManualClock::GetSleptMs()
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    return m_SleptMs;
}

} // namespace zqplatform

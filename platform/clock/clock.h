// Stands in for GetTickCount, QueryPerformanceCounter/Frequency, Sleep and _ftime: one time seam.
#pragma once

#include <cstdint>
#include <mutex>

namespace zqplatform {

// The source of time for the whole process. The real clock is the default;
// tests install a manual one so long deadlines pass in a few milliseconds.
class IZQClock
{
public:
    virtual ~IZQClock() = default;
    // Milliseconds since an arbitrary start (monotonic).
    virtual uint64_t TickCount64() = 0;
    // High-resolution counter and its ticks per second (monotonic).
    virtual int64_t PerformanceCounter() = 0;
    virtual int64_t PerformanceFrequency() = 0;
    // Wall-clock time: milliseconds since 1970-01-01 UTC.
    virtual int64_t SystemTimeMs() = 0;
    virtual void Sleep(uint32_t milliseconds) = 0;
};

// Installs a clock (nullptr restores the real one); returns the previous one.
// The caller keeps ownership and keeps the clock alive while installed.
IZQClock* SetClock(IZQClock* clockP);
IZQClock& GetClock();

// The calls the system makes, routed through the installed clock.
uint32_t GetTickCount();   // wraps after about 49.7 days, as callers expect
uint64_t GetTickCount64();
int64_t QueryPerformanceCounter();
int64_t QueryPerformanceFrequency();
int64_t GetSystemTimeMs();
void Sleep(uint32_t milliseconds);

// A clock that only moves when told to. By default Sleep advances it by the
// requested time and yields the processor, so a loop that polls a deadline
// finishes at once while other threads still get to run. With
// SetAdvanceOnSleep(false) Sleep really sleeps and the time stands still, so
// a deadline passes only when the test calls Advance.
class CZQManualClock : public IZQClock
{
public:
    explicit CZQManualClock(uint64_t startMs = 1000000, int64_t systemTimeMs = 1700000000000);
    uint64_t TickCount64() override;
    int64_t PerformanceCounter() override;   // microseconds
    int64_t PerformanceFrequency() override; // 1000000
    int64_t SystemTimeMs() override;
    void Sleep(uint32_t milliseconds) override;

    void Advance(uint64_t milliseconds);
    void SetAdvanceOnSleep(bool advance);
    // Total milliseconds that Sleep calls asked for.
    uint64_t GetSleptMs();

private:
    std::mutex m_Mutex;
    uint64_t m_NowUs;
    int64_t m_SystemOffsetMs;
    uint64_t m_SleptMs = 0;
    bool m_AdvanceOnSleep = true;
};

// Installs a clock for the lifetime of the object, restoring the previous one.
class CZQScopedClock
{
public:
    explicit CZQScopedClock(IZQClock* clockP) : m_PreviousP(SetClock(clockP)) {}
    ~CZQScopedClock() { SetClock(m_PreviousP); }
    CZQScopedClock(const CZQScopedClock&) = delete;
    CZQScopedClock& operator=(const CZQScopedClock&) = delete;

private:
    IZQClock* m_PreviousP;
};

} // namespace zqplatform

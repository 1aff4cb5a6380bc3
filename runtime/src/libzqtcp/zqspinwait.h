// CZQSpinWait: how long a thread that is about to sleep until its next event first keeps looking
// for it without sleeping.
//
// Waking a sleeping thread on another processor takes tens of microseconds where idle processors
// halt (virtual machines above all): more than a whole exchange of messages over loopback. A thread
// whose events come close together therefore looks again for a while before it sleeps, yielding
// its processor between looks. The budget follows the gaps the thread sees between the start of a
// wait and its event: a gap up to the cap sets it to twice that gap, a longer one halves it, so a
// thread whose events are far apart soon stops spinning altogether.
//
// On a busy machine a yield hands the processor to another thread for a whole time slice, so the
// event waits behind it where a sleeping thread would have been woken at once: a spin stops as soon
// as one pass between looks took far longer than a look and a yield take on a free processor.
//
// One object serves one waiting thread at a time.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

class CZQSpinWait
{
public:
    // The longest spin, and the shortest worth starting (nanoseconds).
    static constexpr int64_t CAP_NS = 100000;
    static constexpr int64_t MIN_NS = 2000;
    // A pass between two looks that took this long means the processor went to another thread.
    static constexpr int64_t TAKEN_NS = 20000;

    // Calls lookF until it returns true or the budget (at most limitNs) is spent; true when it
    // returned true. False: the caller sleeps, then calls Woke.
    template <class Look>
    bool Spin(Look lookF, int64_t limitNs = CAP_NS)
    {
        m_StartNs = NowNs();
        const int64_t budget = std::min(m_BudgetNs, limitNs);
        if (budget <= 0)
            return false;
        int64_t lookNs = m_StartNs;
        for (;;) {
            if (lookF()) {
                Learn(NowNs() - m_StartNs);
                return true;
            }
            const int64_t nowNs = NowNs();
            if (nowNs - m_StartNs >= budget || nowNs - lookNs >= TAKEN_NS)
                return false;
            std::this_thread::yield();
            lookNs = nowNs;
        }
    }

    // After the sleep that followed a Spin returning false: the event came, or the wait ended.
    void Woke() { Learn(NowNs() - m_StartNs); }

    // Takes the gap between the start of a wait and its event (or its end) into the budget.
    void Learn(int64_t gapNs)
    {
        if (gapNs <= CAP_NS)
            m_BudgetNs = std::clamp(2 * gapNs, MIN_NS, CAP_NS);
        else
            m_BudgetNs = m_BudgetNs / 2 >= MIN_NS ? m_BudgetNs / 2 : 0;
    }

    int64_t GetBudgetNs() const { return m_BudgetNs; }

    static int64_t NowNs()
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

private:
    int64_t m_BudgetNs = 0;
    int64_t m_StartNs = 0;
};

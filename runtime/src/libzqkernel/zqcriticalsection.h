// Locks and lock-bound events of the runtime: a re-entrant critical section
// and an auto-reset event whose waiters hold the section.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// Wait time meaning "no limit".
constexpr uint32_t ZQ_INFINITE = 0xFFFFFFFFu;

class CZQCriticalSection
{
public:
    CZQCriticalSection() = default;
    virtual ~CZQCriticalSection() = default;
    CZQCriticalSection(const CZQCriticalSection&) = delete;
    CZQCriticalSection& operator=(const CZQCriticalSection&) = delete;

    // The owning thread may lock again; each Lock needs its Unlock.
    virtual int Lock()
    {
        m_Mutex.lock();
        return 0;
    }
    virtual int Unlock()
    {
        m_Mutex.unlock();
        return 0;
    }

    // For std::lock_guard / std::unique_lock.
    void lock() { Lock(); }
    void unlock() { Unlock(); }

private:
    std::recursive_mutex m_Mutex;
};

// Holds a critical section for the lifetime of the object.
class CZQAutoLock
{
public:
    explicit CZQAutoLock(CZQCriticalSection& lock) : m_Lock(lock) { m_Lock.Lock(); }
    ~CZQAutoLock() { m_Lock.Unlock(); }
    CZQAutoLock(const CZQAutoLock&) = delete;
    CZQAutoLock& operator=(const CZQAutoLock&) = delete;

private:
    CZQCriticalSection& m_Lock;
};

// An event bound to a lock: Wait is called with the lock held.
class CZQCondition
{
public:
    virtual ~CZQCondition() = default;
    // 0 (ZQ_OK), or 1 (ZQ_ERROR) when the event could not be set.
    virtual int Signal() = 0;
    // 0 (ZQ_OK) when signalled, 3 (ZQ_TIMEOUT) on time-out, 1 (ZQ_ERROR)
    // otherwise; the lock is held again on return in every case.
    virtual int Wait(uint32_t milliseconds) = 0;
};

// The concrete condition: a critical section and an auto-reset event that
// starts non-signalled. A signal sent while nobody waits is kept for the next
// waiter; one signal releases one waiter.
class CZQSysCondition : public CZQCondition
{
public:
    CZQSysCondition() = default;

    int Lock() { return m_Lock.Lock(); }
    int Unlock() { return m_Lock.Unlock(); }
    CZQCriticalSection& GetLock() { return m_Lock; }

    int Signal() override
    {
        {
            std::lock_guard<std::mutex> guard(m_EventMutex);
            m_Signalled = true;
        }
        m_EventCv.notify_one();
        return 0;
    }

    int Wait(uint32_t milliseconds) override
    {
        m_Lock.Unlock();
        bool signalled;
        {
            std::unique_lock<std::mutex> guard(m_EventMutex);
            if (milliseconds == ZQ_INFINITE) {
                m_EventCv.wait(guard, [this] { return m_Signalled; });
                signalled = true;
            } else {
                signalled = m_EventCv.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return m_Signalled; });
            }
            if (signalled)
                m_Signalled = false; // auto-reset
        }
        m_Lock.Lock();
        return signalled ? 0 : 3;
    }

private:
    CZQCriticalSection m_Lock;
    std::mutex m_EventMutex;
    std::condition_variable m_EventCv;
    bool m_Signalled = false;
};

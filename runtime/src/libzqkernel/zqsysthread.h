// The runtime's threads: created suspended with a fixed stack, started
// explicitly, waited for by their owners before destruction.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <pthread.h>

#include "libzqbase/zqresult.h"
#include "libzqkernel/zqcriticalsection.h"

#ifndef ZQ_THREAD_STACK_SIZE
#define ZQ_THREAD_STACK_SIZE 65536
#endif

// Priorities passed to Start: 0 lowest, 1 below normal, 2 normal (left
// untouched), 3 above normal, 4 highest.
enum
{
    ZQTHREAD_PRIORITY_LOWEST = 0,
    ZQTHREAD_PRIORITY_BELOW_NORMAL = 1,
    ZQTHREAD_PRIORITY_NORMAL = 2,
    ZQTHREAD_PRIORITY_ABOVE_NORMAL = 3,
    ZQTHREAD_PRIORITY_HIGHEST = 4,
};

class IZQThread
{
public:
    virtual ~IZQThread() = default;
    virtual const char* GetName() { return nullptr; }
    virtual ZQRESULT Start(int priority) = 0;
    virtual int Resume() = 0;
    virtual int Terminate(bool wait) = 0;
    virtual bool IsThreadActive() = 0;
    virtual void Wait() = 0;
    virtual int Suspend() = 0;
    virtual bool IsCurrentThread() = 0;
    virtual int ThreadRun() = 0;
    virtual int OnThreadStart() = 0;
    virtual void OnThreadExit() = 0;
};

// Suspension state of one thread, shared with the suspend signal handler.
struct ZQThreadControl
{
    std::atomic<int> m_SuspendCount{0};
    std::atomic<int> m_Parked{0};
    std::atomic<bool> m_TerminateRequested{false};
};

class CZQSysThread : public IZQThread
{
public:
    explicit CZQSysThread(const char* name);
    ~CZQSysThread() override;
    CZQSysThread(const CZQSysThread&) = delete;
    CZQSysThread& operator=(const CZQSysThread&) = delete;

    const char* GetName() override { return m_NameP; }
    // ZQKERNEL_THREADALREADYRUNNING while running, ZQ_ERROR when no thread
    // could be made, else ZQ_OK with the thread running.
    ZQRESULT Start(int priority) override;
    // 0, or 1 when there is no thread. From the thread itself it only counts
    // a pending resume that cancels its next Suspend.
    int Resume() override;
    // From the thread itself the thread ends at once. From another thread a
    // thread still at its start gate ends there; a running one is cancelled
    // at its next cancellation point (it must not block in a noexcept wait).
    int Terminate(bool wait) override;
    bool IsThreadActive() override;
    void Wait() override;
    // The previous suspend count, or 0 when a pending resume was consumed.
    int Suspend() override;
    bool IsCurrentThread() override;
    int OnThreadStart() override { return 0; }
    void OnThreadExit() override;

    // The thread's kernel id (0 until started).
    uint32_t GetThreadId() const { return m_ThreadId.load(); }

private:
    static void* EntryTrampoline(void* selfP);
    void RunOnThread();
    int ResumeLocked();
    // Blocks the calling (own) thread while its suspend count is above 0.
    void WaitWhileSuspended();

    char* m_NameP;
    CZQCriticalSection m_Lock;
    int m_PendingResumes = 0;
    pthread_t m_Handle{};
    bool m_HaveHandle = false;
    bool m_Joined = false;
    std::atomic<uint32_t> m_ThreadId{0};
    std::atomic<bool> m_Finished{true};
    std::atomic<bool> m_BodyStarted{false};
    // The nice value the thread gives itself before its body runs (kKeepNice: left as it is).
    static constexpr int kKeepNice = 100;
    int m_StartNice = kKeepNice;
    ZQThreadControl m_Control;
    std::mutex m_GateMutex;
    std::condition_variable m_GateCv;
    std::mutex m_JoinMutex;
};

// Suspends every other thread of the process; returns how many. Threads
// started meanwhile are caught by a further pass. Used when the process
// faults, to freeze it while it is examined.
int SuspendOtherThreads();
// Lets the threads that SuspendOtherThreads held run again.
void ResumeOtherThreads();

// The calling thread's kernel id.
uint32_t ZQGetCurrentThreadId();

// IZQTCPEngine: the interface through which everything above the sockets opens, uses and closes
// connections, and the owner of the completed-operation queue through which every connection event
// reaches the thread that dispatches it (queue threads of the engine, or whoever pumps the queue).
//
// The engine is handed to the game client as an object: the order of the virtual operations is
// part of that interface and must not change.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>

#include "libzqbase/consolevar.h"
#include "libzqbase/zqresult.h"
#include "libzqkernel/zqcriticalsection.h"
#include "libzqkernel/zqsysthread.h"
#include "libzqnet/zqipaddress.h"
#include "libzqtcp/zqspinwait.h"

class CZQIPSocket;
class CZQTCPOperation;
class IZQTCPListener;

// "Should IZQTCPEngine output extra diagnostic logging?"
extern CConsoleBool g_IZQTCPEngineLoggingVar;

class IZQTCPEngine
{
public:
    // Buffer actions of SendBuffer and SendBufferTo.
    enum : int
    {
        BUFFER_ADOPT_HEAP = 0,   // take over the caller's heap block
        BUFFER_COPY = 1,         // copy into a pooled send buffer
        BUFFER_ADOPT_POOLED = 2, // take over the caller's pooled send buffer
    };
    // All bits set: twice the number of physical processors.
    static constexpr uint32_t QUEUE_THREADS_PER_PROCESSOR = 0xFFFFFFFFu;

    explicit IZQTCPEngine(uint32_t numQueueThreads);
    // Stops the queue threads (a derived engine calls StopQueueThreads in its own destructor first,
    // so its CleanupConnection still runs for operations left in the queue).
    virtual ~IZQTCPEngine();
    IZQTCPEngine(const IZQTCPEngine&) = delete;
    IZQTCPEngine& operator=(const IZQTCPEngine&) = delete;

    virtual ZQRESULT MonitorPort(uint16_t port, IZQTCPListener* listenerP, uint32_t localAddress) = 0;
    virtual ZQRESULT UDPMonitorPort(uint16_t port, CZQIPSocket* connectionP, uint32_t localAddress) = 0;
    // UDPMonitorPort on port 0, then the bound port (host order) into *portP when given.
    virtual ZQRESULT UDPMonitorAnyPort(uint16_t* portP, CZQIPSocket* connectionP, uint32_t localAddress);
    virtual ZQRESULT Disconnect(CZQIPSocket* connectionP) = 0;
    virtual ZQRESULT UnmonitorPort(uint16_t port, IZQTCPListener** listenerPP, uint32_t localAddress) = 0;
    // The outcome arrives as operations.
    virtual void Connect(CZQIPSocket* connectionP) = 0;
    virtual bool Close(CZQIPSocket* connectionP, bool graceful) = 0;
    virtual void SendBuffer(void* dataP, uint32_t length, CZQIPSocket* connectionP, int bufferAction) = 0;
    virtual void SendBufferTo(void* dataP, uint32_t length, const CZQIPAddress& target, CZQIPSocket* connectionP,
                              int bufferAction) = 0;
    // Fixed answers: false, and both counters 0.
    virtual bool QueryFlag(void* argP);
    virtual void QueryCounters(void* argP, uint32_t* firstP, uint32_t* secondP);
    // Stops the connection's worker; the base does nothing.
    virtual void CleanupConnection(CZQIPSocket* connectionP);

    // Dispatches until the queue is empty (ZQ_OK), or ZQTCP_QUEUEISAUTOMATED (nothing done) when
    // the engine has queue threads. Never call it on a connection's worker thread.
    ZQRESULT RunCompletedOperationQueue();
    // For an engine without queue threads: waits up to the time (ms, ZQ_INFINITE for no limit) until
    // operations are queued, so the pumping thread can sleep between pumps. True when some are.
    bool WaitForCompletedOps(uint32_t milliseconds);
    // Queues an operation for its connection; any thread. A null operation with a null connection
    // is the shutdown marker; a null operation with a connection is dropped.
    void PushCompletedOp(CZQTCPOperation* opP, CZQIPSocket* connectionP, bool priority);
    ZQRESULT PopCompletedOp(CZQTCPOperation** opPP, CZQIPSocket** connectionPP, bool wait);
    void _RunCompletedOperationQueue(bool returnWhenEmpty);
    void StopQueueThreads();
    // For an engine without queue threads: called on the pushing thread, outside the queue lock,
    // each time the queue goes from empty to holding operations, so the thread that pumps it can
    // sleep until then (it must only hand the news on: post, signal). None to stop.
    void SetQueuedNotify(std::function<void()> notify);
    // Operations waiting in the queue; any thread (a hint: pushes and pumps go on meanwhile).
    size_t GetQueuedCount() const { return m_Queue.m_Size.load(std::memory_order_relaxed); }

    uint32_t GetNumQueueThreads() const { return m_NumQueueThreads; }

    // What the calling thread's last SendBuffer or SendBufferTo did with its data (those return
    // nothing, their place in the interface being fixed): ZQ_OK when it was written or queued, or
    // was empty; otherwise why it was dropped: ZQTCP_NOTCONNECTED, ZQTCP_NOBUFS (the send queue is
    // full or no send buffer is left), ZQ_INVALIDPARAMS (more than a send buffer holds),
    // ZQ_OUTOFMEMORY (the connection was closed for want of memory).
    static ZQRESULT GetLastSendResult();
    static void SetLastSendResult(ZQRESULT result);

    class QueueThread : public CZQSysThread
    {
    public:
        explicit QueueThread(IZQTCPEngine* engineP);
        int ThreadRun() override;

    private:
        IZQTCPEngine* m_EngineP;
    };

private:
    using OpPair = std::pair<CZQTCPOperation*, CZQIPSocket*>;

    struct CompletedOpQueue
    {
        std::deque<OpPair> m_Normal;
        // Only timer and persistence operations may go here; nothing in this system queues with
        // priority.
        std::deque<OpPair> m_Priority;
        // Its lock is the queue lock; its event says the queue became non-empty.
        CZQSysCondition m_Signal;
        // Pairs queued, written under the lock: what a spinning waiter looks at without it.
        std::atomic<size_t> m_Size{0};
        // One waiter at a time spins before it sleeps (the one that set the flag), with this budget.
        std::atomic<bool> m_Spinning{false};
        CZQSpinWait m_Spin;
        // Under the queue lock.
        std::function<void()> m_Notify;
    };

    // Pops the front pair (priority first); the queue lock is held.
    OpPair PopFrontLocked();
    // With the queue lock held: waits until the queue has pairs or the time (ms, ZQ_INFINITE for
    // no limit) has passed, the lock released meanwhile. True when it has pairs.
    bool WaitForQueueLocked(uint32_t milliseconds);
    bool IsEmptyLocked() const { return m_Queue.m_Normal.empty() && m_Queue.m_Priority.empty(); }

    uint32_t m_NumQueueThreads = 0;
    QueueThread** m_QueueThreadsP = nullptr;
    CompletedOpQueue m_Queue;
};

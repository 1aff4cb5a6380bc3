/*
 * Completed socket operations are queued as operation and connection pairs and handed one by one
 * to their connections. PushCompletedOp adds pairs; they are taken off either by the engine's own
 * queue threads, which loop in _RunCompletedOperationQueue, or, when it has none, by a caller that
 * pumps. m_NumQueueThreads selects between the two, and the pumping calls refuse work while it is
 * above zero. Both deques, the size and the notify callback change only under the lock of
 * m_Queue.m_Signal, which is released before an operation is dispatched. Shutdown travels through
 * the same queue as a pair of nulls.
 */
#include "libzqtcp/izqtcpengine.h"

#include <chrono>

#include "libzqbase/outputredir.h"
#include "libzqkernel/zqsysteminfo.h"
#include "libzqnet/pcsocket.h"
#include "libzqtcp/zqipsocket.h"
#include "libzqtcp/zqtcpoperation.h"

CConsoleBool g_IZQTCPEngineLoggingVar("IZQTCPEngineLogging", false,
                                      "Should IZQTCPEngine output extra diagnostic logging?");

namespace {
bool EngineLogging() { return g_IZQTCPEngineLoggingVar.GetValue(); }
// Kept per thread, so sends running on different threads cannot overwrite each other's result. A
// thread that has not sent yet reads ZQ_OK.
thread_local ZQRESULT t_LastSendResult = ZQ_OK;
} // namespace

ZQRESULT IZQTCPEngine::GetLastSendResult() { return t_LastSendResult; }
void IZQTCPEngine::SetLastSendResult(ZQRESULT result) { t_LastSendResult = result; }

IZQTCPEngine::QueueThread::QueueThread(IZQTCPEngine* engineP)
    : CZQSysThread("IZQTCPEngine::QueueThread"), m_EngineP(engineP)
{
}

int IZQTCPEngine::QueueThread::ThreadRun()
{
    // Passing false makes the loop sleep on an empty queue instead of returning, so the thread
    // ends only when it pops the shutdown marker.
    m_EngineP->_RunCompletedOperationQueue(false);
    return 0;
}

IZQTCPEngine::IZQTCPEngine(uint32_t numQueueThreads) : m_NumQueueThreads(numQueueThreads)
{
    CZQSocketLayer::Init();
    // With 4 physical processors the special value becomes 8 threads. It has to be replaced before
    // the array below is sized from it.
    if (m_NumQueueThreads == QUEUE_THREADS_PER_PROCESSOR)
        m_NumQueueThreads = 2 * uint32_t(CZQSystemInfo::GetPhysicalProcessorCount());
    if (m_NumQueueThreads > 0) {
        m_QueueThreadsP = new QueueThread*[m_NumQueueThreads];
        for (uint32_t i = 0; i < m_NumQueueThreads; ++i) {
            m_QueueThreadsP[i] = new QueueThread(this);
            m_QueueThreadsP[i]->Start(2);
        }
    }
}

IZQTCPEngine::~IZQTCPEngine()
{
    // When a derived destructor has already stopped the threads, the count is 0 here and this call
    // only drains what is still queued. It comes before the socket layer is cleaned up because
    // draining can still destroy connections.
    StopQueueThreads();
    CZQSocketLayer::Cleanup();
}

ZQRESULT IZQTCPEngine::UDPMonitorAnyPort(uint16_t* portP, CZQIPSocket* connectionP, uint32_t localAddress)
{
    const ZQRESULT r = UDPMonitorPort(0, connectionP, localAddress);
    if (ZQ_FAILED(r))
        return r;
    CZQIPAddress bound;
    int len = CZQIPAddress::SIZE;
    // The port was requested as 0, so the number actually bound is known only by asking the
    // socket. If that fails, the connection is closed again, so an error does not leave it
    // monitoring a port the caller cannot learn.
    if (zqsock::getsockname(connectionP->GetSocket(), bound.GetSockAddr(), &len) != 0) {
        Close(connectionP, false);
        return ZQ_ERROR;
    }
    if (portP)
        *portP = bound.GetPort();
    return ZQ_OK;
}

bool IZQTCPEngine::QueryFlag(void* argP)
{
    (void)argP;
    return false;
}

void IZQTCPEngine::QueryCounters(void* argP, uint32_t* firstP, uint32_t* secondP)
{
    (void)argP;
    if (firstP)
        *firstP = 0;
    if (secondP)
        *secondP = 0;
}

void IZQTCPEngine::CleanupConnection(CZQIPSocket* connectionP) { (void)connectionP; }

ZQRESULT IZQTCPEngine::RunCompletedOperationQueue()
{
    if (m_NumQueueThreads > 0)
        return ZQTCP_QUEUEISAUTOMATED;
    _RunCompletedOperationQueue(true);
    return ZQ_OK;
}

bool IZQTCPEngine::WaitForCompletedOps(uint32_t milliseconds)
{
    if (m_NumQueueThreads > 0)
        return false;
    m_Queue.m_Signal.Lock();
    const bool any = WaitForQueueLocked(milliseconds);
    m_Queue.m_Signal.Unlock();
    return any;
}

bool IZQTCPEngine::WaitForQueueLocked(uint32_t milliseconds)
{
    if (!IsEmptyLocked())
        return true;
    if (milliseconds == 0)
        return false;
    // The deadline is fixed before spinning, so time spent in the spin counts against the caller's
    // limit. With ZQ_INFINITE it is computed but not used.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // Operations that follow each other closely are looked for without sleeping first (one waiter
    // at a time, so queue threads do not spin side by side).
    bool spinner = !m_Queue.m_Spinning.exchange(true, std::memory_order_acquire);
    if (spinner) {
        m_Queue.m_Signal.Unlock();
        // Converts to nanoseconds in 64 bits: 5000 ms becomes 5,000,000,000, which would not fit
        // in 32 bits. A wait without limit spins for at most CAP_NS and then sleeps.
        const int64_t limitNs = milliseconds == ZQ_INFINITE ? CZQSpinWait::CAP_NS : int64_t(milliseconds) * 1000000;
        const bool seen = m_Queue.m_Spin.Spin([this] { return m_Queue.m_Size.load(std::memory_order_relaxed) != 0; },
                                              limitNs);
        // The spin ran without the lock, so what it saw is only a hint; the emptiness test below,
        // made with the lock held again, decides.
        m_Queue.m_Signal.Lock();
        if (seen) {
            // Another queue thread may have taken it meanwhile: then this one waits as usual.
            spinner = false;
            m_Queue.m_Spinning.store(false, std::memory_order_release);
        }
    }
    // The event may still hold the signal of operations already taken: a wake-up that finds the
    // queue empty waits again while time is left.
    while (IsEmptyLocked()) {
        uint32_t wait = milliseconds;
        if (milliseconds != ZQ_INFINITE) {
            // The remaining time is recomputed on each pass: a 100 ms wait woken after 30 ms with
            // nothing queued sleeps for at most 70 more. The cast drops fractions, so less than
            // one millisecond left ends the wait.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            wait = uint32_t(left.count());
        }
        m_Queue.m_Signal.Wait(wait);
    }
    // Still set only when the spin saw nothing. The spinning flag stayed taken during the sleep,
    // so other waiters went straight to sleeping; it is given back here.
    if (spinner) {
        m_Queue.m_Spin.Woke();
        m_Queue.m_Spinning.store(false, std::memory_order_release);
    }
    return !IsEmptyLocked();
}

void IZQTCPEngine::PushCompletedOp(CZQTCPOperation* opP, CZQIPSocket* connectionP, bool priority)
{
    if (EngineLogging()) {
        ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_TRACE,
               "Pushing completed op onto CompletedOpQueue (priority = %s, conn = %x, op = %x, type = %d)\n",
               priority ? "true" : "false", unsigned(uintptr_t(connectionP)), unsigned(uintptr_t(opP)),
               opP ? int(opP->GetType()) : -1);
    }
    // A null operation is the shutdown marker only without a connection: an operation that could
    // not be made for a connection must not stop the queue threads.
    if (!opP && connectionP)
        return;
    m_Queue.m_Signal.Lock();
    // Must be read before the pair is added, since the signal and the callback below depend on the
    // change from empty to non-empty.
    const bool wasEmpty = IsEmptyLocked();
    if (priority)
        m_Queue.m_Priority.emplace_back(opP, connectionP);
    else
        m_Queue.m_Normal.emplace_back(opP, connectionP);
    m_Queue.m_Size.fetch_add(1, std::memory_order_relaxed);
    std::function<void()> notify;
    // Copied under the lock and called after it is released, so the callback may itself use the
    // queue without deadlocking. The shutdown marker does not trigger it.
    if (wasEmpty && opP)
        notify = m_Queue.m_Notify;
    m_Queue.m_Signal.Unlock();
    // The event wakes one waiter, and a marker put back behind other pairs finds the queue
    // non-empty: every marker signals, so each queue thread that ends wakes the next one waiting.
    if (wasEmpty || !opP)
        m_Queue.m_Signal.Signal();
    if (notify)
        notify();
}

void IZQTCPEngine::SetQueuedNotify(std::function<void()> notify)
{
    m_Queue.m_Signal.Lock();
    // A push that has already copied the previous callback can still call it after this returns,
    // so what that callback uses must outlive such pushes.
    m_Queue.m_Notify = std::move(notify);
    m_Queue.m_Signal.Unlock();
}

IZQTCPEngine::OpPair IZQTCPEngine::PopFrontLocked()
{
    // The caller must have checked that a pair exists, as front() on an empty deque is undefined.
    // With A and B in the normal deque and C in the priority one, the order is C, A, B.
    std::deque<OpPair>& q = m_Queue.m_Priority.empty() ? m_Queue.m_Normal : m_Queue.m_Priority;
    OpPair pair = q.front();
    q.pop_front();
    m_Queue.m_Size.fetch_sub(1, std::memory_order_relaxed);
    return pair;
}

// On refusal or an empty queue the outputs that were given are set to null. ZQ_OK can also deliver
// two nulls, when the pair popped is the shutdown marker, so callers must test the operation.
ZQRESULT IZQTCPEngine::PopCompletedOp(CZQTCPOperation** opPP, CZQIPSocket** connectionPP, bool wait)
{
    if (m_NumQueueThreads > 0) {
        if (opPP)
            *opPP = nullptr;
        if (connectionPP)
            *connectionPP = nullptr;
        return ZQTCP_QUEUEISAUTOMATED;
    }
    m_Queue.m_Signal.Lock();
    if (wait) {
        WaitForQueueLocked(ZQ_INFINITE);
    } else if (IsEmptyLocked()) {
        m_Queue.m_Signal.Unlock();
        if (opPP)
            *opPP = nullptr;
        if (connectionPP)
            *connectionPP = nullptr;
        return ZQTCP_OPQUEUEISEMPTY;
    }
    const OpPair pair = PopFrontLocked();
    m_Queue.m_Signal.Unlock();
    if (opPP)
        *opPP = pair.first;
    if (connectionPP)
        *connectionPP = pair.second;
    return ZQ_OK;
}

void IZQTCPEngine::_RunCompletedOperationQueue(bool returnWhenEmpty)
{
    for (;;) {
        m_Queue.m_Signal.Lock();
        if (IsEmptyLocked()) {
            if (returnWhenEmpty) {
                m_Queue.m_Signal.Unlock();
                return;
            }
            if (EngineLogging())
                ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_TRACE, "_RunCompletedOperationQueue waiting for queue signal.\n");
            // Without a time limit this returns only once a pair is queued, and with the lock
            // held, so the pop below cannot meet an empty queue.
            WaitForQueueLocked(ZQ_INFINITE);
            if (EngineLogging())
                ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_TRACE, "_RunCompletedOperationQueue got signal, queue has %d items.\n",
                       int(m_Queue.m_Normal.size() + m_Queue.m_Priority.size()));
        }
        const OpPair pair = PopFrontLocked();
        // Released before dispatch, so handlers can push further operations and other queue
        // threads can go on popping.
        m_Queue.m_Signal.Unlock();

        CZQTCPOperation* opP = pair.first;
        CZQIPSocket* connectionP = pair.second;
        if (EngineLogging())
            ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_TRACE, "Popped completed op from CompletedOpQueue (conn = %x, op = %x, type = %d)\n",
                   unsigned(uintptr_t(connectionP)), unsigned(uintptr_t(opP)), opP ? int(opP->GetType()) : -1);

        if (!opP) {
            ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_TRACE,
                   "_RunCompletedOperationQueue found shutdown op in queue, cascading shutdown.\n");
            // Putting the marker back lets one marker stop every queue thread: with three threads,
            // the first pops and re-queues it, then the second, then the third.
            PushCompletedOp(nullptr, nullptr, false);
            return;
        }
        if (connectionP) {
            const int32_t type = opP->GetType();
            // Both values are read before CleanupConnection and the handler run, so what those do
            // cannot change the decision to destroy the connection afterwards.
            const bool deleteAfterClose = connectionP->GetDeleteAfterClose();
            if (type == OPTYPE_CLOSE) {
                if (EngineLogging())
                    ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_TRACE, "Calling CleanupConnection for conn = %x.\n",
                           unsigned(uintptr_t(connectionP)));
                CleanupConnection(connectionP);
            }
            connectionP->OnOperationCompleted(opP);
            if (type == OPTYPE_CLOSE && deleteAfterClose)
                connectionP->Destroy();
        }
        // The operation is destroyed here after its handler returns, so a handler must not keep
        // the pointer. One queued without a connection is just destroyed.
        opP->Destroy();
        if (EngineLogging())
            ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_TRACE, "_RunCompletedOperationQueue completed processing op.\n");
    }
}

void IZQTCPEngine::StopQueueThreads()
{
    if (m_NumQueueThreads > 0) {
        ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_TRACE, "IZQTCPEngine::StopQueueThreads: Stopping queue threads...\n");
        // The marker joins the back of the normal deque, so operations queued before it are popped
        // first.
        PushCompletedOp(nullptr, nullptr, false);
        for (uint32_t i = 0; i < m_NumQueueThreads; ++i) {
            ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_TRACE,
                   "IZQTCPEngine::StopQueueThreads Waiting for termination of queue thread %d (out of %d).\n", int(i + 1),
                   int(m_NumQueueThreads));
            m_QueueThreadsP[i]->Wait();
            delete m_QueueThreadsP[i];
        }
        delete[] m_QueueThreadsP;
        m_QueueThreadsP = nullptr;
        // Has to be 0 before the drain below, because PopCompletedOp refuses to hand out pairs
        // while the engine counts queue threads.
        m_NumQueueThreads = 0;
    }
    // Whatever is left (with queue threads: at least the marker the last thread re-queued) is freed
    // without being dispatched.
    CZQTCPOperation* opP = nullptr;
    CZQIPSocket* connectionP = nullptr;
    while (PopCompletedOp(&opP, &connectionP, false) == ZQ_OK) {
        if (!opP || !connectionP) {
            if (opP)
                opP->Destroy();
            continue;
        }
        // A close left in the queue still gets its cleanup and, if asked for, the destruction of
        // its connection, though OnOperationCompleted is not called. Otherwise that connection
        // would not be released here.
        if (opP->GetType() == OPTYPE_CLOSE) {
            const bool deleteAfterClose = connectionP->GetDeleteAfterClose();
            CleanupConnection(connectionP);
            if (deleteAfterClose)
                connectionP->Destroy();
        }
        opP->Destroy();
    }
}

// CZQIPSocket: the engine's handle for one socket (the base of every connection): the socket, the
// two addresses, the status and what the engine's dispatch loop and workers need of it.
#pragma once

#include <atomic>
#include <cstdint>

#include "libzqbase/zqresult.h"
#include "libzqnet/zqipaddress.h"
#include "libzqtcp/zqlockfreequeue.h"
#include "libzqutil/zqsuballocator.h"
#include "platform/sockets/zqwinsock.h"

class IZQTCPEngine;
class CZQSysThread;
class CZQTCPBuffer;
class CZQTCPOperation;

enum EZQConnStatus : int32_t
{
    CONNSTATUS_CONNECTING = 1,
    CONNSTATUS_CONNECTED = 2,
    CONNSTATUS_CLOSING = 4,
    CONNSTATUS_CLOSED = 8,
};

// One queued send: the bytes and whether they live in a pooled send buffer (else a heap block of
// the sender's, deleted after sending).
struct CZQSendItem : public CZQPoolAllocated<CZQSendItem>
{
    bool m_Pooled = false;
    uint8_t* m_DataP = nullptr;
    uint32_t m_Length = 0;
};

// A queued send and where it goes (0.0.0.0:0 for a connected stream).
struct CZQSendRecord
{
    CZQSendItem* m_ItemP = nullptr;
    CZQIPAddress m_Target;
};

class CZQIPSocket
{
public:
    // Flags of StaticAllocateSocket.
    enum : uint32_t
    {
        ALLOC_KEEPNAGLE = 1,    // leave Nagle's algorithm on
        ALLOC_KEEPBLOCKING = 2, // leave the socket blocking
    };

    // The largest frame: two prefix bytes and 4096 payload bytes.
    static constexpr uint32_t SEND_BUFFER_SIZE = 4098;

    explicit CZQIPSocket(IZQTCPEngine* engineP) : m_EngineP(engineP) {}
    // Unsent items are released with the queue.
    virtual ~CZQIPSocket();
    CZQIPSocket(const CZQIPSocket&) = delete;
    CZQIPSocket& operator=(const CZQIPSocket&) = delete;

    // The virtual operations in their fixed order.
    virtual void Destroy() { delete this; }
    virtual bool IsConnectionOriented() = 0;
    // Closed → false; otherwise the engine's Close(this, graceful).
    virtual bool Disconnect(bool graceful);
    // Called by the thread that dispatches the engine's completed operations.
    virtual bool OnOperationCompleted(CZQTCPOperation* opP)
    {
        (void)opP;
        return false;
    }
    virtual void OnReceive(CZQTCPBuffer* bufferP) = 0;
    virtual void OnRecvFrom(CZQTCPBuffer* bufferP, const CZQIPAddress& from, ZQRESULT result) = 0;

    // A socket with the engine's options: TCP without Nagle's algorithm, non-blocking (see the
    // flags); INVALID_SOCKET (logged) on failure.
    static zqsock::SOCKET StaticAllocateSocket(int type, int protocol, uint32_t flags);

    // Pooled send buffers of SEND_BUFFER_SIZE bytes, for senders that fill one themselves and hand
    // it over with BUFFER_ADOPT_POOLED. Null when the pool cannot grow.
    static uint8_t* AllocateSendBuffer();
    static void FreeSendBuffer(uint8_t* bufferP);
    // Pooled send buffers not given back yet (for diagnostics).
    static size_t GetSendBuffersInUse();

    // Frees a block handed over with an adopting buffer action (nothing for a copy).
    static void FreeAdopted(void* dataP, int bufferAction);

    // Producer side of the pending sends, any thread. A zero length queues nothing. Copying refuses
    // (logged) a length above SEND_BUFFER_SIZE; an adopted block that is not queued is freed.
    // True when something was queued; *resultP (when given) says why not otherwise: ZQ_OK for a
    // zero length, ZQ_INVALIDPARAMS for a length no send buffer holds, ZQTCP_NOBUFS when the queue
    // is full or no send buffer is left, ZQTCP_NOTCONNECTED once the sends have been ended.
    bool QueueSend(void* dataP, uint32_t length, const CZQIPAddress& target, int bufferAction,
                   ZQRESULT* resultP = nullptr);
    bool QueueSend(void* dataP, uint32_t length, int bufferAction, ZQRESULT* resultP = nullptr);
    // Consumer side (the worker): the next item and its target, or null (and the queue marked
    // empty) when nothing is queued or targetP is null.
    CZQSendItem* GetPendingSendTo(CZQIPAddress* targetP);
    static void ReleaseSendItem(CZQSendItem* itemP);
    // Drops everything queued; only with the worker stopped.
    void ClearPendingSends();
    // The end of a link's sends, once its worker has stopped: refuses every send from here on,
    // waits for the senders already past that refusal to finish queueing, then drops everything
    // queued. A sender that checked the link before it ended therefore either finds the sends
    // ended or queues in time for the drop: every item is released exactly once.
    void EndSends();
    // A new link (before its status becomes open): sends are queued again.
    void OpenSends() { m_SendsEnded.store(false); }

    // A new value first disconnects (abortive) the connection as it stands; the address changes
    // once no worker serves the old link any more.
    void SetRemoteAddress(const CZQIPAddress& address);
    void SetSocket(zqsock::SOCKET s);

    bool GetDeleteAfterClose() const { return m_DeleteAfterClose; }
    void SetDeleteAfterClose(bool on) { m_DeleteAfterClose = on; }
    CZQSysThread* GetWorker() const { return m_WorkerP.load(); }
    void SetWorker(CZQSysThread* workerP) { m_WorkerP.store(workerP); }
    zqsock::SOCKET GetSocket() const { return m_Socket.load(); }
    IZQTCPEngine* GetEngine() const { return m_EngineP; }
    const CZQIPAddress& GetLocalAddress() const { return m_LocalAddress; }
    void SetLocalAddress(const CZQIPAddress& address) { m_LocalAddress = address; }
    const CZQIPAddress& GetRemoteAddress() const { return m_RemoteAddress; }
    int32_t GetStatus() const { return m_Status.load(); }
    void SetStatus(int32_t status) { m_Status.store(status); }
    // Moves the status from one value to another; false (nothing changed) when it was not from.
    bool ChangeStatus(int32_t from, int32_t to) { return m_Status.compare_exchange_strong(from, to); }
    bool IsSendQueueEmpty() const { return m_SendQueueEmpty.load(); }

    // The right to write to the socket. Its worker holds it while it has bytes under way; a sender
    // that finds the connection idle may take it and write at once instead of waking the worker.
    bool TryTakeSendToken() { return !m_SendToken.exchange(true, std::memory_order_acquire); }
    void ReleaseSendToken() { m_SendToken.store(false, std::memory_order_release); }
    // Nothing queued and nothing handed over (a snapshot).
    bool IsSendIdle() { return m_PendingSends.IsEmpty() && !m_HandoffP.load(); }
    // The unsent rest of a send written by a sender, which must go out before anything queued;
    // set and taken only by the holder of the send token.
    void SetHandoff(CZQSendItem* itemP) { m_HandoffP.store(itemP); }
    CZQSendItem* TakeHandoff() { return m_HandoffP.exchange(nullptr); }
    bool HasHandoff() const { return m_HandoffP.load() != nullptr; }
    // When the last send was asked for (steady clock, nanoseconds): tells single sends from bursts.
    std::atomic<int64_t>& LastSendTime() { return m_LastSendNs; }

    // What the engine's other threads ask of the worker: drop the connection at once (it alone
    // closes the socket), and whether a wake-up is already on its way to it.
    std::atomic<bool>& AbortRequested() { return m_AbortRequested; }
    std::atomic<bool>& WakePending() { return m_WakePending; }

protected:
    bool m_DeleteAfterClose = false;
    std::atomic<CZQSysThread*> m_WorkerP{nullptr};
    std::atomic<zqsock::SOCKET> m_Socket{zqsock::INVALID_SOCKET};
    IZQTCPEngine* m_EngineP;
    CZQIPAddress m_LocalAddress;
    CZQIPAddress m_RemoteAddress;
    std::atomic<int32_t> m_Status{CONNSTATUS_CLOSED};
    std::atomic<bool> m_SendQueueEmpty{true};
    CZQLockFreeQueue<CZQSendRecord> m_PendingSends;
    std::atomic<bool> m_AbortRequested{false};
    std::atomic<bool> m_WakePending{false};
    std::atomic<bool> m_SendToken{false};
    std::atomic<CZQSendItem*> m_HandoffP{nullptr};
    std::atomic<int64_t> m_LastSendNs{0};
    // EndSends's gate: set once the sends are ended, and the senders between their look at it
    // and the end of their queueing.
    std::atomic<bool> m_SendsEnded{false};
    std::atomic<int> m_SendsEntering{0};
};

// Test seam: called with the name of a step where the order of the engine's threads decides
// what happens ("send checked" when a send to an open link is about to be written or queued,
// "send admitted" when QueueSend has passed the gate of EndSends, "worker stopped" when a
// closed link's worker has ended and its sends are about to be ended), so a test can hold one
// thread there while others run.
using ZQTCPStepHook = void (*)(const char* step);
void ZQTCPSetStepHook(ZQTCPStepHook hook);
void ZQTCPStep(const char* step);

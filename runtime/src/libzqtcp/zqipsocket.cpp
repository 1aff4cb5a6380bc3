/*
 * Puts the sends of many threads onto one socket through a queue that a single consumer empties,
 * and opens and replaces the socket underneath. QueueSend wraps copied or adopted bytes in an item
 * and enqueues it; GetPendingSendTo hands the item to the consumer, and ReleaseSendItem returns
 * its memory to the pool or the heap it came from. Each item has one owner at a time: the sender
 * until it is queued, then the queue, then whoever dequeued it. EndSends shuts the gate QueueSend
 * looks at, and only OpenSends lets sends in again.
 */
#include "libzqtcp/zqipsocket.h"

#include <cstring>
#include <thread>

#include "libzqbase/outputredir.h"
#include "libzqnet/pcsocket.h"
#include "libzqtcp/izqtcpengine.h"

bool CZQIPSocket::Disconnect(bool graceful)
{
    if (m_Status == CONNSTATUS_CLOSED)
        return false;
    return m_EngineP->Close(this, graceful);
}

zqsock::SOCKET CZQIPSocket::StaticAllocateSocket(int type, int protocol, uint32_t flags)
{
    const zqsock::SOCKET s = zqsock::socket(AF_INET, type, protocol);
    if (s == zqsock::INVALID_SOCKET)
        return zqsock::INVALID_SOCKET;
    // Only TCP has the Nagle option, so a datagram socket skips this step whatever the flags say.
    if (protocol == IPPROTO_TCP && !(flags & ALLOC_KEEPNAGLE)) {
        const int on = 1;
        if (zqsock::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
            ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_MINOR,
                   "CZQIPSocket::StaticAllocateSocket(): Failed to turn off nagling with error = %d.\n",
                   zqsock::WSAGetLastError());
            // The error is logged before the socket is closed, because closing may replace the
            // last error code.
            zqsock::closesocket(s);
            return zqsock::INVALID_SOCKET;
        }
    }
    if (!(flags & ALLOC_KEEPBLOCKING) && !SetSocketNonBlocking(s, true)) {
        ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_MINOR,
               "CZQIPSocket::StaticAllocateSocket(): Failed to set socket to non-blocking with error = %d.\n",
               zqsock::WSAGetLastError());
        zqsock::closesocket(s);
        return zqsock::INVALID_SOCKET;
    }
    return s;
}

namespace {
CZQSubAllocator& SendBufferPool()
{
    // Outlives every connection: buffers may be released while static objects are torn down.
    static CZQSubAllocator* s_PoolP = new CZQSubAllocator(CZQIPSocket::SEND_BUFFER_SIZE);
    return *s_PoolP;
}

std::atomic<ZQTCPStepHook> s_StepHook{nullptr};

// Counts a sender in for as long as it may still queue.
class SenderIn
{
public:
    explicit SenderIn(std::atomic<int>& count) : m_Count(count) { m_Count.fetch_add(1); }
    // Runs on every way out of QueueSend, so an early return cannot leave EndSends waiting for a
    // sender that has gone.
    ~SenderIn() { m_Count.fetch_sub(1); }
    // A copy would count the same sender out twice.
    SenderIn(const SenderIn&) = delete;
    SenderIn& operator=(const SenderIn&) = delete;

private:
    std::atomic<int>& m_Count;
};
} // namespace

void ZQTCPSetStepHook(ZQTCPStepHook hook) { s_StepHook.store(hook); }

void ZQTCPStep(const char* step)
{
    // The hook is loaded once, so clearing it from another thread cannot slip a null between the
    // test and the call.
    if (const ZQTCPStepHook hook = s_StepHook.load())
        hook(step);
}

// The queue's own destructor frees its nodes but not the items they point to, so these are drained
// first.
CZQIPSocket::~CZQIPSocket() { ClearPendingSends(); }

uint8_t* CZQIPSocket::AllocateSendBuffer() { return static_cast<uint8_t*>(SendBufferPool().Allocate()); }

void CZQIPSocket::FreeSendBuffer(uint8_t* bufferP) { SendBufferPool().Free(bufferP); }

size_t CZQIPSocket::GetSendBuffersInUse()
{
    CZQSubAllocator& pool = SendBufferPool();
    CZQAutoLock lock(pool);
    return pool.GetInUse();
}

bool CZQIPSocket::QueueSend(void* dataP, uint32_t length, int bufferAction, ZQRESULT* resultP)
{
    return QueueSend(dataP, length, CZQIPAddress(), bufferAction, resultP);
}

// The action must match how the block was allocated: new[] for a heap block, AllocateSendBuffer
// for a pooled one. With any other action the block stays the caller's.
void CZQIPSocket::FreeAdopted(void* dataP, int bufferAction)
{
    if (bufferAction == IZQTCPEngine::BUFFER_ADOPT_HEAP)
        delete[] static_cast<uint8_t*>(dataP);
    else if (bufferAction == IZQTCPEngine::BUFFER_ADOPT_POOLED)
        FreeSendBuffer(static_cast<uint8_t*>(dataP));
}

// An adopted block changes hands with the call itself: it is either queued or freed, so the caller
// must not touch it afterwards, even when the result is false.
bool CZQIPSocket::QueueSend(void* dataP, uint32_t length, const CZQIPAddress& target, int bufferAction,
                            ZQRESULT* resultP)
{
    const bool adopt = bufferAction == IZQTCPEngine::BUFFER_ADOPT_HEAP || bufferAction == IZQTCPEngine::BUFFER_ADOPT_POOLED;
    ZQRESULT ignored;
    ZQRESULT& result = resultP ? *resultP : ignored;
    result = ZQ_OK;
    auto dropAdopted = [&] { FreeAdopted(dataP, bufferAction); };
    // Counted in before the look at the gate (both sequentially consistent): EndSends either sees
    // this sender and waits for it, or this sender sees the sends ended.
    const SenderIn in(m_SendsEntering);
    if (m_SendsEnded.load()) {
        dropAdopted();
        result = ZQTCP_NOTCONNECTED;
        return false;
    }
    ZQTCPStep("send admitted");
    if (length == 0) {
        dropAdopted();
        return false;
    }
    // A pooled send buffer holds SEND_BUFFER_SIZE bytes, whether it is copied into or adopted.
    if (bufferAction != IZQTCPEngine::BUFFER_ADOPT_HEAP && length > SEND_BUFFER_SIZE) {
        // Copying or adopting a pooled 4099 bytes ends here while 4098 pass; an adopted heap block
        // of 10000 bytes goes on, since it never enters a pooled buffer.
        ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_MINOR,
               "CZQIPSocket::QueueSend(): %u bytes do not fit a send buffer of %u bytes; not sent to %d.%d.%d.%d:%d.\n",
               unsigned(length), unsigned(SEND_BUFFER_SIZE), ZQ_IPADDR_ARGS(m_RemoteAddress));
        dropAdopted();
        result = ZQ_INVALIDPARAMS;
        return false;
    }
    // Set ahead of the steps that can run out of room (item, buffer, queue node), so their returns
    // need not set it; success overwrites it below.
    result = ZQTCP_NOBUFS;
    CZQSendItem* itemP = new CZQSendItem;
    if (!itemP) {
        dropAdopted();
        return false;
    }
    if (adopt) {
        itemP->m_Pooled = bufferAction == IZQTCPEngine::BUFFER_ADOPT_POOLED;
        itemP->m_DataP = static_cast<uint8_t*>(dataP);
    } else {
        itemP->m_Pooled = true;
        itemP->m_DataP = AllocateSendBuffer();
        if (!itemP->m_DataP) {
            delete itemP;
            return false;
        }
        // After the copy the caller may reuse its own memory as soon as the call returns.
        std::memcpy(itemP->m_DataP, dataP, length);
    }
    itemP->m_Length = length;
    // The item must be complete before this call and left alone after it succeeds: the consumer
    // may already have sent and released it.
    if (!m_PendingSends.Enqueue(CZQSendRecord{itemP, target})) {
        ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_MINOR, "CZQIPSocket::QueueSend(): Send queue to %d.%d.%d.%d:%d is full.\n",
               ZQ_IPADDR_ARGS(m_RemoteAddress));
        ReleaseSendItem(itemP);
        return false;
    }
    m_SendQueueEmpty.store(false);
    result = ZQ_OK;
    return true;
}

// The caller owns the item it gets and must pass it to ReleaseSendItem. The queue allows one
// consumer at a time, so two threads must not call this together.
CZQSendItem* CZQIPSocket::GetPendingSendTo(CZQIPAddress* targetP)
{
    if (!targetP)
        return nullptr;
    CZQSendRecord record;
    if (!m_PendingSends.Dequeue(record)) {
        m_SendQueueEmpty.store(true);
        return nullptr;
    }
    *targetP = record.m_Target;
    return record.m_ItemP;
}

void CZQIPSocket::ReleaseSendItem(CZQSendItem* itemP)
{
    if (!itemP)
        return;
    if (itemP->m_Pooled) {
        // Sent bytes may be secrets (login frames): nothing stays behind in the pool.
        std::memset(itemP->m_DataP, 0, itemP->m_Length);
        FreeSendBuffer(itemP->m_DataP);
    } else {
        delete[] itemP->m_DataP;
    }
    delete itemP;
}

void CZQIPSocket::ClearPendingSends()
{
    CZQSendRecord record;
    while (m_PendingSends.Dequeue(record))
        ReleaseSendItem(record.m_ItemP);
    // A handed-over rest is held outside the queue, so the loop above does not reach it. Taking it
    // leaves null behind, which rules out a second release.
    ReleaseSendItem(TakeHandoff());
    m_SendQueueEmpty.store(true);
}

void CZQIPSocket::EndSends()
{
    // The gate must shut before the count is read. The other way round, a sender could enter after
    // a count of zero and queue an item behind the final drop.
    m_SendsEnded.store(true);
    // A sender past the gate is copying and queueing one item: a short wait.
    while (m_SendsEntering.load() != 0)
        std::this_thread::yield();
    // With the gate shut and no sender inside, nothing can be queued after this drain.
    ClearPendingSends();
}

void CZQIPSocket::SetRemoteAddress(const CZQIPAddress& address)
{
    // Setting the address it already has leaves a running connection up.
    if (address == m_RemoteAddress)
        return;
    Disconnect(false);
    // The old link's worker reads the address until its close has been dispatched; until then the
    // address stays, and so does the refusal to connect again.
    if (!GetWorker())
        m_RemoteAddress = address;
}

void CZQIPSocket::SetSocket(zqsock::SOCKET s)
{
    if (s != m_Socket.load()) {
        Disconnect(false);
        m_Socket.store(s);
    }
}

#include "libzqtcp/zqthreadperclienttcpengine.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "libzqbase/outputredir.h"
#include "libzqtcp/zqtcpbuffer.h"
#include "libzqtcp/zqtcpoperation.h"

CConsoleInt g_ListenBacklogVar("ListenBacklog", 8);
CConsoleInt g_TCPEngineWorkerThreadsVar("TCPEngineWorkerThreads", 0);
CConsoleInt g_IOCPNumInitialRecvOpsVar("IOCPNumInitialRecvOps", 5);
CConsoleInt g_IOCPSlowOpThreadsVar("IOCPSlowOpThreads", 2);
CConsoleInt g_TimerQueueLoggingVar("TimerQueueLogging", 0, "Verbosity of timer queue logging");

namespace {

constexpr uint32_t RECEIVE_SIZE = CZQTCPBuffer::TOTAL_SIZE;
// Items written in one pass before the worker looks at its sockets again.
constexpr int SENDS_PER_PASS = 64;
// A send that follows the previous one on its connection sooner than this is queued, not written
// at once (nanoseconds).
constexpr int64_t DIRECT_SEND_GAP_NS = 5000;
// The same send or receive error twice in a row is taken as lasting: the stream ends.
constexpr int LASTING_ERROR_COUNT = 2;
// A datagram that failed this often in a row is given up.
constexpr int SENDTO_ATTEMPTS = 3;

bool IsOpenStatus(int32_t status) { return status == CONNSTATUS_CONNECTING || status == CONNSTATUS_CONNECTED; }

void PushOp(CZQIPSocket* connectionP, CZQTCPOperation* opP)
{
    connectionP->GetEngine()->PushCompletedOp(opP, connectionP, false);
}

void PushConnectOp(CZQIPSocket* connectionP, ZQRESULT result)
{
    PushOp(connectionP, new CZQTCPConnectOperation(result));
}

void PushCloseOp(CZQIPSocket* connectionP) { PushOp(connectionP, new CZQTCPCloseOperation(ZQ_OK)); }

// After a failed send: 0 when the socket only had no room, else the error, logged.
int LogSendError(const CZQIPAddress& to)
{
    const int error = zqsock::WSAGetLastError();
    if (error != zqsock::WSAEWOULDBLOCK)
        ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_MINOR,
               "CZQThreadPerClientTCPEngine::WorkerThread: send() to %d.%d.%d.%d:%d failed with error = %d.\n",
               ZQ_IPADDR_ARGS(to), error);
    return error == zqsock::WSAEWOULDBLOCK ? 0 : error;
}

// A receive buffer with the worker's reference, or null when the pool cannot grow.
CZQTCPBuffer* NewHeldBuffer()
{
    CZQTCPBuffer* bufferP = new CZQTCPBuffer;
    if (bufferP)
        bufferP->AddRef();
    return bufferP;
}

// Marks the connection closed and closes its socket: done by its worker, or where no worker
// serves the socket (any more).
void CloseConnectionSocket(CZQIPSocket* connectionP)
{
    const zqsock::SOCKET s = connectionP->GetSocket();
    connectionP->SetStatus(CONNSTATUS_CLOSED);
    connectionP->SetSocket(zqsock::INVALID_SOCKET);
    if (s != zqsock::INVALID_SOCKET)
        zqsock::closesocket(s);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Engine

CZQThreadPerClientTCPEngine::CZQThreadPerClientTCPEngine(uint32_t numQueueThreads) : IZQTCPEngine(numQueueThreads) {}

CZQThreadPerClientTCPEngine::~CZQThreadPerClientTCPEngine()
{
    ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_TRACE, "CZQThreadPerClientTCPEngine dtor: Unmonitoring ports...\n");
    while (!m_MonitoredPorts.empty()) {
        AcceptThread* threadP = m_MonitoredPorts.begin()->second;
        m_MonitoredPorts.erase(m_MonitoredPorts.begin());
        StopAcceptThread(threadP);
    }
    ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_TRACE, "CZQThreadPerClientTCPEngine dtor: Closing remaining connections...\n");
    {
        CZQAutoLock lock(m_Lock);
        while (!m_Workers.empty()) {
            CZQIPSocket* connectionP = m_Workers.begin()->first;
            WorkerThread* workerP = m_Workers.begin()->second;
            StopWorkerLocked(workerP);
            delete workerP;
            m_Workers.erase(m_Workers.begin());
            // Its worker has ended, so the socket is ours to close; the connection gets the one
            // close operation its worker did not queue.
            if (connectionP->GetStatus() != CONNSTATUS_CLOSED) {
                CloseConnectionSocket(connectionP);
                PushCloseOp(connectionP);
            }
        }
    }
    StopQueueThreads();
}

void CZQThreadPerClientTCPEngine::StopAcceptThread(AcceptThread* threadP)
{
    threadP->GetWakeup().Signal();
    threadP->Wait();
    zqsock::closesocket(threadP->GetSocket());
    delete threadP;
}

void CZQThreadPerClientTCPEngine::StopWorkerLocked(WorkerThread* workerP)
{
    workerP->RequestExit();
    workerP->GetWakeup().Signal();
    workerP->Wait();
}

ZQRESULT CZQThreadPerClientTCPEngine::MonitorPort(uint16_t port, IZQTCPListener* listenerP, uint32_t localAddress)
{
    if (!listenerP)
        return ZQ_INVALIDPARAMS;
    const CZQIPAddress key(localAddress, port);
    if (!m_MonitoredPorts.emplace(key, nullptr).second) {
        ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_MINOR,
               "CZQThreadPerClientTCPEngine::MonitorPort: Failed to monitor port %d!  The port is already monitored!\n",
               int(port));
        return ZQTCP_PORTALREADYMONITORED;
    }
    const zqsock::SOCKET s = CZQIPSocket::StaticAllocateSocket(SOCK_STREAM, IPPROTO_TCP, 0);
    if (s == zqsock::INVALID_SOCKET) {
        ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_MINOR,
               "CZQThreadPerClientTCPEngine::MonitorPort: Failed to monitor port %d!  Failed to allocate a new socket "
               "with error = %d.\n",
               int(port), zqsock::WSAGetLastError());
        m_MonitoredPorts.erase(key);
        return ZQ_ERROR;
    }
    if (zqsock::bind(s, key.GetSockAddr(), CZQIPAddress::SIZE) != 0) {
        ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_MINOR,
               "CZQThreadPerClientTCPEngine::MonitorPort(): Failed to monitor port %d.  bind() failed with error = %d!.\n",
               int(port), zqsock::WSAGetLastError());
        m_MonitoredPorts.erase(key);
        zqsock::closesocket(s);
        return ZQ_ERROR;
    }
    if (zqsock::listen(s, g_ListenBacklogVar.GetValue()) != 0) {
        ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_MINOR,
               "CZQThreadPerClientTCPEngine::MonitorPort(): Failed to monitor port %d.  listen() failed with error = %d!.\n",
               int(port), zqsock::WSAGetLastError());
        m_MonitoredPorts.erase(key);
        zqsock::closesocket(s);
        return ZQ_ERROR;
    }
    AcceptThread* threadP = new AcceptThread(this, listenerP, s);
    m_MonitoredPorts[key] = threadP;
    threadP->Start(ZQTHREAD_PRIORITY_NORMAL);
    ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_TRACE, "CZQThreadPerClientTCPEngine::MonitorPort: Successfully monitored %d.%d.%d.%d:%d.\n",
           ZQ_IPADDR_ARGS(key));
    return ZQ_OK;
}

ZQRESULT CZQThreadPerClientTCPEngine::GetMonitoredAddress(uint16_t port, uint32_t localAddress, CZQIPAddress* boundP)
{
    auto it = m_MonitoredPorts.find(CZQIPAddress(localAddress, port));
    if (it == m_MonitoredPorts.end())
        return ZQTCP_PORTNOTMONITORED;
    int len = CZQIPAddress::SIZE;
    if (zqsock::getsockname(it->second->GetSocket(), boundP->GetSockAddr(), &len) != 0)
        return ZQ_ERROR;
    return ZQ_OK;
}

ZQRESULT CZQThreadPerClientTCPEngine::UnmonitorPort(uint16_t port, IZQTCPListener** listenerPP, uint32_t localAddress)
{
    auto it = m_MonitoredPorts.find(CZQIPAddress(localAddress, port));
    if (it == m_MonitoredPorts.end()) {
        if (listenerPP)
            *listenerPP = nullptr;
        return ZQTCP_PORTNOTMONITORED;
    }
    AcceptThread* threadP = it->second;
    m_MonitoredPorts.erase(it);
    if (listenerPP)
        *listenerPP = threadP->GetListener();
    StopAcceptThread(threadP);
    return ZQ_OK;
}

ZQRESULT CZQThreadPerClientTCPEngine::UDPMonitorPort(uint16_t port, CZQIPSocket* connectionP, uint32_t localAddress)
{
    if (connectionP->GetStatus() != CONNSTATUS_CLOSED) {
        ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_MINOR,
               "CZQThreadPerClientTCPEngine::UDPMonitorPort(): Failed to monitor port %d.  Socket is not CLOSED (state = "
               "%d).\n",
               int(port), int(connectionP->GetStatus()));
        return ZQ_ERROR;
    }
    const zqsock::SOCKET s = CZQIPSocket::StaticAllocateSocket(SOCK_DGRAM, IPPROTO_UDP, 0);
    if (s == zqsock::INVALID_SOCKET) {
        ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_MINOR,
               "CZQThreadPerClientTCPEngine::UDPMonitorPort: Failed to monitor port %d.  Failed to allocate new socket "
               "descriptor with error = %d.\n",
               int(port), zqsock::WSAGetLastError());
        return ZQ_ERROR;
    }
    connectionP->SetSocket(s);
    const int on = 1;
    const CZQIPAddress local(localAddress, port);
    bool ok = true;
    if (zqsock::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_MINOR,
               "CZQThreadPerClientTCPEngine::UDPMonitorPort: Failed to monitor port %d.  Failed to "
               "setsockopt(SO_REUSEADDR) with status = %d.\n",
               int(port), zqsock::WSAGetLastError());
        ok = false;
    } else if (zqsock::bind(s, local.GetSockAddr(), CZQIPAddress::SIZE) != 0) {
        ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_MINOR,
               "CZQThreadPerClientTCPEngine::UDPMonitorPort: Failed to monitor port %d.  bind() failed with error = %d.\n",
               int(port), zqsock::WSAGetLastError());
        ok = false;
    }
    if (!ok) {
        CloseConnectionSocket(connectionP);
        return ZQ_ERROR;
    }
    connectionP->SetLocalAddress(local);
    connectionP->AbortRequested().store(false);
    WorkerThread* workerP = CreateWorkerThread(connectionP, false, false);
    connectionP->SetStatus(CONNSTATUS_CONNECTED);
    workerP->Start(ZQTHREAD_PRIORITY_NORMAL);
    ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_TRACE,
           "CZQThreadPerClientTCPEngine::UDPMonitorPort: Successfully monitored %d.%d.%d.%d:%d.\n", ZQ_IPADDR_ARGS(local));
    return ZQ_OK;
}

ZQRESULT CZQThreadPerClientTCPEngine::Disconnect(CZQIPSocket* connectionP)
{
    Close(connectionP, false);
    return ZQ_OK;
}

void CZQThreadPerClientTCPEngine::Connect(CZQIPSocket* connectionP)
{
    const CZQIPAddress& remote = connectionP->GetRemoteAddress();
    // A connection whose close has not been dispatched yet still has its old worker: it may
    // connect again once the close operation has reached it.
    if (connectionP->GetStatus() != CONNSTATUS_CLOSED || connectionP->GetWorker()) {
        ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_MINOR,
               "CZQThreadPerClientTCPEngine::Connect: Connect to %d.%d.%d.%d:%d failed!  Connection obj status is %d "
               "(not CLOSED).\n",
               ZQ_IPADDR_ARGS(remote), int(connectionP->GetStatus()));
        PushConnectOp(connectionP, ZQTCP_ALREADYCONNECTED);
        return;
    }
    const zqsock::SOCKET s = CZQIPSocket::StaticAllocateSocket(SOCK_STREAM, IPPROTO_TCP, 0);
    if (s == zqsock::INVALID_SOCKET) {
        ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_MINOR,
               "CZQThreadPerClientTCPEngine::Connect: Connect to %d.%d.%d.%d:%d failed!  Failed to allocate a new socket "
               "with error = %d.\n",
               ZQ_IPADDR_ARGS(remote), zqsock::WSAGetLastError());
        PushConnectOp(connectionP, ZQ_ERROR);
        return;
    }
    connectionP->SetSocket(s);
    const CZQIPAddress any;
    if (zqsock::bind(s, any.GetSockAddr(), CZQIPAddress::SIZE) != 0) {
        ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_MINOR,
               "CZQThreadPerClientTCPEngine::Connect: Connect to %d.%d.%d.%d:%d failed!  bind() failed with error = %d.\n",
               ZQ_IPADDR_ARGS(remote), zqsock::WSAGetLastError());
        CloseConnectionSocket(connectionP);
        PushConnectOp(connectionP, ZQ_ERROR);
        return;
    }
    if (zqsock::connect(s, remote.GetSockAddr(), CZQIPAddress::SIZE) != 0 &&
        zqsock::WSAGetLastError() != zqsock::WSAEWOULDBLOCK) {
        ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_MINOR,
               "CZQThreadPerClientTCPEngine::Connect: Connect to %d.%d.%d.%d:%d failed!  connect() failed with error = "
               "%d.\n",
               ZQ_IPADDR_ARGS(remote), zqsock::WSAGetLastError());
        CloseConnectionSocket(connectionP);
        PushConnectOp(connectionP, ZQ_ERROR);
        PushCloseOp(connectionP);
        return;
    }
    ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_TRACE,
           "CZQThreadPerClientTCPEngine::Connect: Connection to %d.%d.%d.%d:%d hasn't failed yet. :)  Starting worker "
           "thread.\n",
           ZQ_IPADDR_ARGS(remote));
    CZQIPAddress local;
    int len = CZQIPAddress::SIZE;
    if (zqsock::getsockname(s, local.GetSockAddr(), &len) == 0)
        connectionP->SetLocalAddress(local);
    connectionP->AbortRequested().store(false);
    WorkerThread* workerP = CreateWorkerThread(connectionP, false, false);
    connectionP->SetStatus(CONNSTATUS_CONNECTING);
    workerP->Start(ZQTHREAD_PRIORITY_ABOVE_NORMAL);
}

bool CZQThreadPerClientTCPEngine::Close(CZQIPSocket* connectionP, bool graceful)
{
    int32_t status = connectionP->GetStatus();
    // The worker may move the status on meanwhile (connected, or closed).
    while (IsOpenStatus(status) && !connectionP->ChangeStatus(status, CONNSTATUS_CLOSING))
        status = connectionP->GetStatus();
    if (!IsOpenStatus(status))
        return false;
    if (!graceful)
        connectionP->AbortRequested().store(true);
    if (!connectionP->GetWorker()) {
        // Nothing serves the socket: close it here, as the worker would have.
        CloseConnectionSocket(connectionP);
        PushCloseOp(connectionP);
        return true;
    }
    // Graceful: the worker shuts the sending direction down once everything queued is sent, and
    // the socket stays open until the peer closes it. Abortive: the worker closes it at once.
    WakeWorker(connectionP);
    return true;
}

void CZQThreadPerClientTCPEngine::WakeWorker(CZQIPSocket* connectionP)
{
    // Under the map's lock: a queue thread may be deleting the worker (and closing its wake-up
    // socket) of a connection whose stream has just ended, while another thread closes or sends.
    CZQAutoLock lock(m_Lock);
    auto it = m_Workers.find(connectionP);
    if (it != m_Workers.end() && !connectionP->WakePending().exchange(true))
        it->second->GetWakeup().Signal();
}

void CZQThreadPerClientTCPEngine::SendBuffer(void* dataP, uint32_t length, CZQIPSocket* connectionP, int bufferAction)
{
    const int32_t status = connectionP->GetStatus();
    if (!IsOpenStatus(status)) {
        ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_MINOR,
               "CZQThreadPerClientTCPEngine::SendBuffer: Send failed!  Connection obj associated with address "
               "%d.%d.%d.%d:%d is not connected/connecting (connstatus = %d).\n",
               ZQ_IPADDR_ARGS(connectionP->GetRemoteAddress()), int(status));
        // Nothing is queued: an adopted block is freed as a sent one would be.
        CZQIPSocket::FreeAdopted(dataP, bufferAction);
        SetLastSendResult(ZQTCP_NOTCONNECTED);
        return;
    }
    SetLastSendResult(ZQ_OK);
    ZQTCPStep("send checked");
    if (connectionP->IsConnectionOriented() && SendDirect(dataP, length, connectionP, bufferAction))
        return;
    ZQRESULT result;
    if (connectionP->QueueSend(dataP, length, bufferAction, &result))
        WakeWorker(connectionP);
    SetLastSendResult(result);
}

bool CZQThreadPerClientTCPEngine::SendDirect(void* dataP, uint32_t length, CZQIPSocket* connectionP, int bufferAction)
{
    // A send right behind the previous one is part of a burst: queued, the worker writes the burst
    // in a few large sends where writing each at once would wake the peer once per message.
    const int64_t now = CZQSpinWait::NowNs();
    if (now - connectionP->LastSendTime().exchange(now) < DIRECT_SEND_GAP_NS)
        return false;
    // Only a connected, idle stream: anything queued or under way must go out first, and the
    // worker holds the token while it has bytes under way.
    if (length == 0 || (bufferAction != BUFFER_ADOPT_HEAP && length > CZQIPSocket::SEND_BUFFER_SIZE) ||
        connectionP->GetStatus() != CONNSTATUS_CONNECTED || !connectionP->IsSendIdle() ||
        !connectionP->TryTakeSendToken())
        return false;
    if (connectionP->GetStatus() != CONNSTATUS_CONNECTED || !connectionP->IsSendIdle()) {
        connectionP->ReleaseSendToken();
        return false;
    }
    const int n = zqsock::send(connectionP->GetSocket(), dataP, int(length), 0);
    if (n < 0 && zqsock::WSAGetLastError() != zqsock::WSAEWOULDBLOCK) {
        // The worker meets the error itself and ends the stream.
        connectionP->ReleaseSendToken();
        return false;
    }
    const uint32_t sent = n > 0 ? uint32_t(n) : 0;
    if (sent < length) {
        // The socket took part of it: the rest goes out before anything queued after it.
        CZQSendItem* itemP = new CZQSendItem;
        uint8_t* restP = itemP ? new (std::nothrow) uint8_t[length - sent] : nullptr;
        if (!restP) {
            delete itemP;
            connectionP->ReleaseSendToken();
            // The stream cannot be kept whole without the rest.
            Close(connectionP, false);
            CZQIPSocket::FreeAdopted(dataP, bufferAction);
            SetLastSendResult(ZQ_OUTOFMEMORY);
            return true;
        }
        std::memcpy(restP, static_cast<const uint8_t*>(dataP) + sent, length - sent);
        itemP->m_Pooled = false;
        itemP->m_DataP = restP;
        itemP->m_Length = length - sent;
        connectionP->SetHandoff(itemP);
    }
    CZQIPSocket::FreeAdopted(dataP, bufferAction);
    connectionP->ReleaseSendToken();
    // Senders that found the token taken queued their sends; the worker may have found it taken too.
    if (sent < length || !connectionP->IsSendIdle())
        WakeWorker(connectionP);
    return true;
}

void CZQThreadPerClientTCPEngine::SendBufferTo(void* dataP, uint32_t length, const CZQIPAddress& target,
                                               CZQIPSocket* connectionP, int bufferAction)
{
    if (!IsOpenStatus(connectionP->GetStatus())) {
        CZQIPSocket::FreeAdopted(dataP, bufferAction);
        SetLastSendResult(ZQTCP_NOTCONNECTED);
        return;
    }
    ZQTCPStep("send checked");
    ZQRESULT result;
    if (connectionP->QueueSend(dataP, length, target, bufferAction, &result))
        WakeWorker(connectionP);
    SetLastSendResult(result);
}

void CZQThreadPerClientTCPEngine::CleanupConnection(CZQIPSocket* connectionP)
{
    {
        CZQAutoLock lock(m_Lock);
        auto it = m_Workers.find(connectionP);
        if (it == m_Workers.end()) {
            ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_MINOR,
                   "CZQThreadPerClientTCPEngine::CleanupConnection: Couldn't find socket 0x%x (remote addr = "
                   "%d.%d.%d.%d:%d) in the worker thread map!\n",
                   unsigned(uintptr_t(connectionP)), ZQ_IPADDR_ARGS(connectionP->GetRemoteAddress()));
        } else {
            StopWorkerLocked(it->second);
            delete it->second;
            m_Workers.erase(it);
        }
    }
    ZQTCPStep("worker stopped");
    // A sender that found the link open before it closed may still be queueing: its item is
    // released here too, or refused.
    connectionP->EndSends();
}

CZQThreadPerClientTCPEngine::WorkerThread* CZQThreadPerClientTCPEngine::CreateWorkerThread(CZQIPSocket* connectionP,
                                                                                           bool alreadyConnected,
                                                                                           bool startNow)
{
    WorkerThread* workerP = new WorkerThread(connectionP, alreadyConnected);
    connectionP->WakePending().store(false);
    connectionP->OpenSends();
    connectionP->SetWorker(workerP);
    {
        CZQAutoLock lock(m_Lock);
        m_Workers[connectionP] = workerP;
    }
    if (startNow)
        workerP->Start(ZQTHREAD_PRIORITY_NORMAL);
    return workerP;
}

size_t CZQThreadPerClientTCPEngine::GetWorkerCount()
{
    CZQAutoLock lock(m_Lock);
    return m_Workers.size();
}

// ---------------------------------------------------------------------------------------------
// Accept thread

CZQThreadPerClientTCPEngine::AcceptThread::AcceptThread(CZQThreadPerClientTCPEngine* engineP,
                                                        IZQTCPListener* listenerP, zqsock::SOCKET s)
    : CZQSysThread("CZQThreadPerClientTCPEngine::AcceptThread"), m_EngineP(engineP), m_ListenerP(listenerP), m_Socket(s)
{
}

CZQThreadPerClientTCPEngine::AcceptThread::~AcceptThread() { m_Wakeup.Close(); }

int CZQThreadPerClientTCPEngine::AcceptThread::ThreadRun()
{
    for (;;) {
        zqsock::ZQPollEntry entries[2];
        entries[0].s = m_Socket;
        entries[0].events = zqsock::ZQPOLL_READ;
        entries[1].s = m_Wakeup.GetSocket();
        entries[1].events = zqsock::ZQPOLL_READ;
        if (zqsock::PollSockets(entries, 2, -1) < 1 || (entries[1].revents & zqsock::ZQPOLL_READ))
            return 0;
        CZQIPAddress peer;
        int len = CZQIPAddress::SIZE;
        const zqsock::SOCKET s = zqsock::accept(m_Socket, peer.GetSockAddr(), &len);
        if (s == zqsock::INVALID_SOCKET) {
            const int error = zqsock::WSAGetLastError();
            if (error == zqsock::WSAEWOULDBLOCK)
                continue; // the peer went away before it was accepted
            ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_TRACE, "CZQThreadPerClientTCPEngine::AcceptThread: accept() failed with error = %d.\n",
                   error);
            // A lasting failure (no descriptors left) must not spin: wait a little, or for the stop.
            zqsock::ZQPollEntry wake = entries[1];
            if (zqsock::PollSockets(&wake, 1, 10) == 1)
                return 0;
            continue;
        }
        if (!m_ListenerP->OnConnectionRequest(peer)) {
            ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_TRACE,
                   "CZQThreadPerClientTCPEngine::AcceptThread: Server rejected connection from %d.%d.%d.%d:%d.\n",
                   ZQ_IPADDR_ARGS(peer));
            zqsock::closesocket(s);
            continue;
        }
        ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_TRACE, "CZQThreadPerClientTCPEngine::AcceptThread: Accepted connection from %d.%d.%d.%d:%d.\n",
               ZQ_IPADDR_ARGS(peer));
        CZQIPSocket* connectionP = m_ListenerP->CreateConnection();
        if (!connectionP) {
            zqsock::closesocket(s);
            continue;
        }
        const int on = 1;
        zqsock::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        connectionP->SetDeleteAfterClose(true);
        connectionP->SetRemoteAddress(peer);
        connectionP->SetSocket(s);
        CZQIPAddress local;
        len = CZQIPAddress::SIZE;
        if (zqsock::getsockname(s, local.GetSockAddr(), &len) == 0)
            connectionP->SetLocalAddress(local);
        connectionP->AbortRequested().store(false);
        connectionP->SetStatus(CONNSTATUS_CONNECTED);
        WorkerThread* workerP = m_EngineP->CreateWorkerThread(connectionP, true, false);
        PushOp(connectionP, new CZQTCPAcceptOperation(ZQ_OK));
        workerP->Start(ZQTHREAD_PRIORITY_NORMAL);
    }
}

// ---------------------------------------------------------------------------------------------
// Worker thread

CZQThreadPerClientTCPEngine::WorkerThread::WorkerThread(CZQIPSocket* connectionP, bool alreadyConnected)
    : CZQSysThread("CZQThreadPerClientTCPEngine::WorkerThread"), m_ConnectionP(connectionP),
      m_AlreadyConnected(alreadyConnected)
{
}

CZQThreadPerClientTCPEngine::WorkerThread::~WorkerThread() { m_Wakeup.Close(); }

int CZQThreadPerClientTCPEngine::WorkerThread::ThreadRun()
{
    CZQIPSocket* connP = m_ConnectionP;
    const zqsock::SOCKET s = connP->GetSocket();
    const bool stream = connP->IsConnectionOriented();
    m_Connected = !stream || m_AlreadyConnected;

    for (;;) {
        if (connP->AbortRequested().load()) {
            EndStream("CZQThreadPerClientTCPEngine::WorkerThread: Connection to %d.%d.%d.%d:%d closed by request.\n");
            break;
        }
        // Write what is queued before waiting: the socket can nearly always take it at once.
        if (m_Connected && WritePending() == Step::EndStream)
            break;
        // Looked at in the queue itself: the empty flag, written by senders and the worker without
        // order, may say "not empty" about an empty queue and keep the worker waking for nothing.
        const bool queueDrained = !HasUnsent() && connP->IsSendIdle();
        if (stream && m_Connected && queueDrained && !m_SendShutDown &&
            connP->GetStatus() == CONNSTATUS_CLOSING) {
            // A graceful close: everything queued before it has gone out. Nothing is written after.
            m_SendShutDown = true;
            HoldSendToken();
            if (zqsock::shutdown(s, zqsock::SD_SEND) != 0)
                ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_MINOR,
                       "CZQThreadPerClientTCPEngine::Close: shutdown() failed on connection to %d.%d.%d.%d:%d with "
                       "error = %d.\n",
                       ZQ_IPADDR_ARGS(connP->GetRemoteAddress()), zqsock::WSAGetLastError());
        }

        zqsock::ZQPollEntry entries[2];
        entries[0].s = s;
        entries[0].events = zqsock::ZQPOLL_READ | zqsock::ZQPOLL_EXCEPT;
        if (!m_Connected || !queueDrained)
            entries[0].events |= zqsock::ZQPOLL_WRITE;
        entries[1].s = m_Wakeup.GetSocket();
        entries[1].events = zqsock::ZQPOLL_READ;
        // Events close together are looked for without sleeping first (see CZQSpinWait).
        int ready = 0;
        if (!m_Spin.Spin([&] { return (ready = zqsock::PollSockets(entries, 2, 0)) != 0; })) {
            ready = zqsock::PollSockets(entries, 2, -1);
            m_Spin.Woke();
        }
        if (ready < 1) {
            const int error = zqsock::WSAGetLastError();
            if (error == zqsock::WSAENOTSOCK || error == zqsock::WSAEBADF) {
                ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_MINOR,
                       "CZQThreadPerClientTCPEngine::WorkerThread: Got ENOTSOCK/EBADF (error = %d).\n", error);
                // The socket is gone: waiting on it cannot work any more.
                EndStream("CZQThreadPerClientTCPEngine::WorkerThread: Wait failed on connection to %d.%d.%d.%d:%d.  "
                          "Closing.\n");
                break;
            }
            ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_MINOR,
                   "CZQThreadPerClientTCPEngine::WorkerThread: select() returned error other than ENOTSOCK!: %d\n",
                   error);
            // A passing failure takes the next pass; the same failure again is taken as lasting.
            if (++m_SelectErrors >= LASTING_ERROR_COUNT) {
                EndStream("CZQThreadPerClientTCPEngine::WorkerThread: Lasting wait error on connection to "
                          "%d.%d.%d.%d:%d.  Closing.\n");
                break;
            }
            continue;
        }
        m_SelectErrors = 0;
        const short sockEvents = entries[0].revents;
        if (!m_Connected && (sockEvents & (zqsock::ZQPOLL_EXCEPT | zqsock::ZQPOLL_WRITE))) {
            if (FinishConnect() == Step::EndStream)
                break;
        } else if (m_Connected && (sockEvents & zqsock::ZQPOLL_READ)) {
            if ((stream ? ReadStream() : ReadDatagrams()) == Step::EndStream)
                break;
        }
        if (entries[1].revents & zqsock::ZQPOLL_READ) {
            if (m_ExitRequested.load()) {
                ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_MINOR, "CZQThreadPerClientTCPEngine::WorkerThread: Exitting by request.\n");
                Finish();
                return 0;
            }
            m_Wakeup.Drain();
            // Cleared after the drain and before the next look at the queue, so a send queued
            // from here on brings a new signal.
            connP->WakePending().store(false);
        }
    }
    WaitForExit();
    Finish();
    return 0;
}

CZQThreadPerClientTCPEngine::WorkerThread::Step CZQThreadPerClientTCPEngine::WorkerThread::FinishConnect()
{
    CZQIPSocket* connP = m_ConnectionP;
    CZQTCPConnectOperation* opP = new CZQTCPConnectOperation(ZQ_OK);
    const ZQRESULT r = opP ? opP->SetResultFromSocketError(connP->GetSocket()) : ZQ_OUTOFMEMORY;
    if (r == ZQ_OK) {
        m_Connected = true;
        // A Close meanwhile has moved it to closing already; that stays.
        connP->ChangeStatus(CONNSTATUS_CONNECTING, CONNSTATUS_CONNECTED);
        PushOp(connP, opP);
        return Step::Continue;
    }
    const CZQIPAddress& remote = connP->GetRemoteAddress();
    ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_TRACE,
           "CZQThreadPerClientTCPEngine::WorkerThread: Connection to %d.%d.%d.%d:%d failed with ZQRESULT = %s.  Worker "
           "thread exitting.\n",
           ZQ_IPADDR_ARGS(remote), ZQResultName(r));
    CloseConnectionSocket(connP);
    PushOp(connP, opP);
    PushCloseOp(connP);
    return Step::EndStream;
}

CZQThreadPerClientTCPEngine::WorkerThread::Step CZQThreadPerClientTCPEngine::WorkerThread::ReadStream()
{
    CZQIPSocket* connP = m_ConnectionP;
    const zqsock::SOCKET s = connP->GetSocket();
    for (;;) {
        CZQTCPBuffer* bufferP = NewHeldBuffer();
        if (!bufferP)
            return Step::Continue;
        const int n = zqsock::recv(s, bufferP->GetData(), int(RECEIVE_SIZE), 0);
        if (n > 0) {
            m_RecvErrors = 0;
            bufferP->SetDataSize(uint32_t(n));
            connP->OnReceive(bufferP);
            bufferP->Release();
            // The parser may have asked for the connection to be dropped. A read that did not fill
            // the buffer most likely took everything there was: what came since makes the socket
            // readable again for the next wait, which costs less than a read that finds nothing.
            if (connP->AbortRequested().load() || uint32_t(n) < RECEIVE_SIZE)
                return Step::Continue;
            continue;
        }
        bufferP->Release();
        const int error = n == 0 ? 0 : zqsock::WSAGetLastError();
        if (n < 0 && error == zqsock::WSAEWOULDBLOCK)
            return Step::Continue;
        if (n == 0 || error == zqsock::WSAECONNRESET || error == zqsock::WSAENOTSOCK || error == zqsock::WSAEBADF) {
            EndStream("CZQThreadPerClientTCPEngine::WorkerThread: 0-byte receive on connection to %d.%d.%d.%d:%d.  "
                      "Closing.\n");
            return Step::EndStream;
        }
        ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_TRACE,
               "CZQThreadPerClientTCPEngine::WorkerThread::ThreadRun(): Recv error %d on connection from "
               "%d.%d.%d.%d:%d.\n",
               error, ZQ_IPADDR_ARGS(connP->GetRemoteAddress()));
        // A read without data that carries the error: nothing above takes it for a message.
        CZQTCPReadOperation* opP = new CZQTCPReadOperation;
        if (opP) {
            opP->SetResult(ZQ_ERROR);
            PushOp(connP, opP);
        }
        if (++m_RecvErrors >= LASTING_ERROR_COUNT) {
            EndStream("CZQThreadPerClientTCPEngine::WorkerThread: Lasting receive error on connection to "
                      "%d.%d.%d.%d:%d.  Closing.\n");
            return Step::EndStream;
        }
        return Step::Continue;
    }
}

CZQThreadPerClientTCPEngine::WorkerThread::Step CZQThreadPerClientTCPEngine::WorkerThread::ReadDatagrams()
{
    CZQIPSocket* connP = m_ConnectionP;
    const zqsock::SOCKET s = connP->GetSocket();
    for (;;) {
        CZQTCPBuffer* bufferP = NewHeldBuffer();
        if (!bufferP)
            return Step::Continue;
        CZQIPAddress from;
        int len = CZQIPAddress::SIZE;
        const int n = zqsock::recvfrom(s, bufferP->GetData(), int(RECEIVE_SIZE), 0, from.GetSockAddr(), &len);
        if (n >= 0) {
            bufferP->SetDataSize(uint32_t(n));
            connP->OnRecvFrom(bufferP, from, ZQ_OK);
            bufferP->Release();
            continue;
        }
        const int error = zqsock::WSAGetLastError();
        if (error != zqsock::WSAEWOULDBLOCK && error != zqsock::WSAEBADF) {
            ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_TRACE,
                   "CZQThreadPerClientTCPEngine::WorkerThread(): recvfrom failed with error = %d on session with "
                   "%d.%d.%d.%d:%d.\n",
                   error, ZQ_IPADDR_ARGS(from));
            bufferP->SetDataSize(0);
            connP->OnRecvFrom(bufferP, from, WSAErrorToResult(error));
        }
        bufferP->Release();
        return Step::Continue;
    }
}

CZQThreadPerClientTCPEngine::WorkerThread::Step CZQThreadPerClientTCPEngine::WorkerThread::WritePending()
{
    return m_ConnectionP->IsConnectionOriented() ? WriteStream() : WriteDatagrams();
}

bool CZQThreadPerClientTCPEngine::WorkerThread::TakeNextItem()
{
    // The rest of a send a sender wrote in part comes before the queue.
    m_PendingItemP = m_ConnectionP->TakeHandoff();
    if (!m_PendingItemP)
        m_PendingItemP = m_ConnectionP->GetPendingSendTo(&m_PendingTarget);
    if (!m_PendingItemP)
        return false;
    m_PendingP = m_PendingItemP->m_DataP;
    m_PendingLeft = m_PendingItemP->m_Length;
    return true;
}

void CZQThreadPerClientTCPEngine::WorkerThread::FillStage()
{
    uint32_t used = 0;
    while (used < STAGE_SIZE) {
        if (m_PendingLeft == 0 && !TakeNextItem())
            break;
        const uint32_t k = std::min(STAGE_SIZE - used, m_PendingLeft);
        std::memcpy(m_Stage + used, m_PendingP, k);
        used += k;
        m_PendingP += k;
        m_PendingLeft -= k;
        if (m_PendingLeft == 0)
            DropPending();
    }
    m_StageP = m_Stage;
    m_StageLeft = used;
}

CZQThreadPerClientTCPEngine::WorkerThread::Step CZQThreadPerClientTCPEngine::WorkerThread::WriteStream()
{
    CZQIPSocket* connP = m_ConnectionP;
    if (!m_HoldsToken) {
        // A sender writing directly holds it: it wakes the worker when it is done.
        if ((!HasUnsent() && connP->IsSendIdle()) || !connP->TryTakeSendToken())
            return Step::Continue;
        m_HoldsToken = true;
    }
    const Step step = WriteStreamHeld();
    if (step == Step::Continue && !HasUnsent()) {
        m_HoldsToken = false;
        connP->ReleaseSendToken();
    }
    return step;
}

void CZQThreadPerClientTCPEngine::WorkerThread::HoldSendToken()
{
    while (!m_HoldsToken) {
        if (m_ConnectionP->TryTakeSendToken())
            m_HoldsToken = true;
        else
            std::this_thread::yield(); // a sender's one non-blocking send
    }
}

CZQThreadPerClientTCPEngine::WorkerThread::Step CZQThreadPerClientTCPEngine::WorkerThread::WriteStreamHeld()
{
    CZQIPSocket* connP = m_ConnectionP;
    const zqsock::SOCKET s = connP->GetSocket();
    for (int pass = 0; pass < SENDS_PER_PASS; ++pass) {
        // Queued items go out gathered, several in one send, in queue order (fewer sends, and fewer
        // wake-ups of the peer); only an item larger than the stage is written from its own
        // buffer. What the socket does not take waits for the next pass.
        bool fromItem = false;
        if (m_StageLeft == 0) {
            if (m_PendingLeft == 0)
                TakeNextItem();
            fromItem = m_PendingLeft >= STAGE_SIZE;
            if (!fromItem) {
                FillStage();
                if (m_StageLeft == 0)
                    return Step::Continue;
            }
        }
        const uint8_t*& fromP = fromItem ? m_PendingP : m_StageP;
        uint32_t& left = fromItem ? m_PendingLeft : m_StageLeft;
        const int n = zqsock::send(s, fromP, int(left), 0);
        if (n < 0) {
            if (!LogSendError(connP->GetRemoteAddress()))
                return Step::Continue;
            if (++m_SendErrors >= LASTING_ERROR_COUNT) {
                EndStream("CZQThreadPerClientTCPEngine::WorkerThread: Lasting send error on connection to "
                          "%d.%d.%d.%d:%d.  Closing.\n");
                return Step::EndStream;
            }
            return Step::Continue;
        }
        m_SendErrors = 0;
        fromP += n;
        left -= uint32_t(n);
        if (left > 0)
            return Step::Continue;
        if (fromItem)
            DropPending();
    }
    return Step::Continue;
}

CZQThreadPerClientTCPEngine::WorkerThread::Step CZQThreadPerClientTCPEngine::WorkerThread::WriteDatagrams()
{
    CZQIPSocket* connP = m_ConnectionP;
    const zqsock::SOCKET s = connP->GetSocket();
    for (int sent = 0; sent < SENDS_PER_PASS; ++sent) {
        if (m_PendingLeft == 0 && !TakeNextItem())
            return Step::Continue;
        const int n = zqsock::sendto(s, m_PendingP, int(m_PendingLeft), 0, m_PendingTarget.GetSockAddr(),
                                     CZQIPAddress::SIZE);
        if (n < 0) {
            if (!LogSendError(m_PendingTarget))
                return Step::Continue;
            PushOp(connP, new CZQTCPSendToFailedOperation(m_PendingTarget, ZQ_ERROR));
            // A datagram that keeps failing is given up, so a lasting failure cannot keep the
            // worker busy.
            if (++m_SendErrors >= SENDTO_ATTEMPTS)
                DropPending();
            return Step::Continue;
        }
        // A datagram goes whole or not at all.
        DropPending();
    }
    return Step::Continue;
}

void CZQThreadPerClientTCPEngine::WorkerThread::DropPending()
{
    CZQIPSocket::ReleaseSendItem(m_PendingItemP);
    m_PendingItemP = nullptr;
    m_PendingP = nullptr;
    m_PendingLeft = 0;
    m_SendErrors = 0;
}

void CZQThreadPerClientTCPEngine::WorkerThread::EndStream(const char* whyP)
{
    CZQIPSocket* connP = m_ConnectionP;
    // No sender may be writing to the socket while it closes.
    HoldSendToken();
    CloseConnectionSocket(connP);
    ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_TRACE, whyP, ZQ_IPADDR_ARGS(connP->GetRemoteAddress()));
    PushCloseOp(connP);
}

void CZQThreadPerClientTCPEngine::WorkerThread::WaitForExit()
{
    ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_TRACE, "CZQThreadPerClientTCPEngine::WorkerThread: Waiting on wakeup socket only now...\n");
    for (;;) {
        zqsock::ZQPollEntry wake;
        wake.s = m_Wakeup.GetSocket();
        wake.events = zqsock::ZQPOLL_READ;
        const int r = zqsock::PollSockets(&wake, 1, -1);
        if (m_ExitRequested.load())
            break;
        if (r == 1)
            m_Wakeup.Drain();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10)); // no wake-up socket: look again later
    }
    ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_TRACE, "CZQThreadPerClientTCPEngine::WorkerThread: Wakeup socket was signalled...\n");
}

void CZQThreadPerClientTCPEngine::WorkerThread::Finish()
{
    if (m_HoldsToken) {
        m_HoldsToken = false;
        m_ConnectionP->ReleaseSendToken();
    }
    m_ConnectionP->SetWorker(nullptr);
    if (m_PendingItemP)
        DropPending();
}

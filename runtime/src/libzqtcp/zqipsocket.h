// CZQIPSocket: the engine's handle for one socket (the base of every connection): the socket, the
// two addresses, the status and what the engine's dispatch loop and workers need of it.
#pragma once

#include <cstdint>

#include "libzqbase/zqresult.h"
#include "libzqnet/zqipaddress.h"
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

class CZQIPSocket
{
public:
    // Flags of StaticAllocateSocket.
    enum : uint32_t
    {
        ALLOC_KEEPNAGLE = 1,    // leave Nagle's algorithm on
        ALLOC_KEEPBLOCKING = 2, // leave the socket blocking
    };

    explicit CZQIPSocket(IZQTCPEngine* engineP) : m_EngineP(engineP) {}
    virtual ~CZQIPSocket() = default;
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

    bool GetDeleteAfterClose() const { return m_DeleteAfterClose; }
    void SetDeleteAfterClose(bool on) { m_DeleteAfterClose = on; }
    CZQSysThread* GetWorker() const { return m_WorkerP; }
    void SetWorker(CZQSysThread* workerP) { m_WorkerP = workerP; }
    zqsock::SOCKET GetSocket() const { return m_Socket; }
    IZQTCPEngine* GetEngine() const { return m_EngineP; }
    const CZQIPAddress& GetLocalAddress() const { return m_LocalAddress; }
    void SetLocalAddress(const CZQIPAddress& address) { m_LocalAddress = address; }
    const CZQIPAddress& GetRemoteAddress() const { return m_RemoteAddress; }
    int32_t GetStatus() const { return m_Status; }
    void SetStatus(int32_t status) { m_Status = status; }
    bool IsSendQueueEmpty() const { return m_SendQueueEmpty; }

protected:
    bool m_DeleteAfterClose = false;
    CZQSysThread* m_WorkerP = nullptr;
    zqsock::SOCKET m_Socket = zqsock::INVALID_SOCKET;
    IZQTCPEngine* m_EngineP;
    CZQIPAddress m_LocalAddress;
    CZQIPAddress m_RemoteAddress;
    int32_t m_Status = CONNSTATUS_CLOSED;
    bool m_SendQueueEmpty = true;
};

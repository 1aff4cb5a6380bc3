// Completed operations: the events of a connection (accepted, connected, closed, a message read, a
// datagram not sent) as the engine queues them for the thread that dispatches them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "libzqbase/zqresult.h"
#include "libzqnet/zqipaddress.h"
#include "libzqutil/zqsuballocator.h"
#include "platform/sockets/zqwinsock.h"

class CZQTCPBuffer;

enum EZQTCPOpType : int32_t
{
    OPTYPE_ACCEPT = 0,
    OPTYPE_CLOSE = 1,
    OPTYPE_CONNECT = 2,
    OPTYPE_READ = 3,
    OPTYPE_SENDTOFAILED = 6,
    OPTYPE_TIMER = 7,
    OPTYPE_PERSISTENCE = 10,
    OPTYPE_CERTCONNECT = 11,
};

// Windows socket error number -> ZQRESULT (ZQTCP_ codes; ZQ_ERROR for anything unknown).
ZQRESULT WSAErrorToResult(int wsaError);

// Not reference counted: whoever holds an operation last destroys it (normally the dispatch loop).
// Every kind comes from a pool of its own, and new gives null when the pool cannot grow: callers
// check, since a null operation in the engine's queue means shutdown.
class CZQTCPOperation
{
public:
    explicit CZQTCPOperation(int32_t type, ZQRESULT result = ZQ_OK) : m_Type(type), m_Result(result) {}
    virtual ~CZQTCPOperation() = default;
    CZQTCPOperation(const CZQTCPOperation&) = delete;
    CZQTCPOperation& operator=(const CZQTCPOperation&) = delete;

    virtual void Destroy() { delete this; }

    int32_t GetType() const { return m_Type; }
    ZQRESULT GetResult() const { return m_Result; }
    void SetResult(ZQRESULT result) { m_Result = result; }
    // Reads the socket's pending error (SO_ERROR), stores it as a result and returns it.
    ZQRESULT SetResultFromSocketError(zqsock::SOCKET s);

private:
    int32_t m_Type;
    ZQRESULT m_Result;
};

class CZQTCPAcceptOperation : public CZQTCPOperation, public CZQPoolAllocated<CZQTCPAcceptOperation>
{
public:
    explicit CZQTCPAcceptOperation(ZQRESULT result = ZQ_OK) : CZQTCPOperation(OPTYPE_ACCEPT, result) {}
    CZQIPAddress& GetAddress() { return m_Address; }
private:
    CZQIPAddress m_Address; // left 0.0.0.0:0: the peer is the connection's remote address
};

class CZQTCPCloseOperation : public CZQTCPOperation, public CZQPoolAllocated<CZQTCPCloseOperation>
{
public:
    explicit CZQTCPCloseOperation(ZQRESULT result = ZQ_OK) : CZQTCPOperation(OPTYPE_CLOSE, result) {}
};

class CZQTCPConnectOperation : public CZQTCPOperation, public CZQPoolAllocated<CZQTCPConnectOperation>
{
public:
    explicit CZQTCPConnectOperation(ZQRESULT result = ZQ_OK) : CZQTCPOperation(OPTYPE_CONNECT, result) {}
};

class CZQTCPSendToFailedOperation : public CZQTCPOperation,
                                    public CZQPoolAllocated<CZQTCPSendToFailedOperation>
{
public:
    explicit CZQTCPSendToFailedOperation(const CZQIPAddress& target, ZQRESULT result = ZQ_OK)
        : CZQTCPOperation(OPTYPE_SENDTOFAILED, result), m_Target(target)
    {
    }
    const CZQIPAddress& GetTarget() const { return m_Target; }
private:
    CZQIPAddress m_Target;
};

// One received message: the buffers that hold it (each with a reference), where it starts and
// how long it is. The last buffer may hold bytes beyond the message.
class CZQTCPReadOperation : public CZQTCPOperation, public CZQPoolAllocated<CZQTCPReadOperation>
{
public:
    CZQTCPReadOperation() : CZQTCPOperation(OPTYPE_READ) {}
    ~CZQTCPReadOperation() override;

    // Stores the buffer after the ones already held and takes a reference on it.
    void AppendBuffer(CZQTCPBuffer* bufferP);

    // Iteration in arrival order (GetFirstBuffer restarts it). Each buffer handed out carries a
    // reference for the caller, who releases it; null at the end.
    CZQTCPBuffer* GetFirstBuffer();
    CZQTCPBuffer* GetNextBuffer();
    // Without a reference: valid while the operation lives.
    CZQTCPBuffer* GetLastBuffer() const;

    uint32_t GetBufferCount() const { return m_BufferCount; }
    // Buffer i in arrival order (0 = first), null past the end.
    CZQTCPBuffer* GetBuffer(uint32_t i) const;

    void SetMessageStart(uint8_t* startP) { m_MessageStartP = startP; }
    uint8_t* GetMessageStart() const { return m_MessageStartP; }
    void SetMessageLength(uint32_t length) { m_MessageLength = length; }
    uint32_t GetMessageLength() const { return m_MessageLength; }

private:
    uint32_t m_BufferCount = 0;
    CZQTCPBuffer* m_FirstBufferP = nullptr;
    // Created with the second buffer.
    std::vector<CZQTCPBuffer*>* m_BufferListP = nullptr;
    bool m_Restart = true;
    uint32_t m_NextIndex = 0;
    uint8_t* m_MessageStartP = nullptr;
    uint32_t m_MessageLength = 0;
};

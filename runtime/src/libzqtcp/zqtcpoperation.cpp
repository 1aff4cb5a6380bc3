/*
 * Translates socket errors into results and manages the buffers behind one received message. The
 * first buffer sits in a member of its own and further ones in a list, so a message that fits one
 * buffer needs no list. The operation holds one reference for each buffer it stores, and iteration
 * adds another for the caller. Appending and iterating share unlocked state, so one thread at a
 * time may use an operation.
 */
#include "libzqtcp/zqtcpoperation.h"

#include "libzqtcp/zqtcpbuffer.h"

ZQRESULT WSAErrorToResult(int wsaError)
{
    using namespace zqsock;
    switch (wsaError) {
    case 0: return ZQ_OK;
    case WSAEACCES: return ZQTCP_ACCES;
    case WSAEADDRINUSE: return ZQTCP_ADDRINUSE;
    case ERROR_CONNECTION_REFUSED:
    case WSAECONNREFUSED: return ZQTCP_CONNREFUSED;
    case WSAEADDRNOTAVAIL: return ZQTCP_ADDRNOTAVAIL;
    case WSAEAFNOSUPPORT: return ZQTCP_AFNOSUPPORT;
    case WSAEALREADY: return ZQTCP_ALREADY;
    case WSAEBADF: return ZQTCP_BADF;
    case WSAECONNABORTED: return ZQTCP_CONNABORTED;
    case WSAECONNRESET: return ZQTCP_CONNRESET;
    case WSAEDESTADDRREQ: return ZQTCP_DESTADDRREQ;
    case WSAEFAULT: return ZQTCP_FAULT;
    case WSAEHOSTDOWN: return ZQTCP_HOSTDOWN;
    case WSAEHOSTUNREACH: return ZQTCP_HOSTUNREACH;
    case WSAEINPROGRESS: return ZQTCP_INPROGRESS;
    case WSAEINTR: return ZQTCP_INTR;
    case WSAEINVAL: return ZQTCP_INVAL;
    case WSAEISCONN: return ZQTCP_ISCONN;
    case WSAELOOP: return ZQTCP_LOOP;
    case WSAEMFILE: return ZQTCP_MFILE;
    case WSAEMSGSIZE: return ZQTCP_MSGSIZE;
    case WSAENAMETOOLONG: return ZQTCP_NAMETOOLONG;
    case WSAENETDOWN: return ZQTCP_NETDOWN;
    case WSAENETRESET: return ZQTCP_NETRESET;
    case WSAENETUNREACH: return ZQTCP_NETUNREACH;
    case WSAENOBUFS: return ZQTCP_NOBUFS;
    case WSAENOPROTOOPT: return ZQTCP_NOPROTOOPT;
    case WSAENOTCONN: return ZQTCP_NOTCONN;
    case WSAENOTSOCK: return ZQTCP_NOTSOCK;
    case WSAEOPNOTSUPP: return ZQTCP_OPNOTSUPP;
    case WSAEPFNOSUPPORT: return ZQTCP_PFNOSUPPORT;
    case WSAEPROTONOSUPPORT: return ZQTCP_PROTONOSUPPORT;
    case WSAEPROTOTYPE: return ZQTCP_PROTOTYPE;
    case WSAESHUTDOWN: return ZQTCP_SHUTDOWN;
    case WSAESOCKTNOSUPPORT: return ZQTCP_SOCKTNOSUPPORT;
    case WSAETIMEDOUT: return ZQTCP_TIMEDOUT;
    case WSAETOOMANYREFS: return ZQTCP_TOOMANYREFS;
    case WSAEWOULDBLOCK: return ZQTCP_WOULDBLOCK;
    default: return ZQ_ERROR;
    }
}

ZQRESULT CZQTCPOperation::SetResultFromSocketError(zqsock::SOCKET s)
{
    int err = 0;
    int len = sizeof(err);
    // Reading SO_ERROR also clears it, so a second call would not see the same failure again. If
    // the query itself fails, its own error becomes the result.
    if (zqsock::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        err = zqsock::WSAGetLastError();
    m_Result = WSAErrorToResult(err);
    return m_Result;
}

CZQTCPReadOperation::~CZQTCPReadOperation()
{
    if (m_FirstBufferP)
        m_FirstBufferP->Release();
    if (m_BufferListP) {
        for (CZQTCPBuffer* bufferP : *m_BufferListP)
            bufferP->Release();
        delete m_BufferListP;
    }
}

// A null buffer is ignored. The reference belongs to this operation alone, so a buffer whose bytes
// span two messages can sit in two operations, and each destructor releases its own share.
void CZQTCPReadOperation::AppendBuffer(CZQTCPBuffer* bufferP)
{
    if (!bufferP)
        return;
    if (!m_FirstBufferP) {
        m_FirstBufferP = bufferP;
    } else {
        if (!m_BufferListP)
            m_BufferListP = new std::vector<CZQTCPBuffer*>();
        m_BufferListP->push_back(bufferP);
    }
    bufferP->AddRef();
    ++m_BufferCount;
}

CZQTCPBuffer* CZQTCPReadOperation::GetBuffer(uint32_t i) const
{
    if (i == 0)
        return m_FirstBufferP;
    // List positions lag by one: with three buffers the list holds two, so i = 2 reads entry 1,
    // and i = 3 gives null because 2 >= 2.
    if (!m_BufferListP || i - 1 >= m_BufferListP->size())
        return nullptr;
    return (*m_BufferListP)[i - 1];
}

CZQTCPBuffer* CZQTCPReadOperation::GetFirstBuffer()
{
    m_Restart = false;
    m_NextIndex = 1;
    if (m_FirstBufferP)
        m_FirstBufferP->AddRef();
    return m_FirstBufferP;
}

CZQTCPBuffer* CZQTCPReadOperation::GetNextBuffer()
{
    // Without an earlier GetFirstBuffer, the first call here starts at the first buffer.
    if (m_Restart)
        return GetFirstBuffer();
    CZQTCPBuffer* bufferP = GetBuffer(m_NextIndex);
    // At the end the index stays put, so a buffer appended later is returned by the next call.
    if (bufferP) {
        ++m_NextIndex;
        bufferP->AddRef();
    }
    return bufferP;
}

CZQTCPBuffer* CZQTCPReadOperation::GetLastBuffer() const
{
    if (m_BufferListP && !m_BufferListP->empty())
        return m_BufferListP->back();
    return m_FirstBufferP;
}

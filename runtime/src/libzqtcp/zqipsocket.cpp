#include "libzqtcp/zqipsocket.h"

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
    if (protocol == IPPROTO_TCP && !(flags & ALLOC_KEEPNAGLE)) {
        const int on = 1;
        if (zqsock::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0) {
            ZQ_LOG(ZQCHANNEL_TCP, ZQLOG_MINOR,
                   "CZQIPSocket::StaticAllocateSocket(): Failed to turn off nagling with error = %d.\n",
                   zqsock::WSAGetLastError());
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

/*
 * Builds a UDP socket whose peer is itself, so a Signal from one thread ends up in its own receive
 * queue. The constructor leaves it blocking, so Drain belongs after a wait that reported it
 * readable.
 */
#include "libzqnet/wakeupsocket.h"

#include <arpa/inet.h>

#include "libzqnet/pcsocket.h"
#include "libzqnet/zqipaddress.h"

CZQWakeupSocket::CZQWakeupSocket()
{
    m_LayerHeld = CZQSocketLayer::Init();
    m_Socket = zqsock::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (m_Socket == zqsock::INVALID_SOCKET)
        return;
    // Bound to a loopback port of the system's choosing and connected to itself.
    CZQIPAddress self(htonl(INADDR_LOOPBACK), 0);
    zqsock::bind(m_Socket, self.GetSockAddr(), CZQIPAddress::SIZE);
    // Port 0 let the system choose, so the real port must be read back before connect can aim at
    // it.
    int len = CZQIPAddress::SIZE;
    zqsock::getsockname(m_Socket, self.GetSockAddr(), &len);
    zqsock::connect(m_Socket, self.GetSockAddr(), CZQIPAddress::SIZE);
}

CZQWakeupSocket::~CZQWakeupSocket() { Close(); }

int CZQWakeupSocket::Signal() { return zqsock::send(m_Socket, nullptr, 0, 0); }

int CZQWakeupSocket::Drain() { return zqsock::recv(m_Socket, nullptr, 0, 0); }

void CZQWakeupSocket::Close()
{
    // The socket is closed before the layer under it is released.
    if (m_Socket != zqsock::INVALID_SOCKET) {
        zqsock::closesocket(m_Socket);
        m_Socket = zqsock::INVALID_SOCKET;
    }
    if (m_LayerHeld) {
        m_LayerHeld = false;
        CZQSocketLayer::Cleanup();
    }
}

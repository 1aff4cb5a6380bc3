// A loopback datagram socket that lets one thread interrupt another thread's wait on its sockets:
// Signal sends an empty datagram to itself, which makes the socket readable; Drain consumes one.
#pragma once

#include "platform/sockets/zqwinsock.h"

class CZQWakeupSocket
{
public:
    CZQWakeupSocket();
    ~CZQWakeupSocket();
    CZQWakeupSocket(const CZQWakeupSocket&) = delete;
    CZQWakeupSocket& operator=(const CZQWakeupSocket&) = delete;

    // Both return the send/recv result.
    int Signal();
    int Drain();
    // Closes the socket and ends this object's use of the socket layer.
    void Close();

    // For the owner's wait set.
    zqsock::SOCKET GetSocket() const { return m_Socket; }

private:
    zqsock::SOCKET m_Socket = zqsock::INVALID_SOCKET;
    // The socket layer is released once per object, however often Close is called.
    bool m_LayerHeld = false;
};

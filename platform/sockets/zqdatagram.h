// Stands in for a Windows Sockets 1.1 UDP socket: datagram send/receive, time-to-live and the
// port-unreachable notices Windows reports on the next receive.
//
// Behaviour made to match Windows: a datagram larger than the receive buffer is dropped and reported
// as WSAEMSGSIZE; an ICMP port-unreachable answer to an earlier send is reported by a receive as
// WSAECONNRESET with the original destination as the sender. Addresses are IPv4 in network order,
// ports in host order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace zqsock {

class IZQDatagramSocket
{
public:
    virtual ~IZQDatagramSocket() = default;
    // Binds to ip (network order, 0 = any) and port (0 = any); a Windows socket error number on failure.
    virtual int Bind(uint32_t ip, uint16_t port) = 0;
    virtual void SetBufferSizes(int sendBytes, int receiveBytes) = 0;
    // The socket's unicast time-to-live; -1 when it cannot be read.
    virtual int GetTimeToLive() = 0;
    virtual bool SetTimeToLive(int ttl) = 0;
    // Bytes sent, or -1 with *errorP set to a Windows socket error number.
    virtual int SendTo(const void* data, int length, uint32_t ip, uint16_t port, int* errorP) = 0;
    // Bytes received, or -1 with *errorP set: WSAEWOULDBLOCK when nothing is waiting, WSAEMSGSIZE
    // for a dropped oversized datagram, WSAECONNRESET for a port-unreachable notice (ip/port then
    // name the destination that was unreachable).
    virtual int RecvFrom(void* buffer, int capacity, uint32_t* ipP, uint16_t* portP, int* errorP) = 0;
    // The bound address (host-order port); false when unbound.
    virtual bool GetLocalAddress(uint32_t* ipP, uint16_t* portP) = 0;
    // Blocks until a receive would find something (a datagram or a notice) or timeoutMs pass; true
    // when something is waiting. A socket that cannot wait says so at once, and callers poll.
    virtual bool WaitReadable(int timeoutMs)
    {
        (void)timeoutMs;
        return true;
    }
    // Calls notify, from a thread of the socket's own, when a receive would find something; once,
    // then again only after the next RecvFrom, so an owner that sleeps between receives is woken
    // once per arrival and never spun. Null stops it (a call in progress ends first). False when
    // the socket cannot notify: its owner then looks by itself.
    virtual bool SetReadableNotify(std::function<void()> notify)
    {
        (void)notify;
        return false;
    }
};

// Creates datagram sockets; tests install an in-memory network in its place.
class IZQDatagramFactory
{
public:
    virtual ~IZQDatagramFactory() = default;
    // A non-blocking socket, or null with *errorP set.
    virtual std::unique_ptr<IZQDatagramSocket> Create(int* errorP) = 0;
};

// Installs a factory (null restores the real sockets); returns the previous one (null for the real).
IZQDatagramFactory* SetDatagramFactory(IZQDatagramFactory* factoryP);
std::unique_ptr<IZQDatagramSocket> CreateDatagramSocket(int* errorP);

} // namespace zqsock

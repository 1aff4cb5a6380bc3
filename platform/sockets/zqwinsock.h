// Stands in for Windows Sockets 2 (WSAStartup, socket calls, select, gethostbyname) over POSIX sockets.
//
// The calls keep their Windows names inside namespace zqsock and report failures the Windows way:
// SOCKET_ERROR (or INVALID_SOCKET) with the Windows socket error number from WSAGetLastError, so
// error tables and log lines written against those numbers stay as they are. Address arguments are
// 16-byte IPv4 socket addresses (family, port and address in network order, eight zero bytes).
//
// Behaviour made to match Windows: a non-blocking connect in progress fails with WSAEWOULDBLOCK; a
// socket accepted from a non-blocking listener is non-blocking too; sends never raise SIGPIPE;
// connecting or sending to 0.0.0.0 fails with WSAEADDRNOTAVAIL instead of reaching the local host.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zqsock {

using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;

// Windows socket error numbers (the Berkeley error numbers offset by 10000).
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEPFNOSUPPORT = 10046;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETOOMANYREFS = 10059;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAELOOP = 10062;
constexpr int WSAENAMETOOLONG = 10063;
constexpr int WSAEHOSTDOWN = 10064;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSANOTINITIALISED = 10093;
constexpr int WSAHOST_NOT_FOUND = 11001;
// The kernel's "connection refused" status, which a few Windows calls report instead of 10061.
constexpr int ERROR_CONNECTION_REFUSED = 1225;

// Option and command numbers that only Windows has.
constexpr int SO_MAX_MSG_SIZE = 0x2003;  // SOL_SOCKET: largest datagram a socket sends
constexpr long FIONBIO_CMD = 0x8004667E; // ioctlsocket: 1 = non-blocking, 0 = blocking
constexpr int SD_RECEIVE = 0;
constexpr int SD_SEND = 1;
constexpr int SD_BOTH = 2;

// Start-up data of WSAStartup.
struct WSADATA {
    uint16_t wVersion = 0;
    uint16_t wHighVersion = 0;
    char szDescription[257] = {};
    char szSystemStatus[129] = {};
    uint16_t iMaxSockets = 0;
    uint16_t iMaxUdpDg = 0;
};

constexpr uint16_t MAKEWORD(uint8_t low, uint8_t high) { return uint16_t(low | (high << 8)); }

// Counted start-up and clean-up: the layer is usable while starts outnumber clean-ups.
int WSAStartup(uint16_t requestedVersion, WSADATA* data);
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int error);

// Turns a Berkeley error number into the Windows socket error number.
int ErrnoToWSAError(int err);

SOCKET socket(int af, int type, int protocol);
int closesocket(SOCKET s);
int bind(SOCKET s, const void* addr, int addrLen);
int connect(SOCKET s, const void* addr, int addrLen);
int listen(SOCKET s, int backlog);
// addr/addrLen may be null; *addrLen is in and out as in Windows.
SOCKET accept(SOCKET s, void* addr, int* addrLen);
int send(SOCKET s, const void* buf, int len, int flags);
int recv(SOCKET s, void* buf, int len, int flags);
int sendto(SOCKET s, const void* buf, int len, int flags, const void* to, int toLen);
int recvfrom(SOCKET s, void* buf, int len, int flags, void* from, int* fromLen);
int getsockname(SOCKET s, void* addr, int* addrLen);
int getpeername(SOCKET s, void* addr, int* addrLen);
// SOL_SOCKET/SO_ERROR answers a Windows socket error number; SOL_SOCKET/SO_MAX_MSG_SIZE is answered
// for datagram sockets.
int setsockopt(SOCKET s, int level, int name, const void* value, int valueLen);
int getsockopt(SOCKET s, int level, int name, void* value, int* valueLen);
// Only FIONBIO_CMD is offered.
int ioctlsocket(SOCKET s, long cmd, unsigned long* arg);
int shutdown(SOCKET s, int how);

// Dotted text of an IPv4 address in network order ("%d.%d.%d.%d").
std::string inet_ntoa(uint32_t addrNetworkOrder);

// What select was used for: wait until one of the sockets can be read or written, or the time-out
// (milliseconds, -1 = none) passes. READ is reported for data, end of stream and errors (a recv then
// tells which); WRITE for room to send and for a finished or failed connect (SO_ERROR tells which);
// EXCEPT for a pending error. Returns the number of entries with events, 0 on time-out, or
// SOCKET_ERROR. Interrupted waits are resumed with the remaining time.
enum : short { ZQPOLL_READ = 1, ZQPOLL_WRITE = 2, ZQPOLL_EXCEPT = 4 };
struct ZQPollEntry {
    SOCKET s = INVALID_SOCKET;
    short events = 0;
    short revents = 0;
};
int PollSockets(ZQPollEntry* entries, int count, int timeoutMs);

// gethostbyname: the IPv4 addresses (network order) of a name or dotted address, in resolver order.
// False when the name does not resolve (WSAGetLastError says why).
bool GetHostAddresses(const char* name, std::vector<uint32_t>& out);

// Test seam: replaces the resolver behind GetHostAddresses; null restores the system resolver.
using HostResolverFn = bool (*)(const char* name, std::vector<uint32_t>& out);
void SetHostResolver(HostResolverFn fn);

// Test seam: fault injection. The next `count` calls of one kind fail with the Windows socket error
// `error` without reaching the system; with `onlyOn` given, only calls on that socket count (for
// PollSockets: waits that include it). Arming a kind again replaces what was left of it; a count of
// 0 disarms it.
enum class ZQSockFault { Send, Recv, SendTo, RecvFrom, Accept, Poll, Count };
void InjectFault(ZQSockFault kind, int count, int error, SOCKET onlyOn = INVALID_SOCKET);
void ClearFaults();
// Injected failures of the kind still to come.
int PendingFaults(ZQSockFault kind);

// The highest port the system hands out to unbound sockets (what Windows keeps as MaxUserPort);
// false when it cannot be read.
bool QueryMaxUserPort(uint32_t& port);

} // namespace zqsock

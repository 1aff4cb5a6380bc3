/*
 * Offers the Windows Sockets calls on top of POSIX sockets. A typical call checks its arguments,
 * runs the system call and on failure turns errno into a Windows number, kept per thread for
 * WSAGetLastError. Addresses cross the boundary as 16-byte IPv4 blocks, converted by ToSockAddr on
 * the way in and FromSockAddr on the way out. Sends, receives, accepts and waits first ask a table
 * of armed faults whether they must fail. That table, the start count and the host resolver are
 * shared by the process; the socket calls do not consult the start count.
 */
#include "platform/sockets/zqwinsock.h"

#include "platform/dns/numericaddress.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace zqsock {

namespace {

// Successful calls leave the old number in place, so it has a meaning only right after a failure
// on the same thread.
thread_local int t_LastError = 0;
std::atomic<int> g_StartCount{0};
std::atomic<HostResolverFn> g_ResolverP{nullptr};

// Returns SOCKET_ERROR so that a caller can record the number and leave in one statement.
// Functions that return a socket or a bool ignore the result and return their own failure value.
int FailWith(int wsaError)
{
    t_LastError = wsaError;
    return SOCKET_ERROR;
}

// Armed faults, one entry per kind. The flag keeps the unarmed path to one atomic load.
struct FaultEntry {
    // The number of calls still to fail. m_OnlyOn limits them to one socket, and INVALID_SOCKET
    // there means any socket.
    int m_Count = 0;
    int m_Error = 0;
    SOCKET m_OnlyOn = INVALID_SOCKET;
};
std::mutex g_FaultMutex;
FaultEntry g_Faults[int(ZQSockFault::Count)];
// May stay true after the last armed fault is used up, since TakeFault does not reset it. It is a
// hint; the count read under the mutex decides.
std::atomic<bool> g_AnyFault{false};

// The error an injected fault gives this call, or 0 when the call goes through.
template <class Matches>
int TakeFault(ZQSockFault kind, Matches matches)
{
    // The acquire pairs with the release store in InjectFault and ClearFaults.
    if (!g_AnyFault.load(std::memory_order_acquire))
        return 0;
    std::lock_guard<std::mutex> guard(g_FaultMutex);
    FaultEntry& f = g_Faults[int(kind)];
    if (f.m_Count <= 0 || (f.m_OnlyOn != INVALID_SOCKET && !matches(f.m_OnlyOn)))
        return 0;
    // Only a matching call gets here, so calls on other sockets leave the count alone. With a
    // count of 2, two calls fail and the third goes through. An error of 0 would use up a count
    // and still let the call pass.
    --f.m_Count;
    return f.m_Error;
}

int TakeSocketFault(ZQSockFault kind, SOCKET s)
{
    return TakeFault(kind, [s](SOCKET onlyOn) { return onlyOn == s; });
}

// Must follow the failed system call directly, because a call made in between could change errno.
int FailErrno()
{
    return FailWith(ErrnoToWSAError(errno));
}

// Copies a caller's 16-byte address into a sockaddr_in; false when it is not an IPv4 address.
bool ToSockAddr(const void* addr, int addrLen, sockaddr_in& out)
{
    // A longer buffer is accepted, but only its leading bytes are read.
    if (addr == nullptr || addrLen < int(sizeof(sockaddr_in)))
        return false;
    const auto* b = static_cast<const uint8_t*>(addr);
    std::memset(&out, 0, sizeof(out));
    // The family is a host-order 16-bit value on both systems.
    uint16_t family;
    std::memcpy(&family, b, 2);
    if (family != AF_INET)
        return false;
    out.sin_family = AF_INET;
    // Port and address are in network order on both sides, so they are copied without a swap:
    // bytes 0x00, 0x50 remain port 80.
    std::memcpy(&out.sin_port, b + 2, 2);
    std::memcpy(&out.sin_addr.s_addr, b + 4, 4);
    return true;
}

// Writes an address back in the caller's 16-byte form; *addrLen in and out.
int FromSockAddr(const sockaddr_storage& ss, socklen_t len, void* addr, int* addrLen)
{
    // Passing null for either means that the caller does not want the address, which is not an
    // error.
    if (addr == nullptr || addrLen == nullptr)
        return 0;
    if (*addrLen < int(sizeof(sockaddr_in)))
        return FailWith(WSAEFAULT);
    uint8_t b[16] = {};
    // If the system gave no IPv4 address, the caller gets 16 zero bytes, so family 0 marks the
    // missing address.
    if (len >= socklen_t(sizeof(sockaddr_in)) && ss.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
        uint16_t family = AF_INET;
        std::memcpy(b, &family, 2);
        std::memcpy(b + 2, &in.sin_port, 2);
        std::memcpy(b + 4, &in.sin_addr.s_addr, 4);
    }
    std::memcpy(addr, b, sizeof(b));
    *addrLen = int(sizeof(b));
    return 0;
}

// A descriptor that cannot be queried counts as blocking; the system call that follows then
// reports the real error.
bool IsSocketNonBlocking(SOCKET s)
{
    int fl = ::fcntl(s, F_GETFL);
    return fl >= 0 && (fl & O_NONBLOCK) != 0;
}

// On -1 errno is left as the system set it, so the caller can go on to FailErrno.
int SocketType(SOCKET s)
{
    int type = 0;
    socklen_t len = sizeof(type);
    if (::getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len) != 0)
        return -1;
    return type;
}

bool SystemResolve(const char* name, std::vector<uint32_t>& out)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM; // one entry per address instead of one per socket type
    addrinfo* list = nullptr;
    // A dotted address, also with an absolute name's trailing dot, is that address; the resolver
    // would ask the name servers for the latter.
    uint32_t numeric = 0;
    // Has to come before getaddrinfo, and gives the address in network order like the entries
    // added from the list below.
    if (ZQReadNumericIPv4(name, numeric)) {
        out.push_back(numeric);
        return true;
    }
    const int rc = ::getaddrinfo(name, nullptr, &hints, &list);
    if (rc != 0 || list == nullptr) {
        // The different getaddrinfo failures are folded into this one number.
        t_LastError = WSAHOST_NOT_FOUND;
        return false;
    }
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET || ai->ai_addrlen < socklen_t(sizeof(sockaddr_in)))
            continue;
        uint32_t a = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
        out.push_back(a);
    }
    ::freeaddrinfo(list);
    return true;
}

} // namespace

// Maps 0 to 0, so a value read from SO_ERROR can be passed in without a test for success. Several
// errno values may share one result, which means that the mapping cannot be reversed.
int ErrnoToWSAError(int err)
{
    switch (err) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    case EBADF: return WSAENOTSOCK; // Windows reports a bad handle to a socket call this way
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
#if EAGAIN != EWOULDBLOCK
    // Where both names stand for one number, a second case label with the same value would not
    // compile.
    case EAGAIN:
#endif
    case EWOULDBLOCK: return WSAEWOULDBLOCK;
    case EINPROGRESS: return WSAEWOULDBLOCK; // a non-blocking connect under way
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE: return WSAECONNRESET; // sending on a connection the peer has dropped
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETOOMANYREFS: return WSAETOOMANYREFS;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case ELOOP: return WSAELOOP;
    case ENAMETOOLONG: return WSAENAMETOOLONG;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    // An errno without a row of its own shows up as WSAEINVAL, so that number does not always mean
    // a bad argument.
    default: return WSAEINVAL;
    }
}

int WSAStartup(uint16_t requestedVersion, WSADATA* data)
{
    if (data == nullptr)
        return WSAEFAULT;
    // Only 2.x exists here; like Windows, a lower request than 2.0 is still served as 2.2.
    (void)requestedVersion;
    *data = WSADATA{};
    data->wVersion = MAKEWORD(2, 2);
    data->wHighVersion = MAKEWORD(2, 2);
    std::snprintf(data->szDescription, sizeof(data->szDescription), "POSIX sockets");
    std::snprintf(data->szSystemStatus, sizeof(data->szSystemStatus), "Running");
    data->iMaxSockets = 0;
    data->iMaxUdpDg = 0;
    // Counted only on success: a start refused for a null pointer needs no clean-up.
    g_StartCount.fetch_add(1);
    return 0;
}

int WSACleanup()
{
    int n = g_StartCount.load();
    // A failed exchange reloads n, and the loop tests it again. If two threads clean up at a count
    // of 1, one takes it to 0 and the other sees 0 and fails; a plain decrement would leave -1.
    while (n > 0) {
        if (g_StartCount.compare_exchange_weak(n, n - 1))
            return 0;
    }
    return FailWith(WSANOTINITIALISED);
}

int WSAGetLastError() { return t_LastError; }
void WSASetLastError(int error) { t_LastError = error; }

SOCKET socket(int af, int type, int protocol)
{
    // The numbers go to the system unchanged, so they must be the Linux ones. The added flag keeps
    // the descriptor from passing to a program started by exec.
    int s = ::socket(af, type | SOCK_CLOEXEC, protocol);
    if (s < 0) {
        FailErrno();
        return INVALID_SOCKET;
    }
    return s;
}

int closesocket(SOCKET s)
{
    // A close interrupted by a signal has still released the descriptor on Linux: never retry.
    if (::close(s) != 0 && errno != EINTR)
        return FailErrno();
    return 0;
}

int bind(SOCKET s, const void* addr, int addrLen)
{
    sockaddr_in in;
    if (!ToSockAddr(addr, addrLen, in))
        return FailWith(WSAEFAULT);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&in), sizeof(in)) != 0)
        return FailErrno();
    return 0;
}

int connect(SOCKET s, const void* addr, int addrLen)
{
    sockaddr_in in;
    if (!ToSockAddr(addr, addrLen, in))
        return FailWith(WSAEFAULT);
    // Linux takes 0.0.0.0 for the local host; Windows refuses it.
    if (in.sin_addr.s_addr == htonl(INADDR_ANY))
        return FailWith(WSAEADDRNOTAVAIL);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&in), sizeof(in)) == 0)
        return 0;
    if (errno != EINTR)
        return FailErrno();
    // The connect goes on in spite of the signal, so the caller is told what it would hear of any
    // pending connect and waits for writability.
    if (IsSocketNonBlocking(s))
        return FailWith(WSAEWOULDBLOCK);
    // A blocking connect interrupted by a signal goes on in the background: wait for its outcome
    // instead of starting it again (which Linux would answer with EALREADY).
    pollfd p{s, POLLOUT, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, -1);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0)
        return FailErrno();
    // The socket turns writable on success and on failure alike; SO_ERROR tells them apart, with 0
    // for connected.
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return FailErrno();
    if (err != 0)
        return FailWith(ErrnoToWSAError(err));
    return 0;
}

int listen(SOCKET s, int backlog)
{
    if (::listen(s, backlog) != 0)
        return FailErrno();
    return 0;
}

SOCKET accept(SOCKET s, void* addr, int* addrLen)
{
    // An injected fault returns before the system call, so a waiting connection remains in the
    // backlog for the next accept.
    if (const int fault = TakeSocketFault(ZQSockFault::Accept, s)) {
        FailWith(fault);
        return INVALID_SOCKET;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    // Windows hands out accepted sockets with the listener's blocking mode; Linux does not.
    int flags = SOCK_CLOEXEC | (IsSocketNonBlocking(s) ? SOCK_NONBLOCK : 0);
    int c;
    do {
        c = ::accept4(s, reinterpret_cast<sockaddr*>(&ss), &len, flags);
    } while (c < 0 && errno == EINTR);
    if (c < 0) {
        FailErrno();
        return INVALID_SOCKET;
    }
    // Fails when the caller's address buffer is too small. The new descriptor has no owner then
    // and would leak if it were not closed here.
    if (FromSockAddr(ss, len, addr, addrLen) != 0) {
        ::close(c);
        return INVALID_SOCKET;
    }
    return c;
}

int send(SOCKET s, const void* buf, int len, int flags)
{
    if (const int fault = TakeSocketFault(ZQSockFault::Send, s))
        return FailWith(fault);
    // Converted to size_t, a length of -1 would become the largest possible size.
    if (len < 0)
        return FailWith(WSAEINVAL);
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns the signal for a dropped connection into EPIPE, which is reported as
        // WSAECONNRESET. The result can be smaller than len, so callers have to send the rest
        // themselves.
        n = ::send(s, buf, size_t(len), flags | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return FailErrno();
    return int(n);
}

int recv(SOCKET s, void* buf, int len, int flags)
{
    if (const int fault = TakeSocketFault(ZQSockFault::Recv, s))
        return FailWith(fault);
    if (len < 0)
        return FailWith(WSAEINVAL);
    ssize_t n;
    do {
        n = ::recv(s, buf, size_t(len), flags);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return FailErrno();
    // A result of 0 is not an error: on a stream the peer has closed, on UDP an empty datagram was
    // read.
    return int(n);
}

int sendto(SOCKET s, const void* buf, int len, int flags, const void* to, int toLen)
{
    // SendTo is a fault kind of its own, so faults armed for Send do not touch this call.
    if (const int fault = TakeSocketFault(ZQSockFault::SendTo, s))
        return FailWith(fault);
    if (len < 0)
        return FailWith(WSAEINVAL);
    sockaddr_in in;
    // A destination is required here even on a connected socket; use send when there is none to
    // give.
    if (!ToSockAddr(to, toLen, in))
        return FailWith(WSAEFAULT);
    if (in.sin_addr.s_addr == htonl(INADDR_ANY))
        return FailWith(WSAEADDRNOTAVAIL);
    ssize_t n;
    do {
        n = ::sendto(s, buf, size_t(len), flags | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&in),
                     sizeof(in));
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return FailErrno();
    return int(n);
}

int recvfrom(SOCKET s, void* buf, int len, int flags, void* from, int* fromLen)
{
    if (const int fault = TakeSocketFault(ZQSockFault::RecvFrom, s))
        return FailWith(fault);
    if (len < 0)
        return FailWith(WSAEINVAL);
    sockaddr_storage ss{};
    socklen_t sl = sizeof(ss);
    ssize_t n;
    do {
        n = ::recvfrom(s, buf, size_t(len), flags, reinterpret_cast<sockaddr*>(&ss), &sl);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return FailErrno();
    // The data has already left the queue at this point, so a fromLen below 16 costs the caller
    // the datagram. Null for the address skips the write.
    if (FromSockAddr(ss, sl, from, fromLen) != 0)
        return SOCKET_ERROR;
    return int(n);
}

int getsockname(SOCKET s, void* addr, int* addrLen)
{
    // The address is the whole result here, so null is refused, whereas accept and recvfrom allow
    // it.
    if (addr == nullptr || addrLen == nullptr)
        return FailWith(WSAEFAULT);
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return FailErrno();
    return FromSockAddr(ss, len, addr, addrLen);
}

int getpeername(SOCKET s, void* addr, int* addrLen)
{
    if (addr == nullptr || addrLen == nullptr)
        return FailWith(WSAEFAULT);
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (::getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
        return FailErrno();
    return FromSockAddr(ss, len, addr, addrLen);
}

int setsockopt(SOCKET s, int level, int name, const void* value, int valueLen)
{
    // socklen_t is unsigned, so a negative length would turn into a huge one.
    if (valueLen < 0)
        return FailWith(WSAEFAULT);
    if (::setsockopt(s, level, name, value, socklen_t(valueLen)) != 0)
        return FailErrno();
    return 0;
}

int getsockopt(SOCKET s, int level, int name, void* value, int* valueLen)
{
    if (value == nullptr || valueLen == nullptr || *valueLen < 0)
        return FailWith(WSAEFAULT);
    // These two cannot simply be passed on: SO_ERROR yields an errno that needs translating, and
    // SO_MAX_MSG_SIZE is answered from the socket type. Other options go to the system with their
    // values unchanged.
    if (level == SOL_SOCKET && (name == SO_ERROR || name == SO_MAX_MSG_SIZE)) {
        if (*valueLen < int(sizeof(int)))
            return FailWith(WSAEFAULT);
        int answer = 0;
        if (name == SO_ERROR) {
            int err = 0;
            socklen_t len = sizeof(err);
            // Reading SO_ERROR also clears it in the system, so a second query gives 0 unless a
            // new error has come up.
            if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                return FailErrno();
            answer = ErrnoToWSAError(err);
        } else {
            int type = SocketType(s);
            if (type < 0)
                return FailErrno();
            if (type != SOCK_DGRAM)
                return FailWith(WSAENOPROTOOPT);
            // 65535 bytes of IPv4 packet less 20 of IP header and 8 of UDP header.
            answer = 65507; // the largest IPv4 UDP payload
        }
        std::memcpy(value, &answer, sizeof(answer));
        *valueLen = int(sizeof(answer));
        return 0;
    }
    socklen_t len = socklen_t(*valueLen);
    if (::getsockopt(s, level, name, value, &len) != 0)
        return FailErrno();
    *valueLen = int(len);
    return 0;
}

int ioctlsocket(SOCKET s, long cmd, unsigned long* arg)
{
    if (cmd != FIONBIO_CMD)
        return FailWith(WSAEINVAL);
    if (arg == nullptr)
        return FailWith(WSAEFAULT);
    int fl = ::fcntl(s, F_GETFL);
    if (fl < 0)
        return FailErrno();
    // Changes this one flag and keeps the others; when the mode is already right, the second
    // system call is skipped.
    int want = *arg ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
    if (want != fl && ::fcntl(s, F_SETFL, want) != 0)
        return FailErrno();
    return 0;
}

int shutdown(SOCKET s, int how)
{
    // Values other than the three known ones become -1 and are refused with WSAEINVAL.
    int h = how == SD_RECEIVE ? SHUT_RD : how == SD_SEND ? SHUT_WR : how == SD_BOTH ? SHUT_RDWR : -1;
    if (h < 0)
        return FailWith(WSAEINVAL);
    if (::shutdown(s, h) != 0)
        return FailErrno();
    return 0;
}

std::string inet_ntoa(uint32_t addrNetworkOrder)
{
    uint8_t b[4];
    std::memcpy(b, &addrNetworkOrder, 4);
    char text[16];
    std::snprintf(text, sizeof(text), "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return text;
}

// Returns how many entries have something to report, 0 on timeout or SOCKET_ERROR. An entry that
// is both readable and writable counts once. A timeout of 0 only looks, and a negative one waits
// without limit. After SOCKET_ERROR revents must not be used, since some entries may not have been
// filled in.
int PollSockets(ZQPollEntry* entries, int count, int timeoutMs)
{
    if (count < 0 || (count > 0 && entries == nullptr))
        return FailWith(WSAEINVAL);
    // A fault tied to a socket applies if that socket is anywhere in the set, and one wait uses up
    // one count however many entries there are.
    const int fault = TakeFault(ZQSockFault::Poll, [&](SOCKET onlyOn) {
        for (int i = 0; i < count; ++i)
            if (entries[i].s == onlyOn)
                return true;
        return false;
    });
    if (fault != 0)
        return FailWith(fault);
    std::vector<pollfd> fds(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        // poll skips negative descriptors silently; select refuses them.
        if (entries[i].s < 0)
            return FailWith(WSAENOTSOCK);
        // ZQPOLL_EXCEPT asks for nothing here, because poll reports POLLERR unrequested.
        short ev = 0;
        if (entries[i].events & ZQPOLL_READ)
            ev |= POLLIN;
        if (entries[i].events & ZQPOLL_WRITE)
            ev |= POLLOUT;
        fds[size_t(i)] = pollfd{entries[i].s, ev, 0};
        entries[i].revents = 0;
    }
    using Clock = std::chrono::steady_clock;
    // Fixed once before the loop, so signals cannot stretch the wait. With a timeout of 1000 ms
    // and a signal after 400, the next poll gets about 600. For a negative timeout the deadline is
    // not used.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    int wait = timeoutMs;
    int rc;
    for (;;) {
        rc = ::poll(fds.data(), nfds_t(count), wait);
        if (rc >= 0 || errno != EINTR)
            break;
        if (timeoutMs >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = left > 0 ? int(left) : 0;
        }
    }
    if (rc < 0)
        return FailErrno();
    int ready = 0;
    for (int i = 0; i < count; ++i) {
        short re = fds[size_t(i)].revents;
        // poll counts a closed descriptor as ready instead of failing, so the error has to be
        // raised here.
        if (re & POLLNVAL) {
            t_LastError = WSAENOTSOCK;
            return SOCKET_ERROR;
        }
        short out = 0;
        const short want = entries[i].events;
        // Hang-up and error count as readable and as writable too, so that the caller's next call
        // returns at once with the end of the stream or the failure. This is how a refused connect
        // becomes visible to a caller waiting to write.
        if ((want & ZQPOLL_READ) && (re & (POLLIN | POLLHUP | POLLERR)))
            out |= ZQPOLL_READ;
        if ((want & ZQPOLL_WRITE) && (re & (POLLOUT | POLLERR | POLLHUP)))
            out |= ZQPOLL_WRITE;
        if ((want & ZQPOLL_EXCEPT) && (re & POLLERR))
            out |= ZQPOLL_EXCEPT;
        entries[i].revents = out;
        if (out != 0)
            ++ready;
    }
    return ready;
}

// The system lookup appends to out without clearing it, so pass an empty vector unless the results
// are meant to add up. An installed resolver replaces the lookup completely, numeric addresses
// included, and the last error is then its own concern.
bool GetHostAddresses(const char* name, std::vector<uint32_t>& out)
{
    if (name == nullptr) {
        t_LastError = WSAEFAULT;
        return false;
    }
    // Loaded once, so a resolver removed by another thread between the test and the call cannot
    // lead to a call through null.
    HostResolverFn fn = g_ResolverP.load();
    return fn != nullptr ? fn(name, out) : SystemResolve(name, out);
}

void SetHostResolver(HostResolverFn fn) { g_ResolverP.store(fn); }

void InjectFault(ZQSockFault kind, int count, int error, SOCKET onlyOn)
{
    if (int(kind) < 0 || kind >= ZQSockFault::Count)
        return;
    std::lock_guard<std::mutex> guard(g_FaultMutex);
    // Replaces what was armed for this kind instead of adding to it: arming 2 and then 1 leaves 1.
    // A count of 0 or less disarms the kind.
    g_Faults[int(kind)] = FaultEntry{count > 0 ? count : 0, error, onlyOn};
    // Looks at all kinds again, so that disarming one does not hide another that is still armed.
    bool any = false;
    for (const FaultEntry& f : g_Faults)
        any = any || f.m_Count > 0;
    g_AnyFault.store(any, std::memory_order_release);
}

void ClearFaults()
{
    std::lock_guard<std::mutex> guard(g_FaultMutex);
    for (FaultEntry& f : g_Faults)
        f = FaultEntry{};
    g_AnyFault.store(false, std::memory_order_release);
}

int PendingFaults(ZQSockFault kind)
{
    if (int(kind) < 0 || kind >= ZQSockFault::Count)
        return 0;
    std::lock_guard<std::mutex> guard(g_FaultMutex);
    // Counts the calls still to fail, not those already failed: after arming 2 and failing one,
    // this gives 1.
    return g_Faults[int(kind)].m_Count;
}

// A file content of "32768 60999" gives 60999. On failure port keeps its value, so a caller may
// set a default beforehand.
bool QueryMaxUserPort(uint32_t& port)
{
    // The ephemeral range's upper end plays the part of Windows' MaxUserPort.
    FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
    if (f == nullptr)
        return false;
    unsigned low = 0, high = 0;
    // Both numbers have to be read, and the upper one has to fit a 16-bit port other than 0.
    bool ok = std::fscanf(f, "%u %u", &low, &high) == 2 && high > 0 && high <= 65535;
    std::fclose(f);
    if (ok)
        port = high;
    return ok;
}

} // namespace zqsock

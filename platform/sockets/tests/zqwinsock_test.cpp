/*
 * Runs the Windows-style socket calls against real loopback sockets and checks their results, the
 * last-error number they leave and the readiness bits from PollSockets. Addresses travel as raw
 * 16-byte blocks: MakeAddr builds one with port 0, bind takes it, and getsockname reads back the
 * port the system chose so that a client can connect to it. Waits for something that needs time
 * are bounded to 10 seconds, while a wait of 0 shows that nothing is ready yet. The last two tests
 * install a fake resolver and armed faults, which are process-wide, and take them out again before
 * they end.
 */
#include "platform/sockets/zqwinsock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

using namespace zqsock;

namespace {

// Bytes 0-1 hold the family in host order, 2-3 the port and 4-7 the IPv4 address, both in network
// order; the remaining eight stay zero.
struct Addr {
    uint8_t b[16] = {};
};

// Takes both values in host order and swaps them here. MakeAddr(INADDR_LOOPBACK, 80) puts 0, 80
// into bytes 2-3 and 127, 0, 0, 1 into bytes 4-7.
Addr MakeAddr(uint32_t hostOrderIp, uint16_t port)
{
    Addr a;
    uint16_t family = AF_INET;
    uint16_t p = htons(port);
    uint32_t ip = htonl(hostOrderIp);
    std::memcpy(a.b, &family, 2);
    std::memcpy(a.b + 2, &p, 2);
    std::memcpy(a.b + 4, &ip, 4);
    return a;
}

// Copies the bytes out instead of casting, since a byte array promises no alignment for a
// uint16_t. Bytes 0x1F, 0x90 give 8080.
uint16_t PortOf(const Addr& a)
{
    uint16_t p;
    std::memcpy(&p, a.b + 2, 2);
    return ntohs(p);
}

// A listening TCP socket on 127.0.0.1 at a port the system picks.
struct Listener {
    SOCKET s = INVALID_SOCKET;
    Addr addr;
    // The port is known only after bind, so getsockname has to come after it. Once listen has run,
    // the kernel completes connections by itself, which lets a test on a single thread connect
    // first and accept afterwards.
    explicit Listener(bool nonBlocking = false)
    {
        s = zqsock::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        Addr a = MakeAddr(INADDR_LOOPBACK, 0);
        EXPECT_EQ(zqsock::bind(s, a.b, 16), 0);
        EXPECT_EQ(zqsock::listen(s, 8), 0);
        int len = 16;
        EXPECT_EQ(zqsock::getsockname(s, addr.b, &len), 0);
        if (nonBlocking) {
            unsigned long on = 1;
            EXPECT_EQ(zqsock::ioctlsocket(s, FIONBIO_CMD, &on), 0);
        }
    }
    ~Listener() { zqsock::closesocket(s); }
};

// Asks the system directly, so the answer does not depend on the layer being tested.
bool IsNonBlocking(SOCKET s) { return (fcntl(s, F_GETFL) & O_NONBLOCK) != 0; }

SOCKET NonBlockingTcp()
{
    SOCKET s = zqsock::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    unsigned long on = 1;
    EXPECT_EQ(zqsock::ioctlsocket(s, FIONBIO_CMD, &on), 0);
    return s;
}

// Waits (bounded) until the socket is writable and returns its pending error.
int WaitConnectOutcome(SOCKET s)
{
    ZQPollEntry e{s, ZQPOLL_WRITE, 0};
    EXPECT_EQ(PollSockets(&e, 1, 10000), 1);
    EXPECT_TRUE(e.revents & ZQPOLL_WRITE);
    // SO_ERROR tells the outcome only once the socket is writable, and reading it clears it, so
    // ask once per connect. Starting from -1 keeps an untouched variable from passing as success.
    int err = -1, len = sizeof(err);
    EXPECT_EQ(zqsock::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len), 0);
    return err;
}

} // namespace

TEST(ZQWinsock, StartupReportsVersionTwoTwoAndCleanupIsCounted)
{
    // The refused clean-up below relies on a start count of zero on entry: a start left open by
    // another test in the same process would make it succeed.
    WSADATA d;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &d), 0);
    EXPECT_EQ(d.wVersion, MAKEWORD(2, 2));
    EXPECT_EQ(d.wHighVersion >> 8, 2);
    EXPECT_EQ(WSACleanup(), 0);
    // One more clean-up than starts is refused, as Windows does.
    EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

TEST(ZQWinsock, ErrnoMapsToWindowsNumbers)
{
    // EINPROGRESS has its own number on Linux but must give WSAEWOULDBLOCK like EAGAIN, because
    // that is what a pending non-blocking connect reports on Windows.
    struct Case {
        int err, wsa;
    } cases[] = {
        {0, 0},
        {EWOULDBLOCK, WSAEWOULDBLOCK},
        {EAGAIN, WSAEWOULDBLOCK},
        {EINPROGRESS, WSAEWOULDBLOCK},
        {ECONNREFUSED, WSAECONNREFUSED},
        {ECONNRESET, WSAECONNRESET},
        {EPIPE, WSAECONNRESET},
        {EADDRINUSE, WSAEADDRINUSE},
        {EADDRNOTAVAIL, WSAEADDRNOTAVAIL},
        {ETIMEDOUT, WSAETIMEDOUT},
        {EHOSTUNREACH, WSAEHOSTUNREACH},
        {ENETUNREACH, WSAENETUNREACH},
        {ENOTCONN, WSAENOTCONN},
        {EBADF, WSAENOTSOCK},
        {EACCES, WSAEACCES},
        {EMFILE, WSAEMFILE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ErrnoToWSAError(c.err), c.wsa) << "errno " << c.err;
}

TEST(ZQWinsock, NonBlockingConnectIsPendingThenWritableWithNoError)
{
    Listener l;
    SOCKET c = NonBlockingTcp();
    int rc = zqsock::connect(c, l.addr.b, 16);
    // A loopback connect may finish at once or still be under way. Both are accepted, but a
    // pending one must say WSAEWOULDBLOCK.
    if (rc != 0) {
        EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    }
    EXPECT_EQ(WaitConnectOutcome(c), 0);
    zqsock::closesocket(c);
}

TEST(ZQWinsock, RefusedConnectShowsAsWritableWithRefusedError)
{
    // A port that was just free: bind, read it back, close.
    uint16_t port;
    {
        // The end of this scope closes the listener, so nothing listens on the port when the
        // connect below is made.
        Listener gone;
        port = PortOf(gone.addr);
    }
    SOCKET c = NonBlockingTcp();
    Addr to = MakeAddr(INADDR_LOOPBACK, port);
    int rc = zqsock::connect(c, to.b, 16);
    ASSERT_EQ(rc, SOCKET_ERROR);
    // The refusal may come from connect itself or only after the wait; both paths must end in the
    // same number.
    int err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK)
        err = WaitConnectOutcome(c);
    EXPECT_EQ(err, WSAECONNREFUSED);
    zqsock::closesocket(c);
}

TEST(ZQWinsock, AnyAddressIsNeverConnectedOrSentTo)
{
    Listener l;
    SOCKET c = zqsock::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The port has a live listener, so Linux alone would let this connect succeed. The failure
    // shows that the address is turned down before the system call.
    Addr any = MakeAddr(INADDR_ANY, PortOf(l.addr));
    EXPECT_EQ(zqsock::connect(c, any.b, 16), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEADDRNOTAVAIL);
    zqsock::closesocket(c);

    SOCKET u = zqsock::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    EXPECT_EQ(zqsock::sendto(u, "x", 1, 0, any.b, 16), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEADDRNOTAVAIL);
    zqsock::closesocket(u);
}

TEST(ZQWinsock, AcceptedSocketTakesListenersBlockingMode)
{
    for (bool nonBlocking : {false, true}) {
        Listener l(nonBlocking);
        SOCKET c = zqsock::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ASSERT_EQ(zqsock::connect(c, l.addr.b, 16), 0);
        // Waiting first matters for the non-blocking round, where an accept made too early would
        // fail with WSAEWOULDBLOCK.
        ZQPollEntry e{l.s, ZQPOLL_READ, 0};
        ASSERT_EQ(PollSockets(&e, 1, 10000), 1);
        Addr peer;
        int len = 16;
        SOCKET a = zqsock::accept(l.s, peer.b, &len);
        ASSERT_NE(a, INVALID_SOCKET);
        EXPECT_EQ(len, 16);
        EXPECT_EQ(IsNonBlocking(a), nonBlocking);
        zqsock::closesocket(a);
        zqsock::closesocket(c);
    }
}

TEST(ZQWinsock, SendToDroppedPeerFailsWithoutSignal)
{
    Listener l;
    SOCKET c = zqsock::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(zqsock::connect(c, l.addr.b, 16), 0);
    SOCKET a = zqsock::accept(l.s, nullptr, nullptr);
    ASSERT_NE(a, INVALID_SOCKET);
    zqsock::closesocket(a);
    // The first sends may still be taken; the peer's reset then turns them into errors. Without
    // MSG_NOSIGNAL this test process would die of SIGPIPE.
    char buf[512] = {};
    int err = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Stops at the first failed send, after 10000 sends (5,120,000 bytes) or after 10 seconds. If
    // no send fails, err stays 0 and the check below reports it.
    for (int i = 0; i < 10000 && std::chrono::steady_clock::now() < until; ++i) {
        if (zqsock::send(c, buf, sizeof(buf), 0) == SOCKET_ERROR) {
            err = WSAGetLastError();
            break;
        }
    }
    EXPECT_EQ(err, WSAECONNRESET);
    zqsock::closesocket(c);
}

TEST(ZQWinsock, ReadableOnDataAndOnPeerClose)
{
    Listener l;
    SOCKET c = zqsock::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(zqsock::connect(c, l.addr.b, 16), 0);
    SOCKET a = zqsock::accept(l.s, nullptr, nullptr);
    unsigned long on = 1;
    ASSERT_EQ(zqsock::ioctlsocket(a, FIONBIO_CMD, &on), 0);

    char b[8];
    // An empty non-blocking socket gives SOCKET_ERROR with WSAEWOULDBLOCK, which must stay
    // distinct from the 0 that a closed peer gives further down.
    EXPECT_EQ(zqsock::recv(a, b, sizeof(b), 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    ZQPollEntry e{a, ZQPOLL_READ, 0};
    EXPECT_EQ(PollSockets(&e, 1, 0), 0);

    ASSERT_EQ(zqsock::send(c, "abc", 3, 0), 3);
    // The entry can be used again as it is, because PollSockets resets revents on each wait.
    ASSERT_EQ(PollSockets(&e, 1, 10000), 1);
    EXPECT_EQ(zqsock::recv(a, b, sizeof(b), 0), 3);

    zqsock::closesocket(c);
    // An orderly close counts as readable, so a reader that waits is woken and learns of the end
    // from a recv of 0.
    ASSERT_EQ(PollSockets(&e, 1, 10000), 1);
    EXPECT_EQ(zqsock::recv(a, b, sizeof(b), 0), 0);
    zqsock::closesocket(a);
}

TEST(ZQWinsock, ZeroByteDatagramsWakeAndDrainOneAtATime)
{
    SOCKET u = zqsock::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    Addr a = MakeAddr(INADDR_LOOPBACK, 0);
    ASSERT_EQ(zqsock::bind(u, a.b, 16), 0);
    int len = 16;
    ASSERT_EQ(zqsock::getsockname(u, a.b, &len), 0);
    // Connected to its own address, the socket receives what it sends, so one socket plays both
    // ends.
    ASSERT_EQ(zqsock::connect(u, a.b, 16), 0);

    ZQPollEntry e{u, ZQPOLL_READ, 0};
    EXPECT_EQ(PollSockets(&e, 1, 0), 0);
    // An empty UDP datagram is still a message: it makes the socket readable although recv returns
    // 0 for it. Two are queued to show that one recv removes just one of them.
    EXPECT_EQ(zqsock::send(u, nullptr, 0, 0), 0);
    EXPECT_EQ(zqsock::send(u, nullptr, 0, 0), 0);
    ASSERT_EQ(PollSockets(&e, 1, 10000), 1);
    EXPECT_EQ(zqsock::recv(u, nullptr, 0, 0), 0);
    EXPECT_EQ(PollSockets(&e, 1, 10000), 1) << "the second datagram is still there";
    EXPECT_EQ(zqsock::recv(u, nullptr, 0, 0), 0);
    EXPECT_EQ(PollSockets(&e, 1, 0), 0);

    int maxMsg = 0, ol = sizeof(maxMsg);
    EXPECT_EQ(zqsock::getsockopt(u, SOL_SOCKET, SO_MAX_MSG_SIZE, &maxMsg, &ol), 0);
    EXPECT_GT(maxMsg, 0);
    zqsock::closesocket(u);
}

TEST(ZQWinsock, BadHandlesAndArgumentsReportWindowsErrors)
{
    char b[4];
    // A negative descriptor fails in the system with EBADF, which is mapped to WSAENOTSOCK.
    EXPECT_EQ(zqsock::recv(-5, b, 4, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    unsigned long on = 1;
    SOCKET s = zqsock::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_EQ(zqsock::ioctlsocket(s, 12345, &on), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    // A length of 4 is below the 16 bytes an address needs, so bind refuses it without reading b,
    // which holds no set value.
    EXPECT_EQ(zqsock::bind(s, b, 4), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
    zqsock::closesocket(s);
    ZQPollEntry e{-5, ZQPOLL_READ, 0};
    EXPECT_EQ(PollSockets(&e, 1, 0), SOCKET_ERROR);
}

namespace {
bool FakeResolver(const char* name, std::vector<uint32_t>& out)
{
    if (std::strcmp(name, "auth.test") != 0)
        return false;
    out.push_back(htonl(0x0A000001));
    out.push_back(htonl(0x0A000002));
    return true;
}
} // namespace

TEST(ZQWinsock, HostAddressesFromSystemAndSeam)
{
    std::vector<uint32_t> v;
    ASSERT_TRUE(GetHostAddresses("127.0.0.1", v));
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0], htonl(INADDR_LOOPBACK));
    EXPECT_EQ(inet_ntoa(v[0]), "127.0.0.1");
    // A trailing dot after a dotted address leaves it numeric.
    for (const char* dotted : {"127.0.0.1.", "10.9.8.7.", "127.1."}) {
        SCOPED_TRACE(dotted);
        v.clear();
        ASSERT_TRUE(GetHostAddresses(dotted, v));
        ASSERT_EQ(v.size(), 1u);
        // The expected value comes from the text without its last dot: "127.1." is compared with
        // inet_addr("127.1"), the short form of 127.0.0.1.
        EXPECT_EQ(v[0], inet_addr(std::string(dotted, std::strlen(dotted) - 1).c_str()));
    }

    SetHostResolver(&FakeResolver);
    v.clear();
    EXPECT_TRUE(GetHostAddresses("auth.test", v));
    EXPECT_EQ(v.size(), 2u);
    EXPECT_FALSE(GetHostAddresses("nowhere.test", v));
    // The resolver is shared by the whole process, so leaving the fake in place would change later
    // lookups.
    SetHostResolver(nullptr);
}

// The fault seam: armed calls fail with the chosen error without reaching the system, only on the
// socket named, as many times as asked; everything else goes through.
TEST(ZQWinsock, InjectedFaultsFailTheNextCallsOfTheirKind)
{
    SOCKET u = zqsock::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    SOCKET other = zqsock::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    Addr a = MakeAddr(INADDR_LOOPBACK, 0);
    ASSERT_EQ(zqsock::bind(u, a.b, 16), 0);
    int len = 16;
    ASSERT_EQ(zqsock::getsockname(u, a.b, &len), 0);
    ASSERT_EQ(zqsock::connect(u, a.b, 16), 0);

    InjectFault(ZQSockFault::Send, 2, WSAENOBUFS, u);
    // The fault is armed for Send on u, while this call is a SendTo on another socket. It differs
    // in both respects and must not use up the count.
    EXPECT_EQ(zqsock::sendto(other, "x", 1, 0, a.b, 16), 1) << "another kind and socket go through";
    for (int i = 0; i < 2; ++i) {
        // Clearing the number first proves that this very call set it, not the round before.
        WSASetLastError(0);
        EXPECT_EQ(zqsock::send(u, "x", 1, 0), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAENOBUFS);
    }
    EXPECT_EQ(PendingFaults(ZQSockFault::Send), 0);
    // With both faults used up this send reaches the system, and its "y" becomes the datagram that
    // the later waits and receives find.
    EXPECT_EQ(zqsock::send(u, "y", 1, 0), 1);

    // Waits fail when they include the socket; a wait without it is untouched.
    InjectFault(ZQSockFault::Poll, 1, WSAEINVAL, u);
    ZQPollEntry e{other, ZQPOLL_READ, 0};
    EXPECT_EQ(PollSockets(&e, 1, 0), 0);
    ZQPollEntry both[2] = {{other, ZQPOLL_READ, 0}, {u, ZQPOLL_READ, 0}};
    EXPECT_EQ(PollSockets(both, 2, 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    // The single poll fault is spent, so the same wait now works and finds at least u ready with
    // the queued "y".
    EXPECT_GE(PollSockets(both, 2, 10000), 1);

    // Without a socket every call of the kind counts; a receive fault leaves the data queued.
    InjectFault(ZQSockFault::Recv, 1, WSAENETDOWN);
    char buf[8];
    EXPECT_EQ(zqsock::recv(u, buf, sizeof(buf), 0), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENETDOWN);
    // The failed call returned before the system was asked, so the one-byte datagram is still
    // there to be read.
    EXPECT_EQ(zqsock::recv(u, buf, sizeof(buf), 0), 1);
    EXPECT_EQ(buf[0], 'y'); // the connected socket takes only its own datagrams

    InjectFault(ZQSockFault::Accept, 5, WSAEMFILE);
    // Five faults are armed and none is used, so the zero below can come only from the clearing.
    ClearFaults();
    EXPECT_EQ(PendingFaults(ZQSockFault::Accept), 0);
    zqsock::closesocket(other);
    zqsock::closesocket(u);
}

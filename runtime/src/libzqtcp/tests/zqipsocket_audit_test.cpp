/*
 * Makes sockets through CZQIPSocket::StaticAllocateSocket and asks the system which options they
 * ended up with. Each table row pairs a type, protocol and flag set with the expected Nagle and
 * blocking state.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include "libzqtcp/zqipsocket.h"

namespace {

bool NoDelay(zqsock::SOCKET s)
{
    // Starts as neither 0 nor 1. EXPECT is used because an ASSERT cannot return from a function
    // that gives a value.
    int on = -1;
    int len = sizeof(on);
    EXPECT_EQ(zqsock::getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    return on != 0;
}

bool NonBlocking(zqsock::SOCKET s) { return (::fcntl(s, F_GETFL) & O_NONBLOCK) != 0; }

} // namespace

// The engine's sockets: TCP without Nagle's algorithm and non-blocking unless the flags keep them.
TEST(ZQIPSocket, StaticAllocateSocketOptions)
{
    struct Case {
        int type, protocol;
        uint32_t flags;
        bool noDelay, nonBlocking;
    } cases[] = {
        {SOCK_STREAM, IPPROTO_TCP, 0, true, true},
        {SOCK_STREAM, IPPROTO_TCP, CZQIPSocket::ALLOC_KEEPNAGLE, false, true},
        {SOCK_STREAM, IPPROTO_TCP, CZQIPSocket::ALLOC_KEEPBLOCKING, true, false},
        {SOCK_STREAM, IPPROTO_TCP, CZQIPSocket::ALLOC_KEEPNAGLE | CZQIPSocket::ALLOC_KEEPBLOCKING, false, false},
        {SOCK_DGRAM, IPPROTO_UDP, 0, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.flags));
        const zqsock::SOCKET s = CZQIPSocket::StaticAllocateSocket(c.type, c.protocol, c.flags);
        ASSERT_NE(s, zqsock::INVALID_SOCKET);
        // TCP_NODELAY is an option of the TCP level, so the noDelay value in the UDP row is not
        // compared.
        if (c.protocol == IPPROTO_TCP) {
            EXPECT_EQ(NoDelay(s), c.noDelay);
        }
        EXPECT_EQ(NonBlocking(s), c.nonBlocking);
        zqsock::closesocket(s);
    }
    // A socket the system cannot make gives the invalid handle.
    EXPECT_EQ(CZQIPSocket::StaticAllocateSocket(SOCK_DGRAM, IPPROTO_TCP, 0), zqsock::INVALID_SOCKET);
}

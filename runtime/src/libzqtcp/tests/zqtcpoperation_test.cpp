/*
 * Checks how socket errors become result codes, and how operations and receive buffers are
 * counted, handed out and recycled. The connect test takes a real refusal from a loopback socket
 * and lets the operation turn it into its result. The read and buffer tests follow each reference
 * from maker to operation to caller, because the last release puts the storage back in its pool.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <vector>

#include "libzqnet/zqipaddress.h"
#include "libzqtcp/zqtcpbuffer.h"
#include "libzqtcp/zqtcpoperation.h"

TEST(WSAErrorToResult, MapsTheSocketErrorTable)
{
    using namespace zqsock;
    // Two inputs may share one result, as both forms of a refused connection do. The last three
    // rows have no code of their own and fall back to ZQ_ERROR.
    struct Case {
        int wsa;
        ZQRESULT want;
    } cases[] = {
        {0, ZQ_OK},
        {WSAEACCES, ZQTCP_ACCES},
        {WSAEADDRINUSE, ZQTCP_ADDRINUSE},
        {ERROR_CONNECTION_REFUSED, ZQTCP_CONNREFUSED},
        {WSAECONNREFUSED, ZQTCP_CONNREFUSED},
        {WSAEADDRNOTAVAIL, ZQTCP_ADDRNOTAVAIL},
        {WSAECONNRESET, ZQTCP_CONNRESET},
        {WSAENOTCONN, ZQTCP_NOTCONN},
        {WSAETIMEDOUT, ZQTCP_TIMEDOUT},
        {WSAEWOULDBLOCK, ZQTCP_WOULDBLOCK},
        {WSAEHOSTUNREACH, ZQTCP_HOSTUNREACH},
        {WSAEBADF, ZQTCP_BADF},
        {WSAETOOMANYREFS, ZQTCP_TOOMANYREFS},
        {WSANOTINITIALISED, ZQ_ERROR},
        {12345, ZQ_ERROR},
        {-1, ZQ_ERROR},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WSAErrorToResult(c.wsa), c.want) << c.wsa;
    // Every Windows error number of the table has its own code.
    const int all[] = {WSAEADDRNOTAVAIL, WSAEAFNOSUPPORT, WSAEALREADY,     WSAEBADF,          WSAECONNABORTED,
                       WSAECONNREFUSED,  WSAECONNRESET,   WSAEDESTADDRREQ, WSAEFAULT,         WSAEHOSTDOWN,
                       WSAEHOSTUNREACH,  WSAEINPROGRESS,  WSAEINTR,        WSAEINVAL,         WSAEISCONN,
                       WSAELOOP,         WSAEMFILE,       WSAEMSGSIZE,     WSAENAMETOOLONG,   WSAENETDOWN,
                       WSAENETRESET,     WSAENETUNREACH,  WSAENOBUFS,      WSAENOPROTOOPT,    WSAENOTCONN,
                       WSAENOTSOCK,      WSAEOPNOTSUPP,   WSAEPFNOSUPPORT, WSAEPROTONOSUPPORT, WSAEPROTOTYPE,
                       WSAESHUTDOWN,     WSAESOCKTNOSUPPORT, WSAETIMEDOUT, WSAETOOMANYREFS,   WSAEWOULDBLOCK};
    // The position in the list is part of the check: WSAEADDRNOTAVAIL at index 0 must give 1000
    // and WSAEALREADY at index 2 must give 1002. An entry inserted in the middle shifts every
    // expectation after it.
    for (size_t i = 0; i < sizeof(all) / sizeof(all[0]); ++i)
        EXPECT_EQ(WSAErrorToResult(all[i]), ZQMakeResult(7, false, int(1000 + i))) << all[i];
}

TEST(ZQTCPOperation, ResultFromARefusedConnect)
{
    // A port that was free a moment ago refuses the connect.
    zqsock::SOCKET l = zqsock::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Port 0 lets the system choose a free port; getsockname then writes the chosen one back into
    // the same address, which the connect below uses.
    CZQIPAddress a(htonl(INADDR_LOOPBACK), 0);
    ASSERT_EQ(zqsock::bind(l, a.GetSockAddr(), 16), 0);
    int len = 16;
    ASSERT_EQ(zqsock::getsockname(l, a.GetSockAddr(), &len), 0);
    zqsock::closesocket(l);

    zqsock::SOCKET s = zqsock::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Non-blocking, so connect returns at once and the outcome is left on the socket for the
    // operation to collect.
    unsigned long on = 1;
    zqsock::ioctlsocket(s, zqsock::FIONBIO_CMD, &on);
    zqsock::connect(s, a.GetSockAddr(), 16);
    zqsock::ZQPollEntry e{s, zqsock::ZQPOLL_WRITE, 0};
    // A non-blocking connect that has ended polls as writable, whether it succeeded or failed.
    ASSERT_EQ(zqsock::PollSockets(&e, 1, 10000), 1);

    CZQTCPConnectOperation* op = new CZQTCPConnectOperation();
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->GetType(), OPTYPE_CONNECT);
    EXPECT_EQ(op->GetResult(), ZQ_OK);
    // The translated error is both returned and stored, replacing the ZQ_OK the operation started
    // with.
    EXPECT_EQ(op->SetResultFromSocketError(s), ZQTCP_CONNREFUSED);
    EXPECT_EQ(op->GetResult(), ZQTCP_CONNREFUSED);
    op->Destroy();
    zqsock::closesocket(s);
}

TEST(ZQTCPOperation, KindsCarryTheirTypesAndAddresses)
{
    CZQIPAddress target(htonl(0x0A000001), 9);
    CZQTCPOperation* ops[] = {new CZQTCPAcceptOperation(), new CZQTCPCloseOperation(ZQTCP_CONNRESET),
                              new CZQTCPConnectOperation(), new CZQTCPReadOperation(),
                              new CZQTCPSendToFailedOperation(target, ZQTCP_HOSTUNREACH)};
    const int32_t types[] = {OPTYPE_ACCEPT, OPTYPE_CLOSE, OPTYPE_CONNECT, OPTYPE_READ, OPTYPE_SENDTOFAILED};
    for (int i = 0; i < 5; ++i) {
        ASSERT_NE(ops[i], nullptr);
        EXPECT_EQ(ops[i]->GetType(), types[i]);
    }
    EXPECT_EQ(ops[1]->GetResult(), ZQTCP_CONNRESET);
    EXPECT_EQ(static_cast<CZQTCPAcceptOperation*>(ops[0])->GetAddress().ToString(true), "0.0.0.0:0");
    EXPECT_EQ(static_cast<CZQTCPSendToFailedOperation*>(ops[4])->GetTarget(), target);
    for (auto* op : ops)
        op->Destroy();
    // A destroyed operation's storage goes back to its kind's pool and comes out again.
    CZQTCPOperation* a = new CZQTCPCloseOperation();
    a->Destroy();
    CZQTCPOperation* b = new CZQTCPCloseOperation();
    // Equal pointers show the reuse. This holds because no other close operation is made between
    // the Destroy and the second new.
    EXPECT_EQ(a, b);
    b->Destroy();
}

namespace {
CZQTCPBuffer* Buf(uint8_t tag)
{
    CZQTCPBuffer* b = new CZQTCPBuffer();
    // A new buffer starts with no references, so this one is the maker's and the caller of Buf
    // must release it.
    b->AddRef();
    b->GetData()[0] = tag;
    b->SetDataSize(1);
    return b;
}
} // namespace

TEST(ZQTCPReadOperation, BuffersInArrivalOrderAndLastBuffer)
{
    for (int count : {0, 1, 3}) {
        CZQTCPReadOperation* op = new CZQTCPReadOperation();
        std::vector<CZQTCPBuffer*> mine;
        for (int i = 0; i < count; ++i) {
            mine.push_back(Buf(uint8_t(i)));
            op->AppendBuffer(mine.back());
        }
        EXPECT_EQ(op->GetBufferCount(), uint32_t(count));
        std::vector<CZQTCPBuffer*> seen;
        // GetFirstBuffer and GetNextBuffer each add a reference for the caller, released further
        // down. The limit of 10 ends the loop even if the iteration never returns null.
        for (CZQTCPBuffer* b = op->GetFirstBuffer(); b && seen.size() < 10; b = op->GetNextBuffer()) {
            // The maker's, the operation's and the caller's.
            EXPECT_EQ(b->GetRefCount(), 3);
            seen.push_back(b);
        }
        EXPECT_EQ(seen, mine);
        // Unlike the iteration, GetLastBuffer adds no reference: nothing releases it here, and
        // with one buffer the count checked after Destroy must still be 1.
        EXPECT_EQ(op->GetLastBuffer(), count ? mine.back() : nullptr);
        for (CZQTCPBuffer* b : seen)
            b->Release();
        // Iteration restarts with GetFirstBuffer.
        if (count) {
            CZQTCPBuffer* firstP = op->GetFirstBuffer();
            EXPECT_EQ(firstP, mine[0]);
            firstP->Release();
            CZQTCPBuffer* nextP = op->GetNextBuffer();
            EXPECT_EQ(nextP, count > 1 ? mine[1] : nullptr);
            if (nextP)
                nextP->Release();
        }
        // The operation keeps the buffers alive after their makers let go, and a buffer handed
        // out outlives the operation until its holder lets go.
        for (CZQTCPBuffer* b : mine)
            b->Release();
        for (int i = 0; i < count; ++i)
            EXPECT_EQ(op->GetBuffer(uint32_t(i))->GetData()[0], i);
        // Null when count is 0. Otherwise the operation and this pointer hold the buffer, and
        // Destroy takes the count from 2 to 1.
        CZQTCPBuffer* heldP = op->GetFirstBuffer();
        op->Destroy();
        if (heldP) {
            EXPECT_EQ(heldP->GetRefCount(), 1);
            EXPECT_EQ(heldP->GetData()[0], 0);
            heldP->Release();
        }
    }
}

TEST(ZQTCPBuffer, SizeIsLimitedAndLastReleaseReturnsItToThePool)
{
    CZQTCPBuffer* b = new CZQTCPBuffer();
    ASSERT_NE(b, nullptr);
    b->AddRef();
    EXPECT_EQ(b->GetDataSize(), 0u);
    b->SetDataSize(4096);
    EXPECT_EQ(b->GetDataSize(), 4096u);
    // A size beyond the capacity is cut to TOTAL_SIZE rather than refused, while 4096 above is
    // kept as given.
    b->SetDataSize(5000);
    EXPECT_EQ(b->GetDataSize(), CZQTCPBuffer::TOTAL_SIZE);
    b->AddRef();
    b->Release();
    b->GetData()[4095] = 1; // still alive with one reference
    b->Release();
    CZQTCPBuffer* c = new CZQTCPBuffer();
    // Only the pointer value of b is compared; after its last release the buffer must not be
    // touched through b.
    EXPECT_EQ(c, b);
    c->AddRef();
    c->Release();
}

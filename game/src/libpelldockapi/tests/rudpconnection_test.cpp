/*
 * Drives connections over an in-memory network with its own clock, so that timeouts of many
 * seconds can be checked to within milliseconds. Many tests run a server and a client manager
 * against each other; others put a bare socket on port 7000 in the server's place and feed the
 * client hand-built packets. A test starts its endpoints, sets faults or sends data, and lets time
 * pass through Run, RunUntil or Service. It then compares the recorded callbacks and the datagrams
 * listed in m_Net.m_Sent with what it expects.
 */
#include "rudpfixture.h"

#include <cstddef>

using namespace rudptest;
using namespace rudpwire;

namespace {

struct HandshakeCase
{
    int crcBytes;
    int method1;
    int method2;
};

class RudpHandshake : public RudpTest, public ::testing::WithParamInterface<HandshakeCase>
{
};

// Five CRC sizes times three methods make 15 cases with the second method off; the two added ones
// chain both methods in either order, which gives 17.
std::vector<HandshakeCase> AllHandshakes()
{
    std::vector<HandshakeCase> cases;
    for (int crc = 0; crc <= 4; ++crc)
        for (int method : {0, 3, 4})
            cases.push_back({crc, method, 0});
    cases.push_back({2, 3, 4});
    cases.push_back({4, 4, 3});
    return cases;
}

} // namespace

// Every agreed CRC size and scrambling method carries data both ways on the unreliable and
// ordered channels, including data that begins with a 0 byte, and a CRC mismatch is reported.
TEST_P(RudpHandshake, AgreesSettingsAndCarriesDataBothWays)
{
    HandshakeCase hc = GetParam();
    // Only the server is given the case's settings. The client starts with its defaults, so the
    // equal values checked below must have come through the handshake.
    StartServer(ServerParams(hc.crcBytes, hc.method1, hc.method2));
    StartClient();
    ASSERT_TRUE(Connect());
    EXPECT_EQ(m_ClientEvents.completed, 1);
    EXPECT_EQ(m_Client->GetCrcBytes(), hc.crcBytes);
    EXPECT_EQ(m_Client->GetEncryptMethod(1), hc.method1);
    EXPECT_EQ(m_Client->GetEncryptMethod(2), hc.method2);
    EXPECT_EQ(m_Client->GetEncryptCode(), Server()->GetEncryptCode());
    EXPECT_EQ(m_Client->GetConnectCode(), Server()->GetConnectCode());

    // The length is passed because the text holds a 0 byte, where a plain C string would end. Its
    // first two bytes, 0 and 1, would read as a connect request if the sender did not escape them.
    const std::string zeroLead("\0\x01zero", 6);
    std::string big(400, 'b'); // too large for the multi-packet buffer
    for (int channel = 0; channel < 4; ++channel) {
        ASSERT_TRUE(m_Client->Send(channel, "hello", 5));
        ASSERT_TRUE(Server()->Send(channel, zeroLead.data(), int(zeroLead.size())));
        Run(60); // the ordered channels share one counter: a held packet must not fall behind
    }
    ASSERT_TRUE(m_Client->Send(1, big.data(), int(big.size())));
    // The server gets one "hello" for each of the four channels plus the big packet, five in all;
    // the client gets the four zero-led packets.
    ASSERT_TRUE(RunUntil([&] { return m_Acceptor.events.routed.size() == 5 && m_ClientEvents.routed.size() == 4; }, 500))
        << m_Acceptor.events.routed.size() << " " << m_ClientEvents.routed.size();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(m_Acceptor.events.routed[size_t(i)], "hello");
        EXPECT_EQ(m_ClientEvents.routed[size_t(i)], zeroLead);
    }
    EXPECT_EQ(m_Acceptor.events.routed[4], big);
    EXPECT_TRUE(m_Acceptor.events.corrupt.empty());

    // Datagrams other than the handshake never show the payload in clear once scrambled.
    if (hc.method1 != 0) {
        // A datagram with a nonzero first byte keeps that one byte in clear, so the check finds
        // the big packet by its leading 'b' and compares the nine bytes behind it.
        for (auto& d : m_Net.m_Sent)
            if (d.data.size() > 10 && d.data[0] == 'b') {
                EXPECT_NE(std::string(d.data.begin() + 1, d.data.begin() + 10), std::string(9, 'b'));
            }
    }
    if (hc.crcBytes > 0) {
        // A flipped payload byte fails the CRC and is reported without ending the connection.
        uint8_t forged[16] = {'h', 'i', 0, 0, 0, 0};
        int error = 0;
        // The forged datagram leaves through the client's own socket, so the server matches it to
        // the live connection. It is two payload bytes followed by crcBytes zeros in the place of
        // the CRC.
        CMemorySocket* clientSocket = m_Net.m_Bound[m_ClientManager->GetLocalPort()];
        clientSocket->SendTo(forged, 2 + hc.crcBytes, Loopback(), 7000, &error);
        Run(20);
        EXPECT_EQ(m_Acceptor.events.crcRejects, 1);
        EXPECT_EQ(Server()->GetStatus(), RUDP_STATUS_CONNECTED);
    }
}

INSTANTIATE_TEST_SUITE_P(CrcAndMethods, RudpHandshake, ::testing::ValuesIn(AllHandshakes()),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores and must
                             // differ from each other: the case {2, 3, 4} becomes crc2_m34.
                             return "crc" + std::to_string(info.param.crcBytes) + "_m" +
                                    std::to_string(info.param.method1) + std::to_string(info.param.method2);
                         });

TEST_F(RudpTest, HandshakeSurvivesLossDuplicationReorderingAndTruncation)
{
    CFaults f;
    f.lossPercent = 30;
    f.duplicatePercent = 20;
    f.reorderPercent = 30;
    f.truncatePercent = 10;
    m_Net.SetFaults(f);
    StartServer(ServerParams(2, 3, 0));
    StartClient();
    // The long limit leaves room for several lost requests and confirms in a row.
    ASSERT_TRUE(Connect(30000));
    EXPECT_EQ(m_ClientEvents.completed, 1);
    EXPECT_EQ(m_Acceptor.accepted.size(), 1u); // repeated requests reuse the connection
    for (int i = 0; i < 50; ++i)
        m_Client->Send(1, "ping", 4);
    // How many pings get through is left open, as nearly a third are lost. What counts is that a
    // truncated or repeated datagram never reaches the handler as anything but a whole "ping".
    Run(500);
    for (auto& s : m_Acceptor.events.routed)
        EXPECT_EQ(s, "ping");
    EXPECT_EQ(m_Client->GetStatus(), RUDP_STATUS_CONNECTED);
}

TEST_F(RudpTest, ConnectRequestsRepeatUntilTheTimeoutEndsTheConnection)
{
    // The 4000 ms is the connect timeout. The four or five requests expected below mean about one
    // a second until then.
    StartClient({}, 4000); // nobody listens on the server port
    uint16_t port = m_ClientManager->GetLocalPort();
    ASSERT_TRUE(RunUntil([&] { return m_ClientEvents.terminated > 0; }, 6000));
    EXPECT_EQ(m_ClientEvents.reason, RUDP_REASON_CONNECT_TIMEOUT);
    int requests = CountSent(port, TYPE_CONNECT);
    EXPECT_GE(requests, 4);
    EXPECT_LE(requests, 5);
    // Port-unreachable notices while negotiating are ignored by default.
    EXPECT_GE(m_ClientManager->GetStats().icmpErrors, 1u);
    // After the timeout nothing may happen any more: no second termination callback and no late
    // request.
    Run(3000);
    EXPECT_EQ(m_ClientEvents.terminated, 1);
    EXPECT_EQ(CountSent(port, TYPE_CONNECT), requests);
    // The layout of the request: version 2, our code, our packet size.
    for (auto& d : m_Net.m_Sent) {
        if (d.fromPort != port)
            continue;
        // 14 bytes are the two type bytes and three big-endian 32-bit fields, at offsets 2, 6 and
        // 10.
        ASSERT_EQ(d.data.size(), 14u);
        EXPECT_EQ(Get32(d.data.data() + 2), 2u);
        EXPECT_EQ(Get32(d.data.data() + 6), m_Client->GetConnectCode());
        EXPECT_EQ(Get32(d.data.data() + 10), 512u);
    }
}

// Service() sleeps on the socket: an arriving datagram ends the wait at once, and otherwise the
// next timer of a connection does (here the resend of unacknowledged data), never the caller's
// longer limit; with nothing due it waits out that limit.
TEST_F(RudpTest, ServiceWaitsForTheNextDatagramOrTheNextTimer)
{
    StartServer(ServerParams());
    CRudpParams noHold;
    // Without the hold time a packet leaves at the next chance instead of waiting for others to
    // share its datagram, which keeps the times below exact.
    noHold.maxDataHoldTime = 0;
    StartClient(noHold, 0);
    uint64_t t0 = m_Net.Now();
    m_ServerManager->Service(60000); // the connect request arrives after the network's 5 ms
    EXPECT_EQ(m_Net.Now() - t0, 5u);
    ASSERT_EQ(m_Acceptor.accepted.size(), 1u);
    m_ClientManager->Service(60000); // and the confirm 5 ms later
    EXPECT_EQ(m_Net.Now() - t0, 10u);
    ASSERT_EQ(m_Client->GetStatus(), RUDP_STATUS_CONNECTED);

    // Idle: the caller's limit.
    t0 = m_Net.Now();
    m_ClientManager->Service(250);
    EXPECT_EQ(m_Net.Now() - t0, 250u);

    // Data nobody acknowledges: sent at once, resent when the resend delay (300 + 125% of the
    // initial 800 ms round trip) and the 5 ms rescheduling have passed.
    CFaults lost;
    // The loss applies to what the client sends, so the server never sees the data and cannot
    // acknowledge it. Lost datagrams still show up in CountSent.
    lost.lossPercent = 100;
    m_Net.SetFaults(lost, m_ClientManager->GetLocalPort());
    uint16_t port = m_ClientManager->GetLocalPort();
    ASSERT_TRUE(m_Client->Send(4, "ping", 4));
    t0 = m_Net.Now();
    m_ClientManager->Service(60000);
    EXPECT_EQ(m_Net.Now(), t0);
    EXPECT_EQ(CountSent(port, TYPE_RELIABLE), 1);
    // Service may return for a timer that resends nothing, so it is called until the second copy
    // appears, ten times at most.
    for (int i = 0; i < 10 && CountSent(port, TYPE_RELIABLE) < 2; ++i)
        m_ClientManager->Service(60000);
    EXPECT_EQ(CountSent(port, TYPE_RELIABLE), 2);
    EXPECT_GE(m_Net.Now() - t0, 1300u);
    // 300 + 1.25 * 800 = 1300 ms is the earliest resend; 5 ms of rescheduling and 1 ms of slack
    // give the upper bound of 1306.
    EXPECT_LE(m_Net.Now() - t0, 1306u);
}

TEST_F(RudpTest, RepeatedRequestIsConfirmedWithTheSameCodeAndAForeignCodeEndsTheConnection)
{
    StartServer(ServerParams());
    StartClient();
    ASSERT_TRUE(Connect());
    CMemorySocket* client = m_Net.m_Bound[m_ClientManager->GetLocalPort()];
    // Built by hand in the layout of a real request: version at offset 2, connect code at 6,
    // packet size at 10. It goes out from the client's own port, so the server takes it for a
    // repeat.
    uint8_t request[14] = {0, TYPE_CONNECT};
    Put32(request + 2, 2);
    Put32(request + 6, m_Client->GetConnectCode());
    Put32(request + 10, 512);
    int error = 0;
    uint64_t since = m_Net.Now();
    client->SendTo(request, 14, Loopback(), 7000, &error);
    Run(20);
    ASSERT_EQ(CountSent(7000, TYPE_CONFIRM, since), 1);
    for (auto& d : m_Net.m_Sent)
        if (d.time >= since && d.fromPort == 7000 && d.data[1] == TYPE_CONFIRM) {
            // A new encrypt code here would break a running connection, since the CRC and the
            // scrambling of both sides depend on it.
            EXPECT_EQ(Get32(d.data.data() + 6), Server()->GetEncryptCode());
        }
    // The client ignores the second confirm.
    EXPECT_EQ(m_ClientEvents.completed, 1);

    // Flipping one bit makes the code differ from the agreed one, as if another connection had
    // started from the same address.
    Put32(request + 6, m_Client->GetConnectCode() ^ 1);
    client->SendTo(request, 14, Loopback(), 7000, &error);
    Run(20);
    EXPECT_EQ(Server()->GetStatus(), RUDP_STATUS_DISCONNECTED);
    // The server ends its side with its own reason and tells the client, which records a plain
    // termination and keeps the server's reason as the other side's.
    EXPECT_EQ(m_Acceptor.events.reason, RUDP_REASON_OTHER_SIDE_TERMINATED);
    EXPECT_EQ(m_ClientEvents.reason, RUDP_REASON_TERMINATED);
    EXPECT_EQ(m_Client->GetOtherSideReason(), RUDP_REASON_OTHER_SIDE_TERMINATED);
}

// A raw endpoint on the network, for the packets a well-behaved peer never sends.
class RudpRawPeerTest : public RudpTest
{
protected:
    // The raw socket takes port 7000, where the client expects its server, so these tests answer
    // the handshake themselves and start no server manager.
    void SetUp() override
    {
        int error = 0;
        m_Raw = m_Net.Create(&error);
        m_Raw->Bind(0, 7000);
    }
    // Bytes go out exactly as given, with no CRC or scrambling added, so a test that wants its
    // packets understood confirms with both turned off.
    void SendRaw(std::vector<uint8_t> bytes)
    {
        int error = 0;
        m_Raw->SendTo(bytes.data(), int(bytes.size()), Loopback(), m_ClientManager->GetLocalPort(), &error);
    }
    // Empties the socket's queue: a negative count from RecvFrom means nothing is left. Tests also
    // call it just to throw away earlier traffic, such as the connect request.
    std::vector<std::vector<uint8_t>> Received()
    {
        std::vector<std::vector<uint8_t>> out;
        uint8_t buffer[2048];
        uint32_t ip;
        uint16_t port;
        int error;
        int n;
        while ((n = m_Raw->RecvFrom(buffer, sizeof(buffer), &ip, &port, &error)) >= 0)
            out.emplace_back(buffer, buffer + n);
        return out;
    }
    // Answers the client's connect request with a confirm of the given settings.
    void Confirm(int crcBytes, int method1, int method2, uint32_t maxRaw, uint32_t encryptCode = 0x1234567)
    {
        // The vector starts as zeros, which supplies the leading 0 byte. Connect code, encrypt
        // code, three one-byte settings, packet size and version then fill it: 2 + 4 + 4 + 3 + 4 +
        // 4 = 21 bytes.
        std::vector<uint8_t> c(21);
        c[1] = TYPE_CONFIRM;
        Put32(c.data() + 2, m_Client->GetConnectCode());
        Put32(c.data() + 6, encryptCode);
        c[10] = uint8_t(crcBytes);
        c[11] = uint8_t(method1);
        c[12] = uint8_t(method2);
        Put32(c.data() + 13, maxRaw);
        Put32(c.data() + 17, 2);
        SendRaw(c);
    }
    std::unique_ptr<zqsock::IZQDatagramSocket> m_Raw;
};

TEST_F(RudpRawPeerTest, ConfirmWithSettingsWeCannotHonourIsRefused)
{
    // The accepted cases include the largest CRC size and a small packet size of 64. The refused
    // ones go past a limit: a CRC of 5, methods 5 and 9, 513 bytes against the client's 512, a
    // size of 20, and one that would be -1 as a signed number.
    struct Case
    {
        int crc, m1, m2;
        uint32_t maxRaw;
        bool ok;
    } cases[] = {
        {0, 0, 0, 512, true}, {4, 3, 4, 64, true}, {5, 0, 0, 512, false}, {0, 5, 0, 512, false},
        {0, 0, 9, 512, false}, {0, 0, 0, 513, false}, {0, 0, 0, 20, false}, {0, 0, 0, 0xFFFFFFFF, false},
    };
    for (const Case& c : cases) {
        StartClient();
        Run(2);
        Confirm(c.crc, c.m1, c.m2, c.maxRaw);
        Run(20);
        EXPECT_EQ(m_Client->GetStatus(), c.ok ? RUDP_STATUS_CONNECTED : RUDP_STATUS_DISCONNECTED)
            << c.crc << " " << c.m1 << " " << c.m2 << " " << c.maxRaw;
        EXPECT_EQ(m_ClientEvents.completed, c.ok ? 1 : 0);
        // The order matters: the connection is released before its manager, and the recorder is
        // reset after both, because releasing still reports a termination to it.
        m_Client->Release();
        m_Client = nullptr;
        m_ClientManager->Release();
        m_ClientManager = nullptr;
        m_ClientEvents = CRecorder();
        // Throws away what the finished round sent, so that the next one starts with an empty
        // queue.
        Received();
    }
}

TEST_F(RudpRawPeerTest, ConfirmWithAForeignCodeIsIgnoredAndAShortOneIsDropped)
{
    StartClient();
    Run(2);
    std::vector<uint8_t> c(21);
    c[1] = TYPE_CONFIRM;
    // The code is one too high while the packet is otherwise long enough and offers a valid size,
    // so the code alone decides that it is ignored.
    Put32(c.data() + 2, m_Client->GetConnectCode() + 1);
    Put32(c.data() + 13, 512);
    SendRaw(c);
    // The packet size field covers offsets 13 to 16, so 16 bytes cut off its last byte and the
    // confirm is too short even with the right code.
    c.resize(16);
    Put32(c.data() + 2, m_Client->GetConnectCode());
    SendRaw(c);
    Run(20);
    EXPECT_EQ(m_Client->GetStatus(), RUDP_STATUS_NEGOTIATING);
    // A 17-byte confirm (without the version) is enough.
    c.resize(17);
    // Growing the vector adds a zero, which is just the byte that was cut off: 512 is 00 00 02 00,
    // so the size field is whole again.
    SendRaw(c);
    Run(20);
    EXPECT_EQ(m_Client->GetStatus(), RUDP_STATUS_CONNECTED);
}

TEST_F(RudpRawPeerTest, PacketsShorterThanTheirTypeAreCorruptAndTheConnectionStays)
{
    StartClient();
    Run(2);
    Confirm(0, 0, 0, 512);
    Run(5);
    ASSERT_EQ(m_Client->GetStatus(), RUDP_STATUS_CONNECTED);
    // Each case pairs the bytes with the reason expected from OnPacketCorrupt; -1 stands for no
    // report at all.
    struct Case
    {
        std::vector<uint8_t> bytes;
        int reason;
    } cases[] = {
        {{0}, RUDP_CORRUPT_PROTOCOL_TOO_SHORT},
        {{0, TYPE_TERMINATE, 1, 2, 3}, RUDP_CORRUPT_TYPE_TOO_SHORT},
        {{0, TYPE_CLOCK_SYNC, 1, 2, 3, 4}, RUDP_CORRUPT_TYPE_TOO_SHORT},
        {{0, TYPE_CLOCK_REFLECT, 1}, RUDP_CORRUPT_TYPE_TOO_SHORT},
        {{0, TYPE_RELIABLE, 0, 1}, RUDP_CORRUPT_RELIABLE_HEADER_ONLY},
        {{0, TYPE_FRAGMENT + 3, 0}, RUDP_CORRUPT_RELIABLE_HEADER_ONLY},
        {{0, TYPE_ACK_ONE, 0}, RUDP_CORRUPT_TYPE_TOO_SHORT},
        {{0, TYPE_MULTI, 3, 'a', 'b'}, RUDP_CORRUPT_MULTI_OVERRUN},
        {{0, TYPE_MULTI, 2, 0, TYPE_MULTI}, RUDP_CORRUPT_RELIABLE_DATA}, // never nested
        {{0, TYPE_MULTI, 0}, RUDP_CORRUPT_EMPTY},
        {std::vector<uint8_t>(513, 'x'), -1}, // longer than our receive buffers: not even read
    };
    // The list is cleared for each case, so exactly one report per packet is required, and the
    // connection has to live through all of them to report the later ones.
    for (const Case& c : cases) {
        m_ClientEvents.corrupt.clear();
        SendRaw(c.bytes);
        Run(10);
        if (c.reason < 0)
            EXPECT_TRUE(m_ClientEvents.corrupt.empty());
        else
            EXPECT_EQ(m_ClientEvents.corrupt, std::vector<int>{c.reason}) << int(c.bytes.size());
    }
    // The 513-byte datagram is counted by the manager, not by the connection, since it is dropped
    // before it reaches one.
    EXPECT_EQ(m_ClientManager->GetStats().oversizedDatagrams, 1u);
    EXPECT_EQ(m_Client->GetStatus(), RUDP_STATUS_CONNECTED);
    // A multi-packet's good members before the bad one are delivered.
    SendRaw({0, TYPE_MULTI, 2, 'o', 'k', 9, 'x'});
    Run(10);
    EXPECT_EQ(m_ClientEvents.routed.back(), "ok");
    // Unknown types are counted only.
    SendRaw({0, 31, 1, 2});
    Run(10);
    EXPECT_EQ(m_Client->GetStats().unknownPackets, 1u);
}

TEST_F(RudpRawPeerTest, DatagramLongerThanTheAgreedSizeIsCorrupt)
{
    StartClient();
    Run(2);
    // The agreed size of 64 is below the client's own 512, so 65 bytes do fit the receive buffer
    // and the connection itself has to turn them down.
    Confirm(0, 3, 0, 64);
    Run(5);
    ASSERT_EQ(m_Client->GetStatus(), RUDP_STATUS_CONNECTED);
    SendRaw(std::vector<uint8_t>(65, 'y'));
    Run(10);
    EXPECT_EQ(m_ClientEvents.corrupt, std::vector<int>{RUDP_CORRUPT_TOO_LONG});
    EXPECT_TRUE(m_ClientEvents.routed.empty());
}

TEST_F(RudpRawPeerTest, OrderedPacketsMustMoveForwardWithinTheWindow)
{
    StartClient();
    Run(2);
    Confirm(0, 0, 0, 512);
    Run(5);
    // Builds an ordered packet: the type, a big-endian 16-bit sequence, then one byte of payload.
    // Running 10 ms after each one makes them arrive in the order they are sent.
    auto ordered = [&](int type, uint16_t seq, char c) {
        std::vector<uint8_t> p = {0, uint8_t(type), 0, 0, uint8_t(c)};
        Put16(p.data() + 2, seq);
        SendRaw(p);
        Run(10);
    };
    ordered(27, 1, 'a');
    ordered(27, 1, 'b');      // same as the last one
    ordered(27, 30001, 'c');  // 30000 ahead
    ordered(27, 30000, 'd');  // 29999 ahead
    ordered(27, 29999, 'e');  // behind
    ordered(26, 65535, 'f');  // its own counter: 65535 ahead of 0 is behind
    ordered(26, 5, 'g');
    // A packet passes when it is 1 to 29999 ahead of the last one accepted. From 1, 30001 is 30000
    // ahead and dropped, 30000 is 29999 ahead and taken; after that 29999 is behind.
    std::vector<std::string> want = {"a", "d", "g"};
    EXPECT_EQ(m_ClientEvents.routed, want);
}

TEST_F(RudpRawPeerTest, ClockSyncRequestIsAnsweredEvenWithSyncOff)
{
    StartClient();
    Run(2);
    Confirm(0, 0, 0, 512);
    Run(5);
    // Discards the connect request, so that the reply is the only datagram counted below.
    Received();
    std::vector<uint8_t> req(40);
    req[1] = TYPE_CLOCK_SYNC;
    Put16(req.data() + 2, 0xBEEF);
    Put64(req.data() + 24, 77);
    Put64(req.data() + 32, 66);
    SendRaw(req);
    // Long enough for the reply to leave even if it is first held to share a datagram with others.
    Run(100);
    auto got = Received();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].size(), 40u);
    EXPECT_EQ(got[0][1], TYPE_CLOCK_REFLECT);
    // The tag at offset 2 comes back unchanged, while the values sent at offsets 24 and 32 return
    // at 8 and 16.
    EXPECT_EQ(Get16(got[0].data() + 2), 0xBEEFu);
    EXPECT_EQ(Get64(got[0].data() + 8), 77u);
    EXPECT_EQ(Get64(got[0].data() + 16), 66u);
}

TEST_F(RudpTest, ClockSyncMeasuresTheRoundTripAndServerOffset)
{
    CFaults f;
    f.latencyMs = 20;
    m_Net.SetFaults(f);
    StartServer(ServerParams());
    CRudpParams p;
    p.clockSyncDelay = 1000;
    // The client's requests leave without a hold, so the server's hold is the main addition to the
    // 40 ms of travel.
    p.maxDataHoldTime = 0;
    StartClient(p);
    ASSERT_TRUE(Connect());
    // Waits for two measurements, which a sync delay of 1000 ms should give well within the limit.
    ASSERT_TRUE(RunUntil([&] { return m_Client->GetClockSync().roundTripCount >= 2; }, 5000));
    const CRudpClockSync& c = m_Client->GetClockSync();
    // Two 20 ms legs plus the answering side's hold in its multi-packet buffer.
    EXPECT_GE(c.roundTripLow, 40u);
    EXPECT_LE(c.roundTripHigh, 120u);
    // Both sides read the same clock, so the offset is about half the hold time.
    EXPECT_LE(std::abs(c.serverTimeOffset), 60);
}

TEST_F(RudpTest, MultiPacketBufferHoldsSmallPacketsAndSendsLargeOnesAlone)
{
    StartServer(ServerParams());
    StartClient();
    ASSERT_TRUE(Connect());
    // Lets traffic left from the handshake leave first, so that the count taken below stands still
    // until the test sends.
    Run(100);
    uint16_t port = m_ClientManager->GetLocalPort();
    size_t before = m_Net.m_Sent.size();
    m_Client->Send(0, "one", 3);
    m_Client->Send(0, "two", 3);
    // 49 ms is the last moment at which both packets must still be held; the next 10 ms carry the
    // clock past the limit.
    Run(49);
    EXPECT_EQ(m_Net.m_Sent.size(), before); // held for 50 ms
    Run(10);
    ASSERT_EQ(m_Net.m_Sent.size(), before + 1);
    // After the two type bytes each member is a length and its payload: 3 "one", 3 "two".
    std::vector<uint8_t> multi = {0, TYPE_MULTI, 3, 'o', 'n', 'e', 3, 't', 'w', 'o'};
    EXPECT_EQ(m_Net.m_Sent.back().data, multi);

    m_Client->Send(0, "solo", 4);
    Run(60);
    ASSERT_EQ(m_Net.m_Sent.size(), before + 2);
    EXPECT_EQ(m_Net.m_Sent.back().data, (std::vector<uint8_t>{'s', 'o', 'l', 'o'})); // one packet goes bare

    m_Client->Send(0, "held", 4);
    std::string large(256, 'L');
    m_Client->Send(0, large.data(), int(large.size()));
    // The 256-byte packet flushes what was held and leaves at once.
    ASSERT_EQ(m_Net.m_Sent.size(), before + 4);
    EXPECT_EQ(m_Net.m_Sent[before + 2].data, (std::vector<uint8_t>{'h', 'e', 'l', 'd'}));
    EXPECT_EQ(m_Net.m_Sent[before + 3].data.size(), 256u);

    // A buffer that fills up goes out before the hold time.
    std::string chunk(200, 'c');
    // Two chunks take 2 + 201 + 201 = 404 bytes. A third would make 605, over the 512 limit, so
    // the first two leave at once and the third starts a new buffer.
    m_Client->Send(0, chunk.data(), 200);
    m_Client->Send(0, chunk.data(), 200);
    m_Client->Send(0, chunk.data(), 200);
    EXPECT_EQ(m_Net.m_Sent.size(), before + 5);
    EXPECT_LE(m_Net.m_Sent.back().data.size(), 512u);
    Run(60);
    // The two multi-packets are "one" with "two" and the pair of chunks; the third chunk was alone
    // and went bare. That makes eight packets for the server in all.
    EXPECT_EQ(CountSent(port, TYPE_MULTI), 2);
    ASSERT_TRUE(RunUntil([&] { return m_Acceptor.events.routed.size() == 8; }, 100));
}

TEST_F(RudpTest, KeepAliveAfterTheDelayWithoutSending)
{
    StartServer(ServerParams(4, 4, 0));
    CRudpParams p;
    p.keepAliveDelay = 30000;
    StartClient(p);
    ASSERT_TRUE(Connect());
    uint16_t port = m_ClientManager->GetLocalPort();
    uint64_t start = m_Net.Now();
    // Stops short of the 30 s delay, so no keep-alive may be out yet. The next 2 s cross it once,
    // and the following 60 s bring the clock to 91 s and the count to three.
    Run(29000);
    EXPECT_EQ(CountSent(port, TYPE_KEEPALIVE, start), 0);
    Run(2000);
    EXPECT_EQ(CountSent(port, TYPE_KEEPALIVE, start), 1);
    Run(60000); // across the 32-bit tick's wrap
    EXPECT_EQ(CountSent(port, TYPE_KEEPALIVE, start), 3);
    for (auto& d : m_Net.m_Sent)
        if (d.fromPort == port && d.data.size() >= 2 && d.data[1] == TYPE_KEEPALIVE) {
            EXPECT_EQ(d.data.size(), 6u); // its CRC follows
        }
    EXPECT_EQ(Server()->GetStatus(), RUDP_STATUS_CONNECTED);
    EXPECT_TRUE(m_Acceptor.events.corrupt.empty());
}

TEST_F(RudpTest, PortAliveGoesOutWithAShortTimeToLive)
{
    StartServer(ServerParams());
    CRudpParams p;
    p.portAliveDelay = 1000;
    StartClient(p);
    ASSERT_TRUE(Connect());
    // 2.5 s at one packet a second leave room for at least two.
    Run(2500);
    uint16_t port = m_ClientManager->GetLocalPort();
    int seen = 0;
    for (auto& d : m_Net.m_Sent) {
        if (d.fromPort != port)
            continue;
        // Each datagram of the client is checked, so the short time to live must not stick to the
        // ordinary ones that follow on the same socket.
        bool alive = d.data == std::vector<uint8_t>{0, TYPE_PORT_ALIVE};
        EXPECT_EQ(d.ttl, alive ? 5 : 64);
        seen += alive;
    }
    EXPECT_GE(seen, 2);
}

TEST_F(RudpTest, TerminateCarriesTheFirstReasonAndEndsBothSidesOnce)
{
    StartServer(ServerParams(1, 3, 0));
    StartClient();
    ASSERT_TRUE(Connect());
    m_Client->Disconnect(0, 13);
    // The connection has already ended, so this call must change neither the reason nor the number
    // of callbacks.
    m_Client->Disconnect(0, 2);
    EXPECT_EQ(m_ClientEvents.terminated, 1);
    EXPECT_EQ(m_Client->GetDisconnectReason(), 13);
    EXPECT_FALSE(m_Client->Send(0, "x", 1));
    ASSERT_TRUE(RunUntil([&] { return m_Acceptor.events.terminated > 0; }, 100));
    // The two reasons differ by design: the server's own says that the peer ended it, and the 13
    // from the packet is kept apart as the other side's reason.
    EXPECT_EQ(m_Acceptor.events.reason, RUDP_REASON_TERMINATED);
    EXPECT_EQ(Server()->GetOtherSideReason(), 13);
    EXPECT_EQ(m_ServerManager->GetConnectionCount(), 0);
    EXPECT_EQ(m_ClientManager->GetConnectionCount(), 0);
    // Gives a stray second terminate time to arrive; both sides must still have reported once.
    Run(100);
    EXPECT_EQ(m_ClientEvents.terminated, 1);
    EXPECT_EQ(m_Acceptor.events.terminated, 1);
}

TEST_F(RudpTest, LastReleaseEndsWithReason14AndManagerDeletionWithReason4)
{
    StartServer(ServerParams());
    StartClient();
    ASSERT_TRUE(Connect());
    m_Client->Release();
    m_Client = nullptr;
    ASSERT_TRUE(RunUntil([&] { return m_Acceptor.events.terminated > 0; }, 100));
    // The server's connection can still be asked after its end because the acceptor holds a
    // reference to it.
    EXPECT_EQ(Server()->GetOtherSideReason(), RUDP_REASON_APPLICATION_RELEASED);
    EXPECT_EQ(m_ClientEvents.reason, RUDP_REASON_APPLICATION_RELEASED);

    // Clears the first termination, or the wait on terminated further down would succeed at once.
    m_ClientEvents = CRecorder();
    m_Client = m_ClientManager->EstablishConnection("127.0.0.1", 7000, 0);
    m_Client->SetHandler(&m_ClientEvents);
    ASSERT_TRUE(RunUntil([&] { return m_Client->GetStatus() == RUDP_STATUS_CONNECTED; }, 1000));
    CRudpConnection* second = m_Acceptor.accepted.back();
    // The acceptor still holds its reference, so the connection outlives its manager and can be
    // asked for its reason.
    m_ServerManager->Release();
    m_ServerManager = nullptr;
    EXPECT_EQ(second->GetStatus(), RUDP_STATUS_DISCONNECTED);
    EXPECT_EQ(second->GetDisconnectReason(), RUDP_REASON_MANAGER_DELETED);
    EXPECT_FALSE(second->Send(0, "x", 1)); // still a valid object without its manager
    ASSERT_TRUE(RunUntil([&] { return m_ClientEvents.terminated > 0; }, 100));
    EXPECT_EQ(m_Client->GetOtherSideReason(), RUDP_REASON_MANAGER_DELETED);
}

TEST_F(RudpTest, LingeringDisconnectKeepsTheConnectionUntilServed)
{
    StartServer(ServerParams());
    StartClient();
    ASSERT_TRUE(Connect());
    m_Client->Send(0, "bye", 3);
    // With data still held, a linger time leaves the connection pending instead of ending it at
    // once, so "bye" can go out before the terminate.
    m_Client->Disconnect(1000, 2);
    EXPECT_EQ(m_Client->GetStatus(), RUDP_STATUS_DISCONNECT_PENDING);
    m_Client->Release(); // the manager's release list keeps it
    m_Client = nullptr;
    EXPECT_EQ(m_ClientEvents.terminated, 0);
    // The 100 ms limit is far below the linger of 1000 ms: once nothing is left to send, the
    // connection ends without waiting out the rest.
    ASSERT_TRUE(RunUntil([&] { return m_ClientEvents.terminated == 1; }, 100));
    EXPECT_EQ(m_ClientEvents.reason, 2);
    ASSERT_TRUE(RunUntil([&] { return m_Acceptor.events.terminated == 1; }, 100));
    EXPECT_EQ(m_Acceptor.events.routed, std::vector<std::string>{"bye"});
    EXPECT_EQ(Server()->GetOtherSideReason(), 2);
}

TEST_F(RudpTest, ReleaseInsideACallbackLeavesTheCallerSafe)
{
    StartServer(ServerParams());
    StartClient();
    ASSERT_TRUE(Connect());
    // The only application reference goes away while a multi-packet is being unpacked: the
    // receive path still holds the connection, which ends once the last holder lets go.
    m_ClientEvents.releaseOnRoute = m_Client;
    m_Client = nullptr;
    // Both packets are sent within the hold time, so they travel in one multi-packet and the
    // release happens between its members.
    Server()->Send(0, "a", 1);
    Server()->Send(0, "b", 1);
    ASSERT_TRUE(RunUntil([&] { return m_ClientEvents.terminated == 1; }, 200));
    EXPECT_EQ(m_ClientEvents.reason, RUDP_REASON_APPLICATION_RELEASED);
    // Only "a" is required; the test leaves open whether "b" is still delivered after the release.
    EXPECT_EQ(m_ClientEvents.routed.front(), "a");
    EXPECT_EQ(m_ClientManager->GetConnectionCount(), 0);
    ASSERT_TRUE(RunUntil([&] { return m_Acceptor.events.terminated == 1; }, 200));
    EXPECT_EQ(Server()->GetOtherSideReason(), RUDP_REASON_APPLICATION_RELEASED);
}

// A handler that ends its connection from inside the completion callback.
struct CQuitter : public CRecorder
{
    void OnConnectComplete(CRudpConnection* c) override
    {
        // The base class records the completion first, since the connection may be gone after the
        // release below.
        CRecorder::OnConnectComplete(c);
        c->Disconnect(0, 2);
        c->Release();
    }
};

TEST_F(RudpTest, EndingAndReleasingInsideTheCompletionCallbackIsSafe)
{
    StartServer(ServerParams());
    StartClient();
    CQuitter quitter;
    m_Client->SetHandler(&quitter);
    // The fixture must not release the connection again, and the wait below watches the handler
    // because the pointer may no longer be used.
    m_Client = nullptr; // the handler drops the only reference
    ASSERT_TRUE(RunUntil([&] { return quitter.terminated == 1; }, 2000));
    EXPECT_EQ(quitter.completed, 1);
    EXPECT_EQ(quitter.reason, 2);
    EXPECT_EQ(m_ClientManager->GetConnectionCount(), 0);
}

TEST_F(RudpTest, AcceptedConnectionNotKeptByTheHandlerEndsWithReason10)
{
    StartServer(ServerParams());
    // The acceptor now takes no reference when it is offered the connection, so nothing on the
    // server keeps it. The client learns this from the other side's reason.
    m_Acceptor.accept = false;
    StartClient();
    ASSERT_TRUE(RunUntil([&] { return m_ClientEvents.terminated > 0; }, 3000));
    EXPECT_EQ(m_ClientEvents.reason, RUDP_REASON_TERMINATED);
    EXPECT_EQ(m_Client->GetOtherSideReason(), RUDP_REASON_APPLICATION_DROPPED);
    EXPECT_EQ(m_ServerManager->GetConnectionCount(), 0);
}

TEST_F(RudpTest, UnknownSendersGetUnreachableExceptForUnreachableAndTerminate)
{
    StartServer(ServerParams());
    int error = 0;
    auto raw = m_Net.Create(&error);
    raw->Bind(0, 9000);
    // The probes come from a port the server has no connection for; the last one is a remap whose
    // codes match no connection.
    std::vector<std::vector<uint8_t>> probes = {
        {'x'}, {0, TYPE_KEEPALIVE}, {0, TYPE_UNREACHABLE}, {0, TYPE_TERMINATE, 0, 0, 0, 0, 0, 0},
        {0, TYPE_PORT_ALIVE}, {0, TYPE_REMAP, 1, 2, 3, 4, 5, 6, 7, 8}};
    std::vector<int> answers;
    for (auto& p : probes) {
        uint64_t since = m_Net.Now();
        raw->SendTo(p.data(), int(p.size()), Loopback(), 7000, &error);
        Run(20);
        answers.push_back(CountSent(7000, TYPE_UNREACHABLE, since));
    }
    // Plain data and a keep-alive are answered. Answering an unreachable with another could go on
    // for ever between two managers; port-alive and the unmatched remap stay silent too.
    EXPECT_EQ(answers, (std::vector<int>{1, 1, 0, 0, 0, 0}));
}

TEST_F(RudpTest, ChangedSourcePortIsRemappedAndTheConnectionCarriesOn)
{
    StartServer(ServerParams(2, 4, 0));
    StartClient();
    ASSERT_TRUE(Connect());
    // From here on the server sees the client's datagrams come from port 50123, which belongs to
    // no connection it knows.
    m_Net.ChangeSourcePort(m_ClientManager->GetLocalPort(), 50123);
    m_Client->Send(1, "after", 5);
    ASSERT_TRUE(RunUntil([&] { return Server()->GetDestinationPort() == 50123; }, 500));
    m_Client->Send(1, "again", 5);
    Server()->Send(1, "back", 4);
    ASSERT_TRUE(RunUntil([&] { return !m_Acceptor.events.routed.empty() && !m_ClientEvents.routed.empty(); }, 500));
    // Only the packet sent after the remap has to arrive; "after" may be lost, as it came from the
    // unknown port.
    EXPECT_EQ(m_Acceptor.events.routed.back(), "again");
    EXPECT_EQ(m_ClientEvents.routed.back(), "back");
    EXPECT_EQ(m_Client->GetStatus(), RUDP_STATUS_CONNECTED);
}

// The server process goes away without a word and comes back on the same port.
void RestartServerSilently(RudpTest* t, CMemoryNetwork& net, CAcceptor& acceptor, CRudpManager*& server)
{
    CFaults silent;
    silent.lossPercent = 100;
    // The loss is set before anything is released, so the terminate packets of the old server
    // never reach the client. It is lifted at the end for the new server, which the caller starts.
    net.SetFaults(silent, 7000);
    acceptor.ReleaseAll();
    server->Release();
    server = nullptr;
    net.SetFaults(CFaults{}, 7000);
    (void)t;
}

TEST_F(RudpTest, RestartedServerAnswersUnreachableUntilTheClientGivesUpWithoutAStorm)
{
    StartServer(ServerParams());
    CRudpParams p;
    // Frequent keep-alives give the new server something to answer, so unreachable packets keep
    // coming until the client's limit of about 5 s.
    p.keepAliveDelay = 100;
    StartClient(p);
    ASSERT_TRUE(Connect());
    RestartServerSilently(this, m_Net, m_Acceptor, m_ServerManager);
    StartServer(ServerParams());
    uint64_t start = m_Net.Now();
    m_Client->Send(1, "hello?", 6);
    ASSERT_TRUE(RunUntil([&] { return m_ClientEvents.terminated > 0; }, 8000));
    EXPECT_EQ(m_ClientEvents.reason, RUDP_REASON_UNREACHABLE);
    uint64_t took = m_Net.Now() - start;
    EXPECT_GE(took, 5000u);
    EXPECT_LE(took, 5500u);
    uint16_t port = m_ClientManager->GetLocalPort();
    // Paced remaps, each answered by nothing.
    EXPECT_LE(CountSent(port, TYPE_REMAP, start), 30);
    // The two bounds show the pacing: the client keeps trying, yet 5 s of unreachable answers lead
    // to no more than 30 remaps.
    EXPECT_GE(CountSent(port, TYPE_REMAP, start), 5);
    EXPECT_LE(CountSent(7000, -1, start), 60);
    EXPECT_EQ(m_ServerManager->GetConnectionCount(), 0);
}

TEST_F(RudpTest, UnreachableIsFinalAtOnceWhenRemapIsNotAllowed)
{
    StartServer(ServerParams());
    CRudpParams p;
    p.allowPortRemap = false;
    StartClient(p);
    ASSERT_TRUE(Connect());
    RestartServerSilently(this, m_Net, m_Acceptor, m_ServerManager);
    StartServer(ServerParams());
    m_Client->Send(1, "x", 1);
    // One round trip is enough, so the limit is 100 ms here instead of the 5 s of the test above.
    ASSERT_TRUE(RunUntil([&] { return m_ClientEvents.terminated > 0; }, 100));
    EXPECT_EQ(m_ClientEvents.reason, RUDP_REASON_UNREACHABLE);
    EXPECT_EQ(CountSent(m_ClientManager->GetLocalPort(), TYPE_REMAP), 0);
}

TEST_F(RudpTest, PortUnreachableNoticesEndTheConnectionAfterTheRetryPeriod)
{
    StartServer(ServerParams());
    CRudpParams p;
    // A notice comes only in answer to something sent, and the test sends nothing itself, so the
    // keep-alives provide the errors.
    p.keepAliveDelay = 500;
    StartClient(p);
    ASSERT_TRUE(Connect());
    m_Net.Unplug(7000);
    uint64_t start = m_Net.Now();
    ASSERT_TRUE(RunUntil([&] { return m_ClientEvents.terminated > 0; }, 10000));
    EXPECT_EQ(m_ClientEvents.reason, RUDP_REASON_ICMP_ERROR);
    EXPECT_GE(m_Net.Now() - start, 5000u);
    EXPECT_LE(m_Net.Now() - start, 6000u);
}

TEST_F(RudpTest, AReceivedDatagramClearsThePortUnreachableTimer)
{
    StartServer(ServerParams());
    CRudpParams p;
    p.keepAliveDelay = 500;
    StartClient(p);
    ASSERT_TRUE(Connect());
    CMemorySocket* client = m_Net.m_Bound[m_ClientManager->GetLocalPort()];
    uint64_t start = m_Net.Now();
    // A notice every 400 ms, and the server keeps talking every second: never 5 s of errors only.
    for (int i = 0; i < 25; ++i) {
        // Places a port-unreachable notice from port 7000 straight into the client's queue, due
        // now and without data.
        client->m_Inbox.push_back({m_Net.Now(), m_Net.m_Order++, true, 7000, {}});
        if (i % 3 == 0)
            Server()->Send(1, "alive", 5);
        Run(400);
    }
    EXPECT_EQ(m_Client->GetStatus(), RUDP_STATUS_CONNECTED);
    // 25 rounds of 400 ms make 10 s, twice the retry period, so the connection would have ended if
    // received data did not restart the timer.
    EXPECT_GE(m_Net.Now() - start, 10000u);
}

TEST_F(RudpTest, IcmpRetryPeriodZeroEndsAtTheFirstNotice)
{
    StartServer(ServerParams());
    CRudpParams p;
    p.icmpErrorRetryPeriod = 0;
    StartClient(p);
    ASSERT_TRUE(Connect());
    m_Net.Unplug(7000);
    // A single packet is enough to draw the first notice, which ends the connection as there is no
    // retry period.
    m_Client->Send(1, "x", 1);
    ASSERT_TRUE(RunUntil([&] { return m_ClientEvents.terminated > 0; }, 100));
    EXPECT_EQ(m_ClientEvents.reason, RUDP_REASON_ICMP_ERROR);
}

TEST_F(RudpTest, NoDataTimeoutEndsASilentConnection)
{
    StartServer(ServerParams());
    CRudpParams p;
    p.noDataTimeout = 3000;
    StartClient(p);
    ASSERT_TRUE(Connect());
    CFaults silent;
    silent.lossPercent = 100;
    // The server keeps running and only its datagrams are lost, so the client's own sending must
    // not count as a sign of life.
    m_Net.SetFaults(silent, 7000);
    ASSERT_TRUE(RunUntil([&] { return m_ClientEvents.terminated > 0; }, 4000));
    EXPECT_EQ(m_ClientEvents.reason, RUDP_REASON_NO_DATA);
}

TEST_F(RudpTest, EstablishRefusesDuplicatesFullTablesAndUnknownHosts)
{
    CRudpParams p;
    p.maxConnections = 2;
    StartClient(p);
    // Refused because the fixture's client already has a connection to this address and port.
    EXPECT_EQ(m_ClientManager->EstablishConnection("127.0.0.1", 7000, 0), nullptr);
    EXPECT_EQ(m_ClientManager->EstablishConnection("no-such-host.invalid", 7000, 0), nullptr);
    // Takes the second and last place, so the attempt on port 7002 fails for lack of room and not
    // as a duplicate.
    CRudpConnection* second = m_ClientManager->EstablishConnection("127.0.0.1", 7001, 0);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(m_ClientManager->EstablishConnection("127.0.0.1", 7002, 0), nullptr);
    second->Release();
    EXPECT_EQ(m_ClientManager->GetConnectionCount(), 1);
}

TEST_F(RudpRawPeerTest, ConnectingSideIgnoresConnectRequests)
{
    StartClient();
    Run(2);
    Confirm(0, 0, 0, 512);
    Run(5);
    ASSERT_EQ(m_Client->GetStatus(), RUDP_STATUS_CONNECTED);
    Received();
    // Tries the agreed code and a different one. On the accepting side the first would bring a
    // confirm and the second would end the connection; here both must do nothing.
    for (uint32_t code : {m_Client->GetConnectCode(), m_Client->GetConnectCode() ^ 0x55}) {
        std::vector<uint8_t> request(14);
        request[1] = TYPE_CONNECT;
        Put32(request.data() + 2, 2);
        Put32(request.data() + 6, code);
        Put32(request.data() + 10, 512);
        SendRaw(request);
        Run(100);
        EXPECT_TRUE(Received().empty());
        EXPECT_EQ(m_Client->GetStatus(), RUDP_STATUS_CONNECTED);
    }
}

// Scrambling methods 1 and 2 run the application's handler, which may send on the same connection
// from inside it: the datagram being scrambled and the nested ones all arrive whole.
TEST_F(RudpTest, HandlerThatSendsWhileScramblingLeavesTheOuterDatagramWhole)
{
    struct CSendingScrambler : public CAcceptor
    {
        int Encrypt(int, CRudpConnection* c, uint8_t* destP, const uint8_t* srcP, int length) override
        {
            // The flag keeps the nested sends from starting further ones when they come back
            // through this function; the length test picks out only the nearly full fragments.
            if (!busy && length > 400) {
                busy = true;
                ++nested;
                c->Send(1, "nested", 6);
                std::string large(300, 'n');
                // Too large to share a datagram, so it pushes out the held "nested" and leaves at
                // once, both while the outer datagram is still being scrambled.
                c->Send(0, large.data(), int(large.size()));
                busy = false;
            }
            // Copies the bytes unchanged, so any damage found at the client comes from the buffers
            // and not from the scrambling.
            std::memmove(destP, srcP, size_t(length));
            return length;
        }
        bool busy = false;
        int nested = 0;
    } scrambler;
    CRudpParams p = ServerParams(2, 1, 0);
    p.handler = &scrambler;
    // The manager is created here and not by StartServer, because the handler that scrambles must
    // be this test's own.
    m_ServerManager = new CRudpManager(p);
    StartClient();
    ASSERT_TRUE(RunUntil([&] { return m_Client->GetStatus() == RUDP_STATUS_CONNECTED && !scrambler.accepted.empty(); }, 5000));
    CRudpConnection* server = scrambler.accepted.front();
    server->SetHandler(&scrambler.events);
    // 1030 bytes need three fragments. The marks at both ends show up pieces that were swapped,
    // lost or overwritten by a nested send.
    std::string big(1030, 'B');
    big[0] = 'S';
    big[1029] = 'E';
    ASSERT_TRUE(server->Send(4, big.data(), int(big.size())));
    // Both full fragments are scrambled through the handler; the short last one is not.
    ASSERT_TRUE(RunUntil([&] { return m_ClientEvents.routed.size() == 5; }, 1000)) << m_ClientEvents.routed.size();
    EXPECT_EQ(scrambler.nested, 2);
    // The packets are counted and not compared in order, since the nested ones may arrive before
    // or after the big one: one big, two "nested" and two of 300 bytes make five.
    EXPECT_EQ(std::count(m_ClientEvents.routed.begin(), m_ClientEvents.routed.end(), big), 1);
    EXPECT_EQ(std::count(m_ClientEvents.routed.begin(), m_ClientEvents.routed.end(), "nested"), 2);
    EXPECT_EQ(std::count(m_ClientEvents.routed.begin(), m_ClientEvents.routed.end(), std::string(300, 'n')), 2);
    EXPECT_TRUE(m_ClientEvents.corrupt.empty());
    EXPECT_EQ(m_ClientEvents.crcRejects, 0);
    // The server's connection points to the events inside scrambler, so its reference is given up
    // while that object still exists.
    scrambler.ReleaseAll();
}

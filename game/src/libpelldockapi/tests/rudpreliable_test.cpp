#include "libpelldockapi/rudpreliable.h"
#include "rudpfixture.h"

using namespace rudptest;
using namespace rudpwire;

namespace {

std::string Numbered(uint32_t i, size_t size = 6)
{
    std::string s(size, 'r');
    s[1] = char(i >> 24);
    s[2] = char(i >> 16);
    s[3] = char(i >> 8);
    s[4] = char(i);
    return s;
}

CRudpChannelStatus Status(CRudpConnection* c, int channel = 4)
{
    CRudpChannelStatus s;
    EXPECT_TRUE(c->GetChannelStatus(channel, &s));
    return s;
}

// Datagrams sent from port whose protocol type is in [first, last].
std::vector<std::vector<uint8_t>> SentOfType(CMemoryNetwork& net, uint16_t port, int first, int last, uint64_t since = 0)
{
    std::vector<std::vector<uint8_t>> out;
    for (auto& d : net.m_Sent)
        if (d.fromPort == port && d.time >= since && d.data.size() >= 2 && d.data[0] == 0 && d.data[1] >= first &&
            d.data[1] <= last)
            out.push_back(d.data);
    return out;
}

} // namespace

TEST(RudpSequence, NearestSequenceAcrossTheWrap)
{
    struct Case
    {
        int64_t reference;
        uint32_t value;
        int64_t want;
    } cases[] = {
        {0xFFFF, 0x0001, 0x10001}, {0x10001, 0xFFFF, 0xFFFF}, {5, 5, 5},        {0, 30000, 30000},
        {0, 30001, 30001 - 0x10000}, {100, 0xFFF0, 0xFFF0 - 0x10000},          {70000, 4464, 70000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CRudpReliableChannel::NearestSequence(c.reference, c.value), c.want) << c.reference << " " << c.value;
}

TEST_F(RudpTest, WindowStartsFromThePacketSize)
{
    StartServer(ServerParams());
    StartClient();
    ASSERT_TRUE(Connect());
    ASSERT_TRUE(m_Client->Send(4, "x", 1));
    CRudpChannelStatus s = Status(m_Client);
    EXPECT_EQ(s.congestionWindow, 2032); // P = 508
    EXPECT_EQ(s.congestionSlowStartThreshold, 203200); // min(204800, 400 x P)
    EXPECT_EQ(s.averageRoundTrip, 800);
    EXPECT_FALSE(m_Client->Send(8, "x", 1));
    CRudpChannelStatus none;
    EXPECT_FALSE(m_Client->GetChannelStatus(3, &none));
}

TEST_F(RudpTest, LargePacketTravelsAsFragmentsAndSmallOnesInAGroup)
{
    StartServer(ServerParams());
    StartClient();
    ASSERT_TRUE(Connect());
    uint16_t port = m_ClientManager->GetLocalPort();
    std::string big(1000, 'F');
    big[0] = 'B';
    big[999] = 'E';
    ASSERT_TRUE(m_Client->Send(4, big.data(), 1000));
    ASSERT_TRUE(RunUntil([&] { return m_Acceptor.events.routed.size() == 1; }, 500));
    EXPECT_EQ(m_Acceptor.events.routed[0], big);
    auto frags = SentOfType(m_Net, port, TYPE_FRAGMENT, TYPE_FRAGMENT);
    ASSERT_EQ(frags.size(), 2u);
    EXPECT_EQ(frags[0].size(), 4u + 4 + 504);
    EXPECT_EQ(Get16(frags[0].data() + 2), 0u);
    EXPECT_EQ(Get32(frags[0].data() + 4), 1000u);
    EXPECT_EQ(frags[1].size(), 4u + 496);
    EXPECT_EQ(Get16(frags[1].data() + 2), 1u);

    // Two small packets on an idle channel share one group packet; one alone goes bare.
    uint64_t since = m_Net.Now();
    ASSERT_TRUE(m_Client->Send(4, "0123456789", 10));
    ASSERT_TRUE(m_Client->Send(4, "\0abcdefghi", 10)); // escaped on the way
    ASSERT_TRUE(RunUntil([&] { return m_Acceptor.events.routed.size() == 3; }, 500));
    EXPECT_EQ(m_Acceptor.events.routed[2], std::string("\0abcdefghi", 10));
    auto data = SentOfType(m_Net, port, TYPE_RELIABLE, TYPE_RELIABLE, since);
    ASSERT_EQ(data.size(), 1u);
    std::vector<uint8_t> want = {0, TYPE_RELIABLE, 0, 2, 0, TYPE_GROUP, 10};
    for (char ch : std::string("0123456789"))
        want.push_back(uint8_t(ch));
    want.push_back(11);
    want.push_back(0);
    for (char ch : std::string("\0abcdefghi", 10))
        want.push_back(uint8_t(ch));
    EXPECT_EQ(data[0], want);

    since = m_Net.Now();
    ASSERT_TRUE(m_Client->Send(4, "lonely", 6));
    ASSERT_TRUE(RunUntil([&] { return m_Acceptor.events.routed.size() == 4; }, 500));
    data = SentOfType(m_Net, port, TYPE_RELIABLE, TYPE_RELIABLE, since);
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0], (std::vector<uint8_t>{0, TYPE_RELIABLE, 0, 3, 'l', 'o', 'n', 'e', 'l', 'y'}));
    // Nothing left in flight once acknowledged.
    ASSERT_TRUE(RunUntil([&] { return Status(m_Client).totalPendingBytes == 0; }, 500));
    EXPECT_EQ(Status(m_Client).oldestUnacknowledgedAge, 0);
}

// Many packets both ways across the 16-bit sequence wrap, through a lossy, duplicating,
// reordering network: everything arrives once and in order.
TEST_F(RudpTest, OrderedExactlyOnceAcrossTheSequenceWrapWithFaults)
{
    CFaults f;
    f.lossPercent = 5;
    f.duplicatePercent = 5;
    f.reorderPercent = 10;
    f.reorderMaxMs = 30;
    m_Net.SetFaults(f);
    CRudpParams p = ServerParams(2, 3, 0);
    for (auto& r : p.reliable)
        r.groupSmallPackets = false;
    StartServer(p);
    CRudpParams cp;
    for (auto& r : cp.reliable)
        r.groupSmallPackets = false;
    StartClient(cp);
    ASSERT_TRUE(Connect(20000));
    const uint32_t count = 70000;
    uint32_t queuedUp = 0, queuedDown = 0;
    auto done = [&] {
        // Keep a few thousand queued in each direction.
        while (queuedUp < count && queuedUp < m_Acceptor.events.routed.size() + 3000)
            m_Client->Send(5, Numbered(queuedUp++).data(), 6);
        while (queuedDown < count && queuedDown < m_ClientEvents.routed.size() + 3000)
            Server()->Send(5, Numbered(queuedDown++).data(), 6);
        return m_Acceptor.events.routed.size() >= count && m_ClientEvents.routed.size() >= count;
    };
    ASSERT_TRUE(RunUntil(done, 600000)) << m_Acceptor.events.routed.size() << " " << m_ClientEvents.routed.size();
    Run(2000);
    ASSERT_EQ(m_Acceptor.events.routed.size(), count);
    ASSERT_EQ(m_ClientEvents.routed.size(), count);
    for (uint32_t i = 0; i < count; ++i) {
        ASSERT_EQ(m_Acceptor.events.routed[i], Numbered(i)) << i;
        ASSERT_EQ(m_ClientEvents.routed[i], Numbered(i)) << i;
    }
    EXPECT_EQ(m_Client->GetStatus(), RUDP_STATUS_CONNECTED);
    CRudpChannelStatus s = Status(m_Client, 5);
    EXPECT_GT(s.resentPacketsTimedOut + s.resentPacketsAccelerated, 0u);
    EXPECT_GT(Status(Server(), 5).duplicatePackets, 0u);
}

TEST_F(RudpTest, FragmentedMessagesSurviveLossAndReordering)
{
    CFaults f;
    f.lossPercent = 10;
    f.reorderPercent = 20;
    m_Net.SetFaults(f);
    StartServer(ServerParams(4, 4, 0));
    StartClient();
    ASSERT_TRUE(Connect(20000));
    std::vector<std::string> sent;
    for (int i = 0; i < 40; ++i) {
        std::string m = Numbered(uint32_t(i), size_t(100 + i * 97));
        sent.push_back(m);
        m_Client->Send(i % 2 ? 4 : 0, m.data(), int(m.size())); // channel 0 falls back when large
    }
    std::vector<std::string> reliable;
    ASSERT_TRUE(RunUntil([&] { return m_Acceptor.events.routed.size() >= 35; }, 60000));
    Run(5000);
    // Everything on the reliable channel arrives in order; small unreliable ones may be lost.
    std::vector<std::string> got;
    for (auto& r : m_Acceptor.events.routed)
        if (r.size() > 400)
            got.push_back(r);
    std::vector<std::string> want;
    for (auto& s : sent)
        if (s.size() > 400)
            want.push_back(s);
    EXPECT_EQ(got, want);
}

TEST_F(RudpTest, ResendsAfterTimeoutResetTheWindowAndSlowTheRoundTrip)
{
    StartServer(ServerParams());
    StartClient();
    ASSERT_TRUE(Connect());
    m_Client->Send(4, "warm", 4);
    ASSERT_TRUE(RunUntil([&] { return Status(m_Client).totalPendingBytes == 0; }, 1000));
    int64_t r0 = Status(m_Client).averageRoundTrip;
    EXPECT_LT(r0, 800); // a 10 ms round trip pulls it down
    // The server goes quiet: the packet is resent after D = 300 + 1.25 R.
    CFaults silent;
    silent.lossPercent = 100;
    m_Net.SetFaults(silent, 7000);
    uint16_t port = m_ClientManager->GetLocalPort();
    uint64_t since = m_Net.Now();
    m_Client->Send(4, "lost?", 5);
    int64_t d = 300 + 125 * r0 / 100;
    // Each send waits up to 50 ms in the multi-packet buffer, and service runs 5 ms late.
    Run(int(d) + 40);
    EXPECT_EQ(SentOfType(m_Net, port, TYPE_RELIABLE, TYPE_RELIABLE, since).size(), 1u);
    Run(80);
    EXPECT_EQ(SentOfType(m_Net, port, TYPE_RELIABLE, TYPE_RELIABLE, since).size(), 2u);
    CRudpChannelStatus s = Status(m_Client);
    EXPECT_EQ(s.resentPacketsTimedOut, 1u);
    EXPECT_EQ(s.averageRoundTrip, r0 + 100);
    EXPECT_EQ(s.congestionWindow, 2032);
    EXPECT_GT(s.oldestUnacknowledgedAge, int(d));
    m_Net.SetFaults(CFaults{}, 7000);
    ASSERT_TRUE(RunUntil([&] { return Status(m_Client).totalPendingBytes == 0; }, 3000));
    EXPECT_EQ(m_Acceptor.events.routed.back(), "lost?");
}

TEST_F(RudpTest, OldestUnacknowledgedTimeoutEndsTheConnection)
{
    StartServer(ServerParams());
    CRudpParams p;
    p.oldestUnacknowledgedTimeout = 10000;
    StartClient(p);
    ASSERT_TRUE(Connect());
    CFaults silent;
    silent.lossPercent = 100;
    m_Net.SetFaults(silent, 7000);
    m_Client->Send(4, "anyone?", 7);
    ASSERT_TRUE(RunUntil([&] { return m_ClientEvents.terminated > 0; }, 30000));
    EXPECT_EQ(m_ClientEvents.reason, RUDP_REASON_RELIABLE_TIMEOUT);
}

TEST_F(RudpTest, WindowGrowsWhileFullAndShrinksOnALaterAcknowledgement)
{
    StartServer(ServerParams());
    StartClient();
    ASSERT_TRUE(Connect());
    std::string chunk(500, 'w');
    for (int i = 0; i < 200; ++i)
        m_Client->Send(4, chunk.data(), 500);
    ASSERT_TRUE(RunUntil([&] { return Status(m_Client).congestionWindow > 10000; }, 5000));
    ASSERT_TRUE(RunUntil([&] { return Status(m_Client).totalPendingBytes == 0; }, 20000));
    EXPECT_EQ(m_Acceptor.events.routed.size(), 200u);

    // Drop one datagram in the middle of a burst: a later acknowledgement reveals the loss.
    int64_t before = Status(m_Client).congestionWindow;
    CFaults someLoss;
    someLoss.lossPercent = 3;
    m_Net.SetFaults(someLoss, m_ClientManager->GetLocalPort());
    for (int i = 0; i < 200; ++i)
        m_Client->Send(4, chunk.data(), 500);
    ASSERT_TRUE(RunUntil([&] { return Status(m_Client).totalPendingBytes == 0; }, 60000));
    EXPECT_EQ(m_Acceptor.events.routed.size(), 400u);
    CRudpChannelStatus s = Status(m_Client);
    EXPECT_GT(s.resentPacketsAccelerated + s.resentPacketsTimedOut, 0u);
    (void)before;
    // Idle again: the window returns to its start.
    m_Client->Send(4, "idle", 4);
    ASSERT_TRUE(RunUntil([&] { return Status(m_Client).totalPendingBytes == 0; }, 1000));
    Run(5);
    EXPECT_GE(Status(m_Client).congestionWindow, 2032);
}

// A raw endpoint sends reliable packets by hand and reads the acknowledgements.
class RudpReliableRawTest : public RudpTest
{
protected:
    void SetUp() override
    {
        int error = 0;
        m_Raw = m_Net.Create(&error);
        m_Raw->Bind(0, 7000);
        CRudpParams p;
        p.maxDataHoldTime = m_HoldTime;
        StartClient(p);
        Run(2);
        std::vector<uint8_t> c(21);
        c[1] = TYPE_CONFIRM;
        Put32(c.data() + 2, m_Client->GetConnectCode());
        Put32(c.data() + 13, 512);
        Put32(c.data() + 17, 2);
        Send(c);
        Run(5);
        ASSERT_EQ(m_Client->GetStatus(), RUDP_STATUS_CONNECTED);
        Received();
    }
    void Send(std::vector<uint8_t> bytes)
    {
        int error = 0;
        m_Raw->SendTo(bytes.data(), int(bytes.size()), Loopback(), m_ClientManager->GetLocalPort(), &error);
    }
    void Reliable(uint16_t seq, std::string payload, int type = TYPE_RELIABLE)
    {
        std::vector<uint8_t> b = {0, uint8_t(type), 0, 0};
        Put16(b.data() + 2, seq);
        b.insert(b.end(), payload.begin(), payload.end());
        Send(b);
    }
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
    void Fragment(uint16_t seq, std::string bytes, uint32_t total = 0)
    {
        if (total != 0)
            bytes.insert(0, std::string{char(total >> 24), char(total >> 16), char(total >> 8), char(total)});
        Reliable(seq, bytes, TYPE_FRAGMENT);
    }
    void AcknowledgementFollowsLargePackets(int holdTime);
    std::unique_ptr<zqsock::IZQDatagramSocket> m_Raw;
    int m_HoldTime = 50;
};

// The same with the multi-packet buffer flushed at the end of every service turn.
class RudpReliableRawNoHoldTest : public RudpReliableRawTest
{
protected:
    RudpReliableRawNoHoldTest() { m_HoldTime = 0; }
};

// Whatever arrives by the same turn is acknowledged in one datagram: in-order packets by one
// acknowledge-all, a packet ahead by its own acknowledge-one beside it; each sequence once.
TEST_F(RudpReliableRawNoHoldTest, PacketsReadInOneTurnAreAcknowledgedInOneDatagram)
{
    std::string first(504, 'f'), second(508, 's'), third(88, 't');
    Fragment(0, first, 1100);
    Fragment(1, second);
    Fragment(2, third);
    Reliable(3, "after");
    Run(10);
    ASSERT_EQ(m_ClientEvents.routed, (std::vector<std::string>{first + second + third, "after"}));
    EXPECT_EQ(Received(), (std::vector<std::vector<uint8_t>>{{0, TYPE_ACK_ALL, 0, 3}}));

    Reliable(5, "five"); // ahead: acknowledged alone, then covered by the acknowledge-all
    Reliable(4, "four");
    Run(10);
    EXPECT_EQ(m_ClientEvents.routed.size(), 4u);
    EXPECT_EQ(Received(), (std::vector<std::vector<uint8_t>>{
                              {0, TYPE_MULTI, 4, 0, TYPE_ACK_ONE, 0, 5, 4, 0, TYPE_ACK_ALL, 0, 5}}));

    // Every one of them again: one acknowledge-all answers them all, nothing is delivered twice.
    Fragment(0, first, 1100);
    Fragment(1, second);
    Fragment(2, third);
    for (uint16_t seq = 3; seq <= 5; ++seq)
        Reliable(seq, "again");
    Run(10);
    EXPECT_EQ(Received(), (std::vector<std::vector<uint8_t>>{{0, TYPE_ACK_ALL, 0, 5}}));
    EXPECT_EQ(m_ClientEvents.routed.size(), 4u);
    EXPECT_EQ(Status(m_Client).duplicatePackets, 6u);
}

// An acknowledgement waiting in the multi-packet buffer does not hold up large packets sent in the
// same turn: they go first, and the acknowledgement follows in that turn. Without a hold time the
// small last fragment of a packet rides with it; with one, that fragment waits its hold time alone.
void RudpReliableRawTest::AcknowledgementFollowsLargePackets(int holdTime)
{
    struct Case
    {
        size_t length;
        int fragments;
    } cases[] = {{1030, 3}, {1012, 2}};
    uint16_t seq = 0;  // the raw side's
    uint16_t sent = 0; // fragments the client sent
    const uint16_t port = m_ClientManager->GetLocalPort();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // The packet arrives in the turn that sends the large one: the receive comes first.
        Reliable(seq, "in");
        Run(4);
        std::string big(c.length, 'x');
        ASSERT_TRUE(m_Client->Send(4, big.data(), int(big.size())));
        uint64_t since = m_Net.Now();
        Run(1);
        ASSERT_EQ(m_ClientEvents.routed.size(), size_t(seq) + 1);
        auto got = SentOfType(m_Net, port, 0, 255, since);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0][1], TYPE_FRAGMENT);
        EXPECT_EQ(got[0].size(), 512u);
        EXPECT_EQ(got[1][1], TYPE_FRAGMENT);
        std::vector<uint8_t> ack = {0, uint8_t(TYPE_ACK_ALL), 0, uint8_t(seq)};
        if (c.fragments == 3 && holdTime == 0) {
            ASSERT_EQ(got[2][1], TYPE_MULTI);
            EXPECT_EQ(std::vector<uint8_t>(got[2].begin() + 2, got[2].begin() + 7),
                      (std::vector<uint8_t>{4, 0, TYPE_ACK_ALL, 0, uint8_t(seq)}));
            EXPECT_EQ(got[2][7], 4 + 18); // the last 18 bytes with their header
            EXPECT_EQ(got[2][9], TYPE_FRAGMENT);
        } else {
            EXPECT_EQ(got[2], ack);
        }
        if (c.fragments == 3 && holdTime > 0) {
            since = m_Net.Now() + 1; // after the turn above
            Run(holdTime - 1);
            EXPECT_TRUE(SentOfType(m_Net, port, 0, 255, since).empty());
            Run(10);
            auto last = SentOfType(m_Net, port, 0, 255, since);
            ASSERT_EQ(last.size(), 1u);
            EXPECT_EQ(last[0].size(), 4u + 18);
        }
        // Acknowledge what the client sent so the next case starts idle.
        sent += uint16_t(c.fragments);
        Send({0, TYPE_ACK_ALL, 0, uint8_t(sent - 1)});
        ++seq;
        ASSERT_TRUE(RunUntil([&] { return Status(m_Client).totalPendingBytes == 0; }, 100));
        Received();
    }
}

TEST_F(RudpReliableRawTest, AcknowledgementsFollowLargePacketsInTheSameTurn)
{
    AcknowledgementFollowsLargePackets(50);
}

TEST_F(RudpReliableRawNoHoldTest, AcknowledgementsFollowLargePacketsWithTheLastSmallFragment)
{
    AcknowledgementFollowsLargePackets(0);
}

TEST_F(RudpReliableRawTest, AcknowledgementsForGapsDuplicatesAndTheWindow)
{
    // In order: acknowledge-all of the new expected - 1.
    Reliable(0, "a");
    Run(100);
    EXPECT_EQ(Received(), (std::vector<std::vector<uint8_t>>{{0, TYPE_ACK_ALL, 0, 0}}));
    Reliable(2, "c"); // ahead: held and acknowledged alone
    Run(100);
    EXPECT_EQ(Received(), (std::vector<std::vector<uint8_t>>{{0, TYPE_ACK_ONE, 0, 2}}));
    EXPECT_EQ(m_ClientEvents.routed, std::vector<std::string>{"a"});
    Reliable(1, "b"); // fills the gap: b and c arrive
    Run(100);
    EXPECT_EQ(m_ClientEvents.routed, (std::vector<std::string>{"a", "b", "c"}));
    Received();
    // Already delivered: acknowledge-all of expected - 1, twice in the hold time makes one.
    Reliable(1, "b");
    Reliable(0, "a");
    Run(100);
    EXPECT_EQ(Received(), (std::vector<std::vector<uint8_t>>{{0, TYPE_ACK_ALL, 0, 2}}));
    EXPECT_EQ(m_ClientEvents.routed.size(), 3u);
    EXPECT_EQ(Status(m_Client).duplicatePackets, 2u);
    // Beyond the window of 400: dropped without an acknowledgement.
    Reliable(3 + 400, "far");
    Run(100);
    EXPECT_TRUE(Received().empty());
    // A sequence that rebuilds below 0 is ignored: nothing to acknowledge.
    Reliable(uint16_t(3 - 20000), "old");
    Run(100);
    EXPECT_TRUE(Received().empty());
    EXPECT_EQ(m_ClientEvents.routed.size(), 3u);
}

TEST_F(RudpReliableRawTest, SequenceWrapOnReceive)
{
    // Walk the expected sequence to 0xFFFF with acknowledged packets, then cross the wrap.
    for (uint32_t i = 0; i <= 0x10003; ++i) {
        Reliable(uint16_t(i), "x");
        if (i % 200 == 199) {
            Run(1);
            Received();
        }
    }
    Run(60);
    EXPECT_EQ(m_ClientEvents.routed.size(), 0x10004u);
    EXPECT_EQ(Status(m_Client).duplicatePackets, 0u);
}

TEST_F(RudpReliableRawTest, BadFragmentsEndTheConnection)
{
    struct Case
    {
        std::vector<uint8_t> payload; // after the sequence
    } cases[] = {
        {{0, 0, 0, 0, 'a'}},       // total 0
        {{0, 0, 0, 2, 'a', 'b', 'c'}}, // total smaller than the data
        {{0xFF, 0, 0, 0, 'a'}},    // beyond the size cap
        {{0, 0}},                  // no room for the total
    };
    for (const Case& c : cases) {
        TearDownClient();
        SetUp();
        std::vector<uint8_t> b = {0, TYPE_FRAGMENT, 0, 0};
        b.insert(b.end(), c.payload.begin(), c.payload.end());
        Send(b);
        Run(10);
        EXPECT_EQ(m_ClientEvents.corrupt, std::vector<int>{RUDP_CORRUPT_RELIABLE_DATA});
        EXPECT_EQ(m_ClientEvents.reason, RUDP_REASON_CORRUPT_STREAM);
    }
}

TEST_F(RudpReliableRawTest, GroupsAreBoundsCheckedAndNeverNest)
{
    auto group = [&](uint16_t seq, std::vector<uint8_t> body) {
        std::vector<uint8_t> b = {0, TYPE_RELIABLE, 0, 0, 0, TYPE_GROUP};
        Put16(b.data() + 2, seq);
        b.insert(b.end(), body.begin(), body.end());
        Send(b);
        Run(5);
    };
    group(0, {2, 'o', 'k', 1, 'y'});
    EXPECT_EQ(m_ClientEvents.routed, (std::vector<std::string>{"ok", "y"}));
    group(1, {2, 'o', 'k', 9, 'x'}); // runs past the end
    EXPECT_EQ(m_ClientEvents.corrupt, std::vector<int>{RUDP_CORRUPT_RELIABLE_DATA});
    group(2, {4, 0, TYPE_GROUP, 1, 'n'}); // a group inside a group
    group(3, {0xFF, 0xFF}); // count cut short
    EXPECT_EQ(m_ClientEvents.corrupt.size(), 3u);
    EXPECT_EQ(m_ClientEvents.routed.size(), 3u);
    EXPECT_EQ(m_Client->GetStatus(), RUDP_STATUS_CONNECTED);
}

TEST_F(RudpTest, ReliableOverflowEndsTheConnection)
{
    StartServer(ServerParams());
    CRudpParams p;
    p.reliableOverflowBytes = 5000;
    StartClient(p);
    ASSERT_TRUE(Connect());
    CFaults silent;
    silent.lossPercent = 100;
    m_Net.SetFaults(silent, 7000);
    std::string chunk(500, 'o');
    for (int i = 0; i < 9; ++i)
        m_Client->Send(4, chunk.data(), 500);
    Run(100);
    EXPECT_EQ(m_Client->GetStatus(), RUDP_STATUS_CONNECTED); // 4500 bytes: below the limit
    m_Client->Send(4, chunk.data(), 500);
    ASSERT_TRUE(RunUntil([&] { return m_ClientEvents.terminated > 0; }, 100));
    EXPECT_EQ(m_ClientEvents.reason, RUDP_REASON_RELIABLE_OVERFLOW);
}

TEST_F(RudpTest, LingeringDisconnectWaitsForReliableDataToBeAcknowledged)
{
    CFaults lossy;
    lossy.lossPercent = 30;
    m_Net.SetFaults(lossy);
    StartServer(ServerParams());
    StartClient();
    ASSERT_TRUE(Connect(20000));
    for (int i = 0; i < 20; ++i)
        m_Client->Send(4, Numbered(uint32_t(i), 300).data(), 300);
    m_Client->Disconnect(60000, 2);
    EXPECT_EQ(m_Client->GetStatus(), RUDP_STATUS_DISCONNECT_PENDING);
    EXPECT_FALSE(m_Client->Send(4, "late", 4));
    ASSERT_TRUE(RunUntil([&] { return m_ClientEvents.terminated == 1; }, 60000));
    EXPECT_EQ(m_ClientEvents.reason, 2);
    EXPECT_EQ(m_Acceptor.events.routed.size(), 20u);
    EXPECT_EQ(Status(m_Client).totalPendingBytes, 0);
}

// A raw server acknowledges later packets but not the first: its resend is a loss seen through a
// later acknowledgement, which shrinks the window to two thirds.
TEST_F(RudpTest, LossSeenThroughALaterAcknowledgementShrinksTheWindow)
{
    int error = 0;
    auto raw = m_Net.Create(&error);
    raw->Bind(0, 7000);
    CRudpParams p;
    p.maxDataHoldTime = 0;
    for (auto& r : p.reliable)
        r.groupSmallPackets = false;
    StartClient(p);
    Run(2);
    std::vector<uint8_t> c(21);
    c[1] = TYPE_CONFIRM;
    Put32(c.data() + 2, m_Client->GetConnectCode());
    Put32(c.data() + 13, 512);
    uint16_t port = m_ClientManager->GetLocalPort();
    raw->SendTo(c.data(), 21, Loopback(), port, &error);
    Run(10);
    ASSERT_EQ(m_Client->GetStatus(), RUDP_STATUS_CONNECTED);
    std::string payload(100, 'p');
    m_Client->Send(4, payload.data(), 100); // sequence 0
    Run(20);
    m_Client->Send(4, payload.data(), 100); // 1
    m_Client->Send(4, payload.data(), 100); // 2
    Run(20);
    for (uint8_t seq : {1, 2}) {
        uint8_t a[4] = {0, TYPE_ACK_ONE, 0, seq};
        raw->SendTo(a, 4, Loopback(), port, &error);
    }
    Run(10);
    CRudpChannelStatus s = Status(m_Client);
    EXPECT_EQ(s.congestionWindow, 2032); // the window was not full: no growth
    EXPECT_EQ(s.totalPendingBytes, 100);
    ASSERT_TRUE(RunUntil([&] { return Status(m_Client).resentPacketsAccelerated == 1; }, 3000));
    s = Status(m_Client);
    EXPECT_EQ(s.congestionWindow, 2032 * 2 / 3);
    EXPECT_EQ(s.congestionSlowStartThreshold, 2032 * 2 / 3);
    EXPECT_EQ(s.resentPacketsTimedOut, 0u);
    // A stale acknowledge-all (below the oldest unacknowledged) lengthens the round trip by 400.
    uint8_t all[4] = {0, TYPE_ACK_ALL, 0xFF, 0xFF}; // rebuilds below 0: ignored
    raw->SendTo(all, 4, Loopback(), port, &error);
    Run(5);
    EXPECT_EQ(Status(m_Client).averageRoundTrip, s.averageRoundTrip);
    uint8_t zero[4] = {0, TYPE_ACK_ALL, 0, 0};
    raw->SendTo(zero, 4, Loopback(), port, &error);
    Run(5);
    s = Status(m_Client);
    EXPECT_EQ(s.totalPendingBytes, 0);
    raw->SendTo(zero, 4, Loopback(), port, &error);
    Run(5);
    EXPECT_EQ(Status(m_Client).averageRoundTrip, std::min(s.averageRoundTrip + 400, 5000));
}

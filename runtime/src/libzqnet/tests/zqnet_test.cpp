/*
 * Checks address layout and ordering, socket start-up logging, the wake-up socket, the
 * non-blocking switch and name look-up. Look-ups that skip the hosts file get their answers from a
 * local responder. The logging test depends on process-wide state, so no earlier test in the same
 * process may have started the socket layer with a log present.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <vector>

#include "libzqbase/logcapture.h"
#include "libzqnet/pcdns.h"
#include "libzqnet/pcsocket.h"
#include "libzqnet/wakeupsocket.h"
#include "libzqnet/zqipaddress.h"
#include "peers/dnsresponder/dnsresponder.h"

namespace {
// inet_addr gives network byte order, the form the CZQIPAddress constructor and the resolver
// results use.
uint32_t Ip(const char* dotted) { return inet_addr(dotted); }

// Raises the verbosity for one scope and captures what is logged. The capture is a member, so it
// exists before the level goes up and outlives its reset to 0; a level set earlier is not
// restored.
struct VerboseLogs {
    CZQLogCapture capture;
    VerboseLogs() { g_VerboseVar.SetValue(7); }
    ~VerboseLogs() { g_VerboseVar.SetValue(0); }
};
} // namespace

TEST(ZQIPAddress, LayoutTextAndOrdering)
{
    CZQIPAddress a(Ip("10.0.0.1"), 7000);
    const auto* b = static_cast<const uint8_t*>(a.GetSockAddr());
    // Port 7000 is 0x1B58, stored high byte first, whereas the family 2 is in host order, so the
    // expected bytes 2, 0 hold on a little-endian machine.
    const uint8_t want[16] = {2, 0, 0x1B, 0x58, 10, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(b, b + 16, want));
    EXPECT_EQ(a.ToString(true), "10.0.0.1:7000");
    EXPECT_EQ(a.ToString(false), "10.0.0.1");
    EXPECT_EQ(CZQIPAddress().ToString(true), "0.0.0.0:0");

    // Same port: the address as stored decides (first octet least significant).
    EXPECT_TRUE(CZQIPAddress(Ip("10.0.0.1"), 80) < CZQIPAddress(Ip("9.0.0.2"), 80));
    EXPECT_FALSE(CZQIPAddress(Ip("9.0.0.2"), 80) < CZQIPAddress(Ip("10.0.0.1"), 80));
    // A lower stored port orders first whatever the address: 256 is stored as 01 00 (1), 1 as 00 01 (256).
    EXPECT_TRUE(CZQIPAddress(Ip("200.0.0.1"), 256) < CZQIPAddress(Ip("1.0.0.1"), 1));
    EXPECT_FALSE(CZQIPAddress(Ip("1.0.0.1"), 1) < CZQIPAddress(Ip("200.0.0.1"), 256));

    CZQIPAddress c = a;
    EXPECT_FALSE(c != a);
    c.SetPort(7001);
    EXPECT_TRUE(c != a);
    EXPECT_FALSE(a < a);

    std::map<CZQIPAddress, int> m;
    m[CZQIPAddress(Ip("127.0.0.1"), 5)] = 1;
    m[CZQIPAddress(Ip("127.0.0.2"), 5)] = 2;
    // Equal to the first key, so it overwrites that value and the map keeps two entries.
    m[CZQIPAddress(Ip("127.0.0.1"), 5)] = 3;
    EXPECT_EQ(m.size(), 2u);
}

TEST(ZQSocketLayer, FirstInitLogsWhatItFoundAndSecondLogsNothing)
{
    VerboseLogs logs;
    ASSERT_TRUE(CZQSocketLayer::Init());
    auto lines = logs.capture.Texts();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("CZQSocketLayer::Init(): Winsock initialized (ver = 2.2, highest ver = 2.2, desc = \""),
              std::string::npos);
    EXPECT_NE(lines[1].find("CZQSocketLayer::Init(): MaxUserPort = "), std::string::npos);
    // 65507 is the 65535-byte IPv4 limit less 20 bytes of IP header and 8 of UDP header.
    EXPECT_NE(lines[1].find(", max UDP packet size = 65507 bytes.\n"), std::string::npos);
    for (const auto& l : logs.capture.Lines())
        EXPECT_EQ(l.m_Channel, ZQCHANNEL_SOCKET);

    logs.capture.Clear();
    ASSERT_TRUE(CZQSocketLayer::Init());
    EXPECT_TRUE(logs.capture.Texts().empty());
    CZQSocketLayer::Cleanup();
    CZQSocketLayer::Cleanup();
}

TEST(ZQWakeupSocket, SignalWakesAWaitAndDrainConsumesOneSignal)
{
    CZQWakeupSocket w;
    ASSERT_NE(w.GetSocket(), zqsock::INVALID_SOCKET);
    zqsock::ZQPollEntry e{w.GetSocket(), zqsock::ZQPOLL_READ, 0};
    EXPECT_EQ(zqsock::PollSockets(&e, 1, 0), 0);
    EXPECT_EQ(w.Signal(), 0);
    EXPECT_EQ(w.Signal(), 0);
    ASSERT_EQ(zqsock::PollSockets(&e, 1, 10000), 1);
    EXPECT_EQ(w.Drain(), 0);
    // Two signals queue two datagrams, so the socket is still readable after one Drain and quiet
    // only after the second.
    ASSERT_EQ(zqsock::PollSockets(&e, 1, 10000), 1);
    EXPECT_EQ(w.Drain(), 0);
    EXPECT_EQ(zqsock::PollSockets(&e, 1, 0), 0);
    w.Close();
    EXPECT_EQ(w.GetSocket(), zqsock::INVALID_SOCKET);
    w.Close();
}

TEST(ZQSocketLayer, NonBlockingSwitch)
{
    zqsock::SOCKET s = zqsock::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    char b[1];
    EXPECT_TRUE(SetSocketNonBlocking(s, true));
    // Not connected: a non-blocking read fails at once instead of waiting.
    EXPECT_EQ(zqsock::recv(s, b, 1, 0), zqsock::SOCKET_ERROR);
    EXPECT_TRUE(SetSocketNonBlocking(s, false));
    zqsock::closesocket(s);
    EXPECT_FALSE(SetSocketNonBlocking(s, true));
}

// The name servers (a responder of ours) say one thing of localhost, the hosts file another: the
// flag decides which is asked. A failure appends nothing and says why in one line.
TEST(DNSResolve, TheFlagSkipsTheHostsFileAndAFailureSaysWhy)
{
    zqdnspeer::CDnsResponder responder;
    responder.Set("localhost", {zqdnspeer::EAnswer::ADDRESSES, {"10.20.30.40", "10.20.30.41"}});
    responder.Set("zero.zq.test", {zqdnspeer::EAnswer::ZERO_ANSWERS, {}});
    ASSERT_TRUE(responder.Start());
    zqdnspeer::CDnsOverride dns(responder);

    std::vector<uint32_t> v;
    EXPECT_TRUE(DNSResolveNameToIPList("localhost", v, FLAG_NOHOSTSFILE));
    EXPECT_EQ(v, (std::vector<uint32_t>{Ip("10.20.30.40"), Ip("10.20.30.41")}));
    // The resolver appends, so the earlier answers have to go before v[0] is checked.
    v.clear();
    EXPECT_TRUE(DNSResolveNameToIPList("localhost", v, 0));
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(v[0], Ip("127.0.0.1"));

    VerboseLogs logs;
    v.clear();
    EXPECT_FALSE(DNSResolveNameToIPList("zero.zq.test", v, FLAG_NOHOSTSFILE));
    EXPECT_TRUE(v.empty());
    dns.End();
    auto lines = logs.capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // The comparison starts at the function name, so a prefix the logger puts in front does not
    // matter.
    EXPECT_EQ(lines[0].m_Text.substr(lines[0].m_Text.find("DNSResolve")),
              "DNSResolveNameToIPList(): zero.zq.test did not resolve without the hosts file: the name has no "
              "address.\n");
    EXPECT_EQ(lines[0].m_Channel, ZQCHANNEL_DEFAULT);
    EXPECT_EQ(lines[0].m_Level, ZQLOG_MINOR);
}

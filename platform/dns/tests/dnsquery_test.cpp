// The look-up that skips the hosts file, against a responder of our own on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <string>
#include <vector>

#include "peers/dnsresponder/dnsresponder.h"
#include "platform/dns/dnsquery.h"
#include "platform/sockets/zqwinsock.h"

using namespace zqplatform;
using zqdnspeer::EAnswer;

namespace {

uint32_t Ip(const char* dotted) { return inet_addr(dotted); }

class DnsQueryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_responder.Start());
        SDnsServer server;
        server.m_address = m_responder.GetAddress();
        server.m_port = m_responder.GetPort();
        server.m_timeoutSeconds = 1;
        server.m_tries = 1;
        SetDnsServerOverride(&server);
    }
    void TearDown() override { SetDnsServerOverride(nullptr); }

    zqdnspeer::CDnsResponder m_responder;
};

} // namespace

// The hosts file maps localhost to the loopback address; the name servers say otherwise, and only
// the ordinary look-up reads the file.
TEST_F(DnsQueryTest, AsksTheNameServerNotTheHostsFile)
{
    m_responder.Set("localhost", {EAnswer::ADDRESSES, {"10.20.30.40", "10.20.30.41", "10.20.30.39"}});
    std::vector<uint32_t> out{Ip("1.2.3.4")};
    std::string why;
    ASSERT_TRUE(QueryDnsAddresses("localhost", out, why)) << why;
    // Appended after what was there, every address in the order received.
    EXPECT_EQ(out, (std::vector<uint32_t>{Ip("1.2.3.4"), Ip("10.20.30.40"), Ip("10.20.30.41"), Ip("10.20.30.39")}));
    EXPECT_GE(m_responder.GetQueries(), 1);

    std::vector<uint32_t> ordinary;
    ASSERT_TRUE(zqsock::GetHostAddresses("localhost", ordinary));
    ASSERT_FALSE(ordinary.empty());
    EXPECT_EQ(ordinary[0], Ip("127.0.0.1"));
}

// Every way an answer can fail ends as false with nothing appended, within the resolver's time-out
// and tries; an alias chain leads to the last name's addresses and no stranger's.
TEST_F(DnsQueryTest, HostileAndEmptyAnswersEndAsFalseWithNothingAppended)
{
    struct SCase
    {
        const char* m_name;
        EAnswer m_answer;
        std::vector<std::string> m_addresses;
        bool m_ok;
        std::vector<std::string> m_expected;
        const char* m_why; // a part of the reason, or "" for any
    };
    const std::vector<std::string> two{"10.1.0.1", "10.1.0.2"};
    const SCase cases[] = {
        {"chain.zq.test", EAnswer::CNAME_CHAIN, two, true, two, ""},
        {"zero.zq.test", EAnswer::ZERO_ANSWERS, {}, false, {}, "no address"},
        {"missing.zq.test", EAnswer::NAME_ERROR, {}, false, {}, "does not exist"},
        {"truncated.zq.test", EAnswer::TRUNCATED, two, false, {}, ""},
        {"cut.zq.test", EAnswer::CUT_SHORT, {"10.1.0.1", "10.1.0.2", "10.1.0.3"}, false, {}, "malformed"},
        {"loop.zq.test", EAnswer::NAME_LOOP, {"10.1.0.1"}, false, {}, "malformed"},
        {"wrongid.zq.test", EAnswer::WRONG_ID, two, false, {}, "no name server answered"},
        {"silent.zq.test", EAnswer::SILENT, two, false, {}, "no name server answered"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.m_name);
        if (c.m_answer != EAnswer::NAME_ERROR)
            m_responder.Set(c.m_name, {c.m_answer, c.m_addresses});
        std::vector<uint32_t> out;
        std::string why;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(QueryDnsAddresses(c.m_name, out, why), c.m_ok) << why;
        // One try of one second per name asked (the search list may add a name); never a hang.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        std::vector<uint32_t> expected;
        for (const std::string& a : c.m_expected)
            expected.push_back(Ip(a.c_str()));
        EXPECT_EQ(out, expected);
        if (!c.m_ok) {
            EXPECT_NE(why.find(c.m_why), std::string::npos) << why;
        }
    }
}

// The parser alone, on answers made by hand: the whole message must read.
TEST(DnsAnswerParser, RefusesQueriesAndTrailingBytesAndOddAddressLengths)
{
    // id 1, QR set, one question "a.test" A IN, one answer a.test A IN ttl 60 rdlength 4 10.0.0.1.
    std::vector<uint8_t> m = {0, 1, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0, 1, 'a', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1,
                              0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 1};
    std::vector<uint32_t> out;
    std::string why;
    ASSERT_TRUE(ParseDnsAddressAnswer(m.data(), m.size(), out, why)) << why;
    EXPECT_EQ(out, (std::vector<uint32_t>{Ip("10.0.0.1")}));

    auto refused = [&](std::vector<uint8_t> bad) {
        std::vector<uint32_t> v;
        std::string w;
        return !ParseDnsAddressAnswer(bad.data(), bad.size(), v, w) && v.empty();
    };
    auto query = m;
    query[2] &= 0x7F;
    EXPECT_TRUE(refused(query));
    auto trailing = m;
    trailing.push_back(0);
    EXPECT_TRUE(refused(trailing));
    auto wide = m;
    wide[35] = 5;
    wide.push_back(0);
    EXPECT_TRUE(refused(wide));
    EXPECT_TRUE(refused({}));
    EXPECT_TRUE(refused(std::vector<uint8_t>(m.begin(), m.begin() + 11)));
}

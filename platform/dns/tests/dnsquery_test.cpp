// The look-up that skips the hosts file, against a responder of our own on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <string>
#include <tuple>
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
        // Truncated over UDP: asked again over TCP, where the whole answer comes.
        {"truncated.zq.test", EAnswer::TRUNCATED, {"10.1.0.1", "10.1.0.2", "10.1.0.3"}, true,
         {"10.1.0.1", "10.1.0.2", "10.1.0.3"}, ""},
        {"cut.zq.test", EAnswer::CUT_SHORT, {"10.1.0.1", "10.1.0.2", "10.1.0.3"}, false, {}, "malformed"},
        {"loop.zq.test", EAnswer::NAME_LOOP, {"10.1.0.1"}, false, {}, "malformed"},
        {"wrongid.zq.test", EAnswer::WRONG_ID, two, false, {}, "no name server answered"},
        {"silent.zq.test", EAnswer::SILENT, two, false, {}, "no name server answered"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.m_name);
        if (c.m_answer != EAnswer::NAME_ERROR)
            m_responder.Set(c.m_name, {c.m_answer, c.m_addresses, 0, false});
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

// The resolver asks again over TCP when the UDP answer is truncated; the parser follows a chain of
// aliases listed target first up to its bound and refuses a longer one, whichever road it came by,
// and the refusal costs no more than reading the message.
TEST_F(DnsQueryTest, AliasChainsListedTargetFirstResolveUpToTheBoundOverUdpAndTcp)
{
    const std::vector<std::string> two{"10.2.0.1", "10.2.0.2"};
    struct SCase
    {
        const char* m_name;
        int m_links;
        bool m_truncatedOverUdp;
        bool m_ok;
    };
    const SCase cases[] = {
        {"bound.zq.test", kMaxDnsAliases, false, true},
        {"boundtcp.zq.test", kMaxDnsAliases, true, true},
        {"past.zq.test", kMaxDnsAliases + 1, false, false},
        {"long.zq.test", 2300, false, false},
        {"longtcp.zq.test", 2300, true, false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.m_name);
        m_responder.Set(c.m_name, {EAnswer::LONG_CHAIN, two, c.m_links, c.m_truncatedOverUdp});
        const int tcpBefore = m_responder.GetTcpQueries();
        std::vector<uint32_t> out;
        std::string why;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(QueryDnsAddresses(c.m_name, out, why), c.m_ok) << why;
        // Milliseconds of work; the generous bound holds under the sanitizers on a loaded machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_EQ(m_responder.GetTcpQueries() - tcpBefore, c.m_truncatedOverUdp ? 1 : 0);
        if (c.m_ok) {
            EXPECT_EQ(out, (std::vector<uint32_t>{Ip("10.2.0.1"), Ip("10.2.0.2")}));
        } else {
            EXPECT_TRUE(out.empty());
            EXPECT_NE(why.find("alias chain longer than"), std::string::npos) << why;
        }
    }
}

// A numeric address is its own answer: the name servers (here a resolver that never answers, whose
// silence would cost the resolver's time-out) are not asked.
TEST_F(DnsQueryTest, ANumericAddressIsNotSentToTheNameServers)
{
    m_responder.Set("127.0.0.1", {EAnswer::SILENT, {}, 0, false});
    m_responder.Set("10.9.8.7", {EAnswer::SILENT, {}, 0, false});
    SDnsServer server;
    server.m_address = m_responder.GetAddress();
    server.m_port = m_responder.GetPort();
    server.m_timeoutSeconds = 10;
    server.m_tries = 2;
    SetDnsServerOverride(&server);
    std::vector<uint32_t> out{Ip("1.2.3.4")};
    std::string why;
    EXPECT_TRUE(QueryDnsAddresses("127.0.0.1", out, why)) << why;
    EXPECT_TRUE(QueryDnsAddresses("10.9.8.7", out, why)) << why;
    EXPECT_EQ(out, (std::vector<uint32_t>{Ip("1.2.3.4"), Ip("127.0.0.1"), Ip("10.9.8.7")}));
    EXPECT_EQ(m_responder.GetQueries(), 0);
}

// A message with one question "q.t" A IN and the given answer records (owner, type, data).
static std::vector<uint8_t> HandMadeAnswer(const std::vector<std::tuple<std::string, int, std::vector<uint8_t>>>& records,
                                    uint8_t flags = 0x81)
{
    std::vector<uint8_t> m = {0, 1, flags, 0x80, 0, 1, uint8_t(records.size() >> 8), uint8_t(records.size()), 0, 0, 0, 0};
    zqdnspeer::CDnsResponder::PutName(m, "q.t");
    m.insert(m.end(), {0, 1, 0, 1});
    for (const auto& [owner, type, data] : records) {
        zqdnspeer::CDnsResponder::PutName(m, owner);
        m.insert(m.end(), {0, uint8_t(type), 0, 1, 0, 0, 0, 60, uint8_t(data.size() >> 8), uint8_t(data.size())});
        m.insert(m.end(), data.begin(), data.end());
    }
    return m;
}

static std::vector<uint8_t> NameBytes(const std::string& name)
{
    std::vector<uint8_t> b;
    b.push_back(uint8_t(name.size()));
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
    return b;
}

// The parser alone on hand-made answers: a truncated answer is refused even when what it holds
// reads well; alias chains in any order, case and length up to the bound resolve, loops and
// longer chains end at once.
TEST(DnsAnswerParser, RefusesTruncatedAnswersAndBoundsAliasChains)
{
    const std::vector<uint8_t> address = {10, 0, 0, 7};
    std::vector<uint32_t> out;
    std::string why;
    auto whole = HandMadeAnswer({{"q.t", 1, address}});
    ASSERT_TRUE(ParseDnsAddressAnswer(whole.data(), whole.size(), out, why)) << why;
    auto truncated = HandMadeAnswer({{"q.t", 1, address}}, 0x83);
    out.clear();
    EXPECT_FALSE(ParseDnsAddressAnswer(truncated.data(), truncated.size(), out, why));
    EXPECT_NE(why.find("truncated"), std::string::npos) << why;
    EXPECT_TRUE(out.empty());

    // q.t -> c1 -> ... -> cN, listed target first, the link names in upper case.
    auto chain = [&](int links, int loopTo = -1) {
        std::vector<std::tuple<std::string, int, std::vector<uint8_t>>> records;
        auto link = [](int i) { return i == 0 ? std::string("q.t") : "C" + std::to_string(i); };
        if (loopTo < 0)
            records.emplace_back(link(links), 1, address);
        else
            records.emplace_back(link(links), 5, NameBytes("c" + std::to_string(loopTo)));
        for (int i = links; i > 0; --i)
            records.emplace_back(link(i - 1), 5, NameBytes("c" + std::to_string(i)));
        return HandMadeAnswer(records);
    };
    struct SCase
    {
        const char* m_what;
        std::vector<uint8_t> m_message;
        const char* m_why; // "" when it resolves
    };
    const SCase cases[] = {
        {"one link", chain(1), ""},
        {"at the bound", chain(kMaxDnsAliases), ""},
        {"one past the bound", chain(kMaxDnsAliases + 1), "alias chain longer than"},
        {"2,300 links, 55 KB", chain(2300), "alias chain longer than"},
        {"a loop back to the first alias", chain(3, 1), "aliases that loop"},
        {"a name aliased to itself", chain(1, 1), "aliases that loop"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.m_what);
        out.clear();
        const auto start = std::chrono::steady_clock::now();
        const bool ok = ParseDnsAddressAnswer(c.m_message.data(), c.m_message.size(), out, why);
        // One pass over the records: milliseconds, where a search per link took half a minute.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        if (*c.m_why == '\0') {
            EXPECT_TRUE(ok) << why;
            EXPECT_EQ(out, (std::vector<uint32_t>{Ip("10.0.0.7")}));
        } else {
            EXPECT_FALSE(ok);
            EXPECT_NE(why.find(c.m_why), std::string::npos) << why;
            EXPECT_TRUE(out.empty());
        }
    }
    // Two different targets for one name make the answer untrustworthy.
    auto forked = HandMadeAnswer({{"q.t", 5, NameBytes("a")}, {"q.t", 5, NameBytes("b")}, {"a", 1, address}});
    EXPECT_FALSE(ParseDnsAddressAnswer(forked.data(), forked.size(), out, why));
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

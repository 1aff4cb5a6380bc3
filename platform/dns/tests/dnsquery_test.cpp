// The look-up that skips the hosts file, against a responder of our own on 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <random>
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

// A numeric address in any form is its own answer: the name servers (here a resolver that never
// answers, whose silence would cost the resolver's time-out) are not asked. An IPv6 address, which
// this IPv4 look-up cannot give, fails at once.
TEST_F(DnsQueryTest, ANumericAddressIsNotSentToTheNameServers)
{
    struct SCase
    {
        const char* m_name;
        const char* m_expected; // null when refused
    };
    const SCase cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"10.9.8.7", "10.9.8.7"},
        {"127.0.0.1.", "127.0.0.1"},
        {"10.9.8.7.", "10.9.8.7"},
        {"127.1", "127.0.0.1"},
        {"127.1.", "127.0.0.1"},
        {"0x7f000001", "127.0.0.1"},
        {"::ffff:127.0.0.1", "127.0.0.1"},
        {"::1", nullptr},
        {"[::1]", nullptr},
        {"::1.", nullptr},
        {"::", nullptr},
        {"2001:db8::1", nullptr},
        {"[2001:db8::1]", nullptr},
        {"fe80::1%lo", nullptr},
        {"[fe80::1%1]", nullptr},
        {"::1:", nullptr},
        {"[::1", nullptr},
    };
    SDnsServer server;
    server.m_address = m_responder.GetAddress();
    server.m_port = m_responder.GetPort();
    server.m_timeoutSeconds = 10;
    server.m_tries = 2;
    SetDnsServerOverride(&server);
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.m_name);
        m_responder.Set(c.m_name, {EAnswer::SILENT, {}, 0, false});
        const int before = m_responder.GetQueries();
        std::vector<uint32_t> out{Ip("1.2.3.4")};
        std::string why;
        EXPECT_EQ(QueryDnsAddresses(c.m_name, out, why), c.m_expected != nullptr) << why;
        if (c.m_expected != nullptr) {
            EXPECT_EQ(out, (std::vector<uint32_t>{Ip("1.2.3.4"), Ip(c.m_expected)}));
        } else {
            EXPECT_EQ(out, (std::vector<uint32_t>{Ip("1.2.3.4")}));
            EXPECT_NE(why.find("IPv6"), std::string::npos) << why;
        }
        EXPECT_EQ(m_responder.GetQueries() - before, 0);
    }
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

namespace {

using HandRecord = std::tuple<std::string, int, std::vector<uint8_t>>;

HandRecord A(const std::string& owner, const char* dotted)
{
    const uint32_t a = inet_addr(dotted);
    const auto* p = reinterpret_cast<const uint8_t*>(&a);
    return {owner, 1, std::vector<uint8_t>(p, p + 4)};
}
HandRecord Alias(const std::string& owner, const std::string& target) { return {owner, 5, NameBytes(target)}; }

// q.t -> c1 -> ... -> cN and the A record of cN, in the chain's own order (asked name first).
std::vector<HandRecord> Chain(int links, const char* dotted = "10.0.0.7")
{
    std::vector<HandRecord> records;
    auto link = [](int i) { return i == 0 ? std::string("q.t") : "c" + std::to_string(i); };
    for (int i = 0; i < links; ++i)
        records.push_back(Alias(link(i), link(i + 1)));
    records.push_back(A(link(links), dotted));
    return records;
}

std::vector<HandRecord> Reversed(std::vector<HandRecord> records)
{
    std::reverse(records.begin(), records.end());
    return records;
}

std::vector<HandRecord> Shuffled(std::vector<HandRecord> records, unsigned seed)
{
    std::mt19937 random(seed);
    std::shuffle(records.begin(), records.end(), random);
    return records;
}

std::vector<HandRecord> Around(std::vector<HandRecord> before, std::vector<HandRecord> middle, std::vector<HandRecord> after)
{
    before.insert(before.end(), middle.begin(), middle.end());
    before.insert(before.end(), after.begin(), after.end());
    return before;
}

} // namespace

// The walk starts from the question's name, whatever record the answer lists last: the asked
// name's own records first, last or in between, strangers' addresses and aliases around them,
// and chains listed forwards, backwards and shuffled, with the bound holding in each order.
TEST(DnsAnswerParser, TheWalkStartsFromTheAskedNameInEveryRecordOrder)
{
    const std::vector<std::string> asked = {"127.0.0.1"};
    const std::vector<std::string> seven = {"10.0.0.7"};
    struct SCase
    {
        std::string m_what;
        std::vector<HandRecord> m_records;
        std::vector<std::string> m_expected; // empty when refused
        const char* m_why;                   // part of the refusal
    };
    std::vector<SCase> cases = {
        {"asked first, a stranger after", {A("q.t", "127.0.0.1"), A("other.t", "127.0.0.5")}, asked, ""},
        {"a stranger first, asked last", {A("other.t", "127.0.0.5"), A("q.t", "127.0.0.1")}, asked, ""},
        {"asked between strangers",
         {A("s1.t", "127.0.0.5"), A("q.t", "127.0.0.1"), A("s2.t", "127.0.0.6")}, asked, ""},
        {"the asked name's addresses apart, in the order received",
         {A("q.t", "127.0.0.1"), A("other.t", "127.0.0.5"), A("Q.T", "127.0.0.2")}, {"127.0.0.1", "127.0.0.2"}, ""},
        {"only a stranger's address", {A("other.t", "127.0.0.5")}, {}, "no address"},
        {"only strangers' addresses and aliases",
         {Alias("x.t", "y.t"), A("y.t", "127.0.0.5"), A("z.t", "127.0.0.6")}, {}, "no address"},
        {"a stranger's alias to the asked name", {Alias("x.t", "q.t"), A("q.t", "127.0.0.1")}, asked, ""},
        {"a stranger's alias to the asked name, listed last", {A("q.t", "127.0.0.1"), Alias("x.t", "q.t")}, asked, ""},
        {"strangers' chains before and after",
         {Alias("x.t", "y.t"), A("y.t", "127.0.0.5"), A("q.t", "127.0.0.1"), Alias("u.t", "v.t"), A("v.t", "127.0.0.6")},
         asked, ""},
    };
    {
        // A stranger's chain longer than the bound, listed on both sides of the asked name's record.
        std::vector<HandRecord> stranger;
        for (int i = 0; i < 40; ++i)
            stranger.push_back(Alias("s" + std::to_string(i), "s" + std::to_string(i + 1)));
        stranger.push_back(A("s40", "127.0.0.5"));
        cases.push_back({"a stranger's long chain around the asked name",
                         Around(stranger, {A("q.t", "127.0.0.1")}, Reversed(stranger)), asked, ""});
    }
    // Chains up to and past the bound, in every order, and with strangers around them.
    for (int links : {kMaxDnsAliases - 1, kMaxDnsAliases, kMaxDnsAliases + 1, 2300}) {
        const std::vector<std::string> expected = links <= kMaxDnsAliases ? seven : std::vector<std::string>{};
        const char* why = links <= kMaxDnsAliases ? "" : "alias chain longer than";
        const std::string n = std::to_string(links);
        cases.push_back({n + " links, asked name first", Chain(links), expected, why});
        cases.push_back({n + " links, target first", Reversed(Chain(links)), expected, why});
        for (unsigned seed : {1u, 2u, 3u})
            cases.push_back({n + " links, shuffled " + std::to_string(seed), Shuffled(Chain(links), seed), expected, why});
        cases.push_back({n + " links between strangers",
                         Around({A("other.t", "127.0.0.5"), Alias("x.t", "other.t")}, Chain(links), {A("y.t", "127.0.0.6")}),
                         expected, why});
    }
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.m_what);
        const auto message = HandMadeAnswer(c.m_records);
        std::vector<uint32_t> out;
        std::string why;
        const bool ok = ParseDnsAddressAnswer(message.data(), message.size(), out, why);
        std::vector<uint32_t> expected;
        for (const std::string& a : c.m_expected)
            expected.push_back(Ip(a.c_str()));
        EXPECT_EQ(ok, !expected.empty()) << why;
        EXPECT_EQ(out, expected);
        if (!ok) {
            EXPECT_NE(why.find(c.m_why), std::string::npos) << why;
        }
    }
}

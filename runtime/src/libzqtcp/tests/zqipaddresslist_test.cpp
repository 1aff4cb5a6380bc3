#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "libzqbase/logcapture.h"
#include "libzqtcp/zqipaddresslist.h"
#include "peers/dnsresponder/dnsresponder.h"
#include "platform/sockets/zqwinsock.h"

namespace {

uint32_t Ip(const char* dotted) { return inet_addr(dotted); }

std::vector<std::string> g_Asked;

// a.test, b.test and c.test have one address each; multi.test has three; the rest do not resolve.
bool FakeResolver(const char* name, std::vector<uint32_t>& out)
{
    g_Asked.emplace_back(name);
    const std::string n = name;
    if (n == "a.test")
        out.push_back(Ip("10.0.0.1"));
    else if (n == "b.test")
        out.push_back(Ip("10.0.0.2"));
    else if (n == "c.test")
        out.push_back(Ip("10.0.0.3"));
    else if (n == "multi.test") {
        out.push_back(Ip("10.1.0.1"));
        out.push_back(Ip("10.1.0.2"));
        out.push_back(Ip("10.1.0.3"));
    } else
        return false;
    return true;
}

class AddressListTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_Asked.clear();
        zqsock::SetHostResolver(&FakeResolver);
    }
    void TearDown() override { zqsock::SetHostResolver(nullptr); }

    static std::vector<uint32_t> Drain(CZQIPAddressList& l)
    {
        std::vector<uint32_t> v;
        for (size_t i = 0; i < 20; ++i) {
            uint32_t a = l.GetNextAddress(false);
            if (!a)
                break;
            v.push_back(a);
        }
        return v;
    }
};

} // namespace

TEST_F(AddressListTest, SplitsAtSeparatorsAndKeepsResolutionOrder)
{
    CZQIPAddressList l;
    l.Reinit(";a.test;;multi.test;b.test;", 0);
    EXPECT_EQ(g_Asked, (std::vector<std::string>{"a.test", "multi.test", "b.test"}));
    EXPECT_EQ(Drain(l), (std::vector<uint32_t>{Ip("10.0.0.1"), Ip("10.1.0.1"), Ip("10.1.0.2"), Ip("10.1.0.3"),
                                               Ip("10.0.0.2")}));

    l.Reinit("", 0);
    EXPECT_EQ(l.GetCount(), 0u);
    EXPECT_EQ(l.GetNextAddress(true), 0u);
}

TEST_F(AddressListTest, OneUnresolvableNameEmptiesTheList)
{
    CZQIPAddressList l;
    l.Reinit("a.test", 0);
    ASSERT_EQ(l.GetCount(), 1u);
    CZQLogCapture logs;
    g_VerboseVar.SetValue(7);
    l.Reinit("a.test;nowhere.test;b.test", 0);
    g_VerboseVar.SetValue(0);
    EXPECT_EQ(l.GetCount(), 0u);
    EXPECT_EQ(l.GetNextAddress(true), 0u);
    EXPECT_TRUE(logs.Contains("CZQIPAddressList::Reinit(): Failed to resolve addr (nowhere.test) to an IP.\n"));
    // The names after the failing one are not looked up.
    EXPECT_EQ(g_Asked.back(), "nowhere.test");
}

TEST_F(AddressListTest, CursorStopsOrWraps)
{
    CZQIPAddressList l;
    l.Reinit("a.test;b.test", 0);
    EXPECT_EQ(l.GetNextAddress(false), Ip("10.0.0.1"));
    EXPECT_EQ(l.GetNextAddress(false), Ip("10.0.0.2"));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(l.GetNextAddress(false), 0u);
    EXPECT_EQ(l.GetNextAddress(true), Ip("10.0.0.1"));
    EXPECT_EQ(l.GetNextAddress(true), Ip("10.0.0.2"));
    EXPECT_EQ(l.GetNextAddress(true), Ip("10.0.0.1"));
    // A new Reinit starts from the first address again.
    l.Reinit("b.test;a.test", 0);
    EXPECT_EQ(l.GetNextAddress(false), Ip("10.0.0.2"));
}

// With flag 2 the name servers' answer comes first and the hosts file is not read; when they do
// not know a name, the ordinary look-up still resolves it.
TEST_F(AddressListTest, BypassFlagAsksTheNameServersFirst)
{
    zqsock::SetHostResolver(nullptr);
    zqdnspeer::CDnsResponder responder;
    responder.Set("localhost", {zqdnspeer::EAnswer::ADDRESSES, {"10.20.30.40", "10.20.30.41"}});
    ASSERT_TRUE(responder.Start());
    zqdnspeer::CDnsOverride dns(responder);

    CZQIPAddressList l;
    l.Reinit("localhost", 2);
    EXPECT_EQ(Drain(l), (std::vector<uint32_t>{Ip("10.20.30.40"), Ip("10.20.30.41")}));
    l.Reinit("localhost", 0);
    auto ordinary = Drain(l);
    ASSERT_FALSE(ordinary.empty());
    EXPECT_EQ(ordinary[0], Ip("127.0.0.1"));

    // A numeric address is its own answer: the name servers are not asked for it.
    CZQLogCapture logs;
    g_VerboseVar.SetValue(7);
    l.Reinit("localhost;127.0.0.1", 3);
    g_VerboseVar.SetValue(0);
    dns.End();
    auto both = Drain(l);
    std::vector<uint32_t> expected{Ip("10.20.30.40"), Ip("10.20.30.41"), Ip("127.0.0.1")};
    std::sort(both.begin(), both.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(both, expected);
    EXPECT_FALSE(logs.Contains("DNSResolveNameToIPList(): 127.0.0.1 did not resolve without the hosts file"));
    for (const std::string& asked : responder.GetAskedNames())
        EXPECT_EQ(asked.find("127"), std::string::npos) << asked;
    EXPECT_TRUE(logs.Contains("CZQIPAddressList::Reinit(): localhost;127.0.0.1 resolved to 3 IPs (shuffled: yes):\n"));
}

TEST_F(AddressListTest, ShuffleReachesEveryOrderAndSeedsOnlyOnce)
{
    CZQIPAddressList l;
    std::set<std::vector<uint32_t>> seen;
    for (int i = 0; i < 600 && seen.size() < 6; ++i) {
        l.Reinit("a.test;b.test;c.test", 1);
        auto v = Drain(l);
        ASSERT_EQ(v.size(), 3u);
        std::set<uint32_t> distinct(v.begin(), v.end());
        ASSERT_EQ(distinct.size(), 3u) << "a shuffle must only reorder";
        seen.insert(v);
    }
    EXPECT_EQ(seen.size(), 6u);

    // Seeded by the first shuffle only: later shuffles follow the generator wherever the program
    // put it, the same seed giving the same order and another seed another one.
    const char* twelve = "a.test;b.test;c.test;multi.test;a.test;b.test;c.test;multi.test";
    std::srand(4711);
    l.Reinit(twelve, 1);
    auto first = Drain(l);
    std::srand(4711);
    l.Reinit(twelve, 1);
    EXPECT_EQ(Drain(l), first);
    std::srand(815);
    l.Reinit(twelve, 1);
    EXPECT_NE(Drain(l), first);
}

TEST_F(AddressListTest, ShuffleNeverIndexesPastTheList)
{
    // Whatever rand() returns (here up to a RAND_MAX far above 32767), the draws stay in range:
    // every address survives a long run of shuffles.
    CZQIPAddressList l;
    for (int i = 0; i < 300; ++i) {
        l.Reinit("multi.test;a.test;b.test;multi.test", 1);
        auto v = Drain(l);
        std::multiset<uint32_t> got(v.begin(), v.end());
        std::multiset<uint32_t> want{Ip("10.1.0.1"), Ip("10.1.0.2"), Ip("10.1.0.3"), Ip("10.0.0.1"),
                                     Ip("10.0.0.2"), Ip("10.1.0.1"), Ip("10.1.0.2"), Ip("10.1.0.3")};
        ASSERT_EQ(got, want);
    }
}

TEST(AddressListSystem, DottedAndLocalNamesResolve)
{
    CZQIPAddressList l;
    l.Reinit("127.0.0.1;127.0.0.2", 0);
    EXPECT_EQ(l.GetNextAddress(false), Ip("127.0.0.1"));
    EXPECT_EQ(l.GetNextAddress(false), Ip("127.0.0.2"));
}

// The margin side of the login end to end: the mediator logs in against the fake auth server,
// then connects to worlds of the fake margin server over loopback (each world on its own
// 127.0.0.x address), through the real engine pumped as the launcher pumps it. Events and
// errors are recorded in order as "E16 E14 X8 ...": a connected link enters the state it
// serves before event 14 is posted, so the certificate check's event 16 comes first.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "libzqclientlogin/tests/logintestutil.h"
#include "libzqclientlogin/zqloginmediator.h"
#include "libzqcrypto/zqsecret.h"
#include "libzqtcp/tests/loopbackpeer.h"
#include "libzqtcp/zqthreadperclienttcpengine.h"
#include "peers/authserver/authserver.h"
#include "peers/dnsresponder/dnsresponder.h"
#include "peers/marginserver/marginserver.h"
#include "platform/clock/clock.h"
#include "platform/sockets/zqwinsock.h"

namespace {

using namespace logintest;

namespace fs = std::filesystem;
using Behaviour = zqmarginpeer::Behaviour;

// World names resolve through this table, as a hosts file would.
std::map<std::string, std::vector<std::string>> g_Hosts;
int g_Lookups = 0;  // of names in the table

bool TableResolver(const char* name, std::vector<uint32_t>& out)
{
    in_addr dotted{};
    if (inet_pton(AF_INET, name, &dotted) == 1)
    {
        out.push_back(dotted.s_addr);
        return true;
    }
    auto it = g_Hosts.find(name);
    if (it == g_Hosts.end())
        return false;
    ++g_Lookups;
    for (const std::string& dotted : it->second)
    {
        in_addr a{};
        inet_pton(AF_INET, dotted.c_str(), &a);
        out.push_back(a.s_addr);
    }
    return true;
}

// The game client's value object: the eighth operation names the packed object file's GUID.
class FakeHookValue : public IZQClientHookValue
{
public:
    ZQGUID GetGobFileGuid() override
    {
        ++m_Calls;
        return m_Guid;
    }
    ZQGUID m_Guid{};
    int m_Calls = 0;
};

class MarginLoginTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_OldDir = fs::current_path();
        m_Dir = fs::temp_directory_path() / ("zqmargin_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_Dir);
        fs::create_directories(m_Dir);
        fs::current_path(m_Dir);
        g_Hosts = {{"Amberfall", {"127.0.0.2"}}, {"Brightwater", {"127.0.0.3"}}, {"Cindermoor", {"127.0.0.4"}}};
        zqsock::SetHostResolver(&TableResolver);
        m_EngineP = std::make_unique<CZQThreadPerClientTCPEngine>(0);
        g_UsePelldockVar.SetValue(0);
        g_MarginServerDNSSuffixVar.SetValue("");
    }
    void TearDown() override
    {
        M().Logout();
        PumpUntil([this] { return !M().GetAuthConnection() && !M().HasMarginConnection() && m_EngineP->GetWorkerCount() == 0; }, 5000);
        M().RemoveObserver(&m_Observer);
        M().SetClientHooks(nullptr, nullptr, nullptr);
        m_EngineP.reset();
        M().Term();
        if (m_MarginP)
            m_MarginP->Stop();
        if (m_AuthP)
            m_AuthP->Stop();
        logintest::ResetServerSettings();
        fs::current_path(m_OldDir);
        fs::remove_all(m_Dir);
    }

    // Both servers; the margin server's listeners default to one accepting address per world.
    void StartServers(zqmarginpeer::Options margin, const zqauthpeer::Options& auth = DemoData())
    {
        m_AuthP = std::make_unique<zqauthpeer::CAuthServer>(auth);
        std::string error;
        ASSERT_TRUE(m_AuthP->Start(SourcePath("peers/authserver/keys/root_demo_private.pem"), 0, error)) << error;
        margin.data = auth;
        margin.authPublicKeyPem = m_AuthP->GetServerPublicKeyPem();
        if (margin.listeners.empty())
            margin.listeners = {{"127.0.0.2", {}}, {"127.0.0.3", {}}, {"127.0.0.4", {}}};
        m_MarginP = std::make_unique<zqmarginpeer::CMarginServer>(margin);
        ASSERT_TRUE(m_MarginP->Start(0, error)) << error;
        g_AuthServerDNSNameVar.SetValue("127.0.0.1");
        g_AuthServerPortVar.SetValue(m_AuthP->GetPort());
        g_MarginServerPortVar.SetValue(m_MarginP->GetPort());
        ASSERT_EQ(ZQ_OK, M().Init(m_EngineP.get()));
        ASSERT_EQ(0, M().AddObserver(&m_Observer));
    }

    bool PumpUntil(const std::function<bool()>& done, int limitMs = 15000)
    {
        return logintest::PumpEngine(*m_EngineP, done, limitMs);
    }
    std::string Seen() const
    {
        std::string s;
        for (const std::string& e : m_Seen)
            s += (s.empty() ? "" : " ") + e;
        return s;
    }
    void Login()
    {
        ZQLoginCredentials c{};
        std::snprintf(c.UserName, sizeof c.UserName, "player");
        std::snprintf(c.Password, sizeof c.Password, "secret");
        ASSERT_EQ(ZQ_OK, M().Login(&c));
        ASSERT_TRUE(PumpUntil([&] { return !M().IsRequestPending() && !M().GetAuthConnection(); })) << Seen();
        ASSERT_EQ("E0 E6 E5 E1", Seen());
        m_Seen.clear();
    }
    // Connects to a world and waits until the request has ended (and a closed link is gone).
    void ConnectAndSettle(uint32_t world)
    {
        M().ConnectToWorld(world);
        ASSERT_TRUE(PumpUntil([&] {
            return !M().IsRequestPending() && (M().IsMarginSessionReady() || !M().HasMarginConnection()) &&
                   !M().GetAuthConnection();
        })) << Seen();
    }

    static void Record(int isError, int event, int error, void* userP)
    {
        auto* selfP = static_cast<MarginLoginTest*>(userP);
        selfP->m_Seen.push_back(isError ? "X" + std::to_string(error) : "E" + std::to_string(event));
    }

    fs::path m_OldDir, m_Dir;
    loopback::CapturedLog m_Captured;
    std::unique_ptr<CZQThreadPerClientTCPEngine> m_EngineP;
    std::unique_ptr<zqauthpeer::CAuthServer> m_AuthP;
    std::unique_ptr<zqmarginpeer::CMarginServer> m_MarginP;
    std::vector<std::string> m_Seen;
    CZQLoginObserver_PassThrough m_Observer{nullptr, &MarginLoginTest::Record, this};
};

// The old margin link's close (E15) and a re-authentication's connect to the auth server race
// each other: where E15 falls among the auth events, or whether it has come yet, is not fixed.
std::string WithoutE15(std::string text)
{
    for (size_t at; (at = text.find(" E15")) != std::string::npos;)
        text.erase(at, 4);
    return text;
}

// A re-authentication's auth link closes (E1) while the margin session is repeated on its own
// link: the two links' events may come in either order. An E1 that comes once, after the auth
// reply (E5), is put right behind E5; anything else (none, two, one before E5) is left as it came,
// so the comparison with the expected order still fails on it.
std::string WithAuthCloseAfterReply(const std::string& text)
{
    std::vector<std::string> events;
    for (size_t at = 0; at < text.size();)
    {
        const size_t end = std::min(text.find(' ', at), text.size());
        events.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    const auto reply = std::find(events.begin(), events.end(), "E5");
    const auto closed = std::find(events.begin(), events.end(), "E1");
    if (reply == events.end() || closed == events.end() || closed < reply ||
        std::count(events.begin(), events.end(), "E1") != 1)
        return text;
    const long replyAt = reply - events.begin();
    events.erase(closed);
    events.insert(events.begin() + replyAt + 1, "E1");
    std::string out;
    for (const std::string& e : events)
        out += (out.empty() ? "" : " ") + e;
    return out;
}

TEST_F(MarginLoginTest, ConnectToWorldSecuresTheLinkAndReadiesTheSession)
{
    zqmarginpeer::Options options;
    options.udpSessionSecret = 0x01020304;
    StartServers(options);
    const uint32_t launcher = 0x00010002, client = 0x00030004;
    M().SetLauncherVersion(&launcher);
    M().SetClientVersion(&client);
    M().SetClientPatched();
    Login();

    ConnectAndSettle(1);
    EXPECT_EQ("E16 E14 E17 E18", Seen());
    EXPECT_EQ(ZQLOGINSTATE_AUTHENTICATED, M().GetCurrentStateId());
    EXPECT_EQ(ZQ_OK, M().GetLastResult());
    EXPECT_TRUE(M().IsMarginSessionReady());
    EXPECT_STREQ("Brightwater", M().GetMarginHostName().c_str());

    const zqmarginpeer::Observed seen = m_MarginP->GetObserved();
    EXPECT_EQ("127.0.0.3", seen.lastAddress);
    EXPECT_EQ("player", seen.accountName);
    EXPECT_EQ(launcher, seen.launcherVersion);
    EXPECT_EQ(client, seen.clientVersion);
    EXPECT_EQ(1, seen.clientLanguage);
    EXPECT_EQ(0xF8A8B140u, seen.marginChecksum);
    EXPECT_EQ(0xF470AF46u, seen.clientChecksum);
    EXPECT_TRUE(seen.clientIsPatched);
    EXPECT_TRUE(seen.lastError.empty()) << seen.lastError;
    // Without the client's value object and without the resource the GUID is zero.
    EXPECT_EQ(std::vector<uint8_t>(16, 0), std::vector<uint8_t>(seen.gobFileGuid, seen.gobFileGuid + 16));
    EXPECT_TRUE(m_Captured.m_Log.Contains(
        "GetGOBFileGUID(): Failed to open packed gob file resource 3e000000 to obtain guid!"));

    // The session key is the challenge's, and stays readable once the link has gone.
    EXPECT_EQ(0, std::memcmp(seen.sessionKey, M().GetMarginSessionKey(), 16));
    M().DisconnectMarginServer();
    ASSERT_TRUE(PumpUntil([] { return !M().HasMarginConnection(); }));
    EXPECT_EQ(0, std::memcmp(seen.sessionKey, M().GetMarginSessionKey(), 16));
    EXPECT_FALSE(M().IsMarginSessionReady());
}

// IgnoreHostsFileForMargin: the world's name with its suffix, unknown to the ordinary look-up, is
// resolved by the name servers (a responder of ours) to the world's listener, and the session is
// made ready there.
TEST_F(MarginLoginTest, IgnoreHostsFileForMarginAsksTheNameServers)
{
    zqdnspeer::CDnsResponder responder;
    responder.Set("brightwater.zq.test", {zqdnspeer::EAnswer::ADDRESSES, {"127.0.0.3"}});
    ASSERT_TRUE(responder.Start());
    zqdnspeer::CDnsOverride dns(responder);
    StartServers({});
    Login();
    g_MarginServerDNSSuffixVar.SetValue(".zq.test");
    g_IgnoreHostsFileForMarginVar.SetValue(1);
    ConnectAndSettle(1);
    g_IgnoreHostsFileForMarginVar.ResetToDefault();
    dns.End();
    EXPECT_EQ("E16 E14 E17 E18", Seen());
    EXPECT_TRUE(M().IsMarginSessionReady());
    const std::vector<std::string> asked = responder.GetAskedNames();
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.at(0), "brightwater.zq.test");
    EXPECT_EQ("127.0.0.3", m_MarginP->GetObserved().lastAddress);
}

// IgnoreHostsFileForMargin: an answer whose world name is an alias, with a stranger's alias and
// address listed after it, gives the world's address only, and the session is made there (nothing
// listens on the stranger's address).
TEST_F(MarginLoginTest, IgnoreHostsFileForMarginConnectsToTheAskedNamesAddressNotAStrangers)
{
    zqdnspeer::CDnsResponder responder;
    zqdnspeer::SEntry entry;
    entry.m_answer = zqdnspeer::EAnswer::RECORDS;
    entry.m_records = {{"", 5, "world.zq.test"},
                       {"world.zq.test", 1, "127.0.0.3"},
                       {"other.zq.test", 5, "stranger.zq.test"},
                       {"stranger.zq.test", 1, "127.0.0.5"}};
    responder.Set("brightwater.zq.test", entry);
    ASSERT_TRUE(responder.Start());
    zqdnspeer::CDnsOverride dns(responder);
    StartServers({});
    Login();
    g_MarginServerDNSSuffixVar.SetValue(".zq.test");
    g_IgnoreHostsFileForMarginVar.SetValue(1);
    ConnectAndSettle(1);
    g_IgnoreHostsFileForMarginVar.ResetToDefault();
    dns.End();
    EXPECT_EQ(1u, M().GetMarginAddressCount());
    EXPECT_EQ("E16 E14 E17 E18", Seen());
    EXPECT_TRUE(M().IsMarginSessionReady());
    EXPECT_EQ("127.0.0.3", m_MarginP->GetObserved().lastAddress);
}

// Logout ends the session: no copy of its auth or margin session key stays in secret storage
// (where every holder keeps them), nor in what the mediator and its session hand out, also once
// the margin link's close has come in after the logout.
TEST_F(MarginLoginTest, LogoutLeavesNoCopyOfTheSessionKeys)
{
    StartServers({});
    Login();
    uint8_t authKey[16];
    std::memcpy(authKey, M().GetSession().GetSessionKeyStorage(), 16);
    ConnectAndSettle(0);
    ASSERT_TRUE(M().IsMarginSessionReady());
    uint8_t marginKey[16];
    std::memcpy(marginKey, m_MarginP->GetObserved().sessionKey, 16);
    const uint8_t zero[16] = {};
    ASSERT_NE(0, std::memcmp(authKey, zero, 16));
    ASSERT_NE(0, std::memcmp(marginKey, zero, 16));
    ASSERT_TRUE(ZQSecretStorageHolds(authKey, 16));
    ASSERT_TRUE(ZQSecretStorageHolds(marginKey, 16));

    M().Logout();
    ASSERT_TRUE(PumpUntil([this] {
        return !M().GetAuthConnection() && !M().HasMarginConnection() && m_EngineP->GetWorkerCount() == 0;
    }));
    EXPECT_FALSE(ZQSecretStorageHolds(authKey, 16));
    EXPECT_FALSE(ZQSecretStorageHolds(marginKey, 16));
    EXPECT_EQ(0, std::memcmp(M().GetMarginSessionKey(), zero, 16));
    EXPECT_EQ(0, std::memcmp(M().GetSession().GetSessionKeyStorage(), zero, 16));
}

TEST_F(MarginLoginTest, TheClientsValueObjectNamesTheGuid)
{
    StartServers({});
    Login();
    FakeHookValue value;
    uint8_t bytes[16];
    for (int i = 0; i < 16; ++i)
        bytes[i] = uint8_t(0xA0 + i);
    value.m_Guid = ZQGUIDFromBytes(bytes);
    M().SetClientHooks(nullptr, nullptr, &value);
    ConnectAndSettle(0);
    EXPECT_EQ("E16 E14 E17 E18", Seen());
    EXPECT_EQ(1, value.m_Calls);
    const zqmarginpeer::Observed seen = m_MarginP->GetObserved();
    EXPECT_EQ(0, std::memcmp(bytes, seen.gobFileGuid, 16));
}

TEST_F(MarginLoginTest, ARedirectTriesItsAddressFirstWhileAddressesRemain)
{
    // Amberfall has two addresses, both redirecting to a third that accepts.
    g_Hosts["Amberfall"] = {"127.0.0.2", "127.0.0.3"};
    zqmarginpeer::Options options;
    Behaviour redirect{Behaviour::REDIRECT, 0, "127.0.0.5"};
    options.listeners = {{"127.0.0.2", redirect}, {"127.0.0.3", redirect}, {"127.0.0.5", {}}};
    StartServers(options);
    Login();
    g_Lookups = 0;
    ConnectAndSettle(0);
    EXPECT_EQ("E16 E14 E17 E16 E14 E17 E18", Seen());
    EXPECT_EQ(1, g_Lookups);  // the same host is not resolved again for the redirect
    EXPECT_EQ("127.0.0.5", m_MarginP->GetObserved().lastAddress);
    EXPECT_EQ(2, m_MarginP->GetObserved().sessionRequests);
    EXPECT_EQ(ZQLOGINSTATE_AUTHENTICATED, M().GetCurrentStateId());
    EXPECT_TRUE(M().IsMarginSessionReady());
}

TEST_F(MarginLoginTest, RekeyingKeepsTheLinkAndHandsOutTheNewKey)
{
    zqmarginpeer::Options options;
    options.rekey = true;
    StartServers(options);
    Login();
    ConnectAndSettle(0);
    EXPECT_EQ("E16 E14 E17 E18", Seen());
    const zqmarginpeer::Observed seen = m_MarginP->GetObserved();
    EXPECT_TRUE(seen.lastError.empty()) << seen.lastError;
    // The second challenge's key is the one in use and the one handed out.
    EXPECT_EQ(0, std::memcmp(seen.sessionKey, M().GetMarginSessionKey(), 16));
    EXPECT_TRUE(M().IsMarginSessionReady());
}

TEST_F(MarginLoginTest, ANewSessionKeyIsHandedOutWhileTheStreamKeepsItsKey)
{
    zqmarginpeer::Options options;
    options.sendNewSessionKey = true;
    StartServers(options);
    Login();
    ConnectAndSettle(0);
    // The session request and its answer still went under the challenge's key.
    EXPECT_EQ("E16 E14 E17 E18", Seen());
    const zqmarginpeer::Observed seen = m_MarginP->GetObserved();
    EXPECT_EQ(0, seen.oldKeyPackets);
    EXPECT_EQ(0, std::memcmp(seen.newSessionKey, M().GetMarginSessionKey(), 16));
    EXPECT_NE(0, std::memcmp(seen.sessionKey, M().GetMarginSessionKey(), 16));
}

TEST_F(MarginLoginTest, AnExpiredCertificateIsRenewedOnceAndTheSessionRepeated)
{
    // The auth server's clock runs two hours behind: its certificate has already expired on the
    // margin server's clock, though not on the client's view of the auth server's time.
    zqauthpeer::Options behind = DemoData();
    behind.clockSkew = -7200;
    StartServers({}, behind);
    Login();
    zqauthpeer::Options onTime = DemoData();
    m_AuthP->SetOptions(onTime);
    ConnectAndSettle(0);
    // The renewal's auth link closes (E1) while the margin session is repeated on its own link:
    // the two links' events may come in either order, so E1 is only required after E5.
    std::string seen = WithoutE15(Seen());
    const size_t closed = seen.find(" E1 ");
    ASSERT_NE(closed, std::string::npos) << seen;
    EXPECT_GT(closed, seen.find(" E5")) << seen;
    seen.erase(closed, 3);
    EXPECT_EQ("E16 E14 E17 E0 E5 E16 E14 E17 E18", seen);
    EXPECT_EQ(ZQLOGINSTATE_AUTHENTICATED, M().GetCurrentStateId());
    EXPECT_TRUE(M().IsMarginSessionReady());
    EXPECT_EQ(2, m_MarginP->GetObserved().sessionRequests);
}

// Each road that ends a margin request: its events, the error, the last result, state 3 and no
// connection left behind.
TEST_F(MarginLoginTest, EveryRefusalEndsInStateThreeWithItsError)
{
    struct Case
    {
        const char* name;
        Behaviour behaviour;
        const char* amberfallAt;  // "" = no address
        const char* seen;
        ZQRESULT result;
    };
    const Case cases[] = {
        {"refused session", {Behaviour::REFUSE, 0x0B000005, ""}, "127.0.0.2", "E16 E14 E17 X8", 0x0B000005},
        {"redirect with no address left", {Behaviour::REDIRECT, 0, "127.0.0.3"}, "127.0.0.2", "E16 E14 E17 X8",
         ZQMS_TRYANOTHERSERVER},
        {"re-authentication asked again", {Behaviour::REAUTHENTICATE, 0, ""}, "127.0.0.2",
         "E16 E14 E17 E15 E0 E5 E1 E16 E14 E17 X8", ZQAUTH_EXPIREDCERTIFICATE},
        {"certificate refused", {Behaviour::CERT_REFUSE, 0x19000000, ""}, "127.0.0.2", "E16 E14 X8", 0x19000000},
        {"connect reply without challenge", {Behaviour::CERT_NOCHALLENGE, 0, ""}, "127.0.0.2", "E16 E14 X8",
         ZQAUTH_INVALIDCERTIFICATE},
        {"nobody listening", {}, "127.0.0.9", "X6", 0},
        {"name without address", {}, "", "X6", ZQ_INVALIDPARAMS},
    };
    zqmarginpeer::Options options;
    options.listeners = {{"127.0.0.2", {}}};
    StartServers(options);
    Login();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        options.listeners = {{"127.0.0.2", c.behaviour}};
        options.data = DemoData();
        options.authPublicKeyPem = m_AuthP->GetServerPublicKeyPem();
        m_MarginP->SetOptions(options);
        if (*c.amberfallAt)
            g_Hosts["Amberfall"] = {c.amberfallAt};
        else
            g_Hosts.erase("Amberfall");
        // A different host each round, so the name is resolved again.
        M().GetMarginHostName().clear();
        m_Seen.clear();
        ConnectAndSettle(0);
        ASSERT_TRUE(PumpUntil([&] { return !M().HasMarginConnection(); }));
        // A closed link reports itself once the request has ended.
        std::string seen = Seen();
        if (seen.size() > 4 && seen.compare(seen.size() - 4, 4, " E15") == 0)
            seen.resize(seen.size() - 4);
        EXPECT_EQ(WithoutE15(c.seen), WithAuthCloseAfterReply(WithoutE15(seen)));
        EXPECT_EQ(ZQLOGINSTATE_AUTHENTICATED, M().GetCurrentStateId());
        if (c.result)
        {
            EXPECT_EQ(c.result, M().GetLastResult());
        }
        EXPECT_FALSE(M().IsMarginSessionReady());
    }
    // A world the list does not hold is never connected to.
    m_Seen.clear();
    const int before = m_MarginP->GetObserved().connections;
    M().ConnectToWorld(7);
    EXPECT_EQ("", Seen());
    EXPECT_EQ(before, m_MarginP->GetObserved().connections);
}

} // namespace

// Character requests on the margin side end to end against both fake servers over loopback:
// delete, create (name claim, then parts), load (about 40 KB in parts, in any order), the UDP
// session through doubles of the game client's hook, transport and value objects, and
// failover; then every road that ends a request, with its state and error.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <crypto++/modes.h>
#include <crypto++/twofish.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libzqclientlogin/tests/logintestutil.h"
#include "libzqclientlogin/zqloginmediator.h"
#include "libzqclientlogin/zqpelldockclient.h"
#include "libzqtcp/zqthreadperclienttcpengine.h"
#include "peers/authserver/authserver.h"
#include "peers/marginserver/marginserver.h"
#include "peers/operatorserver/operatorserver.h"
#include "platform/clock/clock.h"
#include "platform/sockets/zqwinsock.h"

namespace {

using namespace logintest;

using Options = zqmarginpeer::Options;

std::vector<std::string>* g_CallsP = nullptr;
void Call(const std::string& what)
{
    if (g_CallsP)
        g_CallsP->push_back(what);
}

// Doubles of the game client's objects (the slots they fill are pinned in loginslots_test).
class HookDouble : public IZQClientMarginHook
{
public:
    int OnMarginMessage(uint16_t id, CZQPacket*) override
    {
        Call("forward " + std::to_string(id));
        return m_ForwardResult;
    }
    void GetUDPSessionValues(uint32_t* firstP, uint32_t* secondP) override
    {
        Call("values");
        *firstP = 11;
        *secondP = 22;
    }
    int m_ForwardResult = 0;
};

struct HookHolder
{
    IZQClientMarginHook* m_HookP;
};

class TransportInfoDouble : public IZQClientTransportInfo
{
public:
    bool ReusesSessions() override { return m_Reuse; }
    bool m_Reuse = false;
};

class TransportDouble : public IZQClientTransport
{
public:
    int32_t OpenSession(int32_t flags) override
    {
        Call("open " + std::to_string(flags));
        return ++m_Handles;
    }
    void CloseSession(int32_t handle) override { Call("close " + std::to_string(handle)); }
    int32_t RequestSessionOn(int32_t handle, const CZQIPAddress& address, uint32_t a, uint32_t b,
                             uint32_t failover) override
    {
        Call("on " + std::to_string(handle) + " " + Describe(address, a, b, failover));
        return Requested();
    }
    int32_t RequestSession(const CZQIPAddress& address, uint32_t a, uint32_t b, uint32_t failover) override
    {
        Call("request " + Describe(address, a, b, failover));
        return Requested();
    }
    IZQClientTransportInfo* GetInfo() override { return &m_Info; }

    static std::string Describe(const CZQIPAddress& address, uint32_t a, uint32_t b, uint32_t failover)
    {
        in_addr in{};
        in.s_addr = address.GetAddress();
        char dotted[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &in, dotted, sizeof dotted);
        return std::string(dotted) + ":" + std::to_string(address.GetPort()) + " " + std::to_string(a) + " " +
               std::to_string(b) + " " + std::to_string(failover);
    }
    // The session info is only to be had while the request is on its way.
    int32_t Requested()
    {
        m_InfoResult = M().GetUDPSessionInfo(&m_SessionInfo, 5, 6);
        return m_Result;
    }

    TransportInfoDouble m_Info;
    int32_t m_Handles = 0;
    int32_t m_Result = 0;
    ZQRESULT m_InfoResult = ZQ_ERROR;
    ZQUDPSessionInfo m_SessionInfo{};
};

ZQLoadCharacterParams LoadParams(uint32_t index)
{
    ZQLoadCharacterParams p{};
    p.CharacterIndex = index;
    for (int i = 0; i < 11; ++i)
        std::memset(p.Digests[i], 0x10 + i, 16);
    return p;
}

class MarginCharacterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The login caches the auth server's key in the working directory: one per test.
        m_OldDir = std::filesystem::current_path();
        m_Dir = std::filesystem::temp_directory_path() /
                ("zqmarginchar_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(m_Dir);
        std::filesystem::create_directories(m_Dir);
        std::filesystem::current_path(m_Dir);
        zqsock::SetHostResolver(&DemoHostResolver);
        g_CallsP = &m_Calls;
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
        g_CallsP = nullptr;
        logintest::ResetServerSettings();
        g_PelldockHostsVar.ResetToDefault();
        m_OperatorP.reset();
        std::filesystem::current_path(m_OldDir);
        std::filesystem::remove_all(m_Dir);
    }

    // withOperator: the login goes through a fake operator service first.
    void Start(Options margin, bool withOperator = false)
    {
        if (withOperator)
        {
            zqoperatorpeer::Options o;
            zqoperatorpeer::Account player;
            player.name = "player";
            player.password = "secret";
            player.subscriptions.emplace_back();  // kind 10, active
            o.accounts.push_back(player);
            m_OperatorP = std::make_unique<zqoperatorpeer::COperatorServer>(o);
            ASSERT_TRUE(m_OperatorP->Start());
            g_PelldockHostsVar.SetValue(("127.0.0.1:" + std::to_string(m_OperatorP->GetPort())).c_str());
            g_UsePelldockVar.SetValue(1);
        }
        m_AuthP = std::make_unique<zqauthpeer::CAuthServer>(DemoData());
        std::string error;
        ASSERT_TRUE(m_AuthP->Start(SourcePath("peers/authserver/keys/root_demo_private.pem"), 0, error)) << error;
        margin.data = DemoData();
        margin.authPublicKeyPem = m_AuthP->GetServerPublicKeyPem();
        margin.listeners = {{"127.0.0.2", {}}, {"127.0.0.3", {}}, {"127.0.0.4", {}}};
        m_MarginOptions = margin;
        m_MarginP = std::make_unique<zqmarginpeer::CMarginServer>(margin);
        ASSERT_TRUE(m_MarginP->Start(0, error)) << error;
        g_AuthServerDNSNameVar.SetValue("127.0.0.1");
        g_AuthServerPortVar.SetValue(m_AuthP->GetPort());
        g_MarginServerPortVar.SetValue(m_MarginP->GetPort());
        ASSERT_EQ(ZQ_OK, M().Init(m_EngineP.get()));
        ASSERT_EQ(0, M().AddObserver(&m_Observer));
        ZQLoginCredentials c{};
        std::snprintf(c.UserName, sizeof c.UserName, "player");
        std::snprintf(c.Password, sizeof c.Password, "secret");
        ASSERT_EQ(ZQ_OK, M().Login(&c));
        ASSERT_TRUE(PumpUntil([&] { return !M().IsRequestPending() && !M().GetAuthConnection(); })) << Seen();
        ASSERT_EQ(withOperator ? "E31 E0 E6 E5 E1" : "E0 E6 E5 E1", Seen());
        m_Seen.clear();
    }
    void Reconfigure(const std::function<void(Options&)>& change)
    {
        Options o = m_MarginOptions;
        change(o);
        m_MarginP->SetOptions(o);
    }
public:
    void Hooks() { M().SetClientHooks(&m_Holder, &m_Transport, nullptr); }

protected:

    bool PumpUntil(const std::function<bool()>& done, int limitMs = 15000)
    {
        return logintest::PumpEngine(
            *m_EngineP,
            [&] {
                // The launcher's frame also updates the operator client; the fake service runs here.
                M().UpdatePelldockClient();
                if (m_OperatorP)
                    m_OperatorP->Pump();
                return done();
            },
            limitMs);
    }
    // The same with the time of the steady clock, for tests that hold the clock seam still.
    bool PumpRealTime(const std::function<bool()>& done, int limitMs = 15000)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        while (std::chrono::steady_clock::now() < until)
        {
            M().UpdatePelldockClient();
            m_EngineP->RunCompletedOperationQueue();
            if (done())
                return true;
            m_EngineP->WaitForCompletedOps(10);
        }
        return done();
    }
    // Logged in, character 0 loaded and its UDP session established: ready to play.
    void StartReadyToPlay()
    {
        Options o;
        o.udpReplyStatus = 0;
        Start(o);
        Hooks();
        const ZQLoadCharacterParams params = LoadParams(0);
        M().LoadCharacter(&params);
        Settle();
        ASSERT_EQ(ZQLOGINSTATE_READYTOPLAY, M().GetCurrentStateId()) << Seen();
    }
    // Until the request rests and the margin link (when closed) has reported itself.
    void Settle()
    {
        ASSERT_TRUE(PumpUntil([&] {
            return !M().IsRequestPending() && !M().GetAuthConnection() &&
                   (M().IsMarginSessionReady() || !M().HasMarginConnection());
        })) << Seen();
    }
    std::string Seen() const
    {
        std::string s;
        for (const std::string& e : m_Seen)
            s += (s.empty() ? "" : " ") + e;
        return s;
    }
    std::string Calls() const
    {
        std::string s;
        for (const std::string& e : m_Calls)
            s += (s.empty() ? "" : "; ") + e;
        return s;
    }
    static void Record(int isError, int event, int error, void* userP)
    {
        auto* selfP = static_cast<MarginCharacterTest*>(userP);
        selfP->m_Seen.push_back(isError ? "X" + std::to_string(error) : "E" + std::to_string(event));
        if (selfP->m_OnRecord)
            selfP->m_OnRecord(isError ? -1 - error : event);
    }

    std::filesystem::path m_OldDir, m_Dir;
    std::unique_ptr<CZQThreadPerClientTCPEngine> m_EngineP;
    std::unique_ptr<zqauthpeer::CAuthServer> m_AuthP;
    std::unique_ptr<zqmarginpeer::CMarginServer> m_MarginP;
    std::unique_ptr<zqoperatorpeer::COperatorServer> m_OperatorP;
    Options m_MarginOptions;
    std::vector<std::string> m_Seen, m_Calls;
    // Runs inside the observer's callback: the event, or -1 - error.
    std::function<void(int)> m_OnRecord;
    HookDouble m_Hook;
    HookHolder m_Holder{&m_Hook};
    TransportDouble m_Transport;
    CZQLoginObserver_PassThrough m_Observer{nullptr, &MarginCharacterTest::Record, this};
};

TEST_F(MarginCharacterTest, LoadInAnyOrderThenTheUDPSessionAndFailover)
{
    Options o;
    o.order = Options::SHUFFLED;
    o.udpReplyStatus = 0;
    Start(o);
    Hooks();
    // A session on another world does not serve the load: it goes to the character's world.
    M().ConnectToWorld(0);
    Settle();
    ASSERT_TRUE(M().IsMarginSessionReady()) << Seen();
    m_Seen.clear();
    const ZQLoadCharacterParams params = LoadParams(1);  // Brenna, on Brightwater
    M().LoadCharacter(&params);
    Settle();
    EXPECT_EQ("127.0.0.3", m_MarginP->GetObserved().lastAddress);
    // A state is entered before its event is posted, so a request's "sent" event comes before
    // the event of the step that led to it; 24 then 15: the established session closes the link.
    EXPECT_EQ("E16 E14 E17 E9 E18 E23 E11 E24 E15", Seen());
    EXPECT_EQ(ZQLOGINSTATE_READYTOPLAY, M().GetCurrentStateId());

    const zqmarginpeer::Observed seen = m_MarginP->GetObserved();
    EXPECT_EQ(1002u, seen.lastCharacterId);
    EXPECT_EQ(0, std::memcmp(params.Digests, seen.lastDigests, sizeof params.Digests));
    EXPECT_GT(seen.characterBytesSent, 39000u);

    ZQLoadedCharacter* c = M().GetLoadedCharacter();
    EXPECT_STREQ("Brenna", c->m_Name);
    EXPECT_EQ(1002u, c->m_CharacterID);
    EXPECT_EQ(2u, c->m_World);
    uint16_t size = 0;
    const auto* type3 = static_cast<const uint8_t*>(M().GetCharacterData3(&size));
    ASSERT_EQ(6000, size);
    bool same = true;
    for (size_t i = 0; i < size; ++i)
        same = same && type3[i] == zqmarginpeer::CharacterByte(1002, 3, i);
    EXPECT_TRUE(same);
    EXPECT_TRUE(M().HasCharacterData11());
    M().GetCharacterData12(&size);
    EXPECT_EQ(8000, size);
    M().GetCharacterData2(&size);
    EXPECT_EQ(200, size);
    EXPECT_EQ(zqmarginpeer::CharacterByte(1002, 2, 0), static_cast<const uint8_t*>(M().GetCharacterFixedData())[0]);
    EXPECT_EQ(1002u, M().GetCharacterValue());
    EXPECT_EQ("loaded text", *M().GetCharacterText());

    // The transport was asked on the world's address at the part's port.
    EXPECT_EQ("values; request 127.0.0.3:7000 11 22 0", Calls());
    ASSERT_EQ(ZQ_OK, m_Transport.m_InfoResult);
    EXPECT_EQ(1002u, m_Transport.m_SessionInfo.GlobalCharacterId);
    EXPECT_EQ(5u, m_Transport.m_SessionInfo.ValueA);
    EXPECT_EQ(6u, m_Transport.m_SessionInfo.ValueB);
    // One Twofish-CBC block under a zero IV and the margin session key.
    uint8_t plain[16];
    const uint8_t zeroIv[16] = {};
    CryptoPP::CBC_Mode<CryptoPP::Twofish>::Decryption cbc(seen.sessionKey, 16, zeroIv);
    cbc.ProcessData(plain, m_Transport.m_SessionInfo.SecretBlock, 16);
    uint32_t secret = 0;
    std::memcpy(&secret, plain, 4);
    EXPECT_EQ(o.udpSessionSecret, secret);
    EXPECT_EQ(ZQLO_CHARACTERNOTREADY, M().GetUDPSessionInfo(&m_Transport.m_SessionInfo, 1, 2));

    // Failover reconnects, asks again and hands the new port and the value to the transport.
    m_Seen.clear();
    m_Calls.clear();
    ASSERT_EQ(ZQ_OK, M().StartFailover(77));
    Settle();
    EXPECT_EQ("E16 E14 E17 E25 E18 E23 E26 E24 E15", Seen());
    EXPECT_EQ("values; request 127.0.0.3:7100 11 22 77", Calls());
    EXPECT_EQ(ZQLOGINSTATE_READYTOPLAY, M().GetCurrentStateId());
    EXPECT_EQ(1, m_MarginP->GetObserved().failoverRequests);
}

TEST_F(MarginCharacterTest, AReusingTransportClosesItsLastSessionFirst)
{
    Options o;
    o.order = Options::FINAL_FIRST;
    o.udpReplyStatus = 0;
    Start(o);
    m_Transport.m_Info.m_Reuse = true;
    Hooks();
    const ZQLoadCharacterParams params = LoadParams(0);
    M().LoadCharacter(&params);
    Settle();
    ASSERT_EQ(ZQLOGINSTATE_READYTOPLAY, M().GetCurrentStateId()) << Seen();
    ASSERT_EQ(ZQ_OK, M().StartFailover(9));
    Settle();
    EXPECT_EQ("values; open 0; on 1 127.0.0.2:7000 11 22 0; values; close 1; open 0; on 2 127.0.0.2:7100 11 22 9",
              Calls());
}

TEST_F(MarginCharacterTest, DeleteThenCreateACharacter)
{
    Options o;
    o.udpReplyStatus = 0;
    Start(o);
    M().DeleteCharacter(0);
    Settle();
    // Resting and disconnected before the event.
    EXPECT_EQ("E16 E14 E17 E7 E18 E8 E15", Seen());
    EXPECT_EQ(ZQLOGINSTATE_AUTHENTICATED, M().GetCurrentStateId());
    EXPECT_EQ(1001u, m_MarginP->GetObserved().lastCharacterId);
    EXPECT_EQ(2, M().GetCharacterCount());  // the caller removes it
    // The server forgot him: a second delete is refused as another account's character.
    EXPECT_EQ(std::vector<uint64_t>{1001}, m_MarginP->GetObserved().deletedCharacters);
    m_Seen.clear();
    M().DeleteCharacter(0);
    Settle();
    EXPECT_NE(std::string::npos, Seen().find("X9")) << Seen();
    EXPECT_EQ(0x0B000030, M().GetLastResult());
    EXPECT_EQ(ZQLOGINSTATE_AUTHENTICATED, M().GetCurrentStateId());
    M().RemoveCharacter(0);

    Hooks();
    m_Seen.clear();
    ZQCreateCharacterParams create{};
    std::snprintf(create.CharacterName, sizeof create.CharacterName, "Newcomer");
    create.WorldIndex = 2;
    for (uint32_t i = 0; i < 8; ++i)
    {
        create.AppearanceIds[i] = 100 + i;
        create.ItemIds[i] = i + 1;  // hat 1, glasses 2, coat 3, shirt 4, gloves 5, pants 6, tights 7, shoes 8
    }
    create.TraitId = 55;
    std::snprintf(create.RealFirstName, sizeof create.RealFirstName, "Ann");
    std::snprintf(create.RealLastName, sizeof create.RealLastName, "Lee");
    create.Background = "From the coast.";
    ASSERT_EQ(ZQ_OK, M().CreateCharacter(&create));
    Settle();
    EXPECT_EQ("E16 E14 E17 E19 E18 E21 E20 E23 E22 E24 E15", Seen());
    const zqmarginpeer::Observed seen = m_MarginP->GetObserved();
    EXPECT_EQ("Newcomer", seen.claimedName);
    const uint32_t wire[17] = {100, 101, 102, 103, 104, 105, 106, 107, 1, 2, 4, 5, 3, 6, 7, 8, 55};
    EXPECT_EQ(std::vector<uint32_t>(wire, wire + 17), std::vector<uint32_t>(seen.createFields, seen.createFields + 17));
    EXPECT_EQ("From the coast.", seen.createTexts[2]);

    ASSERT_EQ(2, M().GetCharacterCount());
    EXPECT_EQ(1, M().GetSelectedCharacterIndex());
    EXPECT_STREQ("Newcomer", M().GetCharacterName(1));
    EXPECT_STREQ("Cindermoor", M().GetCharacterWorldName(1));
    ZQLoadedCharacter* c = M().GetLoadedCharacter();
    EXPECT_STREQ("Newcomer", c->m_Name);
    EXPECT_EQ(2u, c->m_World);  // the world's index
    EXPECT_EQ(0, std::memcmp(c->m_FixedPart, create.AppearanceIds, 32));
    EXPECT_STREQ("Lee", reinterpret_cast<const char*>(c->m_RecordPart + 36));
    EXPECT_TRUE(M().HasCharacterData3());
    EXPECT_TRUE(M().HasCharacterData6());
    EXPECT_FALSE(M().HasCharacterData12());
}

TEST_F(MarginCharacterTest, EveryRoadEndsInItsStateWithItsError)
{
    struct Case
    {
        const char* name;
        std::function<void(Options&)> server;
        std::function<void(MarginCharacterTest&)> request;
        int state;
        const char* outcome;  // the error among the events
        ZQRESULT result;      // 0: not checked
    };
    auto load = [](MarginCharacterTest& t) {
        t.Hooks();
        const ZQLoadCharacterParams p = LoadParams(0);
        M().LoadCharacter(&p);
    };
    // (No UDP answer after a broken load: it would land in state 3 and change the last result.)
    auto loadFault = [](Options::LoadFault f) {
        return [f](Options& o) {
            o.loadFault = f;
            o.udpReplyStatus = -1;
        };
    };
    const Case cases[] = {
        {"load refused", [](Options& o) { o.loadStatus = 5; }, load, 3, "X10", 5},
        {"final part numbered 0", loadFault(Options::FINAL_ZERO), load, 3, "X10", ZQ_ERROR},
        {"total below the parts", loadFault(Options::TOTAL_BELOW), load, 3, "X10", ZQ_ERROR},
        {"two final parts", loadFault(Options::TWO_FINALS), load, 3, "X10", ZQ_ERROR},
        // (Parts that follow a refused one are refused in state 3 in turn, each with its own result.)
        {"type past 65535 bytes", loadFault(Options::OVERLONG_TYPE), load, 3, "X10", 0},
        {"short type 2", loadFault(Options::SHORT_TYPE2), load, 3, "X10", 0},
        {"UDP session refused", [](Options& o) { o.udpReplyStatus = 0x0B000040; }, load, 3, "X13", 0x0B000040},
        {"no client objects", [](Options& o) { o.udpReplyStatus = -1; },
         [](MarginCharacterTest&) {
             M().SetClientHooks(nullptr, nullptr, nullptr);
             const ZQLoadCharacterParams p = LoadParams(0);
             M().LoadCharacter(&p);
         },
         3, "X13", ZQ_ERROR},
        {"delete refused", [](Options& o) { o.deleteStatus = 9; }, [](MarginCharacterTest&) { M().DeleteCharacter(0); },
         3, "X9", 9},
        {"name taken",
         [](Options&) {},
         [](MarginCharacterTest&) {
             ZQCreateCharacterParams c{};
             std::snprintf(c.CharacterName, sizeof c.CharacterName, "Aldric");
             ASSERT_EQ(ZQ_OK, M().CreateCharacter(&c));
         },
         3, "X11", 0x0B000031},
        {"create refused",
         [](Options& o) { o.loadStatus = 12; },
         [](MarginCharacterTest&) {
             ZQCreateCharacterParams c{};
             std::snprintf(c.CharacterName, sizeof c.CharacterName, "Other");
             ASSERT_EQ(ZQ_OK, M().CreateCharacter(&c));
         },
         3, "X12", 12},
    };
    Options o;
    o.udpReplyStatus = 0;
    Start(o);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Reconfigure([&](Options& options) {
            options.udpReplyStatus = 0;
            c.server(options);
        });
        // Each case on a new link, so that the server's options apply.
        M().DisconnectMarginServer();
        ASSERT_TRUE(PumpUntil([] { return !M().HasMarginConnection(); }));
        m_Seen.clear();
        c.request(*this);
        Settle();
        EXPECT_NE(std::string::npos, Seen().find(c.outcome)) << Seen();
        EXPECT_EQ(c.state, M().GetCurrentStateId()) << Seen();
        if (c.result)
        {
            EXPECT_EQ(c.result, M().GetLastResult());
        }
    }
    // A create with a world index past the list is refused at once.
    ZQCreateCharacterParams bad{};
    std::snprintf(bad.CharacterName, sizeof bad.CharacterName, "Nobody");
    bad.WorldIndex = 3;
    EXPECT_EQ(ZQ_INVALIDPARAMS, M().CreateCharacter(&bad));
    bad.WorldIndex = 0;
    std::memset(bad.CharacterName, 'n', sizeof bad.CharacterName);
    EXPECT_EQ(ZQ_INVALIDPARAMS, M().CreateCharacter(&bad));
}

TEST_F(MarginCharacterTest, AFailedFailoverLeavesTheGameReadyToTryAgain)
{
    StartReadyToPlay();
    Reconfigure([](Options& options) {
        options.udpReplyStatus = 0;
        options.failoverStatus = 0x0B000050;
    });
    m_Seen.clear();
    ASSERT_EQ(ZQ_OK, M().StartFailover(1));
    Settle();
    EXPECT_EQ("E16 E14 E17 E25 E18 X14", Seen());
    EXPECT_EQ(ZQLOGINSTATE_READYTOPLAY, M().GetCurrentStateId());
    EXPECT_EQ(0x0B000050, M().GetLastResult());
    Reconfigure([](Options& options) { options.udpReplyStatus = 0; });
    M().DisconnectMarginServer();
    ASSERT_TRUE(PumpUntil([] { return !M().HasMarginConnection(); }));
    m_Seen.clear();
    ASSERT_EQ(ZQ_OK, M().StartFailover(2));
    Settle();
    EXPECT_EQ("E16 E14 E17 E25 E18 E23 E26 E24 E15", Seen());
    EXPECT_EQ(ZQLOGINSTATE_READYTOPLAY, M().GetCurrentStateId());

    // A server that drops the link at every failover request is tried a few times, then the
    // failover ends with its error and the game may try again.
    Reconfigure([](Options& options) { options.failoverStatus = Options::kCloseOnFailover; });
    m_Seen.clear();
    const int before = m_MarginP->GetObserved().failoverRequests;
    ASSERT_EQ(ZQ_OK, M().StartFailover(3));
    Settle();
    EXPECT_EQ(ZQLOGINSTATE_READYTOPLAY, M().GetCurrentStateId()) << Seen();
    EXPECT_EQ("X14", Seen().substr(Seen().size() - 3)) << Seen();
    EXPECT_EQ(4, m_MarginP->GetObserved().failoverRequests - before);
}

TEST_F(MarginCharacterTest, OperatorPlaySessionTravelsWithTheLoad)
{
    Options o;
    o.udpReplyStatus = 0;
    Start(o, true);
    Hooks();
    const std::string operatorSession = M().GetLoginCredentials()->PelldockSessionId.c_str();
    ASSERT_FALSE(operatorSession.empty());
    ASSERT_TRUE(M().RequestPlaySession());
    ASSERT_TRUE(PumpUntil([] { return M().GetPelldockClient() == nullptr; })) << Seen();
    EXPECT_EQ("E32 E33", Seen());
    const std::string playSession = m_OperatorP->GetOptions().playSession;
    EXPECT_EQ(playSession, M().GetPlaySessionId().c_str());
    m_Seen.clear();
    const ZQLoadCharacterParams params = LoadParams(0);
    M().LoadCharacter(&params);
    Settle();
    EXPECT_EQ(ZQLOGINSTATE_READYTOPLAY, M().GetCurrentStateId()) << Seen();
    EXPECT_EQ(playSession, m_MarginP->GetObserved().lastSessionId);
    // The play session, not the operator's login session.
    EXPECT_NE(operatorSession, playSession);
}

TEST_F(MarginCharacterTest, LogoutLeavesNothingOfTheListsToTheNextOperatorLogin)
{
    Options o;
    o.udpReplyStatus = 0;
    Start(o, true);
    ASSERT_GT(M().GetCharacterCount(), 0);
    M().Logout();
    // The next account's operator login is under way (states 15 to 19): nothing of the last
    // account is to be read, and no request runs on the account that has gone.
    ZQLoginCredentials c{};
    std::snprintf(c.UserName, sizeof c.UserName, "other");
    std::snprintf(c.Password, sizeof c.Password, "pass");
    ASSERT_EQ(ZQ_OK, M().Login(&c));
    const int state = M().GetCurrentStateId();
    ASSERT_GE(state, ZQLOGINSTATE_PELLDOCKCONNECTPENDING);
    EXPECT_EQ(0, M().GetCharacterCount());
    EXPECT_EQ(0, M().GetWorldCount());
    EXPECT_EQ(nullptr, M().GetCharacter(0));
    EXPECT_EQ(nullptr, M().GetCharacterName(0));
    EXPECT_EQ(nullptr, M().GetWorldName(0));
    EXPECT_EQ(7, M().GetCharacterStatus(0));
    const ZQLoadCharacterParams params = LoadParams(0);
    M().LoadCharacter(&params);
    M().DeleteCharacter(0);
    M().ConnectToWorld(0);
    EXPECT_EQ(state, M().GetCurrentStateId());
}

TEST_F(MarginCharacterTest, ANewLoadOrCreateStartsFromAnEmptyCharacter)
{
    StartReadyToPlay();
    ZQLoadedCharacter* c = M().GetLoadedCharacter();
    ASSERT_TRUE(M().HasCharacterValue());
    ASSERT_FALSE(M().GetCharacterText()->empty());

    // The created character has no type 13 and only some fields of type 2: the rest is as new.
    ZQCreateCharacterParams create{};
    std::snprintf(create.CharacterName, sizeof create.CharacterName, "Fresh");
    create.WorldIndex = 0;
    ZQLoadedCharacter blank;
    M().DisconnectMarginServer();
    ASSERT_TRUE(PumpUntil([] { return !M().HasMarginConnection(); }));
    ASSERT_EQ(ZQLO_ALREADYLOGGEDIN, M().CreateCharacter(&create));
    M().ChangeState(ZQLOGINSTATE_AUTHENTICATED);
    ASSERT_EQ(ZQ_OK, M().CreateCharacter(&create));
    Settle();
    ASSERT_EQ(ZQLOGINSTATE_READYTOPLAY, M().GetCurrentStateId()) << Seen();
    EXPECT_STREQ("Fresh", c->m_Name);
    EXPECT_FALSE(M().HasCharacterValue());
    EXPECT_EQ("", *M().GetCharacterText());
    EXPECT_EQ(blank.m_ExtraByte, c->m_ExtraByte);
    uint16_t rest = 1;
    M().GetCharacterData2(&rest);
    EXPECT_EQ(0, rest);
    // Past the three texts and the bytes the server sets, the record part is as constructed.
    EXPECT_EQ(0, std::memcmp(blank.m_RecordPart + 1100, c->m_RecordPart + 1100, 24));
    EXPECT_EQ(0, std::memcmp(blank.m_RecordPart + 600, c->m_RecordPart + 600, 400));
    EXPECT_EQ(0, std::memcmp(blank.m_ItemBlock, c->m_ItemBlock, sizeof blank.m_ItemBlock));
}

TEST_F(MarginCharacterTest, ALoadAskedForInsideThePlayGrantRuns)
{
    Options o;
    o.udpReplyStatus = 0;
    Start(o, true);
    Hooks();
    m_OnRecord = [](int event) {
        if (event != ZQLOGINEVENT_PLAYGRANTED)
            return;
        const ZQLoadCharacterParams params = LoadParams(0);
        M().LoadCharacter(&params);
    };
    ASSERT_TRUE(M().RequestPlaySession());
    ASSERT_TRUE(PumpUntil([] { return M().GetCurrentStateId() == ZQLOGINSTATE_READYTOPLAY; })) << Seen();
    m_OnRecord = nullptr;
    EXPECT_EQ(1, m_MarginP->GetObserved().loadRequests);
    EXPECT_EQ(m_OperatorP->GetOptions().playSession, m_MarginP->GetObserved().lastSessionId);
}

// A request whose failure is known inside the call still reaches a wait that registers after
// the call, as the launcher's waits do.
TEST_F(MarginCharacterTest, AFailureKnownAtOnceReachesTheWaitThatFollows)
{
    struct Case
    {
        const char* name;
        std::function<void()> request;
        int awaited;
        int error;
    };
    const ZQLoadCharacterParams pastCount = LoadParams(50);
    const Case cases[] = {
        {"a world without an address",
         [] {
             zqsock::SetHostResolver([](const char*, std::vector<uint32_t>&) { return false; });
             M().ConnectToWorld(1);
         },
         ZQLOGINEVENT_MARGINSESSIONREADY, ZQLOGINERROR_MARGINCONNECTFAILED},
        {"a world past the count", [] { M().ConnectToWorld(50); }, ZQLOGINEVENT_MARGINSESSIONREADY,
         ZQLOGINERROR_MARGINCONNECTFAILED},
        {"a load past the count", [&] { M().LoadCharacter(&pastCount); }, ZQLOGINEVENT_CHARACTERLOADED,
         ZQLOGINERROR_LOADCHARACTERFAILED},
        {"a delete past the count", [] { M().DeleteCharacter(50); }, ZQLOGINEVENT_CHARACTERDELETED,
         ZQLOGINERROR_DELETECHARACTERFAILED},
    };
    Start(Options{});
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        c.request();
        CZQEvilBlockingLoginObserver blocking(m_EngineP.get(), 10.0f);
        const uint64_t start = zqplatform::GetTickCount64();
        EXPECT_NE(ZQLO_SERVERREQUESTTIMEDOUT, blocking.WaitForEvent(c.awaited, false));
        EXPECT_EQ(c.error, blocking.GetLastError());
        EXPECT_LT(zqplatform::GetTickCount64() - start, 5000u);
        EXPECT_EQ(ZQLOGINSTATE_AUTHENTICATED, M().GetCurrentStateId());
        zqsock::SetHostResolver(&DemoHostResolver);
    }
}

// A server that takes a request and says nothing more: each step of a request has its time
// (LoginRequestTimeout, 30 s), after which it ends with ZQLO_SERVERREQUESTTIMEDOUT in the
// state its failure leads to. The time passes on the clock seam.
TEST_F(MarginCharacterTest, ASilentServerEndsTheRequestAtItsDeadline)
{
    struct Case
    {
        const char* name;
        std::function<void(Options&, zqauthpeer::Options&)> servers;
        std::function<void()> request;
        int waitingState;
        int state;
        const char* error;
    };
    ZQCreateCharacterParams create{};
    std::snprintf(create.CharacterName, sizeof create.CharacterName, "Quiet");
    const ZQLoadCharacterParams load = LoadParams(0);
    const ZQLoginCredentials credentials = Credentials("player", "secret");
    const Case cases[] = {
        {"delete", [](Options& o, zqauthpeer::Options&) { o.deleteStatus = -1; }, [] { M().DeleteCharacter(0); },
         ZQLOGINSTATE_DELETECHARACTERPENDING, ZQLOGINSTATE_AUTHENTICATED, "X9"},
        {"name claim", [](Options& o, zqauthpeer::Options&) { o.claimStatus = -1; },
         [&] { ASSERT_EQ(ZQ_OK, M().CreateCharacter(&create)); }, ZQLOGINSTATE_CLAIMNAMEPENDING,
         ZQLOGINSTATE_AUTHENTICATED, "X11"},
        {"UDP session after the load", [](Options& o, zqauthpeer::Options&) { o.udpReplyStatus = -1; },
         [&] {
             Hooks();
             M().LoadCharacter(&load);
         },
         ZQLOGINSTATE_UDPSESSIONPENDING, ZQLOGINSTATE_AUTHENTICATED, "X13"},
        {"world-list refresh",
         [](Options&, zqauthpeer::Options& a) { a.fault = {zqauthpeer::Fault::SILENCE, 53, 0}; },
         [] { ASSERT_EQ(ZQ_OK, M().RequestWorldList(true)); }, ZQLOGINSTATE_WORLDLISTPENDING, ZQLOGINSTATE_IDLE,
         "X1"},
        {"auth handshake",
         [](Options&, zqauthpeer::Options& a) { a.fault = {zqauthpeer::Fault::SILENCE, 8, 0}; },
         [&] {
             M().Logout();
             ASSERT_EQ(ZQ_OK, M().Login(&credentials));
         },
         ZQLOGINSTATE_AUTHENTICATEPENDING, ZQLOGINSTATE_IDLE, "X4"},
        // A margin server that takes the connection and then says nothing during the handshake:
        // first to the certificate, then (the link secured) to the session request.
        {"certificate check",
         [](Options& o, zqauthpeer::Options&) { o.listeners[0].behaviour.kind = zqmarginpeer::Behaviour::CERT_SILENT; },
         [] { M().ConnectToWorld(0); }, ZQLOGINSTATE_CERTIFICATECHECK, ZQLOGINSTATE_AUTHENTICATED, "X8"},
        {"margin handshake",
         [](Options& o, zqauthpeer::Options&) {
             o.listeners[0].behaviour.kind = zqmarginpeer::Behaviour::SESSION_SILENT;
         },
         [] { M().ConnectToWorld(0); }, ZQLOGINSTATE_MARGINHANDSHAKEPENDING, ZQLOGINSTATE_AUTHENTICATED, "X8"},
    };
    Start(Options{});
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Options margin = m_MarginOptions;
        zqauthpeer::Options auth = DemoData();
        c.servers(margin, auth);
        m_MarginP->SetOptions(margin);
        m_AuthP->SetOptions(auth);
        M().DisconnectMarginServer();
        ASSERT_TRUE(PumpUntil([] { return !M().HasMarginConnection() && !M().GetAuthConnection(); }));
        // Standing at the real time, so that certificates read as they do for the servers.
        zqplatform::CZQManualClock clock(zqplatform::GetTickCount64(), zqplatform::GetSystemTimeMs());
        clock.SetAdvanceOnSleep(false);
        zqplatform::CZQScopedClock scoped(&clock);
        m_Seen.clear();
        c.request();
        // Real time for the servers to take the request (the seam's clock stands still).
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (M().GetCurrentStateId() != c.waitingState && std::chrono::steady_clock::now() < until)
        {
            M().UpdatePelldockClient();
            m_EngineP->RunCompletedOperationQueue();
            m_EngineP->WaitForCompletedOps(10);
        }
        ASSERT_EQ(c.waitingState, M().GetCurrentStateId()) << Seen();
        for (int i = 0; i < 20; ++i)
        {
            m_EngineP->RunCompletedOperationQueue();
            m_EngineP->WaitForCompletedOps(5);
        }
        clock.Advance(29999);
        M().UpdatePelldockClient();
        EXPECT_EQ(c.waitingState, M().GetCurrentStateId()) << Seen();
        clock.Advance(2);
        M().UpdatePelldockClient();
        EXPECT_EQ(c.state, M().GetCurrentStateId()) << Seen();
        EXPECT_EQ(ZQLO_SERVERREQUESTTIMEDOUT, M().GetLastResult());
        EXPECT_EQ(c.error, Seen().substr(Seen().rfind(' ') + 1)) << Seen();
        if (c.state == ZQLOGINSTATE_IDLE)
        {
            // Back in: the next cases need an account.
            m_AuthP->SetOptions(DemoData());
            ASSERT_TRUE(PumpUntil([] { return !M().GetAuthConnection(); }));
            ASSERT_EQ(ZQ_OK, M().Login(&credentials));
            ASSERT_TRUE(PumpUntil([] { return !M().IsRequestPending() && !M().GetAuthConnection(); })) << Seen();
        }
    }
}

// A failover whose server stays silent, at the failover request or during the handshake of the
// new link, ends at the deadline as a refused failover does: the game stays ready to play and
// may try again.
TEST_F(MarginCharacterTest, ASilentFailoverEndsAtItsDeadlineReadyToTryAgain)
{
    using zqmarginpeer::Behaviour;
    StartReadyToPlay();
    struct Case
    {
        const char* name;
        std::function<void(Options&)> change;
        int waitingState;
    };
    const Case cases[] = {
        {"failover request", [](Options& o) { o.failoverStatus = -1; }, ZQLOGINSTATE_FAILOVERPENDING},
        {"certificate check", [](Options& o) { o.listeners[0].behaviour.kind = Behaviour::CERT_SILENT; },
         ZQLOGINSTATE_CERTIFICATECHECK},
        {"margin handshake", [](Options& o) { o.listeners[0].behaviour.kind = Behaviour::SESSION_SILENT; },
         ZQLOGINSTATE_MARGINHANDSHAKEPENDING},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Reconfigure([&](Options& o) {
            o.udpReplyStatus = 0;
            c.change(o);
        });
        M().DisconnectMarginServer();
        ASSERT_TRUE(PumpUntil([] { return !M().HasMarginConnection(); }));
        zqplatform::CZQManualClock clock(zqplatform::GetTickCount64(), zqplatform::GetSystemTimeMs());
        clock.SetAdvanceOnSleep(false);
        zqplatform::CZQScopedClock scoped(&clock);
        m_Seen.clear();
        ASSERT_EQ(ZQ_OK, M().StartFailover(7));
        ASSERT_TRUE(PumpRealTime([&] { return M().GetCurrentStateId() == c.waitingState; })) << Seen();
        clock.Advance(29999);
        M().UpdatePelldockClient();
        EXPECT_EQ(c.waitingState, M().GetCurrentStateId()) << Seen();
        clock.Advance(2);
        M().UpdatePelldockClient();
        EXPECT_EQ(ZQLOGINSTATE_READYTOPLAY, M().GetCurrentStateId()) << Seen();
        EXPECT_EQ(ZQLO_SERVERREQUESTTIMEDOUT, M().GetLastResult());
        EXPECT_EQ("X14", Seen().substr(Seen().rfind(' ') + 1)) << Seen();
        // The silent link is closed, not left to the server.
        EXPECT_TRUE(PumpRealTime([] { return !M().HasMarginConnection(); })) << Seen();
    }
    // Ready to try again: with a server that answers, the failover goes through.
    Reconfigure([](Options& o) { o.udpReplyStatus = 0; });
    m_Seen.clear();
    ASSERT_EQ(ZQ_OK, M().StartFailover(8));
    Settle();
    EXPECT_EQ("E16 E14 E17 E25 E18 E23 E26 E24 E15", Seen());
}

// A world whose first address drops connection attempts (its accept queue is full): the attempt
// gives up at LoginConnectTimeout and the session goes to the world's next address.
TEST_F(MarginCharacterTest, AWorldWhoseFirstAddressHangsGoesToTheNext)
{
    Start(Options{});
    // A listener on 127.0.0.9 at the margin port whose queue one connection fills.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_MarginP->GetPort());
    inet_pton(AF_INET, "127.0.0.9", &address.sin_addr);
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, ::listen(listener, 0));
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    pollfd p{filler, POLLOUT, 0};
    ASSERT_EQ(1, ::poll(&p, 1, 5000));
    // The world resolves to the hanging address and the live one, in an order the list shuffles.
    zqsock::SetHostResolver([](const char* name, std::vector<uint32_t>& out) {
        if (std::strcmp(name, "Amberfall") != 0)
            return DemoHostResolver(name, out);
        in_addr a{};
        inet_pton(AF_INET, "127.0.0.9", &a);
        out.push_back(a.s_addr);
        inet_pton(AF_INET, "127.0.0.2", &a);
        out.push_back(a.s_addr);
        return true;
    });

    zqplatform::CZQManualClock clock(zqplatform::GetTickCount64(), zqplatform::GetSystemTimeMs());
    clock.SetAdvanceOnSleep(false);
    zqplatform::CZQScopedClock scoped(&clock);
    // The list is tried in turn: at most one round lands on the live address first; the next
    // starts at the hanging one.
    bool hung = false;
    for (int round = 0; round < 2 && !hung; ++round)
    {
        m_Seen.clear();
        M().ConnectToWorld(0);
        PumpRealTime([] { return M().IsMarginSessionReady(); }, 500);
        if (M().IsMarginSessionReady())
        {
            M().DisconnectMarginServer();
            ASSERT_TRUE(PumpRealTime([] { return !M().HasMarginConnection(); }));
            continue;
        }
        hung = true;
        ASSERT_EQ(ZQLOGINSTATE_MARGINCONNECTPENDING, M().GetCurrentStateId()) << Seen();
        const int connections = m_MarginP->GetObserved().connections;
        clock.Advance(9999);
        M().UpdatePelldockClient();
        EXPECT_EQ(ZQLOGINSTATE_MARGINCONNECTPENDING, M().GetCurrentStateId()) << Seen();
        clock.Advance(2);
        M().UpdatePelldockClient();
        ASSERT_TRUE(PumpRealTime([] { return M().IsMarginSessionReady(); })) << Seen();
        EXPECT_EQ("E16 E14 E17 E18", Seen());
        EXPECT_EQ(connections + 1, m_MarginP->GetObserved().connections);
        EXPECT_EQ("127.0.0.2", m_MarginP->GetObserved().lastAddress);
    }
    EXPECT_TRUE(hung);
    ::close(filler);
    ::close(listener);
}

} // namespace

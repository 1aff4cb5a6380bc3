// The login mediator end to end against the fake auth server over loopback, through the real
// engine pumped as the launcher pumps it: events and errors in order, the lists, every refusal,
// several addresses, the world-list refresh, the blocking observer and the request table.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libzqclientlogin/tests/logintestutil.h"
#include "libzqclientlogin/zqloginmediator.h"
#include "libzqmessages/authservermessages.h"
#include "libzqtcp/tests/loopbackpeer.h"
#include "libzqtcp/zqthreadperclienttcpengine.h"
#include "peers/authserver/authserver.h"
#include "peers/dnsresponder/dnsresponder.h"
#include "platform/clock/clock.h"

namespace {

using namespace logintest;

namespace fs = std::filesystem;

// The mediator outlives each test, so SetUp and TearDown must form a full pair: whatever one test
// registers, sets or connects is undone before the next. RefusalsEndInOneErrorWithTheReason also
// calls the pair by hand between its cases.
class LoginTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The old directory is noted before the change, so that TearDown can go back to it and
        // then delete the test's own.
        m_OldDir = fs::current_path();
        m_Dir = fs::temp_directory_path() / ("zqlogin_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_Dir);
        fs::create_directories(m_Dir);
        fs::current_path(m_Dir);
        // An engine without queue threads does its work only when pumped, so m_Seen is filled on
        // the test's thread and needs no lock.
        m_EngineP = std::make_unique<CZQThreadPerClientTCPEngine>(0);
        g_UsePelldockVar.SetValue(0);
        g_AuthServerPortVar.SetValue(0);
    }
    void TearDown() override
    {
        // The launcher's exit order: disconnect and wait, the engine, then Term.
        M().Logout();
        // Waits for the link to be gone and for the engine's workers to have finished, because the
        // engine is destroyed right after.
        PumpUntil([this] { return !M().GetAuthConnection() && m_EngineP->GetWorkerCount() == 0; }, 5000);
        // m_Observer belongs to the fixture and writes into m_Seen, so the mediator must let go of
        // it before the fixture ends.
        M().RemoveObserver(&m_Observer);
        m_EngineP.reset();
        M().Term();
        // The pointer is kept after Stop. After the last case of
        // RefusalsEndInOneErrorWithTheReason, the framework's own TearDown therefore stops the
        // same server a second time.
        if (m_ServerP)
            m_ServerP->Stop();
        g_AuthServerDNSNameVar.ResetToDefault();
        g_AuthServerPortVar.ResetToDefault();
        g_UsePelldockVar.ResetToDefault();
        fs::current_path(m_OldDir);
        fs::remove_all(m_Dir);
    }

    // The server starts first because its port is known only then. The hosts text may name several
    // addresses separated by semicolons; all are used with that one port.
    void StartServer(const zqauthpeer::Options& options, const char* hosts = "127.0.0.1")
    {
        m_ServerP = std::make_unique<zqauthpeer::CAuthServer>(options);
        std::string error;
        ASSERT_TRUE(m_ServerP->Start(SourcePath("peers/authserver/keys/root_demo_private.pem"), 0, error)) << error;
        InitMediator(hosts, m_ServerP->GetPort());
    }
    void InitMediator(const char* hosts, uint16_t port)
    {
        g_AuthServerDNSNameVar.SetValue(hosts);
        g_AuthServerPortVar.SetValue(port);
        ASSERT_EQ(ZQ_OK, M().Init(m_EngineP.get()));
        // AddObserver answers 0 for a new observer and 1 for one already registered, so this also
        // shows that no earlier test left it behind.
        ASSERT_EQ(0, M().AddObserver(&m_Observer));
    }

    bool PumpUntil(const std::function<bool()>& done, int limitMs = 15000)
    {
        return logintest::PumpEngine(*m_EngineP, done, limitMs);
    }
    // This is a substring search: waiting for "X1" is also satisfied by "X15". Tests that need the
    // exact history compare the whole of Seen() afterwards.
    bool PumpUntilSeen(const std::string& what, int limitMs = 15000)
    {
        return PumpUntil([&] { return Seen().find(what) != std::string::npos; }, limitMs);
    }
    // What the observer was told so far, as "E0 E6 X4 ...".
    std::string Seen() const
    {
        std::string s;
        for (const std::string& e : m_Seen)
            s += (s.empty() ? "" : " ") + e;
        return s;
    }
    // Logs in and waits for the auth link to close after the reply.
    void LoginAndSettle(const char* user, const char* password)
    {
        ZQLoginCredentials c = Credentials(user, password);
        ASSERT_EQ(ZQ_OK, M().Login(&c));
        // The request ends before the link closes, so waiting for the request alone could return
        // before the final E1 is recorded.
        ASSERT_TRUE(PumpUntil([&] { return !M().IsRequestPending() && !M().GetAuthConnection(); })) << Seen();
    }

    // A static function has no object of its own, so the fixture comes back through userP. Of the
    // two numbers only the one that isError selects is recorded.
    static void Record(int isError, int event, int error, void* userP)
    {
        auto* selfP = static_cast<LoginTest*>(userP);
        selfP->m_Seen.push_back(isError ? "X" + std::to_string(error) : "E" + std::to_string(event));
    }

    fs::path m_OldDir, m_Dir;
    loopback::CapturedLog m_Captured;
    std::unique_ptr<CZQThreadPerClientTCPEngine> m_EngineP;
    std::unique_ptr<zqauthpeer::CAuthServer> m_ServerP;
    std::vector<std::string> m_Seen;
    CZQLoginObserver_PassThrough m_Observer{nullptr, &LoginTest::Record, this};
};

// IgnoreHostsFileForAuth: the auth name, unknown to the hosts file, is resolved by the name
// servers (a responder of ours) to the fake server's address, and the login goes through.
TEST_F(LoginTest, IgnoreHostsFileForAuthAsksTheNameServers)
{
    zqdnspeer::CDnsResponder responder;
    responder.Set("auth.zq.test", {zqdnspeer::EAnswer::ADDRESSES, {"127.0.0.1"}});
    ASSERT_TRUE(responder.Start());
    // The override is needed only while Init resolves the name. It is ended before the login,
    // which then uses the address the mediator already holds.
    zqdnspeer::CDnsOverride dns(responder);
    // The flag must be set before StartServer, since that runs the Init which reads it; it is put
    // back as soon as Init is done.
    g_IgnoreHostsFileForAuthVar.SetValue(1);
    StartServer(DemoData(), "auth.zq.test");
    g_IgnoreHostsFileForAuthVar.ResetToDefault();
    dns.End();
    EXPECT_EQ(1u, M().GetAuthAddressCount());
    // Shows that the name server was really asked; with an empty list of names, at(0) throws and
    // the test fails.
    EXPECT_EQ(responder.GetAskedNames().at(0), "auth.zq.test");
    LoginAndSettle("player", "secret");
    EXPECT_EQ("E0 E6 E5 E1", Seen());
}

// IgnoreHostsFileForAuth: an answer that lists a stranger's address after the auth name's own
// gives the auth name's address only, and the login goes to it (nothing listens on the stranger's).
TEST_F(LoginTest, IgnoreHostsFileForAuthConnectsToTheAskedNamesAddressNotAStrangers)
{
    zqdnspeer::CDnsResponder responder;
    zqdnspeer::SEntry entry;
    entry.m_answer = zqdnspeer::EAnswer::RECORDS;
    entry.m_records = {{"", 1, "127.0.0.1"}, {"stranger.zq.test", 1, "127.0.0.5"}};
    responder.Set("auth.zq.test", entry);
    ASSERT_TRUE(responder.Start());
    zqdnspeer::CDnsOverride dns(responder);
    g_IgnoreHostsFileForAuthVar.SetValue(1);
    StartServer(DemoData(), "auth.zq.test");
    g_IgnoreHostsFileForAuthVar.ResetToDefault();
    dns.End();
    // The login alone would not prove the point, as it could succeed through the first address
    // even if the stranger's had been kept. A count of one shows that it was dropped.
    EXPECT_EQ(1u, M().GetAuthAddressCount());
    LoginAndSettle("player", "secret");
    EXPECT_EQ("E0 E6 E5 E1", Seen());
}

// IgnoreHostsFileForAuth with a numeric address: no name server is asked (this one never answers,
// and would hold Init for its time-out and tries), and the login goes through.
TEST_F(LoginTest, IgnoreHostsFileForAuthTakesANumericAddressWithoutTheNameServers)
{
    zqdnspeer::CDnsResponder responder;
    responder.Set("127.0.0.1", {zqdnspeer::EAnswer::SILENT, {}});
    ASSERT_TRUE(responder.Start());
    zqdnspeer::CDnsOverride dns(responder, 10, 2);
    g_IgnoreHostsFileForAuthVar.SetValue(1);
    StartServer(DemoData(), "127.0.0.1");
    g_IgnoreHostsFileForAuthVar.ResetToDefault();
    dns.End();
    EXPECT_EQ(1u, M().GetAuthAddressCount());
    // The responder has a silent entry for the address, so a question would be counted here as
    // well as delay Init.
    EXPECT_EQ(0, responder.GetQueries());
    LoginAndSettle("player", "secret");
    EXPECT_EQ("E0 E6 E5 E1", Seen());
}

TEST_F(LoginTest, DirectLoginDeliversEventsInOrderAndTheLists)
{
    StartServer(DemoData());
    LoginAndSettle("player", "secret");
    // The order is connected, lists received, login complete, link closed. The lists come before
    // E5, so an observer told of the finished login can read them at once.
    EXPECT_EQ("E0 E6 E5 E1", Seen());
    EXPECT_EQ(ZQLOGINSTATE_AUTHENTICATED, M().GetCurrentStateId());
    EXPECT_STREQ("player", M().GetAccountName());
    EXPECT_STREQ("secret", M().GetPassword());
    EXPECT_FALSE(M().HasSecurIdTokencode());
    EXPECT_FALSE(M().IsAdmin());

    ASSERT_EQ(3, M().GetWorldCount());
    EXPECT_STREQ("Amberfall", M().GetWorldName(0));
    EXPECT_EQ(4, M().GetWorldStatus(2));
    EXPECT_EQ(2, M().GetWorldPopulation(0));
    // With three worlds the valid indexes are 0 to 2; index 3, the first one past the end, gives a
    // null name.
    EXPECT_EQ(nullptr, M().GetWorldName(3));
    ASSERT_EQ(2, M().GetCharacterCount());
    EXPECT_STREQ("Aldric", M().GetCharacterName(0));
    EXPECT_STREQ("Brightwater", M().GetCharacterWorldName(1));
    EXPECT_EQ(1, M().GetCharacterStatus(1));
    // With two characters index 2 is past the end: the status reader answers 7 for it, and
    // GetCharacter gives null.
    EXPECT_EQ(7, M().GetCharacterStatus(2));
    EXPECT_EQ(nullptr, M().GetCharacter(2));
    EXPECT_EQ(nullptr, M().GetCharacter(ZQ_NO_CHARACTER));

    // A second login in the same process keeps its lists and posts no second event 6.
    m_Seen.clear();
    // m_Seen is already empty here, so anything Logout reported would show up in the comparison
    // below.
    M().Logout();
    // (Logout forgets the account's lists: the next account brings its own.)
    LoginAndSettle("admin", "secret");
    // E6 comes again, since the first account's lists were dropped and this login brings new ones.
    EXPECT_EQ("E0 E6 E5 E1", Seen());
    // The admin account has no characters, so a count of 0 shows that the two of the first account
    // are gone.
    EXPECT_EQ(0, M().GetCharacterCount());
    EXPECT_TRUE(M().IsAdmin());
    EXPECT_EQ(5u, M().GetAdminLevel());
}

TEST_F(LoginTest, TokencodeFormIsStoredWithoutItsCode)
{
    StartServer(DemoData());
    LoginAndSettle("tokenuser", "secret/123456");
    EXPECT_EQ("E0 E6 E5 E1", Seen());
    EXPECT_TRUE(M().HasSecurIdTokencode());
    // The text after the slash is the tokencode: "secret/123456" is kept as "secret", and only the
    // fact that a code was given is remembered.
    EXPECT_STREQ("secret", M().GetPassword());
}

// Logout leaves no password of the account in the mediator or its session (the agent wiped its
// copy once the challenge was answered).
TEST_F(LoginTest, LogoutWipesThePasswordEverywhereItWasKept)
{
    StartServer(DemoData());
    LoginAndSettle("tokenuser", "secret/123456");
    ASSERT_STREQ("secret", M().GetPassword());
    // References to the storage are held so that the raw bytes can be looked at after Logout. An
    // empty string from GetPassword would need only its first byte cleared.
    const CZQSecretString& stored = M().GetSession().GetStoredPasswordStorage();
    const CZQSecretString& given = M().GetSession().GetPasswordStorage();
    struct Storage
    {
        const char* name;
        const char* bytesP;
        size_t size;
    };
    const Storage kept[] = {
        {"credentials", M().GetLoginCredentials()->Password, sizeof M().GetLoginCredentials()->Password},
        {"stored password", stored.GetStorage(), stored.GetCapacity()},
    };
    // Each place must hold the password before Logout; otherwise the zeros found afterwards could
    // mean that the wrong place was looked at.
    for (const Storage& s : kept)
        ASSERT_NE(std::string::npos, std::string(s.bytesP, s.size).find("secret")) << s.name;
    // The password given for the login is wiped as soon as that login is through. The whole
    // capacity is compared, so bytes left behind a terminator would be noticed.
    EXPECT_EQ(std::string(given.GetCapacity(), '\0'), std::string(given.GetStorage(), given.GetCapacity()));
    M().Logout();
    for (const Storage& s : kept)
        EXPECT_EQ(std::string(s.size, '\0'), std::string(s.bytesP, s.size)) << s.name;
    EXPECT_STREQ("", M().GetPassword());
}

TEST_F(LoginTest, RefusalsEndInOneErrorWithTheReason)
{
    // Each case changes what the user types, how the server misbehaves at one message, or one byte
    // position of the certificate. A corruptAt of -1 leaves the certificate intact.
    struct Case
    {
        const char* name;
        const char* user;
        const char* password;
        zqauthpeer::Fault fault;
        int corruptAt;
        const char* seen;
        ZQRESULT result;
    };
    // A refusal is reported with its error, and then the link's end follows as E1. When the server
    // closes while an answer is awaited, the close itself is the error X1 and no E1 follows. The
    // error number tells the stage: 2 for the key request, 4 for the authentication, 15 for the
    // certificate.
    const Case cases[] = {
        {"wrong password", "player", "wrong", {}, -1, "E0 X4 E1", ZQAS_USERNAMEPASSWORDMISMATCH},
        {"unknown account", "nobody", "secret", {}, -1, "E0 X4 E1", ZQAS_ACCOUNTDOESNOTEXIST},
        {"banned", "banned", "secret", {}, -1, "E0 X4 E1", ZQAS_ACCOUNTISBANNED},
        {"key refused", "player", "secret", {zqauthpeer::Fault::REFUSE, 6, ZQAS_INCOMPATIBLECLIENTVERSION}, -1,
         "E0 X2 E1", ZQAS_INCOMPATIBLECLIENTVERSION},
        {"auth refused", "player", "secret", {zqauthpeer::Fault::REFUSE, 8, ZQAS_ACCOUNTINUSE}, -1, "E0 X4 E1",
         ZQAS_ACCOUNTINUSE},
        {"bad certificate", "player", "secret", {}, 150, "E0 X15 E1", ZQLO_CERTVERIFYFAILED},
        {"closed at the key request", "player", "secret", {zqauthpeer::Fault::CLOSE, 6, 0}, -1, "E0 X1", ZQ_ERROR},
        {"closed at the auth request", "player", "secret", {zqauthpeer::Fault::CLOSE, 8, 0}, -1, "E0 X1", ZQ_ERROR},
        {"closed at the response", "player", "secret", {zqauthpeer::Fault::CLOSE, 10, 0}, -1, "E0 X1", ZQ_ERROR},
        {"unexpected message", "player", "secret", {zqauthpeer::Fault::UNEXPECTED, 8, 11}, -1, "E0 X4", ZQ_ERROR},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        zqauthpeer::Options o = DemoData();
        o.fault = c.fault;
        o.corruptCertificateAt = c.corruptAt;
        StartServer(o);
        m_Seen.clear();
        ZQLoginCredentials credentials = Credentials(c.user, c.password);
        ASSERT_EQ(ZQ_OK, M().Login(&credentials));
        EXPECT_TRUE(PumpUntilSeen(c.seen)) << Seen();
        PumpUntil([] { return false; }, 200);  // nothing more follows
        // Equality is needed after the substring wait: "E0 X1" is also found in "E0 X15 E1", and
        // only the full comparison tells the two apart.
        EXPECT_EQ(c.seen, Seen());
        EXPECT_EQ(c.result, M().GetLastResult());
        EXPECT_EQ(ZQLOGINSTATE_IDLE, M().GetCurrentStateId());
        if (std::string(c.name) == "banned") {
            // 4000000000 is above 2147483647, the largest signed 32-bit value, so a time that
            // passed through a signed field would not compare equal.
            EXPECT_EQ(4000000000u, M().GetBanExpiration());
        }
        // Gives the next case a new engine, server and initialised mediator. The SetUp after the
        // last case leaves a state that the framework's own TearDown can take down.
        TearDown();
        SetUp();
    }
}

TEST_F(LoginTest, SeveralAddressesWithSomeRefused)
{
    StartServer(DemoData(), "127.0.0.2;127.0.0.1;127.0.0.3");
    LoginAndSettle("player", "secret");
    // The history is the same as with a single good address: a refused address is passed over
    // without an error as long as another one answers.
    EXPECT_EQ("E0 E6 E5 E1", Seen());
    // After a success the next reconnect again has every address to try.
    m_Seen.clear();
    ASSERT_EQ(ZQ_OK, M().RequestWorldList(false));
    ASSERT_TRUE(PumpUntil([&] { return !M().IsRequestPending() && !M().GetAuthConnection(); })) << Seen();
    // The link was closed after the login, so the refresh first connects again: E27 for the
    // refresh, E0 for the connect, E29 for an unchanged list, E1 for the close.
    EXPECT_EQ("E27 E0 E29 E1", Seen());
}

TEST_F(LoginTest, EveryAddressRefusedIsOneConnectError)
{
    InitMediator("127.0.0.1;127.0.0.2", loopback::UnusedPort());
    ZQLoginCredentials c = Credentials("player", "secret");
    ASSERT_EQ(ZQ_OK, M().Login(&c));
    ASSERT_TRUE(PumpUntilSeen("X0")) << Seen();
    // X0 is reported before the link is gone, so the test pumps on until E1 has been recorded too.
    PumpUntil([] { return !M().GetAuthConnection(); }, 3000);
    EXPECT_EQ("X0 E1", Seen());
    // Any failure code will do here; what matters is that two refused addresses give a single X0.
    EXPECT_TRUE(ZQ_FAILED(M().GetLastResult()));
    EXPECT_EQ(ZQLOGINSTATE_IDLE, M().GetCurrentStateId());
}

TEST_F(LoginTest, WorldListRefreshNewAndUnchanged)
{
    StartServer(DemoData());
    LoginAndSettle("player", "secret");
    m_Seen.clear();
    // The argument marks the refresh as asked for by the user; the server's record of the request
    // confirms below that the mark was sent.
    ASSERT_EQ(ZQ_OK, M().RequestWorldList(true));
    // While the refresh reconnects (state 1) a second request is refused as the table says.
    EXPECT_EQ(ZQLO_NOTLOGGEDIN, M().RequestWorldList(true));
    ASSERT_TRUE(PumpUntil([&] { return !M().IsRequestPending() && !M().GetAuthConnection(); })) << Seen();
    EXPECT_EQ("E27 E0 E29 E1", Seen());
    EXPECT_TRUE(m_ServerP->GetObserved().manualRefresh);
    EXPECT_EQ(3, M().GetWorldCount());

    zqauthpeer::Options o = DemoData();
    // A new sequence number and a fourth world make the list differ from the one the client holds,
    // so the refresh ends in E28 instead of E29.
    o.worldStatusSeq = 8;
    o.worlds.push_back({9, "Duskhollow", 6, 0, 100, 0, false, 9});
    m_ServerP->SetOptions(o);
    m_Seen.clear();
    ASSERT_EQ(ZQ_OK, M().RequestWorldList(false));
    ASSERT_TRUE(PumpUntil([&] { return !M().IsRequestPending() && !M().GetAuthConnection(); })) << Seen();
    EXPECT_EQ("E27 E0 E28 E1", Seen());
    ASSERT_EQ(4, M().GetWorldCount());
    // Status 6 and type 0 read as invalid; population 9 is not a level.
    EXPECT_STREQ("Duskhollow", M().GetWorldName(3));
    // Values out of range are read as 0, but the entry itself stays: the world is counted and its
    // name can be read.
    EXPECT_EQ(0, M().GetWorldStatus(3));
    EXPECT_EQ(0, M().GetWorldType(3));
    EXPECT_EQ(0, M().GetWorldPopulation(3));
    // The age is counted from the list that has just arrived, not from the one the login brought.
    EXPECT_EQ(0, M().GetSecondsSinceWorldList());
}

TEST_F(LoginTest, AMalformedWorldListReplyEndsTheRefresh)
{
    StartServer(DemoData());
    LoginAndSettle("player", "secret");
    zqauthpeer::Options o = DemoData();
    // The server answers the refresh, message 53, with a message that has the right id but no
    // valid body, so it is the check of the reply's contents that must turn it down.
    o.fault = {zqauthpeer::Fault::UNEXPECTED, 53, AS_GetWorldListReply::MSGID};
    m_ServerP->SetOptions(o);
    m_Seen.clear();
    ASSERT_EQ(ZQ_OK, M().RequestWorldList(true));
    ASSERT_TRUE(PumpUntil([&] { return !M().IsRequestPending(); }, 5000)) << Seen();
    // "E27 E0 X1" is nine characters long. Only these are compared, so what the closing link may
    // add afterwards does not matter.
    EXPECT_EQ("E27 E0 X1", Seen().substr(0, 9));
    EXPECT_EQ(ZQLO_UNEXPECTEDAUTHMSG, M().GetLastResult());
    EXPECT_EQ(ZQLOGINSTATE_IDLE, M().GetCurrentStateId());
    EXPECT_TRUE(m_Captured.m_Log.Contains("Dropping received message AS_GetWorldListReply"));
}

TEST_F(LoginTest, BlockingObserverWaitsForItsEventAnErrorOrTheTimeout)
{
    zqauthpeer::Options o = DemoData();
    // The server falls silent after the client's answer to the challenge, so the login stays
    // pending and the wait can end only by its time-out.
    o.fault = {zqauthpeer::Fault::SILENCE, 10, 0};
    StartServer(o);
    {
        ZQLoginCredentials c = Credentials("player", "secret");
        ASSERT_EQ(ZQ_OK, M().Login(&c));
        // The blocking observer is given the engine because it has to pump it itself: nothing else
        // does while WaitForEvent holds the thread.
        CZQEvilBlockingLoginObserver blocking(m_EngineP.get(), 0.5f);
        EXPECT_EQ(ZQLO_SERVERREQUESTTIMEDOUT, blocking.WaitForEvent(ZQLOGINEVENT_AUTHENTICATED, true));
        // The wait left the observer set as it found it.
        EXPECT_EQ(1, M().RemoveObserver(&blocking));
        // RemoveObserver answers 1 for an observer that is not registered, and AddObserver 1 for
        // one that is. So the waiting observer has been taken out again and the fixture's is still
        // in.
        EXPECT_EQ(1, M().AddObserver(&m_Observer));
        // Also when the observer was registered before the wait.
        ASSERT_EQ(0, M().AddObserver(&blocking));
        EXPECT_EQ(ZQLO_SERVERREQUESTTIMEDOUT, blocking.WaitForEvent(ZQLOGINEVENT_AUTHENTICATED, false));
        // A result of 0 means it was still registered: the wait removes the observer only if it
        // had added it itself.
        EXPECT_EQ(0, M().RemoveObserver(&blocking));
    }
    // The silent login is still pending after both time-outs, so it is ended before the server
    // gets its normal options back.
    M().Logout();
    PumpUntil([] { return !M().GetAuthConnection(); }, 5000);

    m_ServerP->SetOptions(DemoData());
    {
        ZQLoginCredentials c = Credentials("player", "secret");
        ASSERT_EQ(ZQ_OK, M().Login(&c));
        // The long limit is not meant to be reached; the event ends the wait early.
        CZQEvilBlockingLoginObserver blocking(m_EngineP.get(), 20.0f);
        EXPECT_EQ(ZQ_OK, blocking.WaitForEvent(ZQLOGINEVENT_AUTHENTICATED, false));
    }
    PumpUntil([] { return !M().GetAuthConnection(); }, 5000);
    M().Logout();
    {
        ZQLoginCredentials c = Credentials("player", "wrong");
        ASSERT_EQ(ZQ_OK, M().Login(&c));
        CZQEvilBlockingLoginObserver blocking(m_EngineP.get(), 20.0f);
        // An error ends the wait at once, although a different event was awaited. The wait returns
        // the server's reason, and GetLastError gives the number of the error callback.
        EXPECT_EQ(ZQAS_USERNAMEPASSWORDMISMATCH, blocking.WaitForEvent(ZQLOGINEVENT_AUTHENTICATED, false));
        EXPECT_EQ(ZQLOGINERROR_LOGINREJECTED, blocking.GetLastError());
    }
}

TEST_F(LoginTest, EveryRequestEndsInExactlyOneOutcome)
{
    StartServer(DemoData());
    LoginAndSettle("player", "secret");
    // Zeroed parameters mean world 0 and character 0, which both exist, so these requests pass the
    // index checks and fail only at connecting.
    ZQLoadCharacterParams load{};
    ZQCreateCharacterParams create{};
    std::snprintf(create.CharacterName, sizeof create.CharacterName, "Newcomer");
    struct Case
    {
        const char* name;
        std::function<void()> request;
        const char* outcome;
    };
    // No world's margin server resolves here: every request ends with the connect error.
    const Case cases[] = {
        {"connect to world", [] { M().ConnectToWorld(0); }, "X6"},
        {"delete character", [] { M().DeleteCharacter(1); }, "X6"},
        {"load character", [&] { M().LoadCharacter(&load); }, "X6"},
        {"create character", [&] { ASSERT_EQ(ZQ_OK, M().CreateCharacter(&create)); }, "X6"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_Seen.clear();
        c.request();
        // The first pump waits for an outcome and the second gives a further one time to arrive,
        // so the comparison shows that there was just one.
        ASSERT_TRUE(PumpUntil([&] { return !m_Seen.empty(); }, 5000));
        PumpUntil([] { return false; }, 100);
        EXPECT_EQ(c.outcome, Seen());
        // A failed connection to a world does not cost the login: the state is authenticated
        // again, which the next case needs.
        EXPECT_EQ(ZQLOGINSTATE_AUTHENTICATED, M().GetCurrentStateId());
    }
    // Out-of-range indexes start nothing and end with their request's error on the next pump.
    m_Seen.clear();
    // The account has worlds 0 to 2 and characters 0 and 1, so 3 and 2 are the first indexes past
    // the end.
    M().ConnectToWorld(3);
    M().DeleteCharacter(2);
    load.CharacterIndex = 2;
    M().LoadCharacter(&load);
    // The calls themselves report nothing, so a caller is never called back from inside its own
    // request; the errors wait for the next pump.
    EXPECT_EQ("", Seen());
    PumpUntil([] { return false; }, 100);
    // The errors come in the order of the calls, each with its request's own number. The valid
    // requests above all gave X6 because connecting was what failed there.
    EXPECT_EQ("X6 X9 X10", Seen());
    EXPECT_EQ(ZQLOGINSTATE_AUTHENTICATED, M().GetCurrentStateId());
    EXPECT_EQ(ZQ_INVALIDPARAMS, M().GetLastResult());
}

TEST_F(LoginTest, RequestTableAndListReadersBeforeLogin)
{
    // Without an engine Init is refused, and the proper Init that follows must still succeed.
    EXPECT_EQ(ZQ_INVALIDPARAMS, M().Init(nullptr));
    InitMediator("127.0.0.1", 1);
    ZQLoginCredentials empty = Credentials("player", "");
    // An empty password is refused in the call itself, before any connection is tried, so the
    // state stays idle and no error is posted.
    EXPECT_EQ(ZQ_INVALIDPARAMS, M().Login(&empty));
    EXPECT_EQ(ZQLOGINSTATE_IDLE, M().GetCurrentStateId());
    EXPECT_EQ(ZQLO_NOTLOGGEDIN, M().RequestWorldList(false));
    ZQCreateCharacterParams create{};
    EXPECT_EQ(ZQLO_NOTLOGGEDIN, M().CreateCharacter(&create));
    EXPECT_EQ(ZQLO_NOTLOGGEDIN, M().StartFailover(1));
    EXPECT_EQ(nullptr, M().GetCharacter(255));
    // Before a login there are no characters, and every index gets the same answer as one past the
    // end of a list.
    EXPECT_EQ(7, M().GetCharacterStatus(3));
    EXPECT_EQ(0, M().GetWorldCount());
    EXPECT_EQ(nullptr, M().GetWorldName(0));
    EXPECT_FALSE(M().DisconnectAuthServer());
    ZQUDPSessionInfo info{};
    EXPECT_EQ(ZQLO_CHARACTERNOTREADY, M().GetUDPSessionInfo(&info, 1, 2));
    // InitMediator has registered the observer already, so adding it again changes nothing and
    // answers 1.
    EXPECT_EQ(1, M().AddObserver(&m_Observer));
    EXPECT_STREQ("CZQLoginMediator", M().GetImplName());
    EXPECT_EQ(&M(), ZQObserverMediator());
    // All of the refusals above were given as return values alone; none of them reached the
    // observer.
    EXPECT_EQ("", Seen());
}

TEST_F(LoginTest, CreateCharacterChecksTheWorldIndexAgainstTheCount)
{
    StartServer(DemoData());
    LoginAndSettle("player", "secret");
    ZQCreateCharacterParams create{};
    // With three worlds the count is 3 and the last valid index 2, so a check that allowed
    // equality would let this through. Unlike ConnectToWorld, CreateCharacter refuses in its
    // return value.
    create.WorldIndex = M().GetWorldCount();
    EXPECT_EQ(ZQ_INVALIDPARAMS, M().CreateCharacter(&create));
    EXPECT_EQ(ZQLOGINSTATE_AUTHENTICATED, M().GetCurrentStateId());
}

TEST_F(LoginTest, LongCredentialsAreCutAndTerminated)
{
    InitMediator("127.0.0.1", 1);
    ZQLoginCredentials c{};
    // Both fields are filled to their last byte without a terminator, so a copy that looked for
    // one would read on past the field.
    std::memset(c.UserName, 'u', sizeof c.UserName);
    std::memset(c.Password, 'p', sizeof c.Password);
    // Not terminated within their fields: the mediator copies 31 characters of each.
    g_UsePelldockVar.SetValue(1);
    ASSERT_EQ(ZQ_OK, M().Login(&c));
    // The comparison reads the stored name up to its terminator, so it checks both the cut at 31
    // characters and the zero after them.
    EXPECT_EQ(std::string(31, 'u'), M().GetLoginCredentials()->UserName);
    EXPECT_EQ(std::string(31, 'p'), M().GetLoginCredentials()->Password);
}

// An observer that removes itself when told of its first event.
struct SelfRemover : IZQLoginObserver
{
    void OnLoginEvent(int) override
    {
        // Counts before removing itself, so calls tells how many events reached it, including the
        // one during which it left.
        ++calls;
        M().RemoveObserver(this);
    }
    void OnLoginError(int) override { ++calls; }
    int calls = 0;
};

TEST_F(LoginTest, AnObserverMayRemoveItselfWhileBeingNotified)
{
    InitMediator("127.0.0.1", 1);
    // The fixture's observer is registered first, then a and b. When a drops out while being told,
    // b must still get the same event and not be skipped.
    SelfRemover a, b;
    M().AddObserver(&a);
    M().AddObserver(&b);
    M().PostEvent(ZQLOGINEVENT_AUTHCONNECTED);
    // The second event goes to the fixture's observer alone, which is why a and b stay at 1 while
    // Seen() holds two entries. No pump is needed: PostEvent has told the observers by the time it
    // returns.
    M().PostEvent(ZQLOGINEVENT_AUTHCONNECTED);
    EXPECT_EQ(1, a.calls);
    EXPECT_EQ(1, b.calls);
    EXPECT_EQ("E0 E0", Seen());
}

} // namespace

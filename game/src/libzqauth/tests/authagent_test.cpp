// The auth agent against the fake auth server over loopback, through the real
// engine and message connection: key download and cache, the root check, every
// refusal, the certificate and the key pair it delivers.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <crypto++/osrng.h>
#include <crypto++/rsa.h>

#include "libzqauth/zqauthagent.h"
#include "libzqauth/zqcertconnection.h"
#include "libzqmessages/authservermessages.h"
#include "libzqnet/packet/zqpacket.h"
#include "libzqtcp/tests/loopbackpeer.h"
#include "libzqtcp/zqtcpoperation.h"
#include "libzqtcp/zqthreadperclienttcpengine.h"
#include "peers/authserver/authserver.h"

namespace {

using namespace loopback;
namespace fs = std::filesystem;

// Agent results go into the same event list as finished operations, so this value must differ from
// the OPTYPE_ values recorded there.
constexpr int32_t kResultEvent = 100;

std::string KeyPath(const char* name)
{
    // Set the variable to an absolute path: SetUp has already changed the current directory when
    // StartServer calls this, so a relative root would be looked up inside the test's temporary
    // directory.
    const char* root = std::getenv("ZQ_SOURCE_DIR");
    return std::string(root ? root : ".") + "/peers/authserver/keys/" + name;
}

zqauthpeer::Options DemoOptions()
{
    zqauthpeer::Options o;
    o.worlds = {{1, "Amberfall", 1, 1, 100, 0, false, 2}, {2, "Brightwater", 1, 2, 100, 0, false, 1}};
    zqauthpeer::AccountEntry player;
    player.name = "player";
    player.password = "secret";
    player.adminLevel = 3;
    player.characters = {{"Aldric", 1001, 1, 1}, {"Brenna", 1002, 1, 2}};
    zqauthpeer::AccountEntry token;
    token.name = "tokenuser";
    token.password = "secret";
    // This account logs in with the code appended to the password after a slash, as in
    // "secret/123456". The refusal test uses it both without a code and with a wrong one.
    token.tokencode = "123456";
    o.accounts = {player, token};
    // The 60-character name is there for the test that needs a request too long for one encrypted
    // piece.
    o.accounts.push_back({std::string(60, 'n'), "secret", "", 0, 0, 0, false, {}});
    o.worldStatusSeq = 7;
    return o;
}

// The auth link of a login: the certificate handler first, then the agent.
class AuthLink : public CZQCertClientConnection
{
public:
    AuthLink(IZQTCPEngine* engineP, CZQAuthAgent& agent, std::function<void()> onConnected)
        : CZQCertClientConnection(engineP), m_Agent(agent), m_OnConnected(std::move(onConnected))
    {
        SetHeaderless(true, nullptr);
    }
    // A successful connect starts the agent before the event is recorded and before the base class
    // handles the operation. Reads are left out of the record, so the waiting predicate sees just
    // the connection's other operations and the agent's results.
    bool OnOperationCompleted(CZQTCPOperation* opP) override
    {
        if (opP->GetType() == OPTYPE_CONNECT && opP->GetResult() == ZQ_OK)
            m_OnConnected();
        if (opP->GetType() != OPTYPE_READ)
            m_Rec.Add(opP->GetType(), opP->GetResult());
        return CZQCertClientConnection::OnOperationCompleted(opP);
    }
    // A packet the base class does not take goes to the agent, and the agent's return value is
    // recorded as an event. That event is what Login waits for, so a message consumed by the base
    // class never ends a login.
    bool Dispatch(CZQPacket* packetP) override
    {
        if (CZQCertClientConnection::Dispatch(packetP))
            return true;
        m_Rec.Add(kResultEvent, m_Agent.HandleMessage(packetP));
        return true;
    }

    Recorder m_Rec;

private:
    CZQAuthAgent& m_Agent;
    std::function<void()> m_OnConnected;
};

class AuthAgentTest : public ::testing::Test
{
protected:
    // The directory name joins the process id and the test name, so tests running in parallel
    // processes do not share a key cache. The current directory is changed because pubkey.dat is
    // named by a relative path.
    void SetUp() override
    {
        m_OldDir = fs::current_path();
        m_Dir = fs::temp_directory_path() / ("zqauth_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a directory left by an aborted run could otherwise supply a
        // stale key cache.
        fs::remove_all(m_Dir);
        fs::create_directories(m_Dir);
        fs::current_path(m_Dir);
        m_EngineP = std::make_unique<CZQThreadPerClientTCPEngine>(1);
    }
    // The engine goes first, while the links registered with it still exist; only then are the
    // links destroyed. The old directory is restored before the temporary one is removed, so the
    // process is not left standing in a deleted directory.
    void TearDown() override
    {
        m_EngineP.reset();
        m_Links.clear();
        if (m_ServerP)
            m_ServerP->Stop();
        fs::current_path(m_OldDir);
        fs::remove_all(m_Dir);
    }

    // Each server makes a key of its own under the same id: a cache left by an
    // earlier one would name a key this one does not hold.
    void StartServer(zqauthpeer::Options options)
    {
        fs::remove("pubkey.dat");
        m_ServerP = std::make_unique<zqauthpeer::CAuthServer>(std::move(options));
        std::string error;
        // A failed ASSERT_TRUE returns from this helper only; the calling test carries on after
        // it.
        ASSERT_TRUE(m_ServerP->Start(KeyPath("root_demo_private.pem"), 0, error)) << error;
    }

    // One login over a new connection; the agent's final result (-1 when none came).
    int Login(CZQAuthAgent& agent, const char* user, const char* password, const char* sessionId = nullptr)
    {
        // The callback needs the link's address, which does not exist until the link is built. It
        // therefore captures this variable by reference, and the variable is filled in before
        // Connect can trigger the callback. The captured reference is valid only while Login is
        // running.
        AuthLink* linkP = nullptr;
        auto link = std::make_unique<AuthLink>(m_EngineP.get(), agent, [&agent, &linkP, user, password, sessionId] {
            agent.Start(user, password, 1, 0x01020304, nullptr, nullptr, linkP, sessionId);
        });
        linkP = link.get();
        // The fixture keeps the link after Login returns, so the connection object lives until
        // TearDown has disposed of the engine.
        m_Links.push_back(std::move(link));
        linkP->Connect(CZQIPAddress(LoopbackAddress(), m_ServerP->GetPort()));
        int result = -1;
        linkP->m_Rec.WaitFor([&](const std::vector<Recorder::Event>& events, const Bytes&) {
            // Results are searched before closes, so a final answer still counts when the server
            // closes right after it. ZQAUTHAGENT_CONTINUE means that the login is still under way
            // and does not end the wait.
            for (const Recorder::Event& e : events)
                if (e.m_Type == kResultEvent && e.m_Result != ZQAUTHAGENT_CONTINUE)
                {
                    result = e.m_Result;
                    return true;
                }
            // The server closed without an answer.
            return Recorder::CountOf(events, OPTYPE_CLOSE) > 0;
        });
        return result;
    }

    fs::path m_OldDir, m_Dir;
    CapturedLog m_Captured;
    std::unique_ptr<zqauthpeer::CAuthServer> m_ServerP;
    std::unique_ptr<CZQThreadPerClientTCPEngine> m_EngineP;
    std::vector<std::unique_ptr<AuthLink>> m_Links;
};

// The key pair really is one: what the public half encrypts, the private half opens.
void ExpectWorkingKeyPair(const CZQAuthAgent& agent)
{
    // In a void helper this leaves just the helper, but it does keep the key getters below from
    // being used without a key pair.
    ASSERT_TRUE(agent.HasKeyPair());
    CryptoPP::AutoSeededRandomPool rng;
    CryptoPP::RSAES_OAEP_SHA_Encryptor enc(agent.GetKeyPairN(), agent.GetKeyPairE());
    CryptoPP::RSAES_OAEP_SHA_Decryptor dec(agent.GetKeyPairN(), agent.GetKeyPairE(), agent.GetKeyPairD());
    // The ten listed bytes are followed by 23 zeros, so the comparison also covers a long run of
    // equal bytes at the end.
    const uint8_t plain[33] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::vector<uint8_t> cipher(enc.FixedCiphertextLength()), opened(dec.FixedMaxPlaintextLength());
    enc.Encrypt(rng, plain, sizeof plain, cipher.data());
    CryptoPP::DecodingResult r = dec.Decrypt(rng, cipher.data(), cipher.size(), opened.data());
    // The decrypted buffer means nothing unless decoding succeeded, so this must hold before the
    // bytes are compared.
    ASSERT_TRUE(r.isValidCoding);
    EXPECT_EQ(0, std::memcmp(plain, opened.data(), sizeof plain));
}

TEST_F(AuthAgentTest, FirstLoginFetchesTheKeyCachesItAndDeliversACertificate)
{
    StartServer(DemoOptions());
    CZQAuthAgent agent;
    ASSERT_EQ(ZQAUTHAGENT_ACCEPTED, Login(agent, "player", "secret"));

    zqauthpeer::Observed seen = m_ServerP->GetObserved();
    EXPECT_EQ(1, seen.keyRequests);
    // StartServer removed the cache, so the agent has no key to name and sends id 0.
    EXPECT_EQ(0u, seen.curPublicKeyId);
    // This and the login type are the values that Login passes to Start.
    EXPECT_EQ(0x01020304u, seen.launcherVersion);
    EXPECT_EQ(1, seen.loginType);
    EXPECT_TRUE(seen.md5FieldsZero);
    EXPECT_EQ("player", seen.username);
    EXPECT_EQ("secret", seen.password);
    EXPECT_EQ("", seen.sessionId);
    // 128 bytes is one block of a 1024-bit RSA key; a short name and password fit into it.
    EXPECT_EQ(128u, seen.encryptedBlobLength);
    EXPECT_GE(seen.paddingLength, 17u);
    EXPECT_LE(seen.paddingLength, 32u);
    EXPECT_TRUE(seen.lastError.empty()) << seen.lastError;
    EXPECT_TRUE(fs::exists("pubkey.dat"));
    // No temporary file may be left beside the finished cache.
    EXPECT_FALSE(fs::exists("pubkey.dat.tmp"));

    const CZQCertificate* certP = agent.GetCertificate();
    ASSERT_NE(certP, nullptr);
    char name[64];
    certP->GetAccountName(name, sizeof name);
    EXPECT_STREQ("player", name);
    EXPECT_EQ(3u, certP->GetAdminLevel());
    EXPECT_EQ(0, agent.GetLastStatus());
    ExpectWorkingKeyPair(agent);

    AS_AuthReply* replyP = agent.GetAuthReply();
    ASSERT_NE(replyP, nullptr);
    EXPECT_EQ(2, replyP->GetCharacterListCount());
    EXPECT_STREQ("Brenna", replyP->GetCharacterListElement(1)->GetNameText());
    EXPECT_EQ(2, replyP->GetWorldListCount());
    EXPECT_EQ(7u, replyP->GetWorldStatusSeq());
    EXPECT_EQ(16, replyP->GetCrashDumpUploadKeyLen());

    // The same process logs in again at once, with the key it holds.
    ASSERT_EQ(ZQAUTHAGENT_ACCEPTED, Login(agent, "tokenuser", "secret/123456", "op-session"));
    seen = m_ServerP->GetObserved();
    // The server's counters add up over its lifetime. Two logins leave one key request and two
    // auth requests, which shows that the second login downloaded nothing.
    EXPECT_EQ(1, seen.keyRequests);
    EXPECT_EQ(2, seen.authRequests);
    EXPECT_EQ("secret/123456", seen.password);
    EXPECT_EQ("op-session", seen.sessionId);
}

// Returns true when n is 0, so a caller that wants proof of wiping must pass a real size.
bool AllZero(const void* p, size_t n)
{
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i])
            return false;
    return true;
}

// The password is wiped once the challenge is answered; the session key by Reset and by the
// destructor. Secret storage stays mapped, so it can be read after release.
TEST_F(AuthAgentTest, ResetAndDestructionWipeThePasswordAndTheSessionKey)
{
    StartServer(DemoOptions());
    auto agentP = std::make_unique<CZQAuthAgent>();
    ASSERT_EQ(ZQAUTHAGENT_ACCEPTED, Login(*agentP, "player", "secret", "op-session"));
    // The raw pointers are taken while the agent is alive and are used again after Reset and after
    // destruction, when its getters can no longer be called.
    const char* passwordP = agentP->GetPasswordStorage().GetStorage();
    const size_t passwordSize = agentP->GetPasswordStorage().GetCapacity();
    const uint8_t* keyP = agentP->GetSessionKeyStorage();
    ASSERT_NE(nullptr, passwordP);
    EXPECT_TRUE(AllZero(passwordP, passwordSize));
    // The server did receive the password, so the zeros seen above come from wiping and not from a
    // password that was never stored.
    EXPECT_EQ("secret", m_ServerP->GetObserved().password);
    // The key must be non-zero here, or the check after Reset would prove nothing.
    EXPECT_FALSE(AllZero(keyP, 16));

    agentP->Reset();
    EXPECT_TRUE(AllZero(passwordP, passwordSize));
    EXPECT_TRUE(AllZero(keyP, 16));
    EXPECT_FALSE(agentP->HasKeyPair());
    EXPECT_EQ(nullptr, agentP->GetCertificate());

    // The next login works with the key it kept, and its secrets go with the agent.
    ASSERT_EQ(ZQAUTHAGENT_ACCEPTED, Login(*agentP, "player", "secret"));
    // Shows that the second login filled the same storage again, so the zeros found after
    // destruction are the destructor's work.
    ASSERT_FALSE(AllZero(keyP, 16));
    agentP.reset();
    EXPECT_TRUE(AllZero(passwordP, passwordSize));
    EXPECT_TRUE(AllZero(keyP, 16));
}

TEST_F(AuthAgentTest, ANewProcessReusesTheCachedKeyWithoutRewritingIt)
{
    StartServer(DemoOptions());
    {
        // The first agent is destroyed at the end of this scope, so the second can get the key
        // only from the file.
        CZQAuthAgent first;
        ASSERT_EQ(ZQAUTHAGENT_ACCEPTED, Login(first, "player", "secret"));
    }
    const auto before = fs::last_write_time("pubkey.dat");
    // Moving the time back an hour makes a rewrite visible even where file times are coarse. The
    // value is then read back, since the file system may round what was set.
    fs::last_write_time("pubkey.dat", before - std::chrono::hours(1));
    const auto marked = fs::last_write_time("pubkey.dat");

    CZQAuthAgent second;
    ASSERT_EQ(ZQAUTHAGENT_ACCEPTED, Login(second, "player", "secret"));
    EXPECT_EQ(m_ServerP->GetKeyId(), m_ServerP->GetObserved().curPublicKeyId);
    EXPECT_EQ(marked, fs::last_write_time("pubkey.dat"));
}

TEST_F(AuthAgentTest, ADamagedKeyCacheOnlyCostsADownload)
{
    StartServer(DemoOptions());
    {
        // Must come after StartServer, which deletes pubkey.dat.
        std::ofstream damaged("pubkey.dat", std::ios::binary);
        damaged << "\x00\x00\x00\x01\x02\xff\xff garbage";
    }
    CZQAuthAgent agent;
    ASSERT_EQ(ZQAUTHAGENT_ACCEPTED, Login(agent, "player", "secret"));
    // Id 0 is what a first login sends, so the bad cache file was treated like a missing one.
    EXPECT_EQ(0u, m_ServerP->GetObserved().curPublicKeyId);
    ZQCachedServerKey cached;
    // The download has replaced the file with one that loads and names the server's current key.
    ASSERT_TRUE(ZQLoadServerKeyFile("pubkey.dat", cached));
    EXPECT_EQ(m_ServerP->GetKeyId(), cached.m_KeyId);
}

TEST_F(AuthAgentTest, ServerKeysThatFailTheRootCheckAreNeitherUsedNorSaved)
{
    struct Case
    {
        const char* name;
        int bits;
        bool wrongRoot;
        ZQRESULT check;
    };
    // The first key has an accepted size but the wrong signer; the other two have the right signer
    // and are 8 bits off 1024 on either side. The check result tells the two kinds of failure
    // apart, although the login result is the same.
    const Case cases[] = {
        {"signed by another root", 1024, true, ZQAUTH_AUTHKEYSIGINVALID},
        {"1016-bit modulus", 1016, false, ZQ_ERROR},
        {"1032-bit modulus", 1032, false, ZQ_ERROR},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        zqauthpeer::Options o = DemoOptions();
        o.keyBits = c.bits;
        if (c.wrongRoot)
            o.wrongRootKeyPem = KeyPath("wrong_root_test_private.pem");
        StartServer(o);
        CZQAuthAgent agent;
        EXPECT_EQ(ZQAUTHAGENT_KEYREFUSED, Login(agent, "player", "secret"));
        EXPECT_EQ(c.check, agent.GetKeyCheckResult());
        // The agent stopped before the auth request, so no credentials were sent under a refused
        // key.
        EXPECT_EQ(0, m_ServerP->GetObserved().authRequests);
        EXPECT_FALSE(fs::exists("pubkey.dat"));
        // The next StartServer replaces m_ServerP, so this server is stopped first.
        m_ServerP->Stop();
    }
}

TEST_F(AuthAgentTest, RefusalsCarryTheServersStatus)
{
    struct Case
    {
        const char* user;
        const char* password;
        zqauthpeer::Fault fault;
        int result;
        ZQRESULT status;
    };
    // A refusal of message 6, the key request, has a result of its own,
    // ZQAUTHAGENT_KEYREPLYFAILED. Refusals at 8 and 10 and those caused by the credentials end in
    // ZQAUTHAGENT_REFUSED. In each case the server's status must come through unchanged.
    const Case cases[] = {
        {"player", "wrong", {}, ZQAUTHAGENT_REFUSED, ZQAS_USERNAMEPASSWORDMISMATCH},
        {"nobody", "secret", {}, ZQAUTHAGENT_REFUSED, ZQAS_ACCOUNTDOESNOTEXIST},
        {"tokenuser", "secret", {}, ZQAUTHAGENT_REFUSED, ZQAS_MISSINGORINVALIDTOKENCODE},
        {"tokenuser", "secret/654321", {}, ZQAUTHAGENT_REFUSED, ZQAS_INCORRECTTOKENCODE},
        {"player", "secret", {zqauthpeer::Fault::REFUSE, 6, ZQAS_INCOMPATIBLECLIENTVERSION},
         ZQAUTHAGENT_KEYREPLYFAILED, ZQAS_INCOMPATIBLECLIENTVERSION},
        {"player", "secret", {zqauthpeer::Fault::REFUSE, 8, ZQAS_ACCOUNTISBANNED}, ZQAUTHAGENT_REFUSED,
         ZQAS_ACCOUNTISBANNED},
        {"player", "secret", {zqauthpeer::Fault::REFUSE, 10, ZQAS_ACCOUNTINUSE}, ZQAUTHAGENT_REFUSED,
         ZQAS_ACCOUNTINUSE},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.user) + "/" + c.password + " fault at " + std::to_string(c.fault.atId));
        zqauthpeer::Options o = DemoOptions();
        o.fault = c.fault;
        StartServer(o);
        CZQAuthAgent agent;
        EXPECT_EQ(c.result, Login(agent, c.user, c.password));
        EXPECT_EQ(c.status, agent.GetLastStatus());
        EXPECT_EQ(nullptr, agent.GetCertificate());
        m_ServerP->Stop();
    }
}

TEST_F(AuthAgentTest, AChangedServerKeyIsFetchedAgainOnTheNextLogin)
{
    StartServer(DemoOptions());
    CZQAuthAgent agent;
    ASSERT_EQ(ZQAUTHAGENT_ACCEPTED, Login(agent, "player", "secret"));
    std::string error;
    ASSERT_TRUE(m_ServerP->RotateKey(m_ServerP->GetKeyId() + 1, error)) << error;

    // The agent still names its old key id, which the server no longer knows. This login is lost,
    // but it makes the agent give up the key, so the next one downloads the new key.
    EXPECT_EQ(ZQAUTHAGENT_REFUSED, Login(agent, "player", "secret"));
    EXPECT_EQ(ZQAS_UNKNOWNPUBLICKEYID, agent.GetLastStatus());
    ASSERT_EQ(ZQAUTHAGENT_ACCEPTED, Login(agent, "player", "secret"));
    // One request came from the first login and one from the third; the refused login in between
    // made none.
    EXPECT_EQ(2, m_ServerP->GetObserved().keyRequests);
    ZQCachedServerKey cached;
    ASSERT_TRUE(ZQLoadServerKeyFile("pubkey.dat", cached));
    EXPECT_EQ(m_ServerP->GetKeyId(), cached.m_KeyId);
}

TEST_F(AuthAgentTest, CertificatesAndPrivateKeysThatCannotBeUsedFailTheLogin)
{
    struct Case
    {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*change)(zqauthpeer::Options&);
        int result;
    };
    const Case cases[] = {
        {"changed signed byte", [](zqauthpeer::Options& o) { o.corruptCertificateAt = 200; }, ZQAUTHAGENT_BADCERTIFICATE},
        {"changed signature byte", [](zqauthpeer::Options& o) { o.corruptCertificateAt = 5; }, ZQAUTHAGENT_BADCERTIFICATE},
        // Not at the very second of issue: the reply's clock and the certificate's may be read a second apart.
        {"expired a minute before", [](zqauthpeer::Options& o) { o.certificateLifetime = -60; },
         ZQAUTHAGENT_BADCERTIFICATE},
        {"95-byte private key", [](zqauthpeer::Options& o) { o.privateKeyLength = 95; }, ZQAUTHAGENT_MALFORMED},
        {"no private key", [](zqauthpeer::Options& o) { o.privateKeyLength = 0; },
         ZQAUTHAGENT_MALFORMED},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        zqauthpeer::Options o = DemoOptions();
        c.change(o);
        StartServer(o);
        CZQAuthAgent agent;
        EXPECT_EQ(c.result, Login(agent, "player", "secret"));
        // Holds for the certificate cases too: a key pair that arrived with a bad certificate is
        // not kept.
        EXPECT_FALSE(agent.HasKeyPair());
        m_ServerP->Stop();
    }
}

TEST_F(AuthAgentTest, ASkewedServerClockStillGivesAValidCertificate)
{
    zqauthpeer::Options o = DemoOptions();
    o.clockSkew = -86400 * 3;  // the server runs three days behind
    // At 60 seconds the certificate, dated by the server's clock, is already almost three days
    // past its end on the local clock. It can pass only if the offset is applied.
    o.certificateLifetime = 60;
    StartServer(o);
    CZQAuthAgent agent;
    ASSERT_EQ(ZQAUTHAGENT_ACCEPTED, Login(agent, "player", "secret"));
    // The offset is local time minus server time: a server 259200 seconds behind gives +259200.
    // The tolerance of 5 allows for time passing during the login.
    EXPECT_NEAR(86400 * 3, agent.GetServerTimeOffset(), 5);
    EXPECT_FALSE(agent.GetCertificate()->IsExpired(agent.GetServerTimeOffset()));
    // The timestamp of the request is on the server's clock.
    EXPECT_NEAR(double(ZQAuthNow() - 86400 * 3), double(m_ServerP->GetObserved().timestamp), 5);
}

TEST_F(AuthAgentTest, LongNamesAndFramesSplitAtEveryByte)
{
    zqauthpeer::Options o = DemoOptions();
    o.splitFrames = true;
    StartServer(o);
    CZQAuthAgent agent;
    // A 60-character name makes the inner request longer than one 86-byte piece.
    ASSERT_EQ(ZQAUTHAGENT_ACCEPTED, Login(agent, std::string(60, 'n').c_str(), "secret"));
    // Two blocks of 128 bytes. OAEP with SHA-1 takes 42 bytes of each, which leaves the 86 bytes
    // of one piece.
    EXPECT_EQ(256u, m_ServerP->GetObserved().encryptedBlobLength);
}

TEST_F(AuthAgentTest, MessagesOutOfTurnAreRefused)
{
    // The server answers the key request with a challenge and, in a second run, with an auth reply.
    for (int id : {9, 11})
    {
        SCOPED_TRACE(id);
        zqauthpeer::Options o = DemoOptions();
        o.fault = {zqauthpeer::Fault::UNEXPECTED, 6, id};
        StartServer(o);
        CZQAuthAgent agent;
        int r = Login(agent, "player", "secret");
        // Either result will do: the message may be rejected for its place in the sequence or for
        // its contents.
        EXPECT_TRUE(r == ZQAUTHAGENT_OUTOFORDER || r == ZQAUTHAGENT_MALFORMED) << r;
        m_ServerP->Stop();
    }
    // A key reply too short for its fields is dropped, and the log says so.
    zqauthpeer::Options o = DemoOptions();
    o.fault = {zqauthpeer::Fault::UNEXPECTED, 6, 7};
    StartServer(o);
    CZQAuthAgent agent;
    EXPECT_EQ(ZQAUTHAGENT_MALFORMED, Login(agent, "player", "secret"));
    // The log capture belongs to the fixture, so it has been collecting since before the first
    // server was started.
    EXPECT_TRUE(m_Captured.m_Log.Contains("Dropping received message AS_GetPublicKeyReply"));
}

} // namespace

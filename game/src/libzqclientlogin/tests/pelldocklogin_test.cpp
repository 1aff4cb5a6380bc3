// A login through the operator service end to end: the fake operator service over the reliable-UDP
// transport, then the fake auth server over TCP, both on loopback, pumped as the launcher pumps
// them (the operator client's update and the engine's queue once a frame).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libpelldockapi/client/pelldockconnectionset.h"
#include "libpelldockapi/messages/pelldockresults.h"
#include "libpelldockapi/rudpmanager.h"
#include "libzqclientlogin/zqloginmediator.h"
#include "libzqclientlogin/zqpelldockclient.h"
#include "libzqclientlogin/tests/logintestutil.h"
#include "libzqcrypto/tests/dumpflags.h"
#include "libzqtcp/tests/loopbackpeer.h"
#include "libzqtcp/zqthreadperclienttcpengine.h"
#include "peers/authserver/authserver.h"
#include "peers/operatorserver/operatorserver.h"
#include "platform/clock/clock.h"
#include "platform/shell/shell.h"

namespace {

namespace fs = std::filesystem;
using zqoperatorpeer::COperatorServer;

using logintest::Credentials;
using logintest::DemoData;
using logintest::M;
using logintest::SourcePath;

// A UDP port on loopback that nobody listens on (bound, read back, closed).
uint16_t DeadUdpPort()
{
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays zero from the braces, so bind picks a free one; getsockname then tells which.
    // The number is handed back in host order because callers print it into a hosts string.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// Forwards datagrams between one client and the operator service on loopback, dropping a seeded
// share of them each way.
class CLossyRelay
{
public:
    // Both sockets are bound before the thread starts, so Port() is right as soon as the
    // constructor returns. The seed fixes the sequence of random draws, not which datagram meets
    // which draw, since that follows arrival order.
    CLossyRelay(uint16_t serverPort, int lossPercent, uint32_t seed)
        : m_ServerPort(serverPort), m_Loss(lossPercent), m_Random(seed)
    {
        m_ClientSide = Bound(&m_Port);
        uint16_t unused = 0;
        m_ServerSide = Bound(&unused);
        m_Thread = std::thread([this] { Run(); });
    }
    // Run() sees the flag within one poll time-out, about 5 ms. The join comes before the closes,
    // so the thread never polls a descriptor that has been closed.
    ~CLossyRelay()
    {
        m_Stop = true;
        m_Thread.join();
        ::close(m_ClientSide);
        ::close(m_ServerSide);
    }
    uint16_t Port() const { return m_Port; }

private:
    // Returns a loopback UDP socket that the caller must close, and stores its system-chosen port
    // through portP in host order.
    static int Bound(uint16_t* portP)
    {
        const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        *portP = ntohs(a.sin_port);
        return s;
    }
    // The relay's thread: what comes in on the client side leaves through the server side and the
    // reverse. The service therefore sees the address of m_ServerSide as its client's, and a new
    // relay looks to it like a new client.
    void Run()
    {
        // Overwritten by the sender of each datagram on the client side, so replies go to whoever
        // wrote last; that is why one relay serves one client.
        sockaddr_in client{};
        bool haveClient = false;
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        server.sin_port = htons(m_ServerPort);
        // Larger than the biggest UDP payload, so no datagram is cut short on its way through.
        uint8_t buffer[65536];
        while (!m_Stop)
        {
            pollfd fds[2] = {{m_ClientSide, POLLIN, 0}, {m_ServerSide, POLLIN, 0}};
            // A time-out and an error both go back to the loop's test; without the 5 ms limit a
            // quiet relay would never notice m_Stop.
            if (::poll(fds, 2, 5) <= 0)
                continue;
            if (fds[0].revents & POLLIN)
            {
                socklen_t len = sizeof client;
                const ssize_t n =
                    ::recvfrom(m_ClientSide, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&client), &len);
                haveClient = true;
                // The draw is 0 to 99 and is dropped when below m_Loss: with 20, the values 0 to
                // 19 are lost and 20 to 99 pass. A failed receive stops at the first test and uses
                // up no draw.
                if (n >= 0 && int(m_Random() % 100) >= m_Loss)
                    ::sendto(m_ServerSide, buffer, size_t(n), 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
            }
            if (fds[1].revents & POLLIN)
            {
                const ssize_t n = ::recv(m_ServerSide, buffer, sizeof buffer, 0);
                // Until the client has sent something there is no address to answer to, so a
                // datagram from the server side is dropped, without a draw.
                if (n >= 0 && haveClient && int(m_Random() % 100) >= m_Loss)
                    ::sendto(m_ClientSide, buffer, size_t(n), 0, reinterpret_cast<sockaddr*>(&client), sizeof client);
            }
        }
    }

    uint16_t m_ServerPort;
    int m_Loss;
    // Used by the relay's thread alone once the constructor is done, so it needs no lock; m_Stop
    // is the one member written while both threads run, hence atomic.
    std::mt19937 m_Random;
    int m_ClientSide = -1;
    int m_ServerSide = -1;
    uint16_t m_Port = 0;
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

// One account, player/secret, with two subscriptions. The kind 4 entry comes first and carries
// status 8, the status that gets a login refused as banned when the kind 10 entry has it. A login
// that goes through with the default status 2 thus also shows that the client passes over the
// other entry.
zqoperatorpeer::Options OperatorOptions(uint32_t status = 2)
{
    zqoperatorpeer::Options o;
    zqoperatorpeer::Account player;
    player.name = "player";
    player.password = "secret";
    zqoperatorpeer::Subscription other;
    other.kind = 4;
    other.status = 8;
    zqoperatorpeer::Subscription ours;
    ours.kind = 10;
    ours.status = status;
    player.subscriptions = {other, ours};
    o.accounts.push_back(player);
    return o;
}

// Runs the mediator behind M() against both fake servers on the test's own thread and records what
// it reports as a string such as "E31 X4". The mediator is not a member of the fixture, so
// whatever a test registers with it or sets in the global console variables has to be undone in
// TearDown for the next test.
class PelldockLoginTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_OldDir = fs::current_path();
        // Process id and test name keep parallel runs apart. The login writes files by relative
        // name (quendal_login is one), so the test works from inside this directory, emptied first
        // of anything an earlier run left.
        m_Dir = fs::temp_directory_path() / ("zqpdlogin_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_Dir);
        fs::create_directories(m_Dir);
        fs::current_path(m_Dir);
        m_EngineP = std::make_unique<CZQThreadPerClientTCPEngine>(0);
        g_UsePelldockVar.SetValue(1);
        // Takes the place of the real shell: requests are noted in m_Opened and answered with 0,
        // and nothing is opened. The sink it replaces is kept to be put back.
        m_OldSink = zqplat::SetShellSink([this](const zqplat::SShellRequest& r) {
            m_Opened.push_back(r.m_file);
            return 0;
        });
    }
    void TearDown() override
    {
        // The sink's lambda captures this fixture, so it must be gone before the fixture is.
        zqplat::SetShellSink(m_OldSink);
        M().Logout();
        // The engine may go once the auth link is closed and no worker is left. The operator
        // service is still pumped here, so the client's last messages find someone to take them.
        PumpUntil([this] { return !M().GetAuthConnection() && m_EngineP->GetWorkerCount() == 0; }, 5000);
        // The observer is a member and carries a pointer to the fixture; the mediator must let go
        // of it before both are destroyed.
        M().RemoveObserver(&m_Observer);
        m_EngineP.reset();
        M().Term();
        if (m_AuthP)
            m_AuthP->Stop();
        m_OperatorP.reset();
        for (CConsoleVar* v :
             std::vector<CConsoleVar*>{&g_UsePelldockVar, &g_PelldockHostsVar, &g_AuthServerDNSNameVar,
                                       &g_AuthServerPortVar, &g_AccountButtonURLVar, &g_PelldockConnectRetriesVar,
                                       &g_PelldockTouchTimerVar})
            v->ResetToDefault();
        fs::current_path(m_OldDir);
        fs::remove_all(m_Dir);
    }

    void StartServers(zqoperatorpeer::Options operatorOptions = OperatorOptions(), const std::string& hostsBefore = "")
    {
        m_OperatorP = std::make_unique<COperatorServer>(std::move(operatorOptions));
        ASSERT_TRUE(m_OperatorP->Start());
        std::string error;
        m_AuthP = std::make_unique<zqauthpeer::CAuthServer>(DemoData());
        ASSERT_TRUE(m_AuthP->Start(SourcePath("peers/authserver/keys/root_demo_private.pem"), 0, error)) << error;
        // The ports are the ones the servers got when they started, so both must be running before
        // their addresses are written into the console variables.
        g_PelldockHostsVar.SetValue((hostsBefore + "127.0.0.1:" + std::to_string(m_OperatorP->GetPort())).c_str());
        InitMediator(m_AuthP->GetPort());
    }
    // Kept apart from StartServers so that a test can bring the mediator up again with other hosts
    // while the servers stay up.
    void InitMediator(uint16_t authPort)
    {
        g_AuthServerDNSNameVar.SetValue("127.0.0.1");
        g_AuthServerPortVar.SetValue(authPort);
        ASSERT_EQ(ZQ_OK, M().Init(m_EngineP.get()));
        ASSERT_EQ(0, M().AddObserver(&m_Observer));
    }

    // One launcher frame and the operator service's turn.
    void Frame()
    {
        M().UpdatePelldockClient();
        m_EngineP->RunCompletedOperationQueue();
        if (m_OperatorP)
            m_OperatorP->Pump();
    }
    // Runs frames until done() holds and returns whether it did. Two bounds end it: the tick
    // count, and 200000 rounds should the tick count not move on. done() is asked once more at the
    // end, so a condition met during the last wait still counts; with limitMs 0 no frame is run at
    // all.
    bool PumpUntil(const std::function<bool()>& done, int limitMs = 20000)
    {
        const uint64_t until = zqplatform::GetTickCount64() + uint64_t(limitMs);
        for (int round = 0; round < 200000 && zqplatform::GetTickCount64() < until; ++round)
        {
            Frame();
            if (done())
                return true;
            m_EngineP->WaitForCompletedOps(2);
        }
        return done();
    }
    // Looks for a piece of the text, so "X4" would also be found in "X40"; tests compare the whole
    // of Seen() afterwards to pin down the exact order.
    bool PumpUntilSeen(const std::string& what, int limitMs = 20000)
    {
        return PumpUntil([&] { return Seen().find(what) != std::string::npos; }, limitMs);
    }
    // The result says only whether the login was started. How it ended comes later through Record
    // and GetLastResult(), while frames are pumped.
    ZQRESULT Login(const char* user = "player", const char* password = "secret")
    {
        const ZQLoginCredentials c = Credentials(user, password);
        return M().Login(&c);
    }
    // Logged in through both servers, the auth link closed after the reply.
    void LoginThroughBoth()
    {
        ASSERT_EQ(ZQ_OK, Login());
        // The request ends before the auth link has closed. Waiting for both puts E1 into the
        // record, so tests can compare against a fixed sequence.
        ASSERT_TRUE(PumpUntil([] { return !M().IsRequestPending() && !M().GetAuthConnection(); })) << Seen();
        ASSERT_EQ(ZQLOGINSTATE_AUTHENTICATED, M().GetCurrentStateId()) << Seen();
    }
    std::string Seen() const
    {
        std::string s;
        for (const std::string& e : m_Seen)
            s += (s.empty() ? "" : " ") + e;
        return s;
    }
    // Counts over the life of the present operator service; StartServers puts a new one in place
    // and the count starts from zero again.
    int CountSessionMessages(uint16_t id) const
    {
        int n = 0;
        for (const auto& r : m_OperatorP->GetSessionMessages())
            n += r.messageId == id ? 1 : 0;
        return n;
    }
    // Static because the observer takes a plain function and a user pointer, which is the fixture.
    // Error 4 is written "X4", event 31 "E31". The entry is added before m_OnRecord runs, so a
    // handler already finds its own event in Seen().
    static void Record(int isError, int event, int error, void* userP)
    {
        auto* selfP = static_cast<PelldockLoginTest*>(userP);
        selfP->m_Seen.push_back(isError ? "X" + std::to_string(error) : "E" + std::to_string(event));
        // Errors reach the handler as negative numbers: error 0 becomes -1 and error 4 becomes -5.
        // The extra -1 keeps error 0 from looking like event 0.
        if (selfP->m_OnRecord)
            selfP->m_OnRecord(isError ? -1 - error : event);
    }

    fs::path m_OldDir, m_Dir;
    loopback::CapturedLog m_Captured;
    std::unique_ptr<CZQThreadPerClientTCPEngine> m_EngineP;
    std::unique_ptr<COperatorServer> m_OperatorP;
    std::unique_ptr<zqauthpeer::CAuthServer> m_AuthP;
    std::vector<std::string> m_Seen;
    std::vector<std::string> m_Opened;
    // Runs inside the mediator's own notification, which lets a test call back into the mediator
    // at that very moment. Empty unless a test sets it.
    std::function<void(int)> m_OnRecord;
    zqplat::ZQShellSink m_OldSink;
    CZQLoginObserver_PassThrough m_Observer{nullptr, &PelldockLoginTest::Record, this};
};

TEST_F(PelldockLoginTest, OperatorThenAuthThenPlay)
{
    StartServers();
    M().OpenAccountPageIfFirstLogin();
    ASSERT_EQ(1u, m_Opened.size());
    LoginThroughBoth();
    // E31 belongs to the operator service and comes first: the auth link is opened only when the
    // operator has given its session id, which the auth login carries.
    EXPECT_EQ("E31 E0 E6 E5 E1", Seen());

    // The operator's session id travelled to the auth server inside the login.
    ASSERT_EQ(1u, m_OperatorP->GetLogins().size());
    const zqoperatorpeer::LoginRecord& login = m_OperatorP->GetLogins()[0];
    EXPECT_EQ("player", login.userName);
    EXPECT_EQ("secret", login.password);
    EXPECT_EQ("QUENDAL", login.nameSpace);
    ASSERT_FALSE(login.sessionId.empty());
    EXPECT_EQ(login.sessionId, m_AuthP->GetObserved().sessionId);
    EXPECT_EQ(login.sessionId, M().GetLoginCredentials()->PelldockSessionId.c_str());
    // Too long to lie inside a string object, the id's copies lie on pages left out of dumps.
    ASSERT_GT(login.sessionId.size(), 15u);
    EXPECT_TRUE(zqtest::IsLeftOutOfDumps(M().GetLoginCredentials()->PelldockSessionId.data()));
    EXPECT_TRUE(zqtest::IsLeftOutOfDumps(M().GetPelldockClient()->GetSessionId().data()));
    EXPECT_TRUE(fs::exists("quendal_login"));
    EXPECT_TRUE(m_Captured.m_Log.Contains("Pelldock login successful.\n"));

    // Cleared so that the play's events stand alone: E32 is posted before RequestPlaySession
    // returns, E33 comes while frames are pumped.
    m_Seen.clear();
    ASSERT_TRUE(M().RequestPlaySession());
    EXPECT_EQ("E32", Seen());
    // Waits for the client to go, not just for E33: the client is still there while the grant is
    // being reported and is let go afterwards.
    ASSERT_TRUE(PumpUntil([] { return M().GetPelldockClient() == nullptr; })) << Seen();
    EXPECT_EQ("E32 E33", Seen());
    EXPECT_EQ(ZQLOGINSTATE_AUTHENTICATED, M().GetCurrentStateId());
    EXPECT_EQ(m_OperatorP->GetOptions().playSession, M().GetPlaySessionId().c_str());
    ASSERT_EQ(1u, m_OperatorP->GetPlays().size());
    EXPECT_EQ(16u, m_OperatorP->GetPlays()[0].sessionType);
    EXPECT_EQ(login.sessionId, m_OperatorP->GetPlays()[0].sessionId);
    // The end of the session left before the client went.
    ASSERT_TRUE(PumpUntil([&] { return CountSessionMessages(zqoperatorpeer::MSG_END_SESSION) > 0; }, 3000));
    EXPECT_EQ(0u, m_OperatorP->GetOpenSessions().count(login.sessionId));
}

TEST_F(PelldockLoginTest, SubscriptionStatesAndRefusedPlay)
{
    struct Case
    {
        uint32_t status;
        int64_t loginResult;
        ZQRESULT lastResult;
    };
    // A loginResult of -1 lets the operator accept the login, so the subscription's status
    // decides. With 1000 the operator itself refuses, although status 2 would have passed, and the
    // end-of-session check below does not apply.
    const std::vector<Case> cases = {
        {6, -1, ZQAS_ACCOUNTINACTIVE},
        {8, -1, ZQAS_ACCOUNTISBANNED},
        {2, 1000, ZQAS_USERNAMEPASSWORDMISMATCH},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.status);
        zqoperatorpeer::Options o = OperatorOptions(c.status);
        o.loginResult = c.loginResult;
        StartServers(o);
        m_Seen.clear();
        ASSERT_EQ(ZQ_OK, Login());
        ASSERT_TRUE(PumpUntilSeen("X4")) << Seen();
        // No auth event follows E31, so a refusal by the operator or over the subscription ends
        // the login before the auth server is asked.
        EXPECT_EQ("E31 X4", Seen());
        EXPECT_EQ(c.lastResult, M().GetLastResult());
        EXPECT_EQ(ZQLOGINSTATE_IDLE, M().GetCurrentStateId());
        // A refused subscription's session is ended at once.
        if (c.loginResult < 0) {
            EXPECT_TRUE(PumpUntil([&] { return CountSessionMessages(zqoperatorpeer::MSG_END_SESSION) == 1; }));
        }
        // StartServers initialises the mediator and adds the observer anew in the next round, so
        // both are undone here, and the old auth server is stopped before another takes its place.
        M().RemoveObserver(&m_Observer);
        M().Term();
        m_AuthP->Stop();
    }

    zqoperatorpeer::Options o = OperatorOptions();
    // The login passes this time and only the play request is refused. That ends the request but
    // not the session: the client stays and no end-of-session message is sent.
    o.playResult = RESULT_REQUIRES_VALID_SUBSCRIPTION;
    StartServers(o);
    LoginThroughBoth();
    m_Seen.clear();
    ASSERT_TRUE(M().RequestPlaySession());
    ASSERT_TRUE(PumpUntilSeen("X8")) << Seen();
    EXPECT_EQ("E32 X8", Seen());
    EXPECT_EQ(ZQAS_ACCOUNTINACTIVE, M().GetLastResult());
    EXPECT_NE(nullptr, M().GetPelldockClient());
    EXPECT_EQ(0, CountSessionMessages(zqoperatorpeer::MSG_END_SESSION));
}

TEST_F(PelldockLoginTest, TouchesKeepTheSessionAliveUntilPlay)
{
    // Set before the mediator and its client come up, so that the client works with the short
    // timer from its first login.
    g_PelldockTouchTimerVar.SetValue(1);
    StartServers();
    LoginThroughBoth();
    // The first touch comes a timer's length after the login, with the session's id.
    ASSERT_TRUE(PumpUntil([&] { return CountSessionMessages(zqoperatorpeer::MSG_TOUCH) >= 2; }, 8000));
    for (const auto& r : m_OperatorP->GetSessionMessages())
        EXPECT_TRUE(r.known);
    ASSERT_TRUE(M().RequestPlaySession());
    ASSERT_TRUE(PumpUntil([] { return M().GetPelldockClient() == nullptr; }));
    const int touches = CountSessionMessages(zqoperatorpeer::MSG_TOUCH);
    // No client, no touches: a few more frames and seconds change nothing.
    const uint64_t until = zqplatform::GetTickCount64() + 2500;
    // The condition is the passing of 2500 ms, within the limit of 3000, so frames keep running
    // for the whole stretch and a late touch would be counted.
    PumpUntil([&] { return zqplatform::GetTickCount64() >= until; }, 3000);
    EXPECT_EQ(touches, CountSessionMessages(zqoperatorpeer::MSG_TOUCH));
}

TEST_F(PelldockLoginTest, FailoverToTheNextHostAndGivingUp)
{
    // The first host is dead: the client moves on and the login goes through.
    StartServers(OperatorOptions(), "127.0.0.1:" + std::to_string(DeadUdpPort()) + " ");
    LoginThroughBoth();
    // The same sequence as with a single live host: moving on from the dead one is not reported to
    // the observer.
    EXPECT_EQ("E31 E0 E6 E5 E1", Seen());
    M().RemoveObserver(&m_Observer);
    M().Term();

    // Every host dead: the login gives up after the retries.
    g_PelldockConnectRetriesVar.SetValue(2);
    // One dead address listed twice and two retries: both entries get their turn and fail, which
    // gives the count of 2 in the log line below.
    const std::string dead = "127.0.0.1:" + std::to_string(DeadUdpPort());
    g_PelldockHostsVar.SetValue((dead + " " + dead).c_str());
    InitMediator(m_AuthP->GetPort());
    m_Seen.clear();
    ASSERT_EQ(ZQ_OK, Login());
    ASSERT_TRUE(PumpUntilSeen("X0")) << Seen();
    // X0 stands alone: without a connection there is no E31 before it.
    EXPECT_EQ("X0", Seen());
    EXPECT_EQ(ZQTCP_HOSTUNREACH, M().GetLastResult());
    EXPECT_EQ(ZQLOGINSTATE_IDLE, M().GetCurrentStateId());
    EXPECT_TRUE(m_Captured.m_Log.Contains("PelldockClient connection failed (now 2 total) from "));
}

TEST_F(PelldockLoginTest, UnansweredRequestsEndAtTheirDeadline)
{
    // Time stands still except where the test advances it, so the request's deadline is reached
    // without waiting for it. The clock is declared before the scope that points to it and so
    // outlives it.
    zqplatform::CZQManualClock clock;
    zqplatform::CZQScopedClock scoped(&clock);
    zqoperatorpeer::Options o = OperatorOptions();
    o.loginFault.kind = zqoperatorpeer::ReplyFault::DROP;
    StartServers(o);
    ASSERT_EQ(ZQ_OK, Login());
    // Stands in for PumpUntil, which never advances the manual clock. Each frame moves it 10 ms,
    // so 20000 frames allow 200 simulated seconds before giving up.
    auto frames = [&](const std::function<bool()>& done) {
        for (int i = 0; i < 20000; ++i)
        {
            Frame();
            if (done())
                return true;
            clock.Advance(10);
        }
        return false;
    };
    // The request must have reached the service first: it is the answer that is dropped, so the
    // time-out that follows is the request's own and not a failed connection.
    ASSERT_TRUE(frames([&] { return m_OperatorP->GetLogins().size() == 1; })) << Seen();
    ASSERT_TRUE(frames([&] { return Seen().find("X4") != std::string::npos; })) << Seen();
    EXPECT_EQ("E31 X4", Seen());
    EXPECT_EQ(ZQLO_SERVERREQUESTTIMEDOUT, M().GetLastResult());
    EXPECT_TRUE(m_Captured.m_Log.Contains("PelldockClient received error 2 (RESULT_TIMEOUT) on login request\n"));
}

// A caller that sleeps between updates for as long as the mediator says: with the login request
// dropped, a few wake-ups carry the client through its handshakes and the transport's timers to
// the request's own deadline, and the time-out comes there (its expiry is checked every 3 s).
TEST_F(PelldockLoginTest, SleepingUntilTheNextUpdateReachesTheClientsOwnDeadline)
{
    zqplatform::CZQManualClock clock;
    zqplatform::CZQScopedClock scoped(&clock);
    zqoperatorpeer::Options o = OperatorOptions();
    o.loginFault.kind = zqoperatorpeer::ReplyFault::DROP;
    StartServers(o);
    ASSERT_EQ(ZQ_OK, Login());
    // Before its first update the client has its connections to make.
    EXPECT_EQ(0, M().GetNextUpdateDelayMs());
    // Clock time of the frame in which the service first had the login; zero stands for "not yet".
    uint64_t sent = 0;
    int frames = 0, longest = 0;
    for (; frames < 500; ++frames)
    {
        Frame();
        if (sent == 0 && m_OperatorP->GetLogins().size() == 1)
            sent = clock.TickCount64();
        if (Seen().find("X4") != std::string::npos)
            break;
        const int delay = M().GetNextUpdateDelayMs();
        ASSERT_GE(delay, 0);
        longest = std::max(longest, delay);
        // The service on the other side of loopback answers within a frame.
        clock.Advance(uint32_t(std::max(delay, 1)));
    }
    EXPECT_EQ("E31 X4", Seen());
    ASSERT_NE(0u, sent);
    const uint64_t took = clock.TickCount64() - sent;
    EXPECT_GE(took, uint64_t(PELLDOCK_REQUEST_TIMEOUT_MS));
    // The deadline is noticed at the next expiry check, so one that passes just after a check is
    // reported almost a whole check interval late; 100 ms more are left for the handover between
    // frames.
    EXPECT_LE(took, uint64_t(PELLDOCK_REQUEST_TIMEOUT_MS + PELLDOCK_EXPIRY_CHECK_MS + 100));
    // Few frames and one long sleep show that the delays were used: a caller polling every 10 ms
    // would have covered just 0.6 s in 60 frames.
    EXPECT_LT(frames, 60);
    EXPECT_GT(longest, 15000);
}

// Logged in and idle, the client sleeps for seconds between updates; a datagram that arrives
// wakes its owner once, and again only after an update has read it.
TEST_F(PelldockLoginTest, AnArrivingDatagramWakesTheSleepingOwner)
{
    // The wake may come from another thread than the test's, so the count is changed and read
    // under this lock.
    std::mutex lock;
    std::condition_variable changed;
    int wakes = 0;
    // Set before there is a client, so it has to carry over to the one the login makes. It refers
    // to locals of this test, which is why it is taken back at the end.
    M().SetPelldockWakeNotify([&] {
        std::lock_guard<std::mutex> guard(lock);
        ++wakes;
        changed.notify_all();
    });
    // Waits in real time without pumping, so the client reads nothing meanwhile. The count is
    // tested before sleeping, so a wake that came before the call is not missed.
    auto wakesReach = [&](int n) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(10), [&] { return wakes >= n; });
    };
    auto wakesNow = [&] {
        std::lock_guard<std::mutex> guard(lock);
        return wakes;
    };
    StartServers();
    LoginThroughBoth();
    // With the next timer over a second away the client is at rest, and a wake seen below comes
    // from the datagrams sent here.
    ASSERT_TRUE(PumpUntil([] { return M().GetNextUpdateDelayMs() > 1000; }, 10000));
    // The port the client's transport is bound to, needed to reach it from a socket that belongs
    // to none of its connections.
    CRudpManager* managerP = M().GetPelldockClient()->GetCore()->GetConnectionSet()->GetManager();
    const uint16_t port = managerP->GetLocalPort();

    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    auto send = [&] { ::sendto(s, "stray", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to); };
    // The login has caused wakes of its own, so the test counts from here. The two datagrams sent
    // next must add one wake together.
    const int before = wakesNow();
    send();
    send();
    ASSERT_TRUE(wakesReach(before + 1));
    // Unread, it wakes nobody again.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(before + 1, wakesNow());
    // Reads the waiting datagrams, which arms the wake again for the next one.
    M().UpdatePelldockClient();
    send();
    EXPECT_TRUE(wakesReach(before + 2));
    ::close(s);

    // Taken back, the wake stops for this client and the next.
    M().SetPelldockWakeNotify(nullptr);
    // Empties the socket first; otherwise the silence below could be due to an unread datagram and
    // not to the wake having been taken back.
    M().UpdatePelldockClient();
    const int after = wakesNow();
    const int s2 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::sendto(s2, "stray", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(s2);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(after, wakesNow());
}

TEST_F(PelldockLoginTest, BlockingWaitInsideTheGrantKeepsTheClientUntilTheOuterUpdate)
{
    StartServers();
    LoginThroughBoth();
    // Turns true only if the grant was reported and the client was still there after the nested
    // updates, so a handler that never ran fails the test too.
    bool inner = false;
    m_OnRecord = [&](int event) {
        if (event != ZQLOGINEVENT_PLAYGRANTED)
            return;
        // What a blocking observer does in its loop: the nested updates must leave the client be.
        for (int i = 0; i < 3; ++i)
            M().UpdatePelldockClient();
        inner = M().GetPelldockClient() != nullptr;
    };
    ASSERT_TRUE(M().RequestPlaySession());
    // The next update made from outside the notification is the one that may drop the client.
    ASSERT_TRUE(PumpUntil([] { return M().GetPelldockClient() == nullptr; }));
    EXPECT_TRUE(inner);
    EXPECT_EQ(ZQLOGINSTATE_AUTHENTICATED, M().GetCurrentStateId());
}

TEST_F(PelldockLoginTest, ALoginInsideThePlayGrantGoesThroughANewClient)
{
    StartServers();
    LoginThroughBoth();
    m_OnRecord = [&](int event) {
        if (event != ZQLOGINEVENT_PLAYGRANTED)
            return;
        // Ends the login whose grant is just being reported and starts another from within the
        // same notification. The outer update, on its return, must drop the old client without
        // touching the new login.
        M().Logout();
        EXPECT_EQ(ZQ_OK, Login());
    };
    ASSERT_TRUE(M().RequestPlaySession());
    ASSERT_TRUE(PumpUntilSeen("E33")) << Seen();
    // By the time E33 is seen the handler has already run, as Record calls it directly. Taking it
    // away and clearing the record leaves the second login's events alone in Seen().
    m_OnRecord = nullptr;
    m_Seen.clear();
    ASSERT_TRUE(PumpUntil([] {
        return M().GetCurrentStateId() == ZQLOGINSTATE_AUTHENTICATED && !M().GetAuthConnection();
    })) << Seen();
    EXPECT_EQ("E31 E0 E6 E5 E1", Seen());
    EXPECT_EQ(2u, m_OperatorP->GetLogins().size());
}

// A sanitizer build takes a fifth of the logins: each waits out the same resend timers, and the
// whole run must stay within a test's time bound there too.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kLossyLogins = 20;
#else
// Keep it a multiple of four: the test asks for a play at the end of each quarter and expects four
// in all.
constexpr int kLossyLogins = 100;
#endif

TEST_F(PelldockLoginTest, HundredLoginsInARowAtTwentyPercentLoss)
{
    StartServers();
    std::unique_ptr<CLossyRelay> relayP;
    uint32_t seed = 77;
    int plays = 0;
    for (int i = 0; i < kLossyLogins; ++i)
    {
        SCOPED_TRACE(i);
        // A new client (after a granted play) gets a relay of its own, so the service sees a new
        // address for its new connection.
        if (!M().GetPelldockClient())
        {
            // The old relay goes first, its thread joined and its sockets closed. The next seed
            // gives the new one a different run of losses.
            relayP.reset();
            relayP = std::make_unique<CLossyRelay>(m_OperatorP->GetPort(), 20, seed++);
            // Only the operator's datagrams go through the relay; the auth link is TCP and runs
            // straight to its server without loss.
            g_PelldockHostsVar.SetValue(("127.0.0.1:" + std::to_string(relayP->Port())).c_str());
        }
        m_Seen.clear();
        ASSERT_EQ(ZQ_OK, Login());
        // More time than the default, because each lost datagram costs the wait for a resend.
        ASSERT_TRUE(PumpUntil([] { return !M().IsRequestPending() && !M().GetAuthConnection(); }, 30000)) << Seen();
        ASSERT_EQ(ZQLOGINSTATE_AUTHENTICATED, M().GetCurrentStateId()) << Seen();
        // With 100 logins a quarter is 25, so this holds for i = 24, 49, 74 and 99; with 20 it
        // holds for 4, 9, 14 and 19.
        if (i % (kLossyLogins / 4) == kLossyLogins / 4 - 1)
        {
            ASSERT_TRUE(M().RequestPlaySession());
            ASSERT_TRUE(PumpUntil([] { return M().GetPelldockClient() == nullptr; }, 30000)) << Seen();
            ASSERT_EQ(ZQLOGINSTATE_AUTHENTICATED, M().GetCurrentStateId()) << Seen();
            ++plays;
        }
        // Back to idle, so the next round goes through the operator and the auth server again.
        M().Logout();
    }
    EXPECT_EQ(4, plays);
    // One record per round, no more: a login sent again after a loss must not reach the service as
    // a second login.
    EXPECT_EQ(size_t(kLossyLogins), m_OperatorP->GetLogins().size());
}

} // namespace

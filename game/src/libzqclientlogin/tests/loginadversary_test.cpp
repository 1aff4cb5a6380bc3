// The login under a hostile or odd server and under observers that call back into the mediator
// from their callbacks: Term and Logout inside a dispatch, a link replaced while its messages are
// in flight, a server that accepts and closes at once, certificate ids on the auth link, an auth
// name that resolves to nothing.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libzqclientlogin/tests/logintestutil.h"
#include "libzqclientlogin/zqloginmediator.h"
#include "libzqcrypto/tests/dumpflags.h"
#include "libzqtcp/tests/loopbackpeer.h"
#include "libzqtcp/zqthreadperclienttcpengine.h"
#include "peers/authserver/authserver.h"
#include "platform/clock/clock.h"
#include "platform/messagebox/messagebox.h"

namespace {

using namespace logintest;

namespace fs = std::filesystem;

// Records what it is told and runs a hook on each callback.
struct HookObserver : IZQLoginObserver
{
    // The entry goes into seen before the hook runs, so a hook that calls Term, Logout or Login
    // finds this callback already recorded, and callbacks it causes are listed after it.
    void OnLoginEvent(int e) override
    {
        seen.push_back("E" + std::to_string(e));
        if (hook)
            hook(false, e);
    }
    // Errors go into the same vector as events, so their relative order can be tested. The hook's
    // bool is needed because the numbers overlap: 0 is both the connect event (E0) and the connect
    // error (X0).
    void OnLoginError(int e) override
    {
        seen.push_back("X" + std::to_string(e));
        if (hook)
            hook(true, e);
    }
    // Joins the entries with single spaces and none at the ends; with no callbacks the result is
    // "", so tests can compare the whole history with one string.
    std::string Seen() const
    {
        std::string s;
        for (const std::string& x : seen)
            s += (s.empty() ? "" : " ") + x;
        return s;
    }
    std::vector<std::string> seen;
    std::function<void(bool, int)> hook;
};

class LoginAdversaryTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_OldDir = fs::current_path();
        // The process id and test name keep test processes that run side by side out of each
        // other's directory.
        m_Dir = fs::temp_directory_path() / ("zqadv_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_Dir);
        fs::create_directories(m_Dir);
        fs::current_path(m_Dir);
        // With zero queue threads, completions and callbacks run only while the test pumps, on the
        // test's own thread. Init refuses an engine that has threads.
        m_EngineP = std::make_unique<CZQThreadPerClientTCPEngine>(0);
        g_UsePelldockVar.SetValue(0);
    }
    void TearDown() override
    {
        // The hooks capture locals of the test body by reference, and these are gone by now. The
        // Logout and pumping below can still call the observer, so the hook must go first.
        m_Observer.hook = nullptr;
        // A test may end with the mediator already terminated from a callback; then there is no
        // login left to end here.
        if (M().IsInitialized())
        {
            M().Logout();
            Pump([] { return !M().GetAuthConnection(); }, 3000);
            M().RemoveObserver(&m_Observer);
        }
        // Whatever is still queued (closes of forgotten links) is dispatched before the engine goes.
        Pump([] { return false; }, 200);
        m_EngineP.reset();
        M().Term();
        if (m_ServerP)
            m_ServerP->Stop();
        // These variables are global to the process, so a host or port left set would reach the
        // next test.
        g_AuthServerDNSNameVar.ResetToDefault();
        g_AuthServerPortVar.ResetToDefault();
        g_UsePelldockVar.ResetToDefault();
        // The working directory is m_Dir until here, so it is left before it is deleted.
        fs::current_path(m_OldDir);
        fs::remove_all(m_Dir);
    }
    void Start(const zqauthpeer::Options& o)
    {
        // The server is started with port 0 and asked afterwards for the port it got, so it must
        // be running before the mediator is initialised.
        m_ServerP = std::make_unique<zqauthpeer::CAuthServer>(o);
        std::string error;
        ASSERT_TRUE(m_ServerP->Start(SourcePath("peers/authserver/keys/root_demo_private.pem"), 0, error)) << error;
        Init("127.0.0.1", m_ServerP->GetPort());
    }
    // With expected set to a failure code, a failing Init is what the test wants, and the observer
    // is still added so that the later login's error is seen.
    void Init(const char* hosts, uint16_t port, ZQRESULT expected = ZQ_OK)
    {
        g_AuthServerDNSNameVar.SetValue(hosts);
        g_AuthServerPortVar.SetValue(port);
        ASSERT_EQ(expected, M().Init(m_EngineP.get()));
        M().AddObserver(&m_Observer);
    }
    // Pumps as the launcher does; sleepMs > 0 pumps slowly (a busy frame loop).
    bool Pump(const std::function<bool()>& done, int limitMs = 8000, int sleepMs = 0)
    {
        // Returns whether done became true within the limit. A done that is always false turns the
        // call into a fixed wait, used to show that nothing more arrives.
        return logintest::PumpEngine(*m_EngineP, done, limitMs, sleepMs);
    }
    void Login(const char* user, const char* password)
    {
        ZQLoginCredentials c = Credentials(user, password);
        // ZQ_OK means only that the login was started; how it ends is told through the observer
        // while the test pumps.
        ASSERT_EQ(ZQ_OK, M().Login(&c));
    }

    fs::path m_OldDir, m_Dir;
    loopback::CapturedLog m_Captured;
    std::unique_ptr<CZQThreadPerClientTCPEngine> m_EngineP;
    std::unique_ptr<zqauthpeer::CAuthServer> m_ServerP;
    HookObserver m_Observer;
};

TEST_F(LoginAdversaryTest, TermFromAnObserverWaitsForTheCallToEnd)
{
    // Inside the failed connect's error, and inside the lists' event while the reply is handled.
    Init("127.0.0.1", loopback::UnusedPort());
    m_Observer.hook = [](bool isError, int n) {
        if (isError && n == ZQLOGINERROR_AUTHCONNECTFAILED)
            M().Term();
    };
    Login("player", "secret");
    // The Term is asked for in the middle of the mediator's own dispatch, so the test pumps until
    // it has taken effect.
    ASSERT_TRUE(Pump([] { return !M().IsInitialized(); }, 5000)) << m_Observer.Seen();
    Pump([] { return false; }, 300);  // the link's own close still arrives and is harmless
    // A refused login without a Term goes on to report E1 when its link closes; here the history
    // must stop at X0.
    EXPECT_EQ("X0", m_Observer.Seen());

    // The second half also shows that the mediator can be initialised again after a Term that came
    // from a callback.
    m_Observer.seen.clear();
    Start(DemoData());
    // A complete login reports E0 E6 E5 E1. Terminating at the lists' event must cut off the last
    // two, although the reply is still being handled at that moment.
    m_Observer.hook = [](bool isError, int n) {
        if (!isError && n == ZQLOGINEVENT_LISTSRECEIVED)
            M().Term();
    };
    Login("player", "secret");
    ASSERT_TRUE(Pump([] { return !M().IsInitialized(); }, 5000)) << m_Observer.Seen();
    Pump([] { return false; }, 300);
    // Nothing is reported after the Term the observer asked for.
    EXPECT_EQ("E0 E6", m_Observer.Seen());
}

TEST_F(LoginAdversaryTest, InitFromInsideACallbackIsRefused)
{
    Init("127.0.0.1", loopback::UnusedPort());
    // Starts as success, so the test fails if the hook never ran.
    ZQRESULT inner = ZQ_OK;
    m_Observer.hook = [&](bool isError, int) {
        if (isError)
            inner = M().Init(m_EngineP.get());
    };
    Login("player", "secret");
    ASSERT_TRUE(Pump([&] { return !m_Observer.seen.empty(); }, 5000));
    // The inner Init is turned down while the outer call runs, and it must leave the existing
    // initialisation in place.
    EXPECT_EQ(ZQLO_INPROGRESS, inner);
    EXPECT_TRUE(M().IsInitialized());
}

TEST_F(LoginAdversaryTest, AnEngineWithQueueThreadsIsRefused)
{
    // Its threads would run connection events and observers beside the caller's calls, and the
    // login has no lock.
    CZQThreadPerClientTCPEngine threaded(2);
    EXPECT_EQ(ZQ_INVALIDPARAMS, M().Init(&threaded));
    EXPECT_FALSE(M().IsInitialized());
    // The refused Init must leave nothing behind: the same mediator then accepts the fixture's
    // engine, which has no threads.
    Start(DemoData());
    EXPECT_TRUE(M().IsInitialized());
}

TEST_F(LoginAdversaryTest, LogoutWhileTheListsArriveEndsTheLogin)
{
    Start(DemoData());
    m_Observer.hook = [](bool isError, int n) {
        if (!isError && n == ZQLOGINEVENT_LISTSRECEIVED)
            M().Logout();
    };
    Login("player", "secret");
    // Waits for both the request and the link to end; the extra pumping after it gives a late
    // event the time to show up.
    Pump([] { return !M().IsRequestPending() && !M().GetAuthConnection(); }, 5000);
    Pump([] { return false; }, 200);
    EXPECT_EQ(ZQLOGINSTATE_IDLE, M().GetCurrentStateId()) << m_Observer.Seen();
    // Only E5, which a finished login reports after E6, is ruled out. Whether the link's end is
    // reported is left open.
    EXPECT_EQ(std::string::npos, m_Observer.Seen().find("E5")) << m_Observer.Seen();
}

TEST_F(LoginAdversaryTest, AFreshLoginFromTheConnectEventIgnoresTheOldLink)
{
    Start(DemoData());
    // How the old link's messages fall against the new login depends on timing, so the sequence is
    // repeated on the same mediator and server.
    for (int round = 0; round < 6; ++round)
    {
        SCOPED_TRACE(round);
        m_Observer.seen.clear();
        int connects = 0;
        m_Observer.hook = [&](bool isError, int n) {
            // Only the first connect of a round restarts the login. Without the counter the second
            // login's own connect would log out again, without end.
            if (!isError && n == ZQLOGINEVENT_AUTHCONNECTED && connects++ == 0)
            {
                M().Logout();
                // The first login has the right password and the second a wrong one, so a
                // rejection can come only from the second and a success only from the first.
                ZQLoginCredentials c = Credentials("player", "wrong");
                M().Login(&c);
            }
        };
        Login("player", "secret");
        ASSERT_TRUE(Pump([&] { return m_Observer.Seen().find("X") != std::string::npos; }, 8000)) << m_Observer.Seen();
        // The second login's own answer decides, never a message of the first link.
        EXPECT_NE(std::string::npos, m_Observer.Seen().find("X4")) << m_Observer.Seen();
        EXPECT_EQ(ZQAS_USERNAMEPASSWORDMISMATCH, M().GetLastResult());
        // The hook refers to connects, which ends with this round, so it is removed before the
        // Logout can cause another callback.
        m_Observer.hook = nullptr;
        M().Logout();
        Pump([] { return !M().GetAuthConnection(); }, 3000);
    }
}

TEST_F(LoginAdversaryTest, AServerThatAcceptsAndClosesEndsTheLoginOnce)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback::LoopbackSockAddr();
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::listen(fd, 64);
    std::atomic<int> accepts{0};
    // The loop ends when accept fails, which the shutdown and close of the listening socket below
    // bring about; without them join would wait forever.
    std::thread closer([&] {
        for (;;)
        {
            int c = ::accept(fd, nullptr, nullptr);
            if (c < 0)
                break;
            ++accepts;
            ::close(c);
        }
    });
    // getsockname gives the port in network byte order, while Init takes it in host order.
    Init("127.0.0.1", ntohs(a.sin_port));
    Login("player", "secret");
    // A slow frame loop: the close is often there before the connect is seen.
    Pump([&] { return !M().IsRequestPending(); }, 3000, 30);
    Pump([] { return false; }, 300, 30);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    closer.join();
    // A second attempt is tolerated, but not a login that keeps reconnecting to a server that
    // always hangs up.
    EXPECT_LE(accepts.load(), 2) << m_Observer.Seen();
    EXPECT_EQ(ZQLOGINSTATE_IDLE, M().GetCurrentStateId());
    const std::string seen = m_Observer.Seen();
    // Just one error may be reported. Its number is not checked, since the close may be noticed
    // before or after the connect.
    EXPECT_EQ(1u, std::count(seen.begin(), seen.end(), 'X')) << seen;
}

TEST_F(LoginAdversaryTest, ARefreshOnALinkKeptOpenEndsWhenTheServerCloses)
{
    zqauthpeer::Options o = DemoData();
    // The link stays open after the login, so the refresh uses it without reconnecting. The fault
    // makes the server close when the refresh request, message 53, comes in.
    o.keepOpen = true;
    o.fault = {zqauthpeer::Fault::CLOSE, 53, 0};
    Start(o);
    Login("player", "secret");
    ASSERT_TRUE(Pump([] { return M().GetCurrentStateId() == ZQLOGINSTATE_AUTHENTICATED; }));
    Pump([] { return false; }, 200);
    // Had the link closed by now, the refresh would take the reconnecting path and the test would
    // prove something else.
    ASSERT_NE(nullptr, M().GetAuthConnection());
    m_Observer.seen.clear();
    ASSERT_EQ(ZQ_OK, M().RequestWorldList(true));
    ASSERT_TRUE(Pump([] { return !M().IsRequestPending(); }, 5000)) << m_Observer.Seen();
    // There is no E0 between the two because no new connection was made; the close itself is the
    // refresh's error.
    EXPECT_EQ("E27 X1", m_Observer.Seen());
    EXPECT_EQ(ZQLOGINSTATE_IDLE, M().GetCurrentStateId());
}

TEST_F(LoginAdversaryTest, CertificateIdsOnTheAuthLinkAreUnexpectedMessages)
{
    std::atomic<int> boxes{0};
    // Catches message boxes instead of showing them, so a box would be counted and not hold up the
    // test. None is expected for these ids.
    zqplatform::CZQScopedMessageBoxSink sink([&](const char*, const char*, unsigned) {
        ++boxes;
        return zqplatform::ZQ_IDOK;
    });
    for (int id : {2, 4})
    {
        SCOPED_TRACE(id);
        zqauthpeer::Options o = DemoData();
        // The server answers the key request, message 6, with id 2 or 4 in place of the proper
        // reply.
        o.fault = {zqauthpeer::Fault::UNEXPECTED, 6, id};
        Start(o);
        Login("player", "secret");
        Pump([] { return M().GetLastResult() == ZQLO_UNEXPECTEDAUTHMSG; }, 3000);
        EXPECT_EQ(ZQLO_UNEXPECTEDAUTHMSG, M().GetLastResult());
        // The message is recorded as unexpected but does not end the login, which goes on waiting
        // for its answer.
        EXPECT_EQ(ZQLOGINSTATE_AUTHENTICATEPENDING, M().GetCurrentStateId());
        M().Logout();
        Pump([] { return !M().GetAuthConnection(); }, 3000);
        // Start initialises the mediator and adds the observer again for the next id, so both are
        // undone here.
        M().RemoveObserver(&m_Observer);
        M().Term();
        m_ServerP->Stop();
    }
    EXPECT_EQ(0, boxes.load());
}

TEST_F(LoginAdversaryTest, LogoutForgetsTheAccount)
{
    Start(DemoData());
    Login("player", "secret");
    ASSERT_TRUE(Pump([] { return M().GetCurrentStateId() == ZQLOGINSTATE_AUTHENTICATED && !M().GetAuthConnection(); }));
    EXPECT_STREQ("player", M().GetAccountName());
    // The credential record lies on pages left out of dumps; the password goes with Logout.
    const ZQLoginCredentials* recordP = M().GetLoginCredentials();
    EXPECT_TRUE(zqtest::IsLeftOutOfDumps(recordP)) << zqtest::FlagsOfMappingAt(recordP);
    M().Logout();
    EXPECT_TRUE(zqtest::AllZero(recordP->Password, sizeof recordP->Password));
    EXPECT_STREQ("", M().GetAccountName());
    EXPECT_STREQ("", M().GetPassword());
    EXPECT_EQ(0u, M().GetAdminLevel());
    // A login that fails must not leave its name or password behind either.
    Login("nobody", "whatever");
    Pump([] { return M().GetCurrentStateId() == ZQLOGINSTATE_IDLE && !M().GetAuthConnection(); });
    EXPECT_STREQ("", M().GetAccountName());
    EXPECT_STREQ("", M().GetPassword());
}

TEST_F(LoginAdversaryTest, ANameThatResolvesToNothingIsNeverConnected)
{
    Start(DemoData());
    // Start has already initialised the mediator with a good address; that is undone so that Init
    // can be run with the bad name.
    M().RemoveObserver(&m_Observer);
    M().Term();
    // The server is up and its port is the one given, so a count of zero connections below means
    // that no other address was tried in the name's place.
    Init("nohost.invalid", m_ServerP->GetPort(), ZQLO_NOAUTHSERVERADDR);
    Login("player", "secret");
    ASSERT_TRUE(Pump([&] { return !m_Observer.seen.empty(); }, 5000));
    EXPECT_EQ("X0", m_Observer.Seen());
    EXPECT_EQ(ZQLO_NOAUTHSERVERADDR, M().GetLastResult());
    EXPECT_EQ(0, m_ServerP->GetConnectionCount());
}

// A server whose accept queue is full lets connection attempts hang (its kernel drops them): each
// attempt gives up after LoginConnectTimeout (10 s on the clock seam), as a refused one does.
TEST_F(LoginAdversaryTest, AConnectionAttemptThatHangsGivesUpAtItsDeadline)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
    // A backlog of 0 asks for the shortest queue, so that a single waiting connection fills it.
    ASSERT_EQ(0, ::listen(listener, 0));
    socklen_t length = sizeof address;
    ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
    // One connection fills the queue; it is never accepted.
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // The filler's connect does not block, so poll waits until it is complete; only then is the
    // queue known to be taken.
    pollfd p{filler, POLLOUT, 0};
    ASSERT_EQ(1, ::poll(&p, 1, 5000));

    Init("127.0.0.1", ntohs(address.sin_port));
    // The manual clock starts at the present readings, so installing it causes no jump. Sleeps do
    // not move it: only Advance does.
    zqplatform::CZQManualClock clock(zqplatform::GetTickCount64(), zqplatform::GetSystemTimeMs());
    clock.SetAdvanceOnSleep(false);
    {
        zqplatform::CZQScopedClock scoped(&clock);
        Login("player", "secret");
        ASSERT_EQ(ZQLOGINSTATE_AUTHCONNECTPENDING, M().GetCurrentStateId());
        // Real time for the attempt to be under way; it stays so.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        // This wait needs the real clock, since the manual one stands still and a limit measured
        // on it would never pass.
        while (std::chrono::steady_clock::now() < until)
        {
            m_EngineP->RunCompletedOperationQueue();
            m_EngineP->WaitForCompletedOps(10);
        }
        ASSERT_EQ(ZQLOGINSTATE_AUTHCONNECTPENDING, M().GetCurrentStateId()) << m_Observer.Seen();
        // 9999 ms is just inside the 10000 ms limit. The further 2 ms make 10001, which is past it
        // whether or not the limit itself counts as late.
        clock.Advance(9999);
        M().UpdatePelldockClient();
        EXPECT_EQ(ZQLOGINSTATE_AUTHCONNECTPENDING, M().GetCurrentStateId());
        clock.Advance(2);
        M().UpdatePelldockClient();
        EXPECT_EQ(ZQLOGINSTATE_IDLE, M().GetCurrentStateId());
        EXPECT_EQ("X0", m_Observer.Seen());
        EXPECT_EQ(ZQLO_SERVERREQUESTTIMEDOUT, M().GetLastResult());
    }
    ::close(filler);
    ::close(listener);
}

} // namespace

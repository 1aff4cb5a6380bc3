// The operator login client's callbacks and the operator states, driven directly: the client's
// connection and reply callbacks are called by the test as the API client would call them, so
// every road is reached without a service. The end-to-end road is pelldocklogin_test.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "libpelldockapi/client/pelldockapiclient.h"
#include "libpelldockapi/messages/pelldockresults.h"
#include "libzqclientlogin/zqloginmediator.h"
#include "libzqclientlogin/zqpelldockclient.h"
#include "libzqclientlogin/tests/logintestutil.h"
#include "libzqtcp/tests/loopbackpeer.h"
#include "libzqtcp/zqthreadperclienttcpengine.h"
#include "platform/clock/clock.h"
#include "platform/shell/shell.h"

namespace {

namespace fs = std::filesystem;

using logintest::Credentials;
using logintest::M;

// Only kind and status are set; other fields keep what the default constructor gives. The kind
// decides whether the login looks at the status: Sub(10, ...) is judged by it, while Sub(7, 2)
// ends as no subscription found.
CPelldockSubscription Sub(uint32_t kind, uint32_t status)
{
    CPelldockSubscription s;
    s.Kind = kind;
    s.Status = status;
    return s;
}

// Each test gets its own directory, engine, observer and shell sink, while the console variables,
// the working directory and the login object reached through M() outlive it. TearDown must
// therefore undo whatever a test or SetUp changes there. The helpers push a login forward by
// calling the client's callbacks on the test's own thread, so the resulting state can be checked
// on the very next line.
class PelldockStatesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_OldDir = fs::current_path();
        // The process id and the test name keep test processes running side by side apart. An
        // earlier run may have had the same id, so leftovers are removed before the directory is
        // created.
        m_Dir = fs::temp_directory_path() / ("zqpelldock_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_Dir);
        fs::create_directories(m_Dir);
        // The first login marker is looked for under a relative name, so the working directory
        // decides which file a test sees. An empty one makes every test start without a marker.
        fs::current_path(m_Dir);
        m_EngineP = std::make_unique<CZQThreadPerClientTCPEngine>(0);
        g_UsePelldockVar.SetValue(1);
        // Nothing listens there; only the touch test lets the client run.
        g_PelldockHostsVar.SetValue("127.0.0.1:9");
        g_AuthServerDNSNameVar.SetValue("127.0.0.1");
        g_AuthServerPortVar.SetValue(9);
        ASSERT_EQ(ZQ_OK, M().Init(m_EngineP.get()));
        ASSERT_EQ(0, M().AddObserver(&m_Observer));
        // Pages are recorded instead of opened, as file, bar and parameters. A page without
        // parameters therefore reads as its address followed by a lone bar.
        m_OldSink = zqplat::SetShellSink([this](const zqplat::SShellRequest& r) {
            m_Opened.push_back(r.m_file + "|" + r.m_parameters);
            return 0;
        });
    }
    void TearDown() override
    {
        // The sink's lambda holds this fixture's pointer, so it must be gone before the fixture is
        // destroyed.
        zqplat::SetShellSink(m_OldSink);
        M().Logout();
        // After the logout, closes are dispatched only when this thread runs the completed queue,
        // so the wait has to pump it. It ends once the auth connection is gone and no worker is
        // left; the five seconds keep a link that never closes from hanging the whole run.
        const uint64_t until = zqplatform::GetTickCount64() + 5000;
        // A link the login replaced closes too: its worker goes once that close is dispatched.
        while ((M().GetAuthConnection() || m_EngineP->GetWorkerCount() != 0) && zqplatform::GetTickCount64() < until)
        {
            m_EngineP->RunCompletedOperationQueue();
            m_EngineP->WaitForCompletedOps(50);
        }
        // The observer is a member of the fixture and was registered by address, so it must be
        // taken off before the fixture goes. It stays on during the drain above, where closing
        // links may still report.
        M().RemoveObserver(&m_Observer);
        m_EngineP.reset();
        M().Term();
        // These variables are global, and a value left behind would leak into the next test. The
        // list also holds those that single tests or the login itself change, such as the account
        // button address after a reply without a subscription.
        for (CConsoleVar* v : std::vector<CConsoleVar*>{&g_UsePelldockVar, &g_PelldockHostsVar, &g_AuthServerDNSNameVar,
                                                        &g_AuthServerPortVar, &g_AccountButtonURLVar,
                                                        &g_PelldockConnectRetriesVar, &g_PelldockTouchTimerVar})
            v->ResetToDefault();
        // The process must leave the directory before it is deleted, or the next test would start
        // from a working directory that no longer exists.
        fs::current_path(m_OldDir);
        fs::remove_all(m_Dir);
    }

    // Asked anew at each use, because a login can replace the client and an update can let it go.
    // A pointer kept across either call may dangle.
    CZQPelldockClient* Client() { return M().GetPelldockClient(); }

    // Login up to the operator login request: state 16 with the client connected.
    void LoginToOperator(const char* user = "player", const char* password = "secret")
    {
        const ZQLoginCredentials c = Credentials(user, password);
        // A failed ASSERT in a helper returns from the helper only; the calling test goes on with
        // its next line.
        ASSERT_EQ(ZQ_OK, M().Login(&c));
        ASSERT_NE(nullptr, Client());
        // A client left from an earlier login may still be connected, and the login then goes
        // straight to 16. Only an unconnected one waits in 15 and needs the opened callback, which
        // is why this helper can be used repeatedly in a loop.
        if (!Client()->IsConnected())
        {
            ASSERT_EQ(ZQLOGINSTATE_PELLDOCKCONNECTPENDING, M().GetCurrentStateId());
            Client()->OnConnectionsOpened("127.0.0.1:9", 1);
        }
        ASSERT_EQ(ZQLOGINSTATE_PELLDOCKLOGINPENDING, M().GetCurrentStateId());
    }
    void LoginReply(uint32_t result, const std::vector<CPelldockSubscription>& subs, const char* sessionId)
    {
        const CPelldockAccountInfo account;
        // An empty list is passed as a null pointer with count 0, so the tests without
        // subscriptions also cover the null case.
        Client()->OnLoginReply(1, result, &account, 0, subs.empty() ? nullptr : subs.data(), uint32_t(subs.size()),
                               sessionId, nullptr);
    }
    // A login accepted by the operator, then the auth road stopped at once, back to rest in 3.
    void LoginAccepted(const char* sessionId = "sess-1")
    {
        LoginToOperator();
        // One active subscription of kind 10 is what carries the login past the operator; the
        // session id given here ends up in the client and is checked by the callers.
        LoginReply(RESULT_SUCCESS, {Sub(10, SUBSCRIPTION_STATUS_ACTIVE)}, sessionId);
        ASSERT_EQ(ZQLOGINSTATE_AUTHCONNECTPENDING, M().GetCurrentStateId());
        M().ChangeState(ZQLOGINSTATE_AUTHENTICATED);
        // The events of the login are dropped, so a test that starts from here sees only what its
        // own steps raise.
        m_Seen.clear();
    }
    void PlayReply(uint32_t result, const char* playSession)
    {
        const CPelldockPlayInfo info;
        const CPelldockPlayExtra extra;
        Client()->OnPlayReply(2, result, playSession, &info, &extra, nullptr);
    }

    // Joining the events in order lets one comparison check which came, in what order, and that no
    // others did: an event 32 followed by an error 8 reads "E32 X8", and no events give an empty
    // string.
    std::string Seen() const
    {
        std::string s;
        for (const std::string& e : m_Seen)
            s += (s.empty() ? "" : " ") + e;
        return s;
    }
    // The observer takes a plain function and a user pointer, so this is static and gets the
    // fixture back through userP. Only the number that matches the kind is kept: error for an X
    // entry, event for an E entry.
    static void Record(int isError, int event, int error, void* userP)
    {
        auto* selfP = static_cast<PelldockStatesTest*>(userP);
        selfP->m_Seen.push_back(isError ? "X" + std::to_string(error) : "E" + std::to_string(event));
    }

    fs::path m_OldDir, m_Dir;
    loopback::CapturedLog m_Captured;
    std::unique_ptr<CZQThreadPerClientTCPEngine> m_EngineP;
    std::vector<std::string> m_Seen;
    std::vector<std::string> m_Opened;
    zqplat::ZQShellSink m_OldSink;
    CZQLoginObserver_PassThrough m_Observer{nullptr, &PelldockStatesTest::Record, this};
};

TEST_F(PelldockStatesTest, OperatorRoadUpToTheAuthConnection)
{
    const ZQLoginCredentials c = Credentials("player", "secret");
    ASSERT_EQ(ZQ_OK, M().Login(&c));
    // No client yet: 16 sends the login to 15, which creates one and waits for a connection.
    EXPECT_EQ(ZQLOGINSTATE_PELLDOCKCONNECTPENDING, M().GetCurrentStateId());
    ASSERT_NE(nullptr, Client());
    EXPECT_TRUE(M().IsRequestPending());
    // No request may be sent before a connection is open; the login request follows in 16.
    EXPECT_EQ(0u, Client()->GetCore()->GetPendingCount());

    Client()->OnConnectionsOpened("a:1", 1);
    EXPECT_EQ(ZQLOGINSTATE_PELLDOCKLOGINPENDING, M().GetCurrentStateId());
    EXPECT_EQ("E31", Seen());
    EXPECT_EQ(1u, Client()->GetCore()->GetPendingCount()); // the login request
    // A second connection is no new connect event.
    Client()->OnConnectionsOpened("b:2", 2);
    // The callback's number is added to the total, not stored as the total: 1 + 2 = 3 here, and
    // closing 2 leaves 1. The log lines checked below show both numbers.
    EXPECT_EQ(3, Client()->GetOpenCount());
    EXPECT_EQ("E31", Seen());
    Client()->OnConnectionsClosed("b:2", 2);
    EXPECT_EQ(1, Client()->GetOpenCount());

    // Taken before the reply and cut to whole seconds, so it cannot be later than the time the
    // client used. The deadline is compared with at least, since a second may pass in between.
    const uint32_t before = uint32_t(zqplatform::GetTickCount64() / 1000);
    // The banned subscription comes first but is of another kind, so it must be passed over. The
    // trial one of kind 10 decides, and an active trial is as good as a paid subscription.
    LoginReply(RESULT_SUCCESS, {Sub(3, SUBSCRIPTION_STATUS_BANNED), Sub(10, SUBSCRIPTION_STATUS_TRIAL_ACTIVE)},
               "sess-42");
    EXPECT_EQ(ZQLOGINSTATE_AUTHCONNECTPENDING, M().GetCurrentStateId());
    // State 1 remembers who asked for the auth connection, and this is how the connected link
    // finds its way back to 16 rather than to the plain login.
    EXPECT_EQ(ZQLOGINSTATE_PELLDOCKLOGINPENDING,
              M().GetState(ZQLOGINSTATE_AUTHCONNECTPENDING)->GetRequestingState()->GetStateId());
    EXPECT_EQ("sess-42", M().GetLoginCredentials()->PelldockSessionId);
    EXPECT_EQ("sess-42", Client()->GetSessionId());
    EXPECT_GE(Client()->GetTouchDeadline(), before + 900);
    EXPECT_TRUE(m_Captured.m_Log.Contains("PelldockClient 1 connections opened (now 1 total) from a:1\n"));
    EXPECT_TRUE(m_Captured.m_Log.Contains("PelldockClient 2 connections closed (now 1 total) from b:2\n"));
    EXPECT_TRUE(m_Captured.m_Log.Contains("Subscription OK(status code SUBSCRIPTION_STATUS_TRIAL_ACTIVE)\n"));
    EXPECT_TRUE(m_Captured.m_Log.Contains("Pelldock login successful.\n"));

    // The connected auth link returns to 16, which passes through 17 to the handshake in 2 (here
    // 2 finds no link and asks 1 again, on its own behalf).
    M().ChangeState(ZQLOGINSTATE_PELLDOCKLOGINPENDING);
    EXPECT_EQ(ZQLOGINSTATE_AUTHCONNECTPENDING, M().GetCurrentStateId());
    EXPECT_EQ(ZQLOGINSTATE_PELLDOCKSTEP,
              M().GetState(ZQLOGINSTATE_AUTHENTICATEPENDING)->GetRequestingState()->GetStateId());
}

TEST_F(PelldockStatesTest, LoginRepliesMapToTheirResults)
{
    struct Case
    {
        uint32_t result;
        std::vector<CPelldockSubscription> subs;
        ZQRESULT lastResult;
        const char* trace;
        bool endsSession;
    };
    // With RESULT_SUCCESS the subscription decides: none of kind 10 gives ZQLO_NOQORLSUB, statuses
    // 0, 1, 4, 6 and 10 count as inactive, 7 and 8 as banned, and the unknown 12 as a plain error.
    // With other results the code alone decides, and the subscriptions stay empty. Results 2 and
    // 1009 both end as a timed out request, so only the log tells them apart.
    const std::vector<Case> cases = {
        {RESULT_SUCCESS, {}, ZQLO_NOQORLSUB, "PelldockClient couldn't find an Qorl subscription\n", true},
        {RESULT_SUCCESS, {Sub(7, 2)}, ZQLO_NOQORLSUB, "couldn't find", true},
        {RESULT_SUCCESS, {Sub(10, 0)}, ZQAS_ACCOUNTINACTIVE,
         "Subscription is not active (status code SUBSCRIPTION_STATUS_NULL)\n", true},
        {RESULT_SUCCESS, {Sub(10, 1)}, ZQAS_ACCOUNTINACTIVE, "SUBSCRIPTION_STATUS_NO_ACCOUNT", true},
        {RESULT_SUCCESS, {Sub(10, 4)}, ZQAS_ACCOUNTINACTIVE, "SUBSCRIPTION_STATUS_CANCEL", true},
        {RESULT_SUCCESS, {Sub(10, 6)}, ZQAS_ACCOUNTINACTIVE, "SUBSCRIPTION_STATUS_TRIAL_EXPIRED", true},
        {RESULT_SUCCESS, {Sub(10, 10)}, ZQAS_ACCOUNTINACTIVE, "SUBSCRIPTION_STATUS_RENTAL_CLOSED", true},
        {RESULT_SUCCESS, {Sub(10, 7)}, ZQAS_ACCOUNTISBANNED,
         "Subscription is banned (status code SUBSCRIPTION_STATUS_SUSPENDED)\n", true},
        {RESULT_SUCCESS, {Sub(10, 8)}, ZQAS_ACCOUNTISBANNED, "SUBSCRIPTION_STATUS_BANNED)", true},
        {RESULT_SUCCESS, {Sub(10, 12)}, ZQ_ERROR, "Unknown subscription status code (12) - assuming invalid\n", true},
        {RESULT_INVALID_NAME_OR_PASSWORD, {}, ZQAS_USERNAMEPASSWORDMISMATCH,
         "PelldockClient received error 1000 (RESULT_INVALID_NAME_OR_PASSWORD) on login request\n", false},
        {RESULT_REQUIRES_ACTIVE_ACCOUNT, {}, ZQAS_ACCOUNTISBANNED, "error 1007 (RESULT_REQUIRES_ACTIVE_ACCOUNT)", false},
        {RESULT_REQUIRES_SECURE_ID_NEXT_CODE, {}, ZQLO_NEXT_PASSCODE, "error 1010", false},
        {RESULT_REQUIRES_SECURE_ID_NEW_PIN, {}, ZQLO_NEW_PIN_REQUESTED,
         "PelldockClient received result 1011 (RESULT_REQUIRES_SECURE_ID_NEW_PIN) on login request\n", false},
        {RESULT_SECURE_ID_PIN_ACCEPTED, {}, ZQLO_NEW_PIN_ACCEPTED, "PelldockClient, new PIN accepted.\n", false},
        {RESULT_SECURE_ID_PIN_REJECTED, {}, ZQLO_NEW_PIN_REJECTED, "PelldockClient, new PIN rejected.\n", false},
        {RESULT_TIMEOUT, {}, ZQLO_SERVERREQUESTTIMEDOUT,
         "PelldockClient received error 2 (RESULT_TIMEOUT) on login request\n", false},
        {1009, {}, ZQLO_SERVERREQUESTTIMEDOUT, "error 1009 (RESULT_SESSION_ALREADY_CONSUMED)", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.trace));
        // A case without a subscription changes this address. Left as it is, it would make the
        // next case, which expects the default, fail.
        g_AccountButtonURLVar.ResetToDefault();
        // Without this a text logged by an earlier case could satisfy the search of a later one;
        // both banned statuses, for example, share most of their line.
        m_Captured.m_Log.Clear();
        LoginToOperator();
        // The first pass raises the connect event while later ones may find the client already
        // connected. Clearing here leaves just the outcome of the reply, the same for every case.
        m_Seen.clear();
        // Accepted names get a session even when their subscription is then refused, so those
        // cases prove that a session already handed out is dropped again.
        LoginReply(c.result, c.subs, c.result == RESULT_SUCCESS ? "sess-x" : "");
        EXPECT_EQ(ZQLOGINSTATE_IDLE, M().GetCurrentStateId());
        EXPECT_EQ(c.lastResult, M().GetLastResult());
        // Every refusal raises the same error event; what went wrong is told only by the last
        // result.
        EXPECT_EQ("X4", Seen());
        EXPECT_TRUE(m_Captured.m_Log.Contains(c.trace));
        EXPECT_FALSE(m_Captured.m_Log.Contains("Pelldock login successful"));
        // A refused session is never kept for the auth login or touched.
        EXPECT_EQ("", Client()->GetSessionId());
        EXPECT_EQ(0u, Client()->GetTouchDeadline());
        const bool noSubscription = c.lastResult == ZQLO_NOQORLSUB;
        // Only a player without the subscription has the account button pointed at the page for
        // those who never logged in. The values are wrapped in strings so that their text is
        // compared and not their pointers.
        EXPECT_EQ(noSubscription ? std::string(g_NeverLoggedInURLVar.GetValue())
                                 : std::string(g_AccountButtonURLVar.GetDefault()),
                  std::string(g_AccountButtonURLVar.GetValue()));
    }
}

TEST_F(PelldockStatesTest, PlayRequestGrantedAndRefused)
{
    // Without the operator the launcher starts the game itself.
    g_UsePelldockVar.SetValue(0);
    // The refused call must also leave the state alone, so the caller can go on by itself.
    EXPECT_FALSE(M().RequestPlaySession());
    EXPECT_EQ(ZQLOGINSTATE_IDLE, M().GetCurrentStateId());
    g_UsePelldockVar.SetValue(1);

    struct Case
    {
        uint32_t result;
        const char* seen;
        ZQRESULT lastResult;
        int state;
        const char* trace;
    };
    // The grant has to be the last case: it marks the client for closing, and the checks after the
    // loop read what it left behind. A null trace means that the reply must log no line about the
    // play request, which holds for the missing subscription as well as for the grant.
    const std::vector<Case> cases = {
        {RESULT_REQUIRES_VALID_SUBSCRIPTION, "E32 X8", ZQAS_ACCOUNTINACTIVE, ZQLOGINSTATE_IDLE, nullptr},
        {RESULT_TIMEOUT, "E32 X8", ZQLO_SERVERREQUESTTIMEDOUT, ZQLOGINSTATE_IDLE,
         "PelldockClient received error 2 (RESULT_TIMEOUT) on play request\n"},
        {RESULT_INVALID_SESSION, "E32 X8", ZQLO_SERVERREQUESTTIMEDOUT, ZQLOGINSTATE_IDLE, "error 1002"},
        {RESULT_SUCCESS, "E32 E33", ZQ_OK, ZQLOGINSTATE_AUTHENTICATED, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.seen + std::to_string(c.result));
        m_Captured.m_Log.Clear();
        // The grant expects ZQ_OK, which a failure left over from the case before could spoil.
        M().SetLastResult(ZQ_OK);
        LoginAccepted();
        // The count is compared with its value just before the call, since requests of earlier
        // logins and cases may still be in it.
        const size_t pendingBefore = Client()->GetCore()->GetPendingCount();
        ASSERT_TRUE(M().RequestPlaySession());
        EXPECT_EQ(ZQLOGINSTATE_PELLDOCKPLAYPENDING, M().GetCurrentStateId());
        EXPECT_EQ(pendingBefore + 1, Client()->GetCore()->GetPendingCount());
        // A login meanwhile would start a second operator login beside the play request.
        const ZQLoginCredentials cr = Credentials("player", "secret");
        EXPECT_EQ(ZQLO_INPROGRESS, M().Login(&cr));
        PlayReply(c.result, c.result == RESULT_SUCCESS ? "play-7" : "");
        // Both outcomes show E32 first, then X8 for a refusal or E33 for the grant. The login
        // turned away in between adds no event.
        EXPECT_EQ(c.seen, Seen());
        EXPECT_EQ(c.lastResult, M().GetLastResult());
        EXPECT_EQ(c.state, M().GetCurrentStateId());
        if (c.trace)
            EXPECT_TRUE(m_Captured.m_Log.Contains(c.trace));
        else
            EXPECT_FALSE(m_Captured.m_Log.Contains("on play request"));
        if (c.result != RESULT_SUCCESS)
        {
            // The client stays for the next attempt, session and touches intact.
            EXPECT_EQ("sess-1", Client()->GetSessionId());
            EXPECT_NE(0u, Client()->GetTouchDeadline());
            M().ChangeState(ZQLOGINSTATE_IDLE);
        }
    }
    // Granted: the play session is kept, the operator session ended, no more touches, and the
    // next update lets the client go.
    EXPECT_EQ("play-7", M().GetPlaySessionId());
    ASSERT_NE(nullptr, Client());
    EXPECT_TRUE(Client()->IsCloseRequested());
    EXPECT_EQ("", Client()->GetSessionId());
    EXPECT_EQ(0u, Client()->GetTouchDeadline());
    // The client survives its own reply callback and goes only here, so nothing may hold on to it
    // across an update.
    M().UpdatePelldockClient();
    EXPECT_EQ(nullptr, Client());
}

TEST_F(PelldockStatesTest, ConnectionFailuresGiveUpOnlyAWaitingLogin)
{
    // With a limit of 3 the first two failures leave the login waiting in 15; the third ends it
    // and sets the count back to 0.
    g_PelldockConnectRetriesVar.SetValue(3);
    const ZQLoginCredentials c = Credentials("player", "secret");
    ASSERT_EQ(ZQ_OK, M().Login(&c));
    Client()->OnConnectionFailed("a:1", 0);
    Client()->OnConnectionFailed("b:2", 0);
    EXPECT_EQ(ZQLOGINSTATE_PELLDOCKCONNECTPENDING, M().GetCurrentStateId());
    EXPECT_TRUE(m_Captured.m_Log.Contains("PelldockClient connection failed (now 2 total) from b:2\n"));
    Client()->OnConnectionFailed("c:3", 0);
    EXPECT_EQ(ZQLOGINSTATE_IDLE, M().GetCurrentStateId());
    EXPECT_EQ(ZQTCP_HOSTUNREACH, M().GetLastResult());
    EXPECT_EQ("X0", Seen());
    EXPECT_EQ(0, Client()->GetFailureCount());

    // With a connection open failures only count; an opened connection starts the count afresh.
    Client()->OnConnectionFailed("a:1", 0);
    // Two failures stay under the limit, so the count can return to 0 only through the connection
    // opened next.
    Client()->OnConnectionFailed("a:1", 0);
    Client()->OnConnectionsOpened("b:2", 1);
    EXPECT_EQ(0, Client()->GetFailureCount());
    // Four failures pass the limit of 3 and the count still stands at 4: while a connection is
    // open, reaching the limit neither gives up nor resets it.
    for (int i = 0; i < 4; ++i)
        Client()->OnConnectionFailed("a:1", 1);
    EXPECT_EQ(4, Client()->GetFailureCount());

    // A player past the operator login is not thrown out when the service goes away.
    M().ChangeState(ZQLOGINSTATE_AUTHENTICATED);
    Client()->OnConnectionsClosed("b:2", 1);
    m_Seen.clear();
    // Three failures with nothing open would end a login waiting in 15. In state 3 they must
    // change neither the state nor raise an event.
    for (int i = 0; i < 3; ++i)
        Client()->OnConnectionFailed("a:1", 0);
    EXPECT_EQ(ZQLOGINSTATE_AUTHENTICATED, M().GetCurrentStateId());
    EXPECT_EQ("", Seen());
}

TEST_F(PelldockStatesTest, HostListWithoutAUsableServerEndsTheLogin)
{
    // Neither entry names a server that could be reached: the first has no port, the second no
    // host and port 0.
    g_PelldockHostsVar.SetValue("nohost  :0");
    const ZQLoginCredentials c = Credentials("player", "secret");
    // The login itself still succeeds; the bad list shows only when the client is updated. The
    // loop below allows three updates and stops as soon as the login has ended.
    ASSERT_EQ(ZQ_OK, M().Login(&c));
    for (int i = 0; i < 3 && M().GetCurrentStateId() != ZQLOGINSTATE_IDLE; ++i)
        M().UpdatePelldockClient();
    EXPECT_EQ(ZQLOGINSTATE_IDLE, M().GetCurrentStateId());
    EXPECT_EQ(ZQTCP_HOSTUNREACH, M().GetLastResult());
    EXPECT_EQ("X0", Seen());
}

TEST_F(PelldockStatesTest, NewLoginAtRestEndsTheOldOperatorSession)
{
    LoginAccepted("sess-old");
    // The auth part failed: back at rest with the operator session still open.
    M().ChangeState(ZQLOGINSTATE_IDLE);
    EXPECT_EQ("sess-old", Client()->GetSessionId());
    LoginToOperator();
    // The old session goes with the new login and not with its reply. Otherwise the auth login
    // could pick up the stale id from the credentials, and touches would go on for a session
    // nobody uses.
    EXPECT_EQ("", Client()->GetSessionId());
    EXPECT_EQ(0u, Client()->GetTouchDeadline());
    EXPECT_EQ("", M().GetLoginCredentials()->PelldockSessionId);
    LoginReply(RESULT_SUCCESS, {Sub(10, SUBSCRIPTION_STATUS_ACTIVE)}, "sess-new");
    EXPECT_EQ("sess-new", M().GetLoginCredentials()->PelldockSessionId);
}

TEST_F(PelldockStatesTest, FirstLoginPageAndMarker)
{
    // The fresh directory holds no marker, so this counts as a first login: the page is opened and
    // the flag set.
    M().OpenAccountPageIfFirstLogin();
    ASSERT_EQ(1u, m_Opened.size());
    EXPECT_EQ(std::string(g_NeverLoggedInURLVar.GetValue()) + "|", m_Opened[0]);
    EXPECT_TRUE(M().IsFirstLogin());

    // Written on any accepted name and password, even when the subscription then fails.
    LoginToOperator();
    LoginReply(RESULT_SUCCESS, {}, "sess-1");
    EXPECT_EQ(ZQLO_NOQORLSUB, M().GetLastResult());
    ASSERT_TRUE(fs::exists("quendal_login"));
    // The marker's existence is all that counts, so it has no content.
    EXPECT_EQ(0u, fs::file_size("quendal_login"));
    EXPECT_FALSE(M().IsFirstLogin());

    // The next start finds it and opens nothing.
    M().OpenAccountPageIfFirstLogin();
    EXPECT_EQ(1u, m_Opened.size());
    EXPECT_FALSE(M().IsFirstLogin());

    // A marker that cannot be written is silent and clears the flag all the same.
    fs::remove("quendal_login");
    M().OpenAccountPageIfFirstLogin();
    EXPECT_TRUE(M().IsFirstLogin());
    // A directory of the same name makes writing the file fail on any account, whereas file
    // permissions would not stop a privileged user.
    fs::create_directory("quendal_login");
    M().CreateFirstLoginMarker();
    EXPECT_FALSE(M().IsFirstLogin());
    EXPECT_TRUE(fs::is_directory("quendal_login"));
}

// A manual clock whose wall time the test may step on its own, as an administrator or a time
// service does.
class SteppedWallClock : public zqplatform::CZQManualClock
{
public:
    // Only the wall time is shifted. The tick count still follows Advance alone, so a timer that
    // read the wrong one of the two would show it.
    int64_t SystemTimeMs() override { return CZQManualClock::SystemTimeMs() + m_StepMs; }
    int64_t m_StepMs = 0;
};

TEST_F(PelldockStatesTest, TouchesFollowTheTimerUntilThePlayGrant)
{
    SteppedWallClock clock;
    // The clock is a local variable set globally, so the old one must be put back before this test
    // returns. It is set before the login so that the first deadline is already measured on it.
    zqplatform::IZQClock* oldP = zqplatform::SetClock(&clock);
    LoginAccepted();
    const uint32_t first = Client()->GetTouchDeadline();
    EXPECT_EQ(uint32_t(clock.TickCount64() / 1000) + 900, first);
    clock.Advance(900 * 1000);
    M().UpdatePelldockClient();
    EXPECT_EQ(first, Client()->GetTouchDeadline()); // due, not yet past
    // The touch comes only once the time is past the deadline, now first + 1. The next deadline
    // counts from that moment and not from the old deadline, hence first + 1 + 900.
    clock.Advance(1000);
    M().UpdatePelldockClient();
    const uint32_t second = first + 1 + 900;
    EXPECT_EQ(second, Client()->GetTouchDeadline());
    // The wall clock stepped back an hour (or forward a day) changes nothing of the timer.
    for (int64_t step : {int64_t(-3600000), int64_t(86400000)})
    {
        clock.m_StepMs = step;
        M().UpdatePelldockClient();
        EXPECT_EQ(second, Client()->GetTouchDeadline()) << step;
    }
    // The time is now second + 1, one second past the deadline, so the next one is second + 1 +
    // 900 = second + 901.
    clock.Advance(901 * 1000);
    M().UpdatePelldockClient();
    EXPECT_EQ(second + 901, Client()->GetTouchDeadline());
    zqplatform::SetClock(oldP);
}

TEST_F(PelldockStatesTest, MarginMessagesInOperatorStatesGoToTheHook)
{
    // No hook set: every operator state refuses the message.
    for (int id = ZQLOGINSTATE_PELLDOCKCONNECTPENDING; id <= ZQLOGINSTATE_PELLDOCKNEWPIN; ++id)
    {
        M().SetLastResult(ZQ_OK);
        EXPECT_FALSE(M().GetState(id)->MarginMessageDispatch(nullptr)) << id;
        EXPECT_EQ(ZQLO_UNEXPECTEDMARGINMSG, M().GetLastResult()) << id;
        EXPECT_TRUE(M().GetState(id)->IsPending()) << id;
    }
}

TEST_F(PelldockStatesTest, ALoginAfterThePlayGrantStartsANewClient)
{
    LoginAccepted();
    ASSERT_TRUE(M().RequestPlaySession());
    PlayReply(RESULT_SUCCESS, "play-7");
    ASSERT_TRUE(Client()->IsCloseRequested());
    // Before the update that lets the granted client go, the player logs in again.
    M().Logout();
    m_Seen.clear();
    const ZQLoginCredentials c = Credentials("player", "secret");
    // The old client was connected but is marked for closing, so it must not be reused: the login
    // waits in 15 for a new connection instead of going straight to 16.
    ASSERT_EQ(ZQ_OK, M().Login(&c));
    EXPECT_EQ(ZQLOGINSTATE_PELLDOCKCONNECTPENDING, M().GetCurrentStateId());
    ASSERT_NE(nullptr, Client());
    EXPECT_FALSE(Client()->IsCloseRequested());
    // This update would let go of a client marked for closing, so the mark must not have passed to
    // the new one, or the login would lose its client while waiting.
    M().UpdatePelldockClient();
    ASSERT_NE(nullptr, Client());
    EXPECT_FALSE(Client()->IsCloseRequested());
    Client()->OnConnectionsOpened("a:1", 1);
    EXPECT_EQ(ZQLOGINSTATE_PELLDOCKLOGINPENDING, M().GetCurrentStateId());
    EXPECT_EQ("E31", Seen());
    // Exactly one request, the new login: the requests of the replaced client are not carried
    // over.
    EXPECT_EQ(1u, Client()->GetCore()->GetPendingCount());
}

} // namespace

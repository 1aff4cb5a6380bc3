/*
 * Drives the operator half of a login from the API client's callbacks. The mediator hears event 0
 * when a first connection opens, event 1 when a login reply carries a usable subscription, and
 * event 2 when a play session is granted; failures go through FailLogin, which returns the login
 * to state 0 with a result and an error. m_SessionId and m_TouchDeadline belong together: an
 * accepted login sets both, Update sends touches while the deadline is not 0, and a granted play
 * session or EndCurrentSession clears both. Reply handlers first check IsCurrent, so a replaced
 * client cannot move the login.
 */
#include "libzqclientlogin/zqpelldockclient.h"

#include <algorithm>

#include "libpelldockapi/client/pelldockconnectionset.h"
#include "libpelldockapi/messages/pelldockresults.h"
#include "libpelldockapi/rudpmanager.h"
#include "libzqbase/outputredir.h"
#include "libzqbase/zqresultcodes.h"
#include "libzqclientlogin/zqloginmediator.h"
#include "libzqclientlogin/zqloginobserver.h"
#include "platform/clock/clock.h"

CConsoleString g_PelldockHostsVar("PelldockHosts",
                                  "login1.operator.invalid:9700 login2.operator.invalid:9700 "
                                  "login3.operator.invalid:9700 login4.operator.invalid:9700",
                                  "NUL-terminated UTF-8 string of space-separated server host names (DNS names or "
                                  "dotted addresses), each with a colon and a port");
CConsoleInt g_PelldockConnectRetriesVar("PelldockConnectRetries", 5, "How many connection failures before we give up?");
// Read each time a deadline is set, so a changed value takes effect from the next touch or login,
// not for a deadline already running.
CConsoleInt g_PelldockTouchTimerVar("PelldockTouchTimer", 900,
                                    "\"Touch\" server to keep session alive every this many seconds");
// Copied into AccountButtonURL when an accepted login turns out to have no subscription of this
// game's kind.
CConsoleString g_NeverLoggedInURLVar("NeverLoggedInURL", "https://accounts.operator.invalid/qorl/wblogin.vm", "", 2);
CConsoleString g_AccountButtonURLVar("AccountButtonURL", "https://accounts.operator.invalid/qorl/details.m", "", 2);

namespace {

// Seconds of the monotonic clock seam: a wall clock stepped back must not stop the touches.
uint32_t Now() { return uint32_t(zqplatform::GetTickCount64() / 1000); }

// The RESULT_ name, or the code as a number for one the service does not define.
std::string ResultName(uint32_t result) { return GetPelldockResultLogName(result); }

// Gives a text for every status, because the result goes straight to a %s in the log, where a null
// pointer is not allowed.
const char* StatusName(uint32_t status)
{
    const char* nameP = GetPelldockSubscriptionStatusName(status);
    return nameP ? nameP : "unknown";
}

// The session id the service handed out, as a text of bounded length.
ZQSecretText SessionText(const char* sessionId) { return sessionId ? ZQSecretText(sessionId) : ZQSecretText(); }

} // namespace

// The mediator is kept as a plain pointer and used without a null check, so it must be valid and
// outlive this client.
CZQPelldockClient::CZQPelldockClient(CZQLoginMediator* mediatorP, const char* hosts)
    : CPelldockApiClient(hosts, 30, 0), m_MediatorP(mediatorP)
{
}

// Does no session work of its own: call EndCurrentSession and then Flush beforehand if the service
// is to hear that the session ended.
CZQPelldockClient::~CZQPelldockClient() = default;

void CZQPelldockClient::Update()
{
    // A deadline of 0 means there is no session to keep alive. The comparison is strict on whole
    // seconds: a deadline of 900 is acted on once Now() returns 901.
    if (m_TouchDeadline != 0 && m_TouchDeadline < Now())
    {
        Touch(m_SessionId.c_str());
        // Counted from now rather than from the old deadline, so a long pause between updates
        // leads to one touch and not a burst of overdue ones.
        m_TouchDeadline = Now() + uint32_t(g_PelldockTouchTimerVar.GetValue());
    }
    CPelldockApiClient::Update();
    // A host list without one usable server never reports a connection or a failure: a login
    // waiting for a connection would wait for ever.
    CPelldockConnectionSet* setP = GetCore() ? GetCore()->GetConnectionSet() : nullptr;
    // FailLogin leaves the state tested here, so an empty server list fails a waiting login once
    // and not again on every update.
    if (setP && setP->GetServers().empty() &&
        m_MediatorP->GetCurrentStateId() == ZQLOGINSTATE_PELLDOCKCONNECTPENDING)
        FailLogin(ZQTCP_HOSTUNREACH, ZQLOGINERROR_AUTHCONNECTFAILED);
}

int CZQPelldockClient::GetNextUpdateDelayMs(int maxWaitMs)
{
    // A close asked for is carried out by the next update.
    if (IsCloseRequested())
        return 0;
    int64_t wait = CPelldockApiClient::GetNextUpdateDelayMs(maxWaitMs);
    if (m_TouchDeadline != 0)
    {
        // Update touches once the clock's second has passed the deadline.
        const uint64_t due = (uint64_t(m_TouchDeadline) + 1) * 1000;
        const uint64_t now = zqplatform::GetTickCount64();
        // An overdue touch gives 0. The unsigned difference is taken only when due lies ahead,
        // since it would otherwise wrap to a huge wait.
        wait = std::min<int64_t>(wait, due > now ? int64_t(std::min<uint64_t>(due - now, INT32_MAX)) : 0);
    }
    return int(wait);
}

void CZQPelldockClient::OnConnectionsOpened(const char* server, int count)
{
    // Only the step from none to some raises event 0. With none open, a count of 2 raises it; one
    // more connection then does not. If all close and one opens again, it is raised again.
    const int before = m_OpenCount;
    m_OpenCount += count;
    // A connection that opens ends a run of failures: only failures in a row give up the login.
    m_FailureCount = 0;
    ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_TRACE, "PelldockClient %d connections opened (now %d total) from %s\n", count,
           m_OpenCount, server ? server : "");
    if (before == 0 && m_OpenCount > 0 && IsCurrent())
        m_MediatorP->OnPelldockEvent(0);
}

void CZQPelldockClient::OnConnectionsClosed(const char* server, int count)
{
    m_OpenCount -= count;
    // Keeps the total from going negative, since a later opening must start from 0 to be
    // recognised as the first.
    if (m_OpenCount < 0)
        m_OpenCount = 0;
    ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_TRACE, "PelldockClient %d connections closed (now %d total) from %s\n", count,
           m_OpenCount, server ? server : "");
}

void CZQPelldockClient::OnConnectionFailed(const char* server, int count)
{
    (void)count;
    // Each call counts as one failure, whatever count says.
    m_FailureCount += 1;
    ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_TRACE, "PelldockClient connection failed (now %d total) from %s\n",
           m_FailureCount, server ? server : "");
    // With the default of 5, four failures in a row return here and the fifth goes on. An open
    // connection also stops it, as the login can still use that one.
    if (m_OpenCount != 0 || m_FailureCount < g_PelldockConnectRetriesVar.GetValue() || !IsCurrent())
        return;
    // Starts a new run, so a later login gets the full number of tries again.
    m_FailureCount = 0;
    // The client keeps trying in the background; only a login still waiting for the operator
    // gives up. A player already past it is not thrown out.
    if (m_MediatorP->IsWaitingForPelldock())
        FailLogin(ZQTCP_HOSTUNREACH, ZQLOGINERROR_AUTHCONNECTFAILED);
}

bool CZQPelldockClient::IsCurrent() const { return m_MediatorP->GetPelldockClient() == this; }

// The error is posted last, when the idle state and the result are already in place for whoever
// reacts to it.
void CZQPelldockClient::FailLogin(ZQRESULT result, int error)
{
    m_MediatorP->ChangeState(ZQLOGINSTATE_IDLE);
    m_MediatorP->SetLastResult(result);
    m_MediatorP->PostError(error);
}

void CZQPelldockClient::OnLoginReply(uint32_t requestId, uint32_t result, const CPelldockAccountInfo* account,
                                     uint32_t accountValue, const CPelldockSubscription* subscriptions,
                                     uint32_t subscriptionCount, const char* sessionId, void* context)
{
    (void)requestId;
    (void)account;
    (void)accountValue;
    (void)context;
    if (!IsCurrent())
        return;
    if (result == RESULT_SUCCESS)
    {
        // Any accepted name and password counts as a login from this installation.
        m_MediatorP->CreateFirstLoginMarker();
        const CPelldockSubscription* foundP = nullptr;
        // The first subscription of the game's kind decides, even if a later one of that kind has
        // a better status. A null array counts as empty.
        for (uint32_t i = 0; subscriptions && i < subscriptionCount; ++i)
            if (subscriptions[i].Kind == ZQ_PELLDOCK_GAME_KIND)
            {
                foundP = &subscriptions[i];
                break;
            }
        // Held apart from m_SessionId until the subscription is accepted; each refusal below ends
        // this session at the service and leaves the member alone.
        const ZQSecretText replySession = SessionText(sessionId);
        if (!foundP)
        {
            ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_TRACE, "PelldockClient couldn't find an Qorl subscription\n");
            g_AccountButtonURLVar.SetValue(g_NeverLoggedInURLVar.GetValue());
            EndSession(replySession.c_str());
            FailLogin(ZQLO_NOQORLSUB, ZQLOGINERROR_LOGINREJECTED);
            return;
        }
        const uint32_t status = foundP->Status;
        switch (status)
        {
        case SUBSCRIPTION_STATUS_NULL:
        case SUBSCRIPTION_STATUS_NO_ACCOUNT:
        case SUBSCRIPTION_STATUS_CANCEL:
        case SUBSCRIPTION_STATUS_TRIAL_EXPIRED:
        case SUBSCRIPTION_STATUS_RENTAL_CLOSED:
            ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_TRACE, "Subscription is not active (status code %s)\n",
                   StatusName(status));
            EndSession(replySession.c_str());
            FailLogin(ZQAS_ACCOUNTINACTIVE, ZQLOGINERROR_LOGINREJECTED);
            return;
        case SUBSCRIPTION_STATUS_SUSPENDED:
        case SUBSCRIPTION_STATUS_BANNED:
            ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_TRACE, "Subscription is banned (status code %s)\n", StatusName(status));
            EndSession(replySession.c_str());
            FailLogin(ZQAS_ACCOUNTISBANNED, ZQLOGINERROR_LOGINREJECTED);
            return;
        // Pending counts as usable, just like the active kinds.
        case SUBSCRIPTION_STATUS_ACTIVE:
        case SUBSCRIPTION_STATUS_PENDING:
        case SUBSCRIPTION_STATUS_TRIAL_ACTIVE:
        case SUBSCRIPTION_STATUS_RENTAL_ACTIVE:
        case SUBSCRIPTION_STATUS_ACTIVE_COMBO:
            ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_TRACE, "Subscription OK(status code %s)\n", StatusName(status));
            m_SessionId = replySession;
            m_MediatorP->SetPelldockSessionId(m_SessionId.c_str());
            // Session and deadline are set before event 1, so whatever the mediator does in
            // response finds them ready.
            m_TouchDeadline = Now() + uint32_t(g_PelldockTouchTimerVar.GetValue());
            m_MediatorP->OnPelldockEvent(1);
            return;
        // A status this switch does not list is refused, so a newly introduced one needs its own
        // case before its players can log in.
        default:
            ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_TRACE, "Unknown subscription status code (%d) - assuming invalid\n",
                   int(status));
            EndSession(replySession.c_str());
            FailLogin(ZQ_ERROR, ZQLOGINERROR_LOGINREJECTED);
            return;
        }
    }

    // Stands for any result without a case below, so unexpected codes are reported as a timeout.
    ZQRESULT lastResult = ZQLO_SERVERREQUESTTIMEDOUT;
    switch (result)
    {
    case RESULT_INVALID_NAME_OR_PASSWORD:
        lastResult = ZQAS_USERNAMEPASSWORDMISMATCH;
        break;
    case RESULT_REQUIRES_ACTIVE_ACCOUNT:
        lastResult = ZQAS_ACCOUNTISBANNED;
        break;
    case RESULT_REQUIRES_SECURE_ID_NEXT_CODE:
        lastResult = ZQLO_NEXT_PASSCODE;
        break;
    case RESULT_REQUIRES_SECURE_ID_NEW_PIN:
        lastResult = ZQLO_NEW_PIN_REQUESTED;
        break;
    case RESULT_SECURE_ID_PIN_ACCEPTED:
        lastResult = ZQLO_NEW_PIN_ACCEPTED;
        break;
    case RESULT_SECURE_ID_PIN_REJECTED:
        lastResult = ZQLO_NEW_PIN_REJECTED;
        break;
    default:
        break;
    }
    if (result == RESULT_REQUIRES_SECURE_ID_NEW_PIN)
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_TRACE, "PelldockClient received result %d (%s) on login request\n",
               int(result), ResultName(result).c_str());
    else if (result == RESULT_SECURE_ID_PIN_ACCEPTED)
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_TRACE, "PelldockClient, new PIN accepted.\n");
    else if (result == RESULT_SECURE_ID_PIN_REJECTED)
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_TRACE, "PelldockClient, new PIN rejected.\n");
    else
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_TRACE, "PelldockClient received error %d (%s) on login request\n",
               int(result), ResultName(result).c_str());
    // Even an accepted new PIN ends this attempt in state 0; the last result tells it apart from a
    // real refusal.
    FailLogin(lastResult, ZQLOGINERROR_LOGINREJECTED);
}

void CZQPelldockClient::OnPlayReply(uint32_t requestId, uint32_t result, const char* playSession,
                                    const CPelldockPlayInfo* info, const CPelldockPlayExtra* extra, void* context)
{
    (void)requestId;
    (void)info;
    (void)extra;
    (void)context;
    if (!IsCurrent())
        return;
    if (result == RESULT_SUCCESS)
    {
        m_MediatorP->SetPlaySessionId(playSession);
        // The session id must be sent before it is wiped on the next line. The operator session
        // has served its purpose once the play session is handed over.
        EndSession(m_SessionId.c_str());
        ZQWipeString(m_SessionId);
        m_TouchDeadline = 0;
        m_MediatorP->OnPelldockEvent(2);
        return;
    }
    if (result != RESULT_REQUIRES_VALID_SUBSCRIPTION)
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_TRACE, "PelldockClient received error %d (%s) on play request\n",
               int(result), ResultName(result).c_str());
    // This path does not itself clear the operator session or its deadline; EndCurrentSession does
    // that.
    FailLogin(result == RESULT_REQUIRES_VALID_SUBSCRIPTION ? ZQAS_ACCOUNTINACTIVE : ZQLO_SERVERREQUESTTIMEDOUT,
              ZQLOGINERROR_SESSIONREFUSED);
}

void CZQPelldockClient::EndCurrentSession()
{
    // May be called with no session: nothing is sent then, and the clearing below is harmless to
    // repeat.
    if (!m_SessionId.empty())
        EndSession(m_SessionId.c_str());
    ZQWipeString(m_SessionId);
    m_TouchDeadline = 0;
}

void CZQPelldockClient::Flush()
{
    CPelldockConnectionSet* setP = GetCore() ? GetCore()->GetConnectionSet() : nullptr;
    CRudpManager* managerP = setP ? setP->GetManager() : nullptr;
    // A null set also leaves managerP null, so the first test protects the use of setP in the
    // second. With no open connection there is nobody to send to.
    if (!managerP || setP->GetOpenCount() == 0)
        return;
    // Bounded in rounds as well as in time: a test's clock may stand still.
    const uint64_t until = zqplatform::GetTickCount64() + 200;
    // Stops after 20 rounds or once 200 ms have passed, whichever comes first, and does not check
    // whether everything was sent.
    for (int round = 0; round < 20 && zqplatform::GetTickCount64() < until; ++round)
        managerP->GiveTime(10, true);
}

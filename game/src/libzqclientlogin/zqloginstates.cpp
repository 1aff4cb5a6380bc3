/*
 * Runs the client's login as a set of state objects that share one mediator, which holds the
 * links, the account's session and the current state. Entering a state normally sends its request
 * or starts its connection; packets and link events then come back to that state, which records
 * the result, changes state and posts an event or error. A state that lacks a link, a certificate
 * or a margin session enters the state that provides it, and that one returns to the state
 * remembered in m_RequestingP. Data that a later state needs, such as the UDP port, has to be
 * stored before the change of state. Events and errors are mostly posted after the change, so that
 * an observer finds the login already settled.
 */
#include "libzqclientlogin/zqloginstates.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "libzqauth/zqauthagent.h"
#include "libzqbase/outputredir.h"
#include "libzqclientlogin/zqloginmediator.h"
#include "libzqclientlogin/zqpelldockclient.h"
#include "libzqmessages/authservermessages.h"
#include "libzqmessages/marginservermessages.h"
#include "libzqmessaging/zqmessageobj.h"
#include "libzqtcp/zqtcpoperation.h"

// ---- defaults ----------------------------------------------------------------------------------

namespace {

// A link's close: an event when the login expected it, else the loss, state and error given.
bool HandleLinkClose(CZQLoginMediator& mediator, CZQTCPOperation* opP, bool expected, int event, int state, int error)
{
    // False means the operation was not used here. Connect results and the like are handled by the
    // states that wait for them, before they fall back on this default.
    if (opP->GetType() != OPTYPE_CLOSE)
        return false;
    // An expected close leaves the state and the last result alone. This is how a server that
    // hangs up after its final answer does not throw the login back.
    if (expected)
    {
        mediator.PostEvent(event);
        return true;
    }
    // An earlier failure code is kept because it says more than the loss of the link. Only ZQ_OK
    // is replaced, so that an error is not reported together with a success result.
    if (mediator.GetLastResult() == ZQ_OK)
        mediator.SetLastResult(ZQ_ERROR);
    mediator.ChangeState(state);
    mediator.PostError(error);
    return true;
}

} // namespace

bool CZQLoginState::OnAuthConnectionEvent(CZQTCPOperation* opP)
{
    // Losing the auth link unexpectedly costs the whole login and falls back to idle, whereas the
    // margin version below falls back only to authenticated, since the account's login does not
    // depend on the margin link.
    return HandleLinkClose(m_Mediator, opP, m_Mediator.IsAuthCloseExpected(), ZQLOGINEVENT_AUTHDISCONNECTED,
                           ZQLOGINSTATE_IDLE, ZQLOGINERROR_AUTHCONNECTIONLOST);
}

bool CZQLoginState::OnMarginConnectionEvent(CZQTCPOperation* opP)
{
    return HandleLinkClose(m_Mediator, opP, m_Mediator.IsMarginCloseExpected(), ZQLOGINEVENT_MARGINDISCONNECTED,
                           ZQLOGINSTATE_AUTHENTICATED, ZQLOGINERROR_MARGINCONNECTIONLOST);
}

void CZQLoginState::OnEnter(CZQLoginState* previousP) { (void)previousP; }

// The default for states that expect no auth message: it refuses the packet by returning false and
// leaves the state as it is. States that override it also come here for message ids they do not
// know.
bool CZQLoginState::AuthMessageDispatch(CZQPacket* packetP)
{
    (void)packetP;
    m_Mediator.SetLastResult(ZQLO_UNEXPECTEDAUTHMSG);
    return false;
}

// The margin counterpart of the default above. Reply handlers also use it for a reply that fails
// CheckReceived, so a malformed reply is refused like an unexpected one and the request stays
// pending.
bool CZQLoginState::MarginMessageDispatch(CZQPacket* packetP)
{
    (void)packetP;
    m_Mediator.SetLastResult(ZQLO_UNEXPECTEDMARGINMSG);
    return false;
}

namespace {

// ---- 0, 3 and 12: resting states --------------------------------------------------------------

// Idle, authenticated and ready to play share their behaviour; only ready to play hands margin
// messages on to the game client.
class CZQLoginState_Resting : public CZQLoginState
{
public:
    CZQLoginState_Resting(CZQLoginMediator& mediator, int id, bool forward)
        : CZQLoginState(mediator, id), m_ForwardToClient(forward)
    {
    }
    bool MarginMessageDispatch(CZQPacket* packetP) override
    {
        // A forward result of zero or less means that the client took the message; a positive one
        // means that it did not, and the message is then refused. With m_ForwardToClient false the
        // forward is not even tried.
        if (m_ForwardToClient && m_Mediator.ForwardMarginMessage(packetP) <= 0)
            return true;
        m_Mediator.SetLastResult(ZQLO_UNEXPECTEDMARGINMSG);
        return false;
    }
    // No reply is awaited while the login rests, so these states report themselves as not pending.
    bool IsPending() override { return false; }

private:
    bool m_ForwardToClient;
};

// The state before any login and the one that auth failures fall back to. The false passed on
// makes it refuse margin messages.
class CZQLoginState_Idle : public CZQLoginState_Resting
{
public:
    explicit CZQLoginState_Idle(CZQLoginMediator& m) : CZQLoginState_Resting(m, ZQLOGINSTATE_IDLE, false) {}
};

// The state to which most failed margin requests return: the account stays logged in and another
// request can start from here.
class CZQLoginState_Authenticated : public CZQLoginState_Resting
{
public:
    explicit CZQLoginState_Authenticated(CZQLoginMediator& m)
        : CZQLoginState_Resting(m, ZQLOGINSTATE_AUTHENTICATED, false)
    {
    }
};

// Reached once the UDP session stands, and again after a failed failover. The true passed on lets
// margin messages through to the game client.
class CZQLoginState_ReadyToPlay : public CZQLoginState_Resting
{
public:
    explicit CZQLoginState_ReadyToPlay(CZQLoginMediator& m) : CZQLoginState_Resting(m, ZQLOGINSTATE_READYTOPLAY, true)
    {
    }
};

// ---- 1: auth connection -----------------------------------------------------------------------

class CZQLoginState_AuthConnectPending : public CZQLoginState
{
public:
    // Tries the auth server's addresses one after another and then returns to the state that asked
    // for the link.
    explicit CZQLoginState_AuthConnectPending(CZQLoginMediator& m) : CZQLoginState(m, ZQLOGINSTATE_AUTHCONNECTPENDING)
    {
    }
    void OnEnter(CZQLoginState* previousP) override
    {
        // The retry below calls OnEnter with m_RequestingP itself, so the original requester
        // survives any number of attempts.
        m_RequestingP = previousP;
        if (!m_Mediator.ConnectToAuthServer())
        {
            // The name resolved to nothing: there is no address to try (never 0.0.0.0).
            m_Mediator.ChangeState(ZQLOGINSTATE_IDLE);
            // The failure is already known inside the call that made the request, so the error is
            // put off for a caller that starts to wait only afterwards. The result code travels
            // with it.
            m_Mediator.PostErrorLater(ZQLOGINERROR_AUTHCONNECTFAILED, ZQLO_NOAUTHSERVERADDR);
        }
    }
    bool OnAuthConnectionEvent(CZQTCPOperation* opP) override
    {
        // A close goes to the base class, which treats it as an event or as a loss depending on
        // the expected flag.
        if (opP->GetType() != OPTYPE_CONNECT)
            return CZQLoginState::OnAuthConnectionEvent(opP);
        m_Mediator.SetLastResult(opP->GetResult());
        // A link that closed before its connect was seen failed all the same; counting it as an
        // attempt keeps a server that accepts and closes from being reconnected to for ever.
        const bool lost = !ZQ_FAILED(opP->GetResult()) && !m_Mediator.IsAuthConnected();
        // The connect itself reported success, so without this line the failure would be announced
        // with a success code as the last result.
        if (lost)
            m_Mediator.SetLastResult(ZQ_ERROR);
        if (ZQ_FAILED(opP->GetResult()) || lost)
        {
            // The failed link may still report its close. Marking that close as expected keeps it
            // from sending the login to idle while the next address is being tried.
            m_Mediator.SetAuthCloseExpected(true);
            // With three addresses, a failure at an attempt count of 1 or 2 goes on to another
            // address, and a failure at 3 gives up.
            if (m_Mediator.GetAuthAttempts() < m_Mediator.GetAuthAddressCount())
            {
                OnEnter(m_RequestingP);  // the next address
                return true;
            }
            // Without the reset, the next login would start with its attempts used up and would
            // stop at the first failure.
            m_Mediator.ResetAuthAttempts();
            m_Mediator.ChangeState(ZQLOGINSTATE_IDLE);
            m_Mediator.PostError(ZQLOGINERROR_AUTHCONNECTFAILED);
            return true;
        }
        // A later reconnect starts again from a full round of addresses.
        m_Mediator.ResetAuthAttempts();
        // Returning to the requester enters it again, now with a link, and it sends the request it
        // could not send before. Without a requester the login simply rests in idle.
        m_Mediator.ChangeState(m_RequestingP ? m_RequestingP->GetStateId() : ZQLOGINSTATE_IDLE);
        m_Mediator.PostEvent(ZQLOGINEVENT_AUTHCONNECTED);
        return true;
    }
};

// ---- 2: authentication ------------------------------------------------------------------------

class CZQLoginState_AuthenticatePending : public CZQLoginState
{
public:
    // Runs the login exchange with the auth server. The session object does the protocol work, and
    // this state turns its answers into states, events and errors.
    explicit CZQLoginState_AuthenticatePending(CZQLoginMediator& m)
        : CZQLoginState(m, ZQLOGINSTATE_AUTHENTICATEPENDING)
    {
    }
    void OnEnter(CZQLoginState* previousP) override
    {
        // Coming from the connect state is a return from a detour, so the requester stays. For
        // example, certificate check, authenticate, connect, authenticate still ends at the
        // certificate check.
        const bool fromConnect = previousP && previousP->GetStateId() == ZQLOGINSTATE_AUTHCONNECTPENDING;
        if (!fromConnect)
            m_RequestingP = previousP;
        if (!m_Mediator.IsAuthConnected())
        {
            if (fromConnect)
            {
                // Connected a moment ago and already gone: reconnecting could go on for ever
                // against a server that accepts and closes.
                if (m_Mediator.GetLastResult() == ZQ_OK)
                    m_Mediator.SetLastResult(ZQ_ERROR);
                m_Mediator.ChangeState(ZQLOGINSTATE_IDLE);
                m_Mediator.PostError(ZQLOGINERROR_AUTHCONNECTIONLOST);
                return;
            }
            // The connect state takes this one as its requester and comes back here, where
            // fromConnect is then true.
            m_Mediator.ChangeState(ZQLOGINSTATE_AUTHCONNECTPENDING);
            return;
        }
        ZQLoginCredentials* credentialsP = m_Mediator.GetLoginCredentials();
        // Start opens the exchange on the connected link. The server's messages reach the same
        // session through AuthMessageDispatch, so both must use the session that the mediator
        // holds.
        m_Mediator.GetSession().Start(credentialsP->UserName, credentialsP->Password, 1,
                                      *m_Mediator.GetLauncherVersion(), credentialsP->KeyConfigMD5,
                                      credentialsP->UIConfigMD5, m_Mediator.GetAuthServerConnection(),
                                      credentialsP->PelldockSessionId.c_str());
    }
    bool AuthMessageDispatch(CZQPacket* packetP) override
    {
        CZQLoginSession& session = m_Mediator.GetSession();
        const int answer = session.HandleMessage(packetP);
        // The session did not recognise the message. The exchange goes on waiting in this state,
        // and the caller learns from false that the packet was refused.
        if (answer == ZQAUTHAGENT_NOTHANDLED)
        {
            m_Mediator.SetLastResult(ZQLO_UNEXPECTEDAUTHMSG);
            return false;
        }
        // The exchange needs more messages: the state stays, and neither the last result nor the
        // expected-close flag is touched.
        if (answer == ZQAUTHAGENT_CONTINUE)
            return true;
        // Chooses the code that best explains the outcome: the key check's own result when the key
        // was refused, plain ZQ_ERROR when the exchange was out of order or malformed, and
        // otherwise the status the session last saw, which also covers acceptance.
        m_Mediator.SetLastResult(answer == ZQAUTHAGENT_KEYREFUSED       ? session.GetKeyCheckResult()
                                 : answer == ZQAUTHAGENT_OUTOFORDER ||
                                         answer == ZQAUTHAGENT_MALFORMED ? ZQ_ERROR
                                                                         : session.GetLastStatus());
        // From here the answer is final, so a close of the link counts as the normal end of the
        // exchange and not as a lost connection.
        m_Mediator.SetAuthCloseExpected(true);
        switch (answer)
        {
        case ZQAUTHAGENT_ACCEPTED:
        {
            // The reply is taken over before the state changes, because the next state may use
            // what it brought, such as a fresh certificate.
            AS_AuthReply* replyP = session.GetAuthReply();
            if (replyP)
                m_Mediator.TakeAcceptedReply(*replyP);
            // An observer of the lists may have logged out (or ended the login) meanwhile.
            if (m_Mediator.GetCurrentStateId() != ZQLOGINSTATE_AUTHENTICATEPENDING)
                return true;
            // A login begun from idle, or without a requester, ends in authenticated. One begun by
            // another state returns there: the certificate check goes on with its new certificate,
            // and the operator step passes on to authenticated.
            const int next = m_RequestingP && m_RequestingP->GetStateId() != ZQLOGINSTATE_IDLE
                                 ? m_RequestingP->GetStateId()
                                 : ZQLOGINSTATE_AUTHENTICATED;
            m_Mediator.ChangeState(next);
            m_Mediator.PostEvent(ZQLOGINEVENT_AUTHENTICATED);
            break;
        }
        case ZQAUTHAGENT_REFUSED:
            m_Mediator.ChangeState(ZQLOGINSTATE_IDLE);
            m_Mediator.PostError(ZQLOGINERROR_LOGINREJECTED);
            break;
        // Both key failures post the same error. The last result set above tells them apart: the
        // session's status for a failed key reply, the key check's result for a refused key.
        case ZQAUTHAGENT_KEYREPLYFAILED:
        case ZQAUTHAGENT_KEYREFUSED:
            m_Mediator.ChangeState(ZQLOGINSTATE_IDLE);
            m_Mediator.PostError(ZQLOGINERROR_AUTHENTICATIONFAILED);
            break;
        case ZQAUTHAGENT_BADCERTIFICATE:
            // Replaces the status chosen above, which comes from the exchange and does not name
            // the certificate as the cause.
            m_Mediator.SetLastResult(ZQLO_CERTVERIFYFAILED);
            m_Mediator.ChangeState(ZQLOGINSTATE_IDLE);
            m_Mediator.PostError(ZQLOGINERROR_CERTVERIFYFAILED);
            break;
        // Out-of-order and malformed exchanges end here. They share the error of a refused login,
        // but their last result is ZQ_ERROR.
        default:
            m_Mediator.ChangeState(ZQLOGINSTATE_IDLE);
            m_Mediator.PostError(ZQLOGINERROR_LOGINREJECTED);
            break;
        }
        return true;
    }
};

// ---- 14: world-list refresh -------------------------------------------------------------------

class CZQLoginState_WorldListPending : public CZQLoginState
{
public:
    // Asks the auth server for a newer world list over an existing or new link, and ends in
    // authenticated when a usable reply arrives.
    explicit CZQLoginState_WorldListPending(CZQLoginMediator& m) : CZQLoginState(m, ZQLOGINSTATE_WORLDLISTPENDING) {}
    void OnEnter(CZQLoginState* previousP) override
    {
        (void)previousP;
        if (!m_Mediator.IsAuthConnected())
        {
            // The connect state returns here once the link is up, and the request is then sent. If
            // no address answers, it ends in idle instead and this request is dropped.
            m_Mediator.ChangeState(ZQLOGINSTATE_AUTHCONNECTPENDING);
            return;
        }
        // The link may have stayed open after an earlier reply: a close from here on is news.
        m_Mediator.SetAuthCloseExpected(false);
        AS_GetWorldListRequest request;
        // The sequence number of the list already held goes with the request, so the reply can say
        // that nothing changed instead of sending the list again.
        request.SetWorldStatusSeq(m_Mediator.GetSession().GetWorldStatusSeq());
        request.SetManualRefresh(m_Mediator.GetManualRefresh());
        m_Mediator.SendToAuthServer(request);
        m_Mediator.PostEvent(ZQLOGINEVENT_WORLDLISTREQUESTSENT);
    }
    bool AuthMessageDispatch(CZQPacket* packetP) override
    {
        if (ZQPacketMessageId(packetP, false) != AS_GetWorldListReply::MSGID)
            return CZQLoginState::AuthMessageDispatch(packetP);
        AS_GetWorldListReply reply(packetP, true);
        // One reply ends the exchange, even an unreadable one, so a close of the link from now on
        // is expected.
        m_Mediator.SetAuthCloseExpected(true);
        if (!reply.CheckReceived())
        {
            // No other reply will come for the request: it ends as a lost link ends it.
            m_Mediator.DisconnectAuthServer();
            m_Mediator.SetLastResult(ZQLO_UNEXPECTEDAUTHMSG);
            m_Mediator.ChangeState(ZQLOGINSTATE_IDLE);
            m_Mediator.PostError(ZQLOGINERROR_AUTHCONNECTIONLOST);
            return true;
        }
        // The state is back before observers hear of the outcome, so they may ask again at once.
        int event;
        // A nonzero status means that the list held is still current. Only its time is renewed, so
        // its age counts from this answer, and the worlds themselves stay as they are. Status 0
        // brings a new list.
        if (reply.GetStatus() != 0)
        {
            m_Mediator.GetSession().TouchWorldListTime();
            event = ZQLOGINEVENT_WORLDLISTUNCHANGED;
        }
        else
        {
            m_Mediator.TakeWorldList(reply);
            event = ZQLOGINEVENT_WORLDLISTUPDATED;
        }
        m_Mediator.ChangeState(ZQLOGINSTATE_AUTHENTICATED);
        m_Mediator.PostEvent(event);
        return true;
    }
};

// ---- 4: margin connection --------------------------------------------------------------------

// Ends a margin request that cannot go on: the connect round starts afresh next time.
void EndMarginRequest(CZQLoginMediator& mediator, int error)
{
    // Cleared before the error is posted, because an observer may start another request from the
    // callback and needs the full number of attempts.
    mediator.ResetMarginAttempts();
    mediator.ChangeState(ZQLOGINSTATE_AUTHENTICATED);
    mediator.PostError(error);
}

// A step of a margin request: once the login rests again the request it served is over, so a
// later request never returns to a stale one.
class CZQLoginState_MarginStep : public CZQLoginState
{
public:
    using CZQLoginState::CZQLoginState;
    // The requester must outlive detours between pending states but not the end of the request.
    // Leaving the handshake for the connect state keeps it; leaving for authenticated drops it.
    void OnExit(CZQLoginState* nextP) override
    {
        // No next state counts as idle, so the requester is cleared in that case too.
        const int next = nextP ? nextP->GetStateId() : ZQLOGINSTATE_IDLE;
        if (next == ZQLOGINSTATE_IDLE || next == ZQLOGINSTATE_AUTHENTICATED || next == ZQLOGINSTATE_READYTOPLAY)
            m_RequestingP = nullptr;
    }
};

// Connects to the margin server of the world that the requesting state needs, trying its addresses
// in turn. The attempt count is left alone on success, so that redirects during the handshake
// count against the same limit.
class CZQLoginState_MarginConnectPending : public CZQLoginState_MarginStep
{
public:
    explicit CZQLoginState_MarginConnectPending(CZQLoginMediator& m)
        : CZQLoginState_MarginStep(m, ZQLOGINSTATE_MARGINCONNECTPENDING)
    {
    }
    void OnEnter(CZQLoginState* previousP) override
    {
        // Set only when empty: a retry for the next address enters with the requester already
        // known and must not lose it.
        if (!m_RequestingP)
            m_RequestingP = previousP;
        // The host depends on which request is being served, so the lookup gets the requester's id
        // and not that of this state.
        const int requesting = m_RequestingP ? m_RequestingP->GetStateId() : ZQLOGINSTATE_AUTHENTICATED;
        const std::string host = m_Mediator.GetMarginHostFor(requesting);
        // A world the list does not hold or a name without address: nothing to connect to.
        if (host.empty() || !m_Mediator.ConnectToMarginServer(host))
        {
            m_Mediator.SetLastResult(ZQ_INVALIDPARAMS);
            // Known inside the request: the error comes with the next pump, where a wait that
            // registers after the request sees it.
            Fail(true);
        }
    }
    bool OnMarginConnectionEvent(CZQTCPOperation* opP) override
    {
        if (opP->GetType() != OPTYPE_CONNECT)
            return CZQLoginState::OnMarginConnectionEvent(opP);
        m_Mediator.SetLastResult(opP->GetResult());
        if (ZQ_FAILED(opP->GetResult()))
        {
            // As with the auth link, a late close from the failed attempt must not be taken for
            // the loss of the connection now being tried.
            m_Mediator.SetMarginCloseExpected(true);
            // Example with two addresses: a failure at count 1 tries again, a failure at count 2
            // ends the request through Fail.
            if (m_Mediator.GetMarginAttempts() < m_Mediator.GetMarginAddressCount())
            {
                OnEnter(m_RequestingP);  // the next address
                return true;
            }
            Fail();
            return true;
        }
        // The id is read before the pointer is cleared. Clearing it here matters because OnExit
        // keeps it when the next state is another pending one, and a later connect would then
        // return to the wrong state.
        const int next = m_RequestingP ? m_RequestingP->GetStateId() : ZQLOGINSTATE_AUTHENTICATED;
        m_RequestingP = nullptr;
        // Both outcomes set the index back to -1, so a world chosen for this connect does not
        // carry over to the next one.
        m_Mediator.SetConnectToWorldIndex(-1);
        m_Mediator.ChangeState(next);
        m_Mediator.PostEvent(ZQLOGINEVENT_MARGINCONNECTED);
        return true;
    }

private:
    // Ends the connect round. With later set, the error waits for the next pump instead of being
    // posted inside the call that made the request.
    void Fail(bool later = false)
    {
        // Worked out before m_RequestingP is cleared in the next step; afterwards it would be
        // false for any request.
        const bool failover = m_RequestingP && m_RequestingP->GetStateId() == ZQLOGINSTATE_FAILOVERPENDING;
        m_RequestingP = nullptr;
        m_Mediator.SetConnectToWorldIndex(-1);
        m_Mediator.ResetMarginAttempts();
        // The game keeps its session after a failed failover and may ask for it again.
        m_Mediator.ChangeState(failover ? ZQLOGINSTATE_READYTOPLAY : ZQLOGINSTATE_AUTHENTICATED);
        // The last result is handed over now, since it may have changed by the time the delayed
        // error is posted.
        if (later)
            m_Mediator.PostErrorLater(ZQLOGINERROR_MARGINCONNECTFAILED, m_Mediator.GetLastResult());
        else
            m_Mediator.PostError(ZQLOGINERROR_MARGINCONNECTFAILED);
    }
};

// ---- 5: certificate check ---------------------------------------------------------------------

class CZQLoginState_CertificateCheck : public CZQLoginState_MarginStep
{
public:
    // Makes sure that the account's certificate is current and secures the margin link with it,
    // then returns to the state that asked.
    explicit CZQLoginState_CertificateCheck(CZQLoginMediator& m)
        : CZQLoginState_MarginStep(m, ZQLOGINSTATE_CERTIFICATECHECK)
    {
    }
    void OnEnter(CZQLoginState* previousP) override
    {
        // Without a previous state the value is -1, which is none of the states compared below, so
        // the entry counts as a new request.
        const int previous = previousP ? previousP->GetStateId() : -1;
        // A return from authentication or from the margin connect keeps the requester. In the
        // sequence handshake, check, authenticate, check, the handshake is still the one returned
        // to; without this test, authentication would be entered again after the check.
        if (!m_RequestingP || (previous != ZQLOGINSTATE_AUTHENTICATEPENDING && previous != ZQLOGINSTATE_MARGINCONNECTPENDING))
            m_RequestingP = previousP;
        if (m_Mediator.GetSession().IsCertificateExpired())
        {
            // Authentication returns here with a fresh certificate.
            m_Mediator.ChangeState(ZQLOGINSTATE_AUTHENTICATEPENDING);
            return;
        }
        // The handshake could not even be started, so no result will arrive for it. The link is
        // dropped as well, so that the next request connects anew and does not find an unsecured
        // one.
        if (!m_Mediator.StartCertificateHandshake())
        {
            m_Mediator.SetLastResult(ZQLO_CERTVERIFYFAILED);
            m_Mediator.DisconnectMarginServer();
            EndMarginRequest(m_Mediator, ZQLOGINERROR_SESSIONREFUSED);
            return;
        }
        // Posted when the handshake has begun; the state remains until the OPTYPE_CERTCONNECT
        // result arrives below.
        m_Mediator.PostEvent(ZQLOGINEVENT_CERTIFICATEVALID);
    }
    bool OnMarginConnectionEvent(CZQTCPOperation* opP) override
    {
        if (opP->GetType() != OPTYPE_CERTCONNECT)
            return CZQLoginState::OnMarginConnectionEvent(opP);
        const ZQRESULT status = opP->GetResult();
        // Any result other than ZQ_OK counts as a refusal here, a stricter test than the positive
        // check used for most replies.
        if (status != ZQ_OK)
        {
            // A refusal would come again on every retry: the request ends here.
            m_Mediator.SetLastResult(status);
            m_Mediator.DisconnectMarginServer();
            EndMarginRequest(m_Mediator, ZQLOGINERROR_SESSIONREFUSED);
            return true;
        }
        // The handshake state, entered again, now finds the link secured and sends its connect
        // request. It is also the fallback when no requester is known.
        m_Mediator.ChangeState(m_RequestingP ? m_RequestingP->GetStateId() : ZQLOGINSTATE_MARGINHANDSHAKEPENDING);
        return true;
    }
};

// ---- 6: margin handshake ----------------------------------------------------------------------

class CZQLoginState_MarginHandshakePending : public CZQLoginState_MarginStep
{
public:
    // Opens the margin session in three stages: a connected link, a secured link, then the connect
    // request. Each stage that is not yet reached sends the login to another state, which comes
    // back here.
    explicit CZQLoginState_MarginHandshakePending(CZQLoginMediator& m)
        : CZQLoginState_MarginStep(m, ZQLOGINSTATE_MARGINHANDSHAKEPENDING)
    {
    }
    void OnEnter(CZQLoginState* previousP) override
    {
        // Coming back from the connection, the certificate check or a re-authentication keeps
        // the request this handshake serves.
        const int previous = previousP ? previousP->GetStateId() : -1;
        // Example: a load enters the handshake, which goes to the certificate check and returns.
        // Since the previous state is then the check, the load stays the requester. An entry from
        // any other state starts a new request.
        if (!m_RequestingP || (previous != ZQLOGINSTATE_MARGINCONNECTPENDING &&
                               previous != ZQLOGINSTATE_CERTIFICATECHECK && previous != ZQLOGINSTATE_AUTHENTICATEPENDING))
            m_RequestingP = previousP;
        if (!m_Mediator.IsMarginConnected())
        {
            m_Mediator.ChangeState(ZQLOGINSTATE_MARGINCONNECTPENDING);
            return;
        }
        if (!m_Mediator.IsMarginLinkSecured())
        {
            m_Mediator.ChangeState(ZQLOGINSTATE_CERTIFICATECHECK);
            return;
        }
        // Reached only with a link that is both connected and secured, as the two tests above
        // return otherwise.
        MS_ConnectRequest request;
        request.SetLauncherVersion(*m_Mediator.GetLauncherVersion());
        request.SetClientVersion(*m_Mediator.GetClientVersion());
        request.SetGobFileGuid(m_Mediator.GetGOBFileGUID());
        request.SetClientIsPatched(m_Mediator.IsClientPatched());
        m_Mediator.SendToMarginServer(request);
        m_Mediator.PostEvent(ZQLOGINEVENT_MARGINCONNECTSENT);
    }
    bool MarginMessageDispatch(CZQPacket* packetP) override
    {
        if (ZQPacketMessageId(packetP, false) != MS_ConnectReply::MSGID)
            return CZQLoginState::MarginMessageDispatch(packetP);
        MS_ConnectReply reply(packetP, true);
        if (!reply.CheckReceived())
            return CZQLoginState::MarginMessageDispatch(packetP);
        const ZQRESULT status = reply.GetStatus();
        m_Mediator.SetLastResult(status);
        if (status == ZQ_OK)
        {
            // Stored before the change of state: the requester tests for a ready session on entry
            // and would be sent straight back here without it.
            m_Mediator.TakeMarginSession(reply);
            // The id is taken first because the pointer is cleared before the change, so this
            // request cannot leave a requester behind for the next one.
            const int next = m_RequestingP ? m_RequestingP->GetStateId() : ZQLOGINSTATE_AUTHENTICATED;
            m_RequestingP = nullptr;
            m_Mediator.ChangeState(next);
            m_Mediator.PostEvent(ZQLOGINEVENT_MARGINSESSIONREADY);
            return true;
        }
        // A refused handshake gives up the link whatever the reason. The two retries below
        // therefore start from a new connection.
        m_Mediator.DisconnectMarginServer();
        // The attempt limit bounds redirects: two servers that send the client to each other
        // cannot keep it going for ever.
        if (status == ZQMS_TRYANOTHERSERVER && m_Mediator.GetMarginAttempts() < m_Mediator.GetMarginAddressCount())
        {
            // Has to be set before the connect state is entered, because that state chooses its
            // address on entry.
            m_Mediator.SetRedirectAddress(reply.GetGoHereAddr());
            m_Mediator.ChangeState(ZQLOGINSTATE_MARGINCONNECTPENDING);
            return true;
        }
        // A server that keeps asking for a new certificate gets one per request.
        if (status == ZQAUTH_EXPIREDCERTIFICATE && m_Mediator.TakeMarginReauthentication())
        {
            // After authentication this state is entered again with no link, so it connects and
            // secures one with the new certificate. The allowance is tested last in the condition,
            // so it is used up only by this status.
            m_Mediator.ChangeState(ZQLOGINSTATE_AUTHENTICATEPENDING);
            return true;
        }
        m_RequestingP = nullptr;
        EndMarginRequest(m_Mediator, ZQLOGINERROR_SESSIONREFUSED);
        return true;
    }
};

// ---- 7, 8, 10, 13: requests on a ready margin session -----------------------------------------

// The connection test: true when the link is connected and the session ready, so the request
// may be sent; otherwise the state that gets it there has been entered (it returns here).
bool MarginSessionReady(CZQLoginMediator& mediator, int stateId)
{
    // A link to another world's server does not serve this request: connect anew.
    const std::string host = mediator.GetMarginHostFor(stateId);
    // Host names compare without regard to case, as in DNS. An empty host means that no world is
    // known for the request, and the present link is then left alone.
    const bool otherWorld = mediator.IsMarginConnected() && !host.empty() &&
                            strcasecmp(host.c_str(), mediator.GetMarginHostName().c_str()) != 0;
    if (otherWorld)
        mediator.DisconnectMarginServer();
    // The flag is tested beside the connection itself, so a new connect follows even if the link
    // just dropped does not yet show as closed.
    if (otherWorld || !mediator.IsMarginConnected())
    {
        mediator.ChangeState(ZQLOGINSTATE_MARGINCONNECTPENDING);
        return false;
    }
    // A link without a session needs the handshake, which also looks after the certificate before
    // it sends anything.
    if (!mediator.IsMarginSessionReady())
    {
        mediator.ChangeState(ZQLOGINSTATE_MARGINHANDSHAKEPENDING);
        return false;
    }
    return true;
}

// Looks at the id before a reply object is built, so that a packet of another kind is not parsed
// as the wrong message.
bool IsMessage(CZQPacket* packetP, uint16_t id) { return ZQPacketMessageId(packetP, false) == id; }

// A margin message that the state does not wait for goes to the game client; a hook that does
// not take it refuses it.
bool ForwardOrRefuse(CZQLoginMediator& mediator, CZQPacket* packetP)
{
    // Zero or less means that the client took the message, the same convention as in the resting
    // states.
    if (mediator.ForwardMarginMessage(packetP) <= 0)
        return true;
    mediator.SetLastResult(ZQLO_UNEXPECTEDMARGINMSG);
    return false;
}

// Deletes the selected character over a ready margin session. Any valid reply, good or bad, ends
// both the request and the link.
class CZQLoginState_DeleteCharacterPending : public CZQLoginState
{
public:
    explicit CZQLoginState_DeleteCharacterPending(CZQLoginMediator& m)
        : CZQLoginState(m, ZQLOGINSTATE_DELETECHARACTERPENDING)
    {
    }
    void OnEnter(CZQLoginState* previousP) override
    {
        (void)previousP;
        // False means that another state has already been entered, so this one must return at
        // once. It is entered again, from the top, when the session is ready.
        if (!MarginSessionReady(m_Mediator, m_Id))
            return;
        AS_CharacterInfo* characterP = m_Mediator.GetSelectedCharacter();
        MS_DeleteCharacterRequest request;
        request.SetBraxaPelldockSessionID(m_Mediator.GetLoginCredentials()->PelldockSessionId.c_str());
        // Without a selected character the request still goes out, with id 0, and the server's
        // reply decides the outcome.
        request.SetGlobalCharacterId(characterP ? characterP->GetGlobalCharacterId() : 0);
        m_Mediator.SendToMarginServer(request);
        m_Mediator.PostEvent(ZQLOGINEVENT_DELETECHARACTERSENT);
    }
    bool MarginMessageDispatch(CZQPacket* packetP) override
    {
        // Unlike the load and UDP states, this one does not offer other messages to the game
        // client but refuses them.
        if (!IsMessage(packetP, MS_DeleteCharacterReply::MSGID))
            return CZQLoginState::MarginMessageDispatch(packetP);
        MS_DeleteCharacterReply reply(packetP, true);
        if (!reply.CheckReceived())
            return CZQLoginState::MarginMessageDispatch(packetP);
        const ZQRESULT status = reply.GetStatus();
        m_Mediator.SetLastResult(status);
        // Disconnected and resting before observers hear of it, so they may ask again at once.
        m_Mediator.DisconnectMarginServer();
        m_Mediator.ChangeState(ZQLOGINSTATE_AUTHENTICATED);
        // A positive status is a failure; zero and negative values count as success.
        if (status > 0)
            m_Mediator.PostError(ZQLOGINERROR_DELETECHARACTERFAILED);
        else
            m_Mediator.PostEvent(ZQLOGINEVENT_CHARACTERDELETED);
        return true;
    }
};

// ---- 9: UDP session ---------------------------------------------------------------------------

class CZQLoginState_UDPSessionPending : public CZQLoginState
{
public:
    // Asks for the UDP session that the game will play over. Load, create and failover all lead
    // here and store their target first.
    explicit CZQLoginState_UDPSessionPending(CZQLoginMediator& m) : CZQLoginState(m, ZQLOGINSTATE_UDPSESSIONPENDING) {}
    // Must be called before this state is entered, because OnEnter uses both values and then
    // clears them.
    void SetTarget(bool failover, uint16_t port)
    {
        m_Failover = failover ? 1 : 0;
        m_Port = port;
    }
    void OnEnter(CZQLoginState* previousP) override
    {
        (void)previousP;
        const ZQRESULT result = m_Mediator.SendUDPSessionRequest(m_Failover != 0, m_Port);
        // The target serves one request. Clearing it keeps a later entry from repeating an old
        // failover flag or port.
        m_Failover = 0;
        m_Port = 0;
        // A result of zero or less means that the request was sent, and the state then waits for
        // the reply.
        if (result <= 0)
        {
            m_Mediator.PostEvent(ZQLOGINEVENT_UDPSESSIONREQUESTED);
            return;
        }
        // No request went out, so no answer will come.
        m_Mediator.SetLastResult(result);
        m_Mediator.ChangeState(ZQLOGINSTATE_AUTHENTICATED);
        m_Mediator.PostError(ZQLOGINERROR_UDPSESSIONFAILED);
    }
    bool MarginMessageDispatch(CZQPacket* packetP) override
    {
        // Messages for the game client may arrive between request and reply, so other ids are
        // forwarded and refused only when the client does not take them.
        if (!IsMessage(packetP, MS_EstablishUDPSessionReply::MSGID))
            return ForwardOrRefuse(m_Mediator, packetP);
        MS_EstablishUDPSessionReply reply(packetP, true);
        if (!reply.CheckReceived())
            return CZQLoginState::MarginMessageDispatch(packetP);
        const ZQRESULT status = reply.GetStatus();
        m_Mediator.SetLastResult(status);
        // A refusal leaves the margin link open, so a further request may still find it; success
        // below drops it, as the UDP session takes over.
        if (status > 0)
        {
            m_Mediator.ChangeState(ZQLOGINSTATE_AUTHENTICATED);
            m_Mediator.PostError(ZQLOGINERROR_UDPSESSIONFAILED);
            return true;
        }
        m_Mediator.DisconnectMarginServer();
        m_Mediator.ChangeState(ZQLOGINSTATE_READYTOPLAY);
        m_Mediator.PostEvent(ZQLOGINEVENT_UDPSESSIONESTABLISHED);
        return true;
    }

private:
    uint8_t m_Failover = 0;
    uint16_t m_Port = 0;
};

void SetUDPSessionTarget(CZQLoginMediator& mediator, bool failover, uint16_t port)
{
    // The cast is unchecked. It holds because ZQCreateLoginStates puts this class in the slot of
    // the UDP session state, so the two must change together.
    static_cast<CZQLoginState_UDPSessionPending*>(mediator.GetState(ZQLOGINSTATE_UDPSESSIONPENDING))
        ->SetTarget(failover, port);
}

// ---- 8 and 11: load and create ------------------------------------------------------------------

// Both take the character in parts; create stores less and ends with its own event.
class CZQLoginState_CharacterParts : public CZQLoginState
{
public:
    // The create flag goes with each part to the code that stores it, and it also chooses the
    // event posted at the end.
    CZQLoginState_CharacterParts(CZQLoginMediator& m, int id, bool create) : CZQLoginState(m, id), m_Create(create) {}

protected:
    // A new request starts from nothing.
    void ResetParts()
    {
        // The part count and the record are cleared together; otherwise parts of an earlier
        // attempt could be counted towards the new character.
        m_Mediator.GetCharacterParts().Reset();
        m_Mediator.GetLoadedCharacter()->Reset();
    }
    // Handles one reply of a character sent in several. True means that the packet was consumed,
    // even when it ended the request; false is returned for a malformed reply, and the request
    // then stays pending.
    bool TakePart(CZQPacket* packetP)
    {
        MS_LoadCharacterReply reply(packetP, true);
        if (!reply.CheckReceived())
            return CZQLoginState::MarginMessageDispatch(packetP);
        const ZQRESULT status = reply.GetStatus();
        m_Mediator.SetLastResult(status);
        if (status > 0)
        {
            Refused();
            return true;
        }
        CZQCharacterParts& parts = m_Mediator.GetCharacterParts();
        // Asked before Take records the part. The first reply supplies the character id with which
        // the record is started.
        if (parts.IsFirst())
            m_Mediator.StartLoadedCharacter(reply.GetCharacterID(), m_Create);
        const EZQPartOutcome outcome =
            parts.Take(*m_Mediator.GetLoadedCharacter(), reply.GetMessageNumber(), reply.GetFinalMessage(),
                       reply.GetDataType(), reply.GetData(), reply.GetDataLen(), m_Create);
        // The part did not fit those received so far. The transfer cannot be completed from here,
        // so it is dropped as a whole and not continued with a gap.
        if (outcome == EZQPartOutcome::REFUSED)
        {
            ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_WARNING,
                   "CZQLoginState: character part %u of type %u refused (%u of %u received).\n",
                   unsigned(reply.GetMessageNumber()), unsigned(reply.GetDataType()), unsigned(parts.GetReceived()),
                   unsigned(parts.GetExpected()));
            parts.Reset();
            // The reply itself carried a good status, which was stored above and would otherwise
            // be reported with the error.
            m_Mediator.SetLastResult(ZQ_ERROR);
            Refused();
            return true;
        }
        // Until the last part has arrived the state stays and waits for the next reply. The UDP
        // port is read from the reply that completes the character.
        if (outcome == EZQPartOutcome::COMPLETE)
        {
            // Stored before the change of state, since the UDP session state reads the target on
            // entry. False marks an ordinary session, not a failover.
            SetUDPSessionTarget(m_Mediator, false, reply.GetUDPPort());
            m_Mediator.ChangeState(ZQLOGINSTATE_UDPSESSIONPENDING);
            m_Mediator.PostEvent(m_Create ? ZQLOGINEVENT_CHARACTERCREATED : ZQLOGINEVENT_CHARACTERLOADED);
        }
        return true;
    }
    // Leaves the state and posts the error of the derived request. The last result must be set
    // before the call, as TakePart does in both places.
    virtual void Refused() = 0;

    const bool m_Create;
};

// Loads the selected character. The digests sent along describe the data blocks that the client
// already has.
class CZQLoginState_LoadCharacterPending : public CZQLoginState_CharacterParts
{
public:
    explicit CZQLoginState_LoadCharacterPending(CZQLoginMediator& m)
        : CZQLoginState_CharacterParts(m, ZQLOGINSTATE_LOADCHARACTERPENDING, false)
    {
    }
    void OnEnter(CZQLoginState* previousP) override
    {
        (void)previousP;
        // Done before the session test, so it runs on the first entry and again on the return from
        // connecting. Nothing has been received at either point.
        ResetParts();
        if (!MarginSessionReady(m_Mediator, m_Id))
            return;
        AS_CharacterInfo* characterP = m_Mediator.GetSelectedCharacter();
        MS_LoadCharacterRequest request;
        request.SetGlobalCharacterId(characterP ? characterP->GetGlobalCharacterId() : 0);
        // Bound as a reference to an array of 11 by 16 bytes, so a change of that shape in the
        // mediator fails to compile instead of copying the wrong amount.
        const uint8_t(&digests)[11][16] = m_Mediator.GetLoadDigests();
        // The order must match that of the digests: index 0 belongs to the character data, index
        // 10 to the interface settings. Swapping two entries would compile and send digests for
        // the wrong blocks.
        uint8_t* fieldsP[11] = {request.GetCharDataMD5(),          request.GetBuddyListMD5(),
                                request.GetIgnoreListMD5(),        request.GetHardlinesMD5(),
                                request.GetAccessNodesMD5(),       request.GetRecipeListMD5(),
                                request.GetContactListMD5(),       request.GetPersonalInventoryMD5(),
                                request.GetAbilityInventoryMD5(),  request.GetCentralStorageMD5(),
                                request.GetCharacterUIMD5()};
        // Copies 16 bytes, the length of an MD5 digest, straight into each field of the request.
        for (int i = 0; i < 11; ++i)
            std::memcpy(fieldsP[i], digests[i], 16);
        request.SetGameSessionID(m_Mediator.GetPlaySessionId().c_str());
        m_Mediator.SendToMarginServer(request);
        m_Mediator.PostEvent(ZQLOGINEVENT_LOADCHARACTERSENT);
    }
    bool MarginMessageDispatch(CZQPacket* packetP) override
    {
        // Other margin messages go to the game client while the parts are arriving.
        if (!IsMessage(packetP, MS_LoadCharacterReply::MSGID))
            return ForwardOrRefuse(m_Mediator, packetP);
        return TakePart(packetP);
    }

protected:
    void Refused() override
    {
        m_Mediator.ChangeState(ZQLOGINSTATE_AUTHENTICATED);
        m_Mediator.PostError(ZQLOGINERROR_LOADCHARACTERFAILED);
    }
};

// Creates the character whose name was just claimed. It does not test the session itself: the
// claim state enters it directly after a reply on a ready one.
class CZQLoginState_CreateCharacterPending : public CZQLoginState_CharacterParts
{
public:
    explicit CZQLoginState_CreateCharacterPending(CZQLoginMediator& m)
        : CZQLoginState_CharacterParts(m, ZQLOGINSTATE_CREATECHARACTERPENDING, true)
    {
    }
    void OnEnter(CZQLoginState* previousP) override
    {
        (void)previousP;
        ResetParts();
        ZQLoadedCharacter& c = m_Mediator.GetNewCharacter();
        // Eight values of 4 bytes make 32 bytes, exactly the size of m_FixedPart and of
        // m_ItemBlock, so the copies below neither overrun nor leave an entry unset.
        uint32_t ids[8], items[8], trait = 0;
        // Copied and not read through a cast pointer, because the byte arrays need not be aligned
        // for 32-bit values. The values keep the machine's own byte order.
        std::memcpy(ids, c.m_FixedPart, sizeof ids);
        std::memcpy(items, c.m_ItemBlock, sizeof items);
        std::memcpy(&trait, c.m_RecordPart, 4);
        MS_CreateCharacterRequest request;
        request.SetSkinToneID(ids[0]);
        request.SetBodyID(ids[1]);
        request.SetHeadID(ids[2]);
        request.SetHairID(ids[3]);
        request.SetHairColorID(ids[4]);
        request.SetTattooID(ids[5]);
        request.SetFacialHairID(ids[6]);
        request.SetFacialHairColorID(ids[7]);
        // The buffer keeps hat, glasses, coat, shirt, gloves, pants, tights, shoes.
        request.SetStartingHat(items[0]);
        request.SetStartingGlasses(items[1]);
        request.SetStartingShirt(items[3]);
        request.SetStartingGloves(items[4]);
        // Coat is entry 2 of the buffer although it is set after shirt and gloves; the index
        // follows the buffer's order, not the order of these calls.
        request.SetStartingCoat(items[2]);
        request.SetStartingPants(items[5]);
        request.SetStartingTights(items[6]);
        request.SetStartingShoes(items[7]);
        request.SetTraitID(trait);
        // The record part holds the trait in bytes 0 to 3, the first name from 4, the last name
        // from 36 and the background from 68. The names thus have 32 bytes each, and whoever fills
        // them must end each text with a zero inside its field, or it runs on into the next.
        request.SetRealFirstName(reinterpret_cast<const char*>(c.m_RecordPart + 4));
        request.SetRealLastName(reinterpret_cast<const char*>(c.m_RecordPart + 36));
        request.SetBackground(reinterpret_cast<const char*>(c.m_RecordPart + 68));
        request.SetGameSessionID(m_Mediator.GetPlaySessionId().c_str());
        m_Mediator.SendToMarginServer(request);
        m_Mediator.PostEvent(ZQLOGINEVENT_CREATECHARACTERSENT);
    }
    bool MarginMessageDispatch(CZQPacket* packetP) override
    {
        // The server answers a creation with load replies, so a new character arrives in parts
        // just as a loaded one does.
        if (!IsMessage(packetP, MS_LoadCharacterReply::MSGID))
            return CZQLoginState::MarginMessageDispatch(packetP);
        return TakePart(packetP);
    }

protected:
    void Refused() override
    {
        ZQLoadedCharacter& c = m_Mediator.GetNewCharacter();
        // The name and the selection are cleared before observers hear of the failure, so that a
        // following request does not act on a character that was not created.
        std::memset(c.m_Name, 0, sizeof c.m_Name);
        m_Mediator.SetSelectedCharacterIndex(ZQ_NO_CHARACTER);
        m_Mediator.ChangeState(ZQLOGINSTATE_AUTHENTICATED);
        m_Mediator.PostError(ZQLOGINERROR_CREATECHARACTERFAILED);
    }
};

// ---- 10: claim name -----------------------------------------------------------------------------

class CZQLoginState_ClaimNamePending : public CZQLoginState
{
public:
    // Reserves the name of the new character and, when it is granted, goes straight on to create
    // it.
    explicit CZQLoginState_ClaimNamePending(CZQLoginMediator& m) : CZQLoginState(m, ZQLOGINSTATE_CLAIMNAMEPENDING) {}
    void OnEnter(CZQLoginState* previousP) override
    {
        (void)previousP;
        if (!MarginSessionReady(m_Mediator, m_Id))
            return;
        MS_ClaimCharacterNameRequest request;
        // The name comes from the same new-character record from which the create state later
        // takes the looks, clothes and texts.
        request.SetCharacterName(m_Mediator.GetNewCharacter().m_Name);
        m_Mediator.SendToMarginServer(request);
        m_Mediator.PostEvent(ZQLOGINEVENT_CLAIMNAMESENT);
    }
    bool MarginMessageDispatch(CZQPacket* packetP) override
    {
        if (!IsMessage(packetP, MS_ClaimCharacterNameReply::MSGID))
            return CZQLoginState::MarginMessageDispatch(packetP);
        MS_ClaimCharacterNameReply reply(packetP, true);
        if (!reply.CheckReceived())
            return CZQLoginState::MarginMessageDispatch(packetP);
        const ZQRESULT status = reply.GetStatus();
        m_Mediator.SetLastResult(status);
        if (status > 0)
        {
            m_Mediator.ChangeState(ZQLOGINSTATE_AUTHENTICATED);
            m_Mediator.PostError(ZQLOGINERROR_CLAIMNAMEFAILED);
            return true;
        }
        // The id granted by the server is recorded before the creation starts, because a refused
        // creation clears the selection again.
        m_Mediator.AddClaimedCharacter(reply.GetGlobalCharacterId());
        // Creation follows without a further request from the client. The margin link is kept,
        // since the create state sends over it at once.
        m_Mediator.ChangeState(ZQLOGINSTATE_CREATECHARACTERPENDING);
        m_Mediator.PostEvent(ZQLOGINEVENT_NAMECLAIMED);
        return true;
    }
};

// ---- 13: failover -------------------------------------------------------------------------------

// Reconnects of one failover before it gives up.
constexpr int kFailoverReconnects = 3;

// Asks for a new UDP session for a game already running, and puts up with a few lost links on the
// way.
class CZQLoginState_FailoverPending : public CZQLoginState_MarginStep
{
public:
    explicit CZQLoginState_FailoverPending(CZQLoginMediator& m)
        : CZQLoginState_MarginStep(m, ZQLOGINSTATE_FAILOVERPENDING)
    {
    }
    void OnEnter(CZQLoginState* previousP) override
    {
        const int previous = previousP ? previousP->GetStateId() : -1;
        // Returning from the connect or the handshake belongs to the same failover and keeps its
        // count. Otherwise the counter would start again after each reconnect and the limit would
        // not be reached.
        if (!m_RequestingP || (previous != ZQLOGINSTATE_MARGINCONNECTPENDING && previous != ZQLOGINSTATE_MARGINHANDSHAKEPENDING))
        {
            // A new failover.
            m_RequestingP = previousP;
            m_Reconnects = 0;
        }
        Request();
    }
    bool OnMarginConnectionEvent(CZQTCPOperation* opP) override
    {
        // Only an unexpected close is worth a reconnect. Other operations and expected closes
        // follow the default.
        if (opP->GetType() != OPTYPE_CLOSE || m_Mediator.IsMarginCloseExpected())
            return CZQLoginState::OnMarginConnectionEvent(opP);
        // Counted before the comparison: closes 1, 2 and 3 reconnect, and the fourth gives up.
        if (++m_Reconnects > kFailoverReconnects)
        {
            Fail(ZQ_ERROR);
            return true;
        }
        Request();  // the link is re-established first
        return true;
    }
    bool MarginMessageDispatch(CZQPacket* packetP) override
    {
        if (!IsMessage(packetP, MS_FailoverReply::MSGID))
            return CZQLoginState::MarginMessageDispatch(packetP);
        MS_FailoverReply reply(packetP, true);
        if (!reply.CheckReceived())
            return CZQLoginState::MarginMessageDispatch(packetP);
        const ZQRESULT status = reply.GetStatus();
        m_Mediator.SetLastResult(status);
        // Here even a negative status is a failure, unlike the other replies, where only a
        // positive one is.
        if (status != 0)
        {
            Fail(status);
            return true;
        }
        // True marks the session request as part of a failover. As with a load, the target must be
        // stored before the state is entered.
        SetUDPSessionTarget(m_Mediator, true, reply.GetUDPPort());
        m_Mediator.ChangeState(ZQLOGINSTATE_UDPSESSIONPENDING);
        m_Mediator.PostEvent(ZQLOGINEVENT_FAILOVERDONE);
        return true;
    }

private:
    // Used both on entry and after a lost link. With no link or session it only starts the way
    // there, and the return to this state calls it again.
    void Request()
    {
        if (!MarginSessionReady(m_Mediator, m_Id))
            return;
        AS_CharacterInfo* characterP = m_Mediator.GetSelectedCharacter();
        MS_FailoverRequest request;
        request.SetGlobalCharacterId(characterP ? characterP->GetGlobalCharacterId() : 0);
        m_Mediator.SendToMarginServer(request);
        m_Mediator.PostEvent(ZQLOGINEVENT_FAILOVERSENT);
    }

    // A failed failover leaves the game where it was, so the client can try again.
    void Fail(ZQRESULT result)
    {
        // For a lost link the cause is ZQ_ERROR; for a refusal it is the status of the reply.
        m_Mediator.SetLastResult(result);
        m_Mediator.ChangeState(ZQLOGINSTATE_READYTOPLAY);
        m_Mediator.PostError(ZQLOGINERROR_FAILOVERFAILED);
    }

    // Lost links since this failover began. It is cleared when a new one starts, not when a
    // reconnect succeeds.
    int m_Reconnects = 0;
};

// ---- 15 to 19: operator login ------------------------------------------------------------------

// While the operator service is being asked, margin messages still belong to the game client.
class CZQLoginState_Pelldock : public CZQLoginState
{
public:
    CZQLoginState_Pelldock(CZQLoginMediator& m, int id) : CZQLoginState(m, id) {}
    bool MarginMessageDispatch(CZQPacket* packetP) override
    {
        // A result of zero or less means that the client took the message, as in ForwardOrRefuse.
        if (m_Mediator.ForwardMarginMessage(packetP) <= 0)
            return true;
        m_Mediator.SetLastResult(ZQLO_UNEXPECTEDMARGINMSG);
        return false;
    }

protected:
    // A client whose close was asked for counts as missing: it is gone at the next update.
    bool IsClientConnected() const
    {
        CZQPelldockClient* clientP = m_Mediator.GetPelldockClient();
        return clientP && !clientP->IsCloseRequested() && clientP->IsConnected();
    }
};

// Creates the operator client and waits until it is connected, then returns to the login or play
// state that needed it.
class CZQLoginState_PelldockConnectPending : public CZQLoginState_Pelldock
{
public:
    explicit CZQLoginState_PelldockConnectPending(CZQLoginMediator& m)
        : CZQLoginState_Pelldock(m, ZQLOGINSTATE_PELLDOCKCONNECTPENDING)
    {
    }
    void OnEnter(CZQLoginState* previousP) override
    {
        m_RequestingP = previousP;
        m_Mediator.CreatePelldockClient();
    }
    void OnPelldockEvent(int kind) override
    {
        // The kind tells which step has finished: 0 the connection awaited here, 1 the login, 2
        // the play request. Each state ignores the kinds it does not wait for.
        if (kind != 0)
            return;
        m_Mediator.ChangeState(m_RequestingP ? m_RequestingP->GetStateId() : ZQLOGINSTATE_IDLE);
        m_Mediator.PostEvent(ZQLOGINEVENT_PELLDOCKCONNECTED);
    }
};

// Logs in at the operator service before the auth server is used. From idle the path is: this
// state, client connect, this state, auth connect, this state, step, authentication, step,
// authenticated.
class CZQLoginState_PelldockLoginPending : public CZQLoginState_Pelldock
{
public:
    explicit CZQLoginState_PelldockLoginPending(CZQLoginMediator& m)
        : CZQLoginState_Pelldock(m, ZQLOGINSTATE_PELLDOCKLOGINPENDING)
    {
    }
    void OnEnter(CZQLoginState* previousP) override
    {
        if (!IsClientConnected())
        {
            m_Mediator.ChangeState(ZQLOGINSTATE_PELLDOCKCONNECTPENDING);
            return;
        }
        // The previous state decides what is due. From idle or the client's connection the login
        // is requested; from the auth connection it is already done, and the login moves on. Any
        // other origin does nothing.
        const int previous = previousP ? previousP->GetStateId() : ZQLOGINSTATE_IDLE;
        if (previous == ZQLOGINSTATE_IDLE || previous == ZQLOGINSTATE_PELLDOCKCONNECTPENDING)
        {
            const ZQLoginCredentials* credentialsP = m_Mediator.GetLoginCredentials();
            m_Mediator.GetPelldockClient()->RequestLogin(credentialsP->UserName, credentialsP->Password,
                                                         ZQ_PELLDOCK_NAMESPACE, nullptr);
        }
        else if (previous == ZQLOGINSTATE_AUTHCONNECTPENDING)
            m_Mediator.ChangeState(ZQLOGINSTATE_PELLDOCKSTEP);
    }
    void OnPelldockEvent(int kind) override
    {
        if (kind != 1)
            return;
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_TRACE, "Pelldock login successful.\n");
        // The auth connect state takes this one as its requester, so a successful connection comes
        // back to OnEnter and moves on from there.
        m_Mediator.ChangeState(ZQLOGINSTATE_AUTHCONNECTPENDING);
    }
};

// The passage between the operator login and the auth login, both ways.
class CZQLoginState_PelldockStep : public CZQLoginState_Pelldock
{
public:
    explicit CZQLoginState_PelldockStep(CZQLoginMediator& m) : CZQLoginState_Pelldock(m, ZQLOGINSTATE_PELLDOCKSTEP) {}
    void OnEnter(CZQLoginState* previousP) override
    {
        const int previous = previousP ? previousP->GetStateId() : ZQLOGINSTATE_IDLE;
        // The same state serves both directions: coming from the operator login it starts the auth
        // login, and since authentication returns to its requester, the second entry comes from
        // there and ends in authenticated.
        if (previous == ZQLOGINSTATE_PELLDOCKLOGINPENDING)
            m_Mediator.ChangeState(ZQLOGINSTATE_AUTHENTICATEPENDING);
        else if (previous == ZQLOGINSTATE_AUTHENTICATEPENDING)
            m_Mediator.ChangeState(ZQLOGINSTATE_AUTHENTICATED);
    }
};

// Asks the operator service for leave to play, connecting a client first when none is usable.
class CZQLoginState_PelldockPlayPending : public CZQLoginState_Pelldock
{
public:
    explicit CZQLoginState_PelldockPlayPending(CZQLoginMediator& m)
        : CZQLoginState_Pelldock(m, ZQLOGINSTATE_PELLDOCKPLAYPENDING)
    {
    }
    void OnEnter(CZQLoginState* previousP) override
    {
        if (!previousP || previousP->GetStateId() != ZQLOGINSTATE_PELLDOCKCONNECTPENDING)
            m_RequestingP = previousP;
        if (!IsClientConnected())
        {
            // The connect state returns here when the client is up, and the request is then made
            // with that client.
            m_Mediator.ChangeState(ZQLOGINSTATE_PELLDOCKCONNECTPENDING);
            return;
        }
        CZQPelldockClient* clientP = m_Mediator.GetPelldockClient();
        // The session id is read from the client itself, so the request belongs to the session
        // that this client holds.
        clientP->RequestPlay(clientP->GetSessionId().c_str(), ZQ_PELLDOCK_PLAY_SESSION_TYPE, nullptr);
        m_Mediator.PostEvent(ZQLOGINEVENT_PLAYREQUESTSENT);
    }
    void OnPelldockEvent(int kind) override
    {
        if (kind != 2)
            return;
        // Resting, and the client on its way out, before observers hear of it: a request they make
        // in the callback is not undone, and a new login builds a client of its own.
        m_Mediator.ChangeState(ZQLOGINSTATE_AUTHENTICATED);
        if (CZQPelldockClient* clientP = m_Mediator.GetPelldockClient())
            clientP->RequestClose();
        m_Mediator.PostEvent(ZQLOGINEVENT_PLAYGRANTED);
    }
};

} // namespace

// Fills the caller's array with one object per state, created with new and not kept here, so
// freeing them falls to the holder of the array. The index must equal the state's id: a new state
// needs its own slot and a matching ZQLOGINSTATE_COUNT.
void ZQCreateLoginStates(CZQLoginMediator& mediator, CZQLoginState* statesPP[ZQLOGINSTATE_COUNT])
{
    statesPP[0] = new CZQLoginState_Idle(mediator);
    statesPP[1] = new CZQLoginState_AuthConnectPending(mediator);
    statesPP[2] = new CZQLoginState_AuthenticatePending(mediator);
    statesPP[3] = new CZQLoginState_Authenticated(mediator);
    statesPP[4] = new CZQLoginState_MarginConnectPending(mediator);
    statesPP[5] = new CZQLoginState_CertificateCheck(mediator);
    statesPP[6] = new CZQLoginState_MarginHandshakePending(mediator);
    statesPP[7] = new CZQLoginState_DeleteCharacterPending(mediator);
    statesPP[8] = new CZQLoginState_LoadCharacterPending(mediator);
    statesPP[9] = new CZQLoginState_UDPSessionPending(mediator);
    statesPP[10] = new CZQLoginState_ClaimNamePending(mediator);
    statesPP[11] = new CZQLoginState_CreateCharacterPending(mediator);
    statesPP[12] = new CZQLoginState_ReadyToPlay(mediator);
    statesPP[13] = new CZQLoginState_FailoverPending(mediator);
    statesPP[14] = new CZQLoginState_WorldListPending(mediator);
    statesPP[15] = new CZQLoginState_PelldockConnectPending(mediator);
    statesPP[16] = new CZQLoginState_PelldockLoginPending(mediator);
    statesPP[17] = new CZQLoginState_PelldockStep(mediator);
    statesPP[18] = new CZQLoginState_PelldockPlayPending(mediator);
    // Nothing enters it: the client reports no PIN events.
    statesPP[19] = new CZQLoginState_Pelldock(mediator, ZQLOGINSTATE_PELLDOCKNEWPIN);
}

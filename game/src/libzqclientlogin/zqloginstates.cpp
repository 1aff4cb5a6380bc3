#include "libzqclientlogin/zqloginstates.h"

#include <string>

#include "libzqauth/zqauthagent.h"
#include "libzqbase/outputredir.h"
#include "libzqclientlogin/zqloginmediator.h"
#include "libzqmessages/authservermessages.h"
#include "libzqmessages/marginservermessages.h"
#include "libzqmessaging/zqmessageobj.h"
#include "libzqtcp/zqtcpoperation.h"

// ---- defaults ----------------------------------------------------------------------------------

bool CZQLoginState::OnAuthConnectionEvent(CZQTCPOperation* opP)
{
    if (opP->GetType() != OPTYPE_CLOSE)
        return false;
    if (m_Mediator.IsAuthCloseExpected())
    {
        m_Mediator.PostEvent(ZQLOGINEVENT_AUTHDISCONNECTED);
        return true;
    }
    if (m_Mediator.GetLastResult() == ZQ_OK)
        m_Mediator.SetLastResult(ZQ_ERROR);
    m_Mediator.ChangeState(ZQLOGINSTATE_IDLE);
    m_Mediator.PostError(ZQLOGINERROR_AUTHCONNECTIONLOST);
    return true;
}

bool CZQLoginState::OnMarginConnectionEvent(CZQTCPOperation* opP)
{
    if (opP->GetType() != OPTYPE_CLOSE)
        return false;
    if (m_Mediator.IsMarginCloseExpected())
    {
        m_Mediator.PostEvent(ZQLOGINEVENT_MARGINDISCONNECTED);
        return true;
    }
    if (m_Mediator.GetLastResult() == ZQ_OK)
        m_Mediator.SetLastResult(ZQ_ERROR);
    m_Mediator.ChangeState(ZQLOGINSTATE_AUTHENTICATED);
    m_Mediator.PostError(ZQLOGINERROR_MARGINCONNECTIONLOST);
    return true;
}

void CZQLoginState::OnEnter(CZQLoginState* previousP) { (void)previousP; }

bool CZQLoginState::AuthMessageDispatch(CZQPacket* packetP)
{
    (void)packetP;
    m_Mediator.SetLastResult(ZQLO_UNEXPECTEDAUTHMSG);
    return false;
}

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
        if (m_ForwardToClient && m_Mediator.ForwardMarginMessage(packetP) <= 0)
            return true;
        m_Mediator.SetLastResult(ZQLO_UNEXPECTEDMARGINMSG);
        return false;
    }
    bool IsPending() override { return false; }

private:
    bool m_ForwardToClient;
};

class CZQLoginState_Idle : public CZQLoginState_Resting
{
public:
    explicit CZQLoginState_Idle(CZQLoginMediator& m) : CZQLoginState_Resting(m, ZQLOGINSTATE_IDLE, false) {}
};

class CZQLoginState_Authenticated : public CZQLoginState_Resting
{
public:
    explicit CZQLoginState_Authenticated(CZQLoginMediator& m)
        : CZQLoginState_Resting(m, ZQLOGINSTATE_AUTHENTICATED, false)
    {
    }
};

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
    explicit CZQLoginState_AuthConnectPending(CZQLoginMediator& m) : CZQLoginState(m, ZQLOGINSTATE_AUTHCONNECTPENDING)
    {
    }
    void OnEnter(CZQLoginState* previousP) override
    {
        m_RequestingP = previousP;
        m_Mediator.ConnectToAuthServer();
    }
    bool OnAuthConnectionEvent(CZQTCPOperation* opP) override
    {
        if (opP->GetType() != OPTYPE_CONNECT)
            return CZQLoginState::OnAuthConnectionEvent(opP);
        m_Mediator.SetLastResult(opP->GetResult());
        if (ZQ_FAILED(opP->GetResult()))
        {
            m_Mediator.SetAuthCloseExpected(true);
            if (m_Mediator.GetAuthAttempts() < m_Mediator.GetAuthAddressCount())
            {
                OnEnter(m_RequestingP);  // the next address
                return true;
            }
            m_Mediator.ResetAuthAttempts();
            m_Mediator.ChangeState(ZQLOGINSTATE_IDLE);
            m_Mediator.PostError(ZQLOGINERROR_AUTHCONNECTFAILED);
            return true;
        }
        // A later reconnect starts again from a full round of addresses.
        m_Mediator.ResetAuthAttempts();
        m_Mediator.ChangeState(m_RequestingP ? m_RequestingP->GetStateId() : ZQLOGINSTATE_IDLE);
        m_Mediator.PostEvent(ZQLOGINEVENT_AUTHCONNECTED);
        return true;
    }
};

// ---- 2: authentication ------------------------------------------------------------------------

class CZQLoginState_AuthenticatePending : public CZQLoginState
{
public:
    explicit CZQLoginState_AuthenticatePending(CZQLoginMediator& m)
        : CZQLoginState(m, ZQLOGINSTATE_AUTHENTICATEPENDING)
    {
    }
    void OnEnter(CZQLoginState* previousP) override
    {
        if (!previousP || previousP->GetStateId() != ZQLOGINSTATE_AUTHCONNECTPENDING)
            m_RequestingP = previousP;
        if (!m_Mediator.IsAuthConnected())
        {
            m_Mediator.ChangeState(ZQLOGINSTATE_AUTHCONNECTPENDING);
            return;
        }
        ZQLoginCredentials* credentialsP = m_Mediator.GetLoginCredentials();
        m_Mediator.GetSession().Start(credentialsP->UserName, credentialsP->Password, 1,
                                      *m_Mediator.GetLauncherVersion(), credentialsP->KeyConfigMD5,
                                      credentialsP->UIConfigMD5, m_Mediator.GetAuthServerConnection(),
                                      credentialsP->PelldockSessionId.c_str());
    }
    bool AuthMessageDispatch(CZQPacket* packetP) override
    {
        CZQLoginSession& session = m_Mediator.GetSession();
        const int answer = session.HandleMessage(packetP);
        if (answer == ZQAUTHAGENT_NOTHANDLED)
        {
            m_Mediator.SetLastResult(ZQLO_UNEXPECTEDAUTHMSG);
            return false;
        }
        if (answer == ZQAUTHAGENT_CONTINUE)
            return true;
        m_Mediator.SetLastResult(answer == ZQAUTHAGENT_KEYREFUSED       ? session.GetKeyCheckResult()
                                 : answer == ZQAUTHAGENT_OUTOFORDER ||
                                         answer == ZQAUTHAGENT_MALFORMED ? ZQ_ERROR
                                                                         : session.GetLastStatus());
        m_Mediator.SetAuthCloseExpected(true);
        switch (answer)
        {
        case ZQAUTHAGENT_ACCEPTED:
        {
            AS_AuthReply* replyP = session.GetAuthReply();
            if (replyP)
                m_Mediator.TakeAcceptedReply(*replyP);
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
        case ZQAUTHAGENT_KEYREPLYFAILED:
        case ZQAUTHAGENT_KEYREFUSED:
            m_Mediator.ChangeState(ZQLOGINSTATE_IDLE);
            m_Mediator.PostError(ZQLOGINERROR_AUTHENTICATIONFAILED);
            break;
        case ZQAUTHAGENT_BADCERTIFICATE:
            m_Mediator.SetLastResult(ZQLO_CERTVERIFYFAILED);
            m_Mediator.ChangeState(ZQLOGINSTATE_IDLE);
            m_Mediator.PostError(ZQLOGINERROR_CERTVERIFYFAILED);
            break;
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
    explicit CZQLoginState_WorldListPending(CZQLoginMediator& m) : CZQLoginState(m, ZQLOGINSTATE_WORLDLISTPENDING) {}
    void OnEnter(CZQLoginState* previousP) override
    {
        (void)previousP;
        if (!m_Mediator.IsAuthConnected())
        {
            m_Mediator.ChangeState(ZQLOGINSTATE_AUTHCONNECTPENDING);
            return;
        }
        AS_GetWorldListRequest request;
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
        if (!reply.IsWellFormed())
            return CZQLoginState::AuthMessageDispatch(packetP);
        m_Mediator.SetAuthCloseExpected(true);
        // The state is back before observers hear of the outcome, so they may ask again at once.
        int event;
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
    void OnExit(CZQLoginState* nextP) override
    {
        const int next = nextP ? nextP->GetStateId() : ZQLOGINSTATE_IDLE;
        if (next == ZQLOGINSTATE_IDLE || next == ZQLOGINSTATE_AUTHENTICATED || next == ZQLOGINSTATE_READYTOPLAY)
            m_RequestingP = nullptr;
    }
};

class CZQLoginState_MarginConnectPending : public CZQLoginState_MarginStep
{
public:
    explicit CZQLoginState_MarginConnectPending(CZQLoginMediator& m)
        : CZQLoginState_MarginStep(m, ZQLOGINSTATE_MARGINCONNECTPENDING)
    {
    }
    void OnEnter(CZQLoginState* previousP) override
    {
        if (!m_RequestingP)
            m_RequestingP = previousP;
        const int requesting = m_RequestingP ? m_RequestingP->GetStateId() : ZQLOGINSTATE_AUTHENTICATED;
        const std::string host = m_Mediator.GetMarginHostFor(requesting);
        // A world the list does not hold or a name without address: nothing to connect to.
        if (host.empty() || !m_Mediator.ConnectToMarginServer(host))
        {
            m_Mediator.SetLastResult(ZQ_INVALIDPARAMS);
            Fail();
        }
    }
    bool OnMarginConnectionEvent(CZQTCPOperation* opP) override
    {
        if (opP->GetType() != OPTYPE_CONNECT)
            return CZQLoginState::OnMarginConnectionEvent(opP);
        m_Mediator.SetLastResult(opP->GetResult());
        if (ZQ_FAILED(opP->GetResult()))
        {
            m_Mediator.SetMarginCloseExpected(true);
            if (m_Mediator.GetMarginAttempts() < m_Mediator.GetMarginAddressCount())
            {
                OnEnter(m_RequestingP);  // the next address
                return true;
            }
            Fail();
            return true;
        }
        const int next = m_RequestingP ? m_RequestingP->GetStateId() : ZQLOGINSTATE_AUTHENTICATED;
        m_RequestingP = nullptr;
        m_Mediator.SetConnectToWorldIndex(-1);
        m_Mediator.ChangeState(next);
        m_Mediator.PostEvent(ZQLOGINEVENT_MARGINCONNECTED);
        return true;
    }

private:
    void Fail()
    {
        if (m_RequestingP && m_RequestingP->GetStateId() == ZQLOGINSTATE_FAILOVERPENDING)
        {
            m_Mediator.PostError(ZQLOGINERROR_MARGINCONNECTFAILED);
            return;
        }
        m_RequestingP = nullptr;
        m_Mediator.SetConnectToWorldIndex(-1);
        EndMarginRequest(m_Mediator, ZQLOGINERROR_MARGINCONNECTFAILED);
    }
};

// ---- 5: certificate check ---------------------------------------------------------------------

class CZQLoginState_CertificateCheck : public CZQLoginState_MarginStep
{
public:
    explicit CZQLoginState_CertificateCheck(CZQLoginMediator& m)
        : CZQLoginState_MarginStep(m, ZQLOGINSTATE_CERTIFICATECHECK)
    {
    }
    void OnEnter(CZQLoginState* previousP) override
    {
        const int previous = previousP ? previousP->GetStateId() : -1;
        if (!m_RequestingP || (previous != ZQLOGINSTATE_AUTHENTICATEPENDING && previous != ZQLOGINSTATE_MARGINCONNECTPENDING))
            m_RequestingP = previousP;
        if (m_Mediator.GetSession().IsCertificateExpired())
        {
            // Authentication returns here with a fresh certificate.
            m_Mediator.ChangeState(ZQLOGINSTATE_AUTHENTICATEPENDING);
            return;
        }
        if (!m_Mediator.StartCertificateHandshake())
        {
            m_Mediator.SetLastResult(ZQLO_CERTVERIFYFAILED);
            m_Mediator.DisconnectMarginServer();
            EndMarginRequest(m_Mediator, ZQLOGINERROR_SESSIONREFUSED);
            return;
        }
        m_Mediator.PostEvent(ZQLOGINEVENT_CERTIFICATEVALID);
    }
    bool OnMarginConnectionEvent(CZQTCPOperation* opP) override
    {
        if (opP->GetType() != OPTYPE_CERTCONNECT)
            return CZQLoginState::OnMarginConnectionEvent(opP);
        const ZQRESULT status = opP->GetResult();
        if (status != ZQ_OK)
        {
            // A refusal would come again on every retry: the request ends here.
            m_Mediator.SetLastResult(status);
            m_Mediator.DisconnectMarginServer();
            EndMarginRequest(m_Mediator, ZQLOGINERROR_SESSIONREFUSED);
            return true;
        }
        m_Mediator.ChangeState(m_RequestingP ? m_RequestingP->GetStateId() : ZQLOGINSTATE_MARGINHANDSHAKEPENDING);
        return true;
    }
};

// ---- 6: margin handshake ----------------------------------------------------------------------

class CZQLoginState_MarginHandshakePending : public CZQLoginState_MarginStep
{
public:
    explicit CZQLoginState_MarginHandshakePending(CZQLoginMediator& m)
        : CZQLoginState_MarginStep(m, ZQLOGINSTATE_MARGINHANDSHAKEPENDING)
    {
    }
    void OnEnter(CZQLoginState* previousP) override
    {
        // Coming back from the connection, the certificate check or a re-authentication keeps
        // the request this handshake serves.
        const int previous = previousP ? previousP->GetStateId() : -1;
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
        if (!reply.IsWellFormed())
            return CZQLoginState::MarginMessageDispatch(packetP);
        const ZQRESULT status = reply.GetStatus();
        m_Mediator.SetLastResult(status);
        if (status == ZQ_OK)
        {
            m_Mediator.TakeMarginSession(reply);
            const int next = m_RequestingP ? m_RequestingP->GetStateId() : ZQLOGINSTATE_AUTHENTICATED;
            m_RequestingP = nullptr;
            m_Mediator.ChangeState(next);
            m_Mediator.PostEvent(ZQLOGINEVENT_MARGINSESSIONREADY);
            return true;
        }
        m_Mediator.DisconnectMarginServer();
        if (status == ZQMS_TRYANOTHERSERVER && m_Mediator.GetMarginAttempts() < m_Mediator.GetMarginAddressCount())
        {
            m_Mediator.SetRedirectAddress(reply.GetGoHereAddr());
            m_Mediator.ChangeState(ZQLOGINSTATE_MARGINCONNECTPENDING);
            return true;
        }
        // A server that keeps asking for a new certificate gets one per request.
        if (status == ZQAUTH_EXPIREDCERTIFICATE && m_Mediator.TakeMarginReauthentication())
        {
            m_Mediator.ChangeState(ZQLOGINSTATE_AUTHENTICATEPENDING);
            return true;
        }
        m_RequestingP = nullptr;
        EndMarginRequest(m_Mediator, ZQLOGINERROR_SESSIONREFUSED);
        return true;
    }
};

// ---- margin side: not built yet ---------------------------------------------------------------

// Ends the request that entered it with its error on the next pump and returns to the
// authenticated state, so every request still ends in exactly one error.
class CZQLoginState_MarginRequest : public CZQLoginState
{
public:
    CZQLoginState_MarginRequest(CZQLoginMediator& m, int id, int error) : CZQLoginState(m, id), m_Error(error) {}
    void OnEnter(CZQLoginState* previousP) override
    {
        m_RequestingP = previousP;
        m_Mediator.FailMarginRequest(m_Error);
    }

private:
    int m_Error;
};

// ---- operator login: the client is not built yet ----------------------------------------------

class CZQLoginState_Pelldock : public CZQLoginState
{
public:
    CZQLoginState_Pelldock(CZQLoginMediator& m, int id) : CZQLoginState(m, id) {}
    bool MarginMessageDispatch(CZQPacket* packetP) override
    {
        if (m_Mediator.ForwardMarginMessage(packetP) <= 0)
            return true;
        m_Mediator.SetLastResult(ZQLO_UNEXPECTEDMARGINMSG);
        return false;
    }
};

} // namespace

void ZQCreateLoginStates(CZQLoginMediator& mediator, CZQLoginState* statesPP[ZQLOGINSTATE_COUNT])
{
    statesPP[0] = new CZQLoginState_Idle(mediator);
    statesPP[1] = new CZQLoginState_AuthConnectPending(mediator);
    statesPP[2] = new CZQLoginState_AuthenticatePending(mediator);
    statesPP[3] = new CZQLoginState_Authenticated(mediator);
    statesPP[4] = new CZQLoginState_MarginConnectPending(mediator);
    statesPP[5] = new CZQLoginState_CertificateCheck(mediator);
    statesPP[6] = new CZQLoginState_MarginHandshakePending(mediator);
    statesPP[7] = new CZQLoginState_MarginRequest(mediator, 7, ZQLOGINERROR_DELETECHARACTERFAILED);
    statesPP[8] = new CZQLoginState_MarginRequest(mediator, 8, ZQLOGINERROR_LOADCHARACTERFAILED);
    statesPP[9] = new CZQLoginState_MarginRequest(mediator, 9, ZQLOGINERROR_UDPSESSIONFAILED);
    statesPP[10] = new CZQLoginState_MarginRequest(mediator, 10, ZQLOGINERROR_CREATECHARACTERFAILED);
    statesPP[11] = new CZQLoginState_MarginRequest(mediator, 11, ZQLOGINERROR_CREATECHARACTERFAILED);
    statesPP[12] = new CZQLoginState_ReadyToPlay(mediator);
    statesPP[13] = new CZQLoginState_MarginRequest(mediator, 13, ZQLOGINERROR_FAILOVERFAILED);
    statesPP[14] = new CZQLoginState_WorldListPending(mediator);
    for (int id = 15; id < ZQLOGINSTATE_COUNT; ++id)
        statesPP[id] = new CZQLoginState_Pelldock(mediator, id);
}

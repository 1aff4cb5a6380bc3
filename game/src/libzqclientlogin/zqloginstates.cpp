#include "libzqclientlogin/zqloginstates.h"

#include "libzqauth/zqauthagent.h"
#include "libzqbase/outputredir.h"
#include "libzqclientlogin/zqloginmediator.h"
#include "libzqmessages/authservermessages.h"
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
    statesPP[4] = new CZQLoginState_MarginRequest(mediator, 4, ZQLOGINERROR_MARGINCONNECTFAILED);
    statesPP[5] = new CZQLoginState_MarginRequest(mediator, 5, ZQLOGINERROR_MARGINCONNECTFAILED);
    statesPP[6] = new CZQLoginState_MarginRequest(mediator, 6, ZQLOGINERROR_MARGINCONNECTFAILED);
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

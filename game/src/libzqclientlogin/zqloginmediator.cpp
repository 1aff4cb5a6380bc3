/*
 * Runs the client's login as a state machine between the game, the auth server, a margin server
 * and the operator service. A request checks the current state, stores its parameters and calls
 * ChangeState; connection events and messages then go to the current state, which calls back here
 * to connect, send and keep results. Observers hear of outcomes directly or through the engine's
 * queue. CCallScope counts the calls in progress so that a Term from inside one waits for the
 * outermost to return. UpdatePelldockClient has to be called regularly, because it also enforces
 * the deadlines.
 */
#include "libzqclientlogin/zqloginmediator.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <crypto++/modes.h>

#include "libzqbase/interfacedb.h"
#include "libzqbase/outputredir.h"
#include "libzqcrypto/assemblytwofish.h"
#include "libzqcrypto/zqsecret.h"
#include "libzqmessages/authservermessages.h"
#include "libzqmessages/marginservermessages.h"
#include "libzqresource/rezmgr.h"
#include "libzqresource/universedata.h"
#include "libzqbase/zqstream.h"
#include "libzqmessaging/zqmessageobj.h"
#include "libzqnet/packet/zqpacket.h"
#include "libzqtcp/izqtcpengine.h"
#include "libzqtcp/zqtcpoperation.h"
#include "libzqclientlogin/zqpelldockclient.h"
#include "platform/clock/clock.h"
#include "platform/files/zqfiles.h"
#include "platform/shell/shell.h"

CConsoleString g_AuthServerDNSNameVar("AuthServerDNSName", "auth.quellmark.invalid", "");
CConsoleInt g_AuthServerPortVar("AuthServerPort", 11000, "");
// Appended to a world's name to form the host name that ConnectToMarginServer resolves.
CConsoleString g_MarginServerDNSSuffixVar("MarginServerDNSSuffix", ".margin.quellmark.invalid", "");
CConsoleInt g_MarginServerPortVar("MarginServerPort", 10000, "");
CConsoleInt g_IgnoreHostsFileForAuthVar("IgnoreHostsFileForAuth", 0,
                                        "Should the client ignore the hosts file when resolving the AS DNS name?");
CConsoleInt g_IgnoreHostsFileForMarginVar("IgnoreHostsFileForMargin", 0,
                                          "Should the client ignore the hosts file when resolving MS DNS names?");
CConsoleInt g_UsePelldockVar("UsePelldock", 1, "Should we use the Braxa Pelldock API for authentification, etc.?");
CConsoleInt g_LoginRequestTimeoutVar("LoginRequestTimeout", 30,
                                     "Seconds an auth or margin server may take over one step of a request (0: no limit)");
CConsoleInt g_LoginConnectTimeoutVar("LoginConnectTimeout", 10,
                                     "Seconds a connection attempt to an auth or margin server may take (0: no limit)");

namespace {

// A login outcome travelling through the engine's queue to the poster.
constexpr int32_t OPTYPE_LOGINPOST = 0x4C50;

// Carries one event or error number with its result. CZQLoginPoster recognises it by
// OPTYPE_LOGINPOST and casts on the strength of that alone, so no other operation may use this
// type value.
class CZQLoginPostOperation : public CZQTCPOperation
{
public:
    CZQLoginPostOperation(bool isError, int number, ZQRESULT result)
        : CZQTCPOperation(OPTYPE_LOGINPOST, result), m_IsError(isError), m_Number(number)
    {
    }
    bool m_IsError;
    int m_Number;
};

// Objects in one source file are constructed in the order they stand, so the mediator exists
// before the registration takes its address.
CZQLoginMediator s_Mediator;
CZQInterfaceRegistration s_Registration(&s_Mediator, "IZQLoginMediator.Default", 1);

// Copies at most size - 1 characters and always terminates.
void CopyBounded(char* outP, size_t size, const char* inP)
{
    size_t n = inP ? strnlen(inP, size - 1) : 0;
    std::memcpy(outP, inP ? inP : "", n);
    std::memset(outP + n, 0, size - n);
}

// The wire field may fill all its bytes without a NUL, so the name is copied and its last byte
// forced to 0. The result points into the caller's buffer and lives only as long as that does.
const char* WorldName(AS_WorldInfo* worldP, char (&buffer)[ZQ_FIXED_TEXT_SIZE])
{
    std::memcpy(buffer, worldP->GetName(), ZQ_FIXED_TEXT_SIZE);
    buffer[ZQ_FIXED_TEXT_SIZE - 1] = 0;
    return buffer;
}

} // namespace

CZQLoginMediator& CZQLoginMediator::Instance() { return s_Mediator; }

// ---- connections --------------------------------------------------------------------------------

CZQAuthServerConnection::CZQAuthServerConnection(IZQTCPEngine* engineP, CZQLoginMediator* mediatorP)
    : CZQCertClientConnection(engineP), m_MediatorP(mediatorP)
{
    SetHeaderless(true, GetAuthConnectionMessageName);
}

// The mediator sees connects and closes first, and the base class gets whatever it did not take.
// The close is the connection's last operation: the object is gone afterwards, so the answer is
// kept in a local and no member may be used after the delete.
bool CZQAuthServerConnection::OnOperationCompleted(CZQTCPOperation* opP)
{
    const int32_t type = opP->GetType();
    bool taken = (type == OPTYPE_CONNECT || type == OPTYPE_CLOSE) && m_MediatorP->OnAuthConnectionEvent(this, opP);
    if (!taken)
        taken = CZQCertClientConnection::OnOperationCompleted(opP);
    if (type == OPTYPE_CLOSE)
        delete this;
    return taken;
}

// Returning true marks the packet as handled, which is how messages from a replaced link are
// dropped without reaching the current state.
bool CZQAuthServerConnection::Dispatch(CZQPacket* packetP)
{
    // A link the mediator has already replaced speaks for a login that is over.
    if (m_MediatorP->GetAuthServerConnection() != this)
        return true;
    // No certificate handshake runs on the auth link: certificate ids from the auth server are
    // unexpected messages like any other, never a challenge box or a connect reply.
    return m_MediatorP->OnAuthMessage(packetP);
}

CZQMarginServerConnection::CZQMarginServerConnection(IZQTCPEngine* engineP, CZQLoginMediator* mediatorP)
    : CZQCertClientConnection(engineP), m_MediatorP(mediatorP)
{
    SetHeaderless(true, GetMarginConnectionMessageName);
}

bool CZQMarginServerConnection::OnOperationCompleted(CZQTCPOperation* opP)
{
    const int32_t type = opP->GetType();
    // The session key has to be saved here, before the mediator drops its pointer and the object
    // deletes itself; GetMarginSessionKey serves this copy afterwards. After a logout
    // m_MarginKeyWiped is set, and the copy then stays wiped.
    if (type == OPTYPE_CLOSE && m_MediatorP->m_MarginConnectionP == this)
    {
        m_MediatorP->m_MarginSessionReady = false;
        if (!m_MediatorP->m_MarginKeyWiped)
            std::memcpy(m_MediatorP->m_MarginSessionKey.data(), GetSessionKey(), 16);
    }
    // Unlike the auth link, this one also reports the end of its certificate handshake to the
    // mediator.
    bool taken = (type == OPTYPE_CONNECT || type == OPTYPE_CLOSE || type == OPTYPE_CERTCONNECT) &&
                 m_MediatorP->OnMarginConnectionEvent(this, opP);
    if (!taken)
        taken = CZQCertClientConnection::OnOperationCompleted(opP);
    if (type == OPTYPE_CLOSE)
        delete this;
    return taken;
}

bool CZQMarginServerConnection::Dispatch(CZQPacket* packetP)
{
    if (m_MediatorP->m_MarginConnectionP != this)
        return true;
    // The base class goes first because the certificate exchange runs on this link; only what it
    // leaves over reaches the login state.
    if (CZQCertClientConnection::Dispatch(packetP))
        return true;
    return m_MediatorP->OnMarginMessage(packetP);
}

// Only the outermost scope carries out a postponed Term. If an observer calls Login from inside
// OnAuthMessage the depth is 2, and a Term asked for there runs when OnAuthMessage returns. The
// flag is cleared first, and with the depth at 0 Term no longer postpones itself.
CZQLoginMediator::CCallScope::~CCallScope()
{
    if (--m_Mediator.m_CallDepth == 0 && m_Mediator.m_TermPending)
    {
        m_Mediator.m_TermPending = false;
        m_Mediator.Term();
    }
}

// Delivers what PostEventLater and PostErrorLater queued. The mediator may have been terminated
// since then, in which case the operation is taken and dropped.
bool CZQLoginPoster::OnOperationCompleted(CZQTCPOperation* opP)
{
    if (opP->GetType() != OPTYPE_LOGINPOST)
        return false;
    CZQLoginMediator& mediator = CZQLoginMediator::Instance();
    if (!mediator.IsInitialized())
        return true;
    CZQLoginMediator::CCallScope scope(mediator);
    auto* postP = static_cast<CZQLoginPostOperation*>(opP);
    if (postP->m_IsError)
    {
        // Other calls may have changed the last result while the error was queued, so the one that
        // belongs to it is put back before observers look.
        mediator.SetLastResult(postP->GetResult());
        mediator.PostError(postP->m_Number);
    }
    else
        mediator.PostEvent(postP->m_Number);
    return true;
}

// ---- life ---------------------------------------------------------------------------------------

CZQLoginMediator::CZQLoginMediator() = default;

// Frees everything for a mediator still initialized when the program ends; after an earlier Term
// this does nothing.
CZQLoginMediator::~CZQLoginMediator() { Term(); }

ZQRESULT CZQLoginMediator::Init(IZQTCPEngine* engineP)
{
    // There is no process-wide engine to fall back on: the caller must give one.
    if (!engineP)
        return ZQ_INVALIDPARAMS;
    // The login has no lock: connection events and observers must run on the caller's thread,
    // which queue threads of the engine would not keep to.
    if (engineP->GetNumQueueThreads() != 0)
        return ZQ_INVALIDPARAMS;
    // Not from inside one of our own calls (an observer's callback): the states are in use.
    if (m_CallDepth > 0)
        return ZQLO_INPROGRESS;
    // A second Init starts from nothing: the old session, states, lists and observers go first, so
    // observers have to be added again.
    if (m_Initialized)
        Term();
    m_EngineP = engineP;
    m_SessionP = new CZQLoginSession;
    ZQCreateLoginStates(*this, m_States);
    m_CurrentP = m_States[ZQLOGINSTATE_IDLE];
    m_Initialized = true;
    m_ListsTaken = false;
    // The auth addresses are resolved once, here, and ConnectToAuthServer then steps through them
    // from one attempt to the next.
    uint32_t flags = CZQIPAddressList::FLAG_SHUFFLE;
    if (g_IgnoreHostsFileForAuthVar)
        flags |= CZQIPAddressList::FLAG_TRYNOHOSTSDNS;
    m_AuthAddresses.Reinit(g_AuthServerDNSNameVar.GetValue(), flags);
    // Without an address the mediator still counts as initialized, so a caller that gives up on
    // this result has to call Term itself.
    return m_AuthAddresses.GetCount() ? ZQ_OK : ZQLO_NOAUTHSERVERADDR;
}

// Ends the login and releases what the mediator owns. It may be called at any time and more than
// once; called from inside one of our own calls it returns ZQ_OK although the work is still to
// come.
ZQRESULT CZQLoginMediator::Term()
{
    if (!m_Initialized)
        return ZQ_OK;
    if (m_CallDepth > 0)
    {
        // Asked from inside a call of ours: done when that call returns, and nothing more is
        // reported or entered meanwhile.
        m_TermPending = true;
        return ZQ_OK;
    }
    delete m_PelldockClientP;
    m_PelldockClientP = nullptr;
    delete m_RetiredPelldockClientP;
    m_RetiredPelldockClientP = nullptr;
    ZQWipeString(m_PlaySessionId);
    // States are deleted here, which is why Term must not run while one of them is handling an
    // event or a message.
    for (CZQLoginState*& stateP : m_States)
    {
        delete stateP;
        stateP = nullptr;
    }
    m_CurrentP = nullptr;
    m_ClientStrings.clear();
    ClearWorldList();
    ClearCharacterList();
    // A connection deletes itself when its close operation arrives (its worker may still run until
    // then): Term closes what is open and forgets both.
    DisconnectAuthServer();
    // Once these pointers are null, a close that arrives later no longer matches the mediator's
    // connection. OnAuthConnectionEvent and OnMarginConnectionEvent then decline it, and the
    // connection only deletes itself.
    DisconnectMarginServer();
    m_AuthConnectionP = nullptr;
    m_MarginConnectionP = nullptr;
    delete m_SessionP;
    m_SessionP = nullptr;
    m_LoadedCharacter.Reset();
    m_NewCharacter.Reset();
    m_Observers.clear();
    // The password and session id are overwritten before the structure is replaced, since a plain
    // assignment need not clear the old memory of a string.
    WipeCredentials();
    *m_Credentials = ZQLoginCredentials{};
    m_AuthAttempts = m_MarginAttempts = 0;
    m_AuthCloseExpected = m_MarginCloseExpected = false;
    m_MarginHostName.clear();
    m_RedirectAddress = 0;
    m_LastResult = ZQ_OK;
    m_WorldIndex = -1;
    m_MarginSessionReady = false;
    m_MarginReauthenticated = false;
    m_MarginSessionKey.Wipe();
    m_ListsTaken = false;
    m_RequestDeadlineMs = m_ConnectDeadlineMs = 0;
    m_EngineP = nullptr;
    // Cleared near the end, so a further Term returns at once and queued posts are dropped.
    m_Initialized = false;
    return ZQ_OK;
}

// ---- states and posting -------------------------------------------------------------------------

int CZQLoginMediator::GetCurrentStateId() const { return m_CurrentP ? m_CurrentP->GetStateId() : ZQLOGINSTATE_IDLE; }

// Each state decides for itself whether it is waiting, so a resting state and a mediator without
// states both answer false.
bool CZQLoginMediator::IsRequestPending() { return m_CurrentP && m_CurrentP->IsPending(); }

// Leaves the old state, switches, sets the new deadline and enters the new state, in that order.
// Changing to the current state is allowed: it is left and entered again and gets a fresh
// deadline. During a pending Term nothing is entered.
void CZQLoginMediator::ChangeState(int stateId)
{
    if (!m_Initialized || m_TermPending || stateId < 0 || stateId >= ZQLOGINSTATE_COUNT)
        return;
    CZQLoginState* previousP = m_CurrentP;
    if (previousP)
        previousP->OnExit(m_States[stateId]);
    // The pointer and the deadline are set before OnEnter. Should OnEnter change the state again,
    // the inner change has the last word on both.
    m_CurrentP = m_States[stateId];
    // Each step that waits for a server gets the time of one step; a resting state has none.
    m_RequestDeadlineMs = IsTimedState(stateId) ? DeadlineIn(g_LoginRequestTimeoutVar.GetValue()) : 0;
    m_CurrentP->OnEnter(previousP);
}

// Untimed states are listed and the rest fall to the default, so a newly added state is timed
// unless it is named here.
bool CZQLoginMediator::IsTimedState(int stateId)
{
    switch (stateId)
    {
    case ZQLOGINSTATE_IDLE:
    case ZQLOGINSTATE_AUTHENTICATED:
    case ZQLOGINSTATE_READYTOPLAY:
    // The operator service's requests keep deadlines of their own.
    case ZQLOGINSTATE_PELLDOCKCONNECTPENDING:
    case ZQLOGINSTATE_PELLDOCKLOGINPENDING:
    case ZQLOGINSTATE_PELLDOCKSTEP:
    case ZQLOGINSTATE_PELLDOCKPLAYPENDING:
    case ZQLOGINSTATE_PELLDOCKNEWPIN:
        return false;
    default:
        return true;
    }
}

// Turns a limit into an absolute time: 30 seconds gives now plus 30000 ms. Zero or a negative
// setting gives 0, which the users of both deadlines read as no limit.
uint64_t CZQLoginMediator::DeadlineIn(int32_t seconds)
{
    return seconds > 0 ? zqplatform::GetTickCount64() + uint64_t(seconds) * 1000 : 0;
}

// Acts on an expired connect or request deadline. The connect deadline belongs to one attempt and
// may lead to another address, while the request deadline covers the whole state and ends the
// request.
void CZQLoginMediator::CheckDeadlines()
{
    if (!m_Initialized || m_TermPending || !m_CurrentP)
        return;
    CCallScope scope(*this);
    const uint64_t now = zqplatform::GetTickCount64();
    const int s = GetCurrentStateId();
    // The deadline is not stopped when a connect succeeds. It simply runs out later, and the
    // status checks below then find no link that is still connecting.
    if (m_ConnectDeadlineMs && now >= m_ConnectDeadlineMs)
    {
        m_ConnectDeadlineMs = 0;
        // The attempt ends as a refused one does: the next address, or the connect error.
        CZQTCPOperation timedOut(OPTYPE_CONNECT, ZQLO_SERVERREQUESTTIMEDOUT);
        // Nothing was sent on a link that never connected: it is closed at once, not when the
        // system gives the connect up, so it goes (and is freed) before the next attempt's.
        if (s == ZQLOGINSTATE_AUTHCONNECTPENDING && m_AuthConnectionP &&
            m_AuthConnectionP->GetStatus() == CONNSTATUS_CONNECTING)
        {
            // Disconnect(false) ends the attempt, and DisconnectAuthServer then marks the close as
            // expected. The state gets the timeout through the same handler as a real connect
            // result.
            m_AuthConnectionP->Disconnect(false);
            DisconnectAuthServer();
            // The handler may have started another attempt or changed the state, so s is out of
            // date and the request deadline waits for the next call.
            m_CurrentP->OnAuthConnectionEvent(&timedOut);
            return;
        }
        if (s == ZQLOGINSTATE_MARGINCONNECTPENDING && m_MarginConnectionP &&
            m_MarginConnectionP->GetStatus() == CONNSTATUS_CONNECTING)
        {
            m_MarginConnectionP->Disconnect(false);
            DisconnectMarginServer();
            m_CurrentP->OnMarginConnectionEvent(&timedOut);
            return;
        }
    }
    // Cleared before the request is ended, so one expiry is handled once.
    if (m_RequestDeadlineMs && now >= m_RequestDeadlineMs)
    {
        m_RequestDeadlineMs = 0;
        TimeOutRequest(s);
    }
}

// Ends the request that the given state was waiting in: closes the link it depended on, picks the
// state to fall back to and the error to report, then applies both.
void CZQLoginMediator::TimeOutRequest(int stateId)
{
    ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_WARNING, "CZQLoginMediator: no answer in login state %d within %d s.\n", stateId,
           int(g_LoginRequestTimeoutVar.GetValue()));
    m_LastResult = ZQLO_SERVERREQUESTTIMEDOUT;
    int next = ZQLOGINSTATE_AUTHENTICATED;
    int error = -1;
    switch (stateId)
    {
    case ZQLOGINSTATE_AUTHCONNECTPENDING:
    case ZQLOGINSTATE_AUTHENTICATEPENDING:
    case ZQLOGINSTATE_WORLDLISTPENDING:
        // The auth side ends as it ends when its server fails or goes.
        DisconnectAuthServer();
        m_AuthAttempts = 0;
        next = ZQLOGINSTATE_IDLE;
        error = stateId == ZQLOGINSTATE_AUTHCONNECTPENDING  ? ZQLOGINERROR_AUTHCONNECTFAILED
                : stateId == ZQLOGINSTATE_AUTHENTICATEPENDING ? ZQLOGINERROR_LOGINREJECTED
                                                              : ZQLOGINERROR_AUTHCONNECTIONLOST;
        break;
    default:
    {
        // The margin side: the link goes (a late answer has nothing left to serve), and the
        // request ends with its own error; a failover leaves the game ready to try again.
        // A failover's own steps (connect, certificate, handshake) end as the failover does.
        bool failover = false;
        // A connect or handshake step knows which state asked for it. Following that chain shows
        // whether a failover stands behind the current step; the counter ends the walk even if the
        // chain formed a loop.
        CZQLoginState* stepP = m_CurrentP;
        for (int i = 0; stepP && i < ZQLOGINSTATE_COUNT && !failover; ++i, stepP = stepP->GetRequestingState())
            failover = stepP->GetStateId() == ZQLOGINSTATE_FAILOVERPENDING;
        DisconnectMarginServer();
        m_MarginAttempts = 0;
        m_WorldIndex = -1;
        switch (stateId)
        {
        case ZQLOGINSTATE_MARGINCONNECTPENDING: error = ZQLOGINERROR_MARGINCONNECTFAILED; break;
        case ZQLOGINSTATE_DELETECHARACTERPENDING: error = ZQLOGINERROR_DELETECHARACTERFAILED; break;
        case ZQLOGINSTATE_LOADCHARACTERPENDING: error = ZQLOGINERROR_LOADCHARACTERFAILED; break;
        case ZQLOGINSTATE_UDPSESSIONPENDING: error = ZQLOGINERROR_UDPSESSIONFAILED; break;
        case ZQLOGINSTATE_CLAIMNAMEPENDING: error = ZQLOGINERROR_CLAIMNAMEFAILED; break;
        case ZQLOGINSTATE_CREATECHARACTERPENDING:
            // The name and the selection belonged to the character being created.
            // AddClaimedCharacter may already have selected its new list entry, so the selection
            // is dropped with the name.
            error = ZQLOGINERROR_CREATECHARACTERFAILED;
            std::memset(m_NewCharacter.m_Name, 0, sizeof m_NewCharacter.m_Name);
            m_SelectedCharacter = ZQ_NO_CHARACTER;
            break;
        default: error = failover ? ZQLOGINERROR_FAILOVERFAILED : ZQLOGINERROR_SESSIONREFUSED; break;
        }
        // The fallback depends on the failover alone, not on the error: a player already in the
        // game returns to READYTOPLAY, anyone else to the character lists.
        next = failover ? ZQLOGINSTATE_READYTOPLAY : ZQLOGINSTATE_AUTHENTICATED;
        break;
    }
    }
    // The state changes before observers hear of the error, so one that starts a new request from
    // its callback finds a resting state and is not refused as busy.
    ChangeState(next);
    PostError(error);
}

void CZQLoginMediator::PostEvent(int event) { Notify(false, event); }

void CZQLoginMediator::PostError(int error) { Notify(true, error); }

// Calls the observers directly, on the caller's stack. They may start requests, log out or ask for
// Term from there, so code that posts must expect the state to have changed when this returns.
void CZQLoginMediator::Notify(bool isError, int number)
{
    if (m_TermPending)
        return;
    if (isError)
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_TRACE, "CZQLoginMediator::PostError(): Error# %d\n", number);
    else
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_TRACE, "CZQLoginMediator::PostEvent(): Event# %d\n", number);
    // Walks a copy: an observer may remove itself (or another) from inside its callback.
    const std::vector<IZQLoginObserver*> observers(m_Observers.begin(), m_Observers.end());
    // The lookup in the live set skips an observer that an earlier callback removed and perhaps
    // freed. One added during the walk is not in the copy and hears only later posts.
    for (IZQLoginObserver* observerP : observers)
        if (m_Observers.count(observerP))
        {
            if (isError)
                observerP->OnLoginError(number);
            else
                observerP->OnLoginEvent(number);
        }
}

// Queues the event instead of calling observers from inside the current request. Without an engine
// it is dropped.
void CZQLoginMediator::PostEventLater(int event)
{
    if (m_EngineP)
        m_EngineP->PushCompletedOp(new CZQLoginPostOperation(false, event, ZQ_OK), &m_Poster, false);
}

// The result is stored at once as well as queued, so a caller who asks for it right after a
// refused request already finds the reason.
void CZQLoginMediator::PostErrorLater(int error, ZQRESULT result)
{
    m_LastResult = result;
    if (m_EngineP)
        m_EngineP->PushCompletedOp(new CZQLoginPostOperation(true, error, result), &m_Poster, false);
}

// Returns 0 when the observer was added and 1 when it was there already. The set keeps a plain
// pointer and does not own it, so an observer must be removed before it is destroyed.
int CZQLoginMediator::AddObserver(IZQLoginObserver* observerP)
{
    return m_Observers.insert(observerP).second ? 0 : 1;
}

// Same convention as AddObserver: 0 when something changed, 1 when the observer was unknown.
int CZQLoginMediator::RemoveObserver(IZQLoginObserver* observerP) { return m_Observers.erase(observerP) ? 0 : 1; }

// ---- requests -----------------------------------------------------------------------------------

ZQRESULT CZQLoginMediator::Login(const ZQLoginCredentials* credentialsP)
{
    // Checks the state first and the arguments second, then keeps its own copy of the credentials,
    // so the caller may clear its structure as soon as this returns.
    CCallScope scope(*this);
    if (!m_Initialized)
        return ZQ_ERROR;
    switch (GetCurrentStateId())
    {
    case 1: case 2: case 3:
        return ZQLO_NOTLOGGEDIN;
    // An operator play request (18) is in progress like the margin requests: a login entered
    // meanwhile would start a second operator login beside it.
    case 4: case 6: case 7: case 8: case 9: case 10: case 11: case 18:
        return ZQLO_INPROGRESS;
    case 12:
        return ZQLO_ALREADYLOGGEDIN;
    default:
        break;
    }
    // An empty name or password is refused here and starts no connection.
    if (!credentialsP || !credentialsP->UserName[0] || !credentialsP->Password[0])
        return ZQ_INVALIDPARAMS;
    // Texts longer than their field are cut to fit and terminated, unlike the texts in
    // CreateCharacter, which are refused.
    CopyBounded(m_Credentials->UserName, sizeof m_Credentials->UserName, credentialsP->UserName);
    CopyBounded(m_Credentials->Password, sizeof m_Credentials->Password, credentialsP->Password);
    std::memcpy(m_Credentials->KeyConfigMD5, credentialsP->KeyConfigMD5, 16);
    std::memcpy(m_Credentials->UIConfigMD5, credentialsP->UIConfigMD5, 16);
    m_Credentials->Flags = credentialsP->Flags;
    if (g_UsePelldockVar)
    {
        // A new login from rest replaces an operator session that an earlier login left behind
        // (its auth part failed): that one is ended rather than left to time out.
        if (m_PelldockClientP && GetCurrentStateId() == ZQLOGINSTATE_IDLE)
            m_PelldockClientP->EndCurrentSession();
        // Hands on the id of an operator session that a living client still has; without a client
        // the id is empty.
        m_Credentials->PelldockSessionId = m_PelldockClientP ? m_PelldockClientP->GetSessionId() : ZQSecretText();
        ChangeState(ZQLOGINSTATE_PELLDOCKLOGINPENDING);
        return ZQ_OK;
    }
    // Without the operator service no session id may remain from an earlier login, so it is wiped
    // before the auth state starts.
    ZQWipeString(m_Credentials->PelldockSessionId);
    ChangeState(ZQLOGINSTATE_AUTHENTICATEPENDING);
    return ZQ_OK;
}

// Closes both links, returns to IDLE and forgets the account. The mediator stays initialized and
// keeps its observers and auth addresses, so Login can follow directly.
void CZQLoginMediator::Logout()
{
    CCallScope scope(*this);
    DisconnectAuthServer();
    DisconnectMarginServer();
    ChangeState(ZQLOGINSTATE_IDLE);
    // Nothing of this account stays for the next one: its lists come with its first accepted
    // reply, and its certificate, key pair, reply and configurations go now. The server key stays.
    m_ListsTaken = false;
    ClearCharacterList();
    ClearWorldList();
    if (m_SessionP)
    {
        // The session object itself survives, because the next login uses it again; only its
        // contents are cleared.
        m_SessionP->Reset();
        m_SessionP->ClearAccount();
    }
    WipeCredentials();
}

// Removes the secrets but leaves the user name and flags. Setting m_MarginKeyWiped matters as much
// as the wipe: a margin link that is still closing would otherwise copy its key back.
// ConnectToMarginServer lifts the flag for a new link.
void CZQLoginMediator::WipeCredentials()
{
    ZQWipe(m_Credentials->Password, sizeof m_Credentials->Password);
    ZQWipeString(m_Credentials->PelldockSessionId);
    m_MarginSessionKey.Wipe();
    m_MarginKeyWiped = true;
}

ZQRESULT CZQLoginMediator::RequestWorldList(bool manualRefresh)
{
    CCallScope scope(*this);
    if (!m_Initialized)
        return ZQ_ERROR;
    // The numeric comparison relies on the order of the state ids: 0 to 2 lie before a completed
    // login.
    const int s = GetCurrentStateId();
    if (s <= 2)
        return ZQLO_NOTLOGGEDIN;
    // A refresh never abandons another request.
    if (s != ZQLOGINSTATE_AUTHENTICATED && s != ZQLOGINSTATE_PELLDOCKNEWPIN)
        return ZQLO_INPROGRESS;
    // Stored before the state change, because the new state may read it as soon as it is entered.
    m_ManualRefresh = manualRefresh;
    ChangeState(ZQLOGINSTATE_WORLDLISTPENDING);
    return ZQ_OK;
}

// Checks the state, the world and the texts, builds the whole new character in m_NewCharacter,
// then starts by claiming its name. Nothing of the previous new character is touched until the
// checks have passed.
ZQRESULT CZQLoginMediator::CreateCharacter(const ZQCreateCharacterParams* paramsP)
{
    CCallScope scope(*this);
    if (!m_Initialized)
        return ZQ_ERROR;
    const int s = GetCurrentStateId();
    if (s <= 2)
        return ZQLO_NOTLOGGEDIN;
    if (s == 4 || (s >= 6 && s <= 11))
        return ZQLO_INPROGRESS;
    if (s == 12)
        return ZQLO_ALREADYLOGGEDIN;
    if (s != ZQLOGINSTATE_AUTHENTICATED)
        return ZQ_ERROR;
    if (!paramsP || paramsP->WorldIndex >= m_WorldCount)
        return ZQ_INVALIDPARAMS;
    // A missing background is treated as an empty one, so the length check and the copy need no
    // null case.
    const char* background = paramsP->Background ? paramsP->Background : "";
    // Texts that do not fit their fields are refused, not cut.
    if (strnlen(paramsP->CharacterName, sizeof paramsP->CharacterName) > 31 ||
        strnlen(paramsP->RealFirstName, 32) > 31 || strnlen(paramsP->RealLastName, 32) > 31 ||
        strnlen(background, 1056) > 1055)
        return ZQ_INVALIDPARAMS;
    // The claimed name would have no place in the list.
    if (m_CharacterCount >= ZQ_MAX_LOGIN_LIST)
        return ZQ_ERROR;
    ZQLoadedCharacter& c = m_NewCharacter;
    c.Reset();
    CopyBounded(c.m_Name, sizeof c.m_Name, paramsP->CharacterName);
    // This is an index into m_Worlds, not a world id; GetMarginHostFor and AddClaimedCharacter use
    // it as such.
    c.m_World = paramsP->WorldIndex;
    std::memset(c.m_FixedPart, 0, sizeof c.m_FixedPart);
    std::memcpy(c.m_FixedPart, paramsP->AppearanceIds, sizeof paramsP->AppearanceIds);
    std::memcpy(c.m_ItemBlock, paramsP->ItemIds, sizeof paramsP->ItemIds);
    std::memset(c.m_RecordPart, 0, sizeof c.m_RecordPart);
    // The record is laid out by byte offset: the trait at 0 to 3, the first name from 4, the last
    // name from 36 and the background from 68. Each name field has 32 bytes, which is why 31
    // characters are the limit.
    std::memcpy(c.m_RecordPart, &paramsP->TraitId, 4);
    CopyBounded(reinterpret_cast<char*>(c.m_RecordPart + 4), 32, paramsP->RealFirstName);
    CopyBounded(reinterpret_cast<char*>(c.m_RecordPart + 36), 32, paramsP->RealLastName);
    CopyBounded(reinterpret_cast<char*>(c.m_RecordPart + 68), 1056, background);
    // Margin requests share this preparation, and it has to come before the state change that may
    // already connect.
    BeginMarginRequest();
    ChangeState(ZQLOGINSTATE_CLAIMNAMEPENDING);
    return ZQ_OK;
}

// Possible only from READYTOPLAY, since it moves a running game to another session. The value is
// kept because it is needed only when SendUDPSessionRequest is reached, several steps later.
ZQRESULT CZQLoginMediator::StartFailover(uint32_t value)
{
    CCallScope scope(*this);
    if (!m_Initialized)
        return ZQ_ERROR;
    const int s = GetCurrentStateId();
    if (s <= 3)
        return ZQLO_NOTLOGGEDIN;
    if (s == 4 || (s >= 6 && s <= 11))
        return ZQLO_INPROGRESS;
    if (s != ZQLOGINSTATE_READYTOPLAY)
        return ZQ_ERROR;
    m_FailoverValue = value;
    BeginMarginRequest();
    ChangeState(ZQLOGINSTATE_FAILOVERPENDING);
    return ZQ_OK;
}

// Has no return value: outside an authenticated state the call is ignored, and a bad index is
// reported through the error queue.
void CZQLoginMediator::ConnectToWorld(uint32_t worldIndex)
{
    CCallScope scope(*this);
    if (!m_Initialized || !IsAuthenticatedState())
        return;
    if (!IsWorldIndexValid(worldIndex))
    {
        PostErrorLater(ZQLOGINERROR_MARGINCONNECTFAILED, ZQ_INVALIDPARAMS);
        return;
    }
    // Holds the world that is being asked for, and GetMarginHostFor prefers it to the last host.
    // The value -1 means that no world is pending.
    m_WorldIndex = int32_t(worldIndex);
    BeginMarginRequest();
    ChangeState(ZQLOGINSTATE_MARGINHANDSHAKEPENDING);
}

// Selects the character and starts its load. The host follows from the selection, because
// GetMarginHostFor looks up the world name stored beside that character.
void CZQLoginMediator::LoadCharacter(const ZQLoadCharacterParams* paramsP)
{
    CCallScope scope(*this);
    if (!m_Initialized || !IsAuthenticatedState())
        return;
    if (!paramsP || !IsCharacterIndexValid(paramsP->CharacterIndex))
    {
        PostErrorLater(ZQLOGINERROR_LOADCHARACTERFAILED, ZQ_INVALIDPARAMS);
        return;
    }
    // The index is narrowed only after it was checked, so a large value cannot turn into a valid
    // small one.
    m_SelectedCharacter = uint8_t(paramsP->CharacterIndex);
    // The digests are copied because the request is sent later, when the caller's structure may be
    // gone.
    std::memcpy(m_LoadDigests, paramsP->Digests, sizeof m_LoadDigests);
    BeginMarginRequest();
    ChangeState(ZQLOGINSTATE_LOADCHARACTERPENDING);
}

// Only starts the request. The entry stays in the list until RemoveCharacter is called, so a
// refused deletion loses nothing.
void CZQLoginMediator::DeleteCharacter(uint32_t index)
{
    CCallScope scope(*this);
    if (!m_Initialized || !IsAuthenticatedState())
        return;
    if (!IsCharacterIndexValid(index))
    {
        PostErrorLater(ZQLOGINERROR_DELETECHARACTERFAILED, ZQ_INVALIDPARAMS);
        return;
    }
    m_SelectedCharacter = uint8_t(index);
    BeginMarginRequest();
    ChangeState(ZQLOGINSTATE_DELETECHARACTERPENDING);
}

// The pointers are untyped but later cast without a check: the holder must begin with a pointer to
// an IZQClientMarginHook, the transport must be an IZQClientTransport and the value an
// IZQClientHookValue. They are not owned, and Term leaves them set.
void CZQLoginMediator::SetClientHooks(void* hookHolderP, void* transportP, void* valueP)
{
    m_HookHolderP = hookHolderP;
    m_TransportP = transportP;
    m_HookValueP = valueP;
}

// ---- connections --------------------------------------------------------------------------------

bool CZQLoginMediator::ConnectToAuthServer()
{
    // An existing link is told to close and its pointer then overwritten. The old object deletes
    // itself on its close operation, and its events no longer match m_AuthConnectionP.
    DisconnectAuthServer();
    if (m_AuthAddresses.GetCount() == 0)
        return false;
    m_AuthConnectionP = new CZQAuthServerConnection(m_EngineP, this);
    m_AuthCloseExpected = false;
    const uint32_t address = m_AuthAddresses.GetNextAddress(true);
    // The address is remembered for the connection about to be made; the port is read from its
    // setting at each attempt, so a changed value applies from the next one.
    m_AuthServerAddress = CZQIPAddress(address, uint16_t(int32_t(g_AuthServerPortVar)));
    ++m_AuthAttempts;
    // Each attempt gets its own time limit, set before the connect begins.
    m_ConnectDeadlineMs = DeadlineIn(g_LoginConnectTimeoutVar.GetValue());
    m_AuthConnectionP->Connect(m_AuthServerAddress);
    return true;
}

bool CZQLoginMediator::IsAuthConnected() const
{
    return m_AuthConnectionP && m_AuthConnectionP->GetStatus() == CONNSTATUS_CONNECTED;
}

bool CZQLoginMediator::IsMarginConnected() const
{
    return m_MarginConnectionP && m_MarginConnectionP->GetStatus() == CONNSTATUS_CONNECTED;
}

// Opens a link to the margin server of the given host. False means that no address was found and
// no connection exists, so no connection event will follow.
bool CZQLoginMediator::ConnectToMarginServer(const std::string& host)
{
    DisconnectMarginServer();
    // The name is resolved only when the host changes, compared without regard to case. Repeated
    // attempts on one host keep the list and move on to its next address.
    if (strcasecmp(host.c_str(), m_MarginHostName.c_str()) != 0)
    {
        m_MarginHostName = host;
        const std::string name = host + g_MarginServerDNSSuffixVar.GetValue();
        m_MarginAddresses.Reinit(name.c_str(), int32_t(g_IgnoreHostsFileForMarginVar) ? 3u : 1u);
    }
    // An address given by a redirect takes precedence, but for one attempt only: it is cleared on
    // the next line, and a retry goes back to the resolved list.
    const uint32_t address = m_RedirectAddress ? m_RedirectAddress : m_MarginAddresses.GetNextAddress(true);
    m_RedirectAddress = 0;
    if (!address)
    {
        // The name resolved to nothing: no connection is tried, and the next try resolves again.
        m_MarginHostName.clear();
        return false;
    }
    m_MarginConnectionP = new CZQMarginServerConnection(m_EngineP, this);
    m_MarginCloseExpected = false;
    // The new link negotiates a key of its own, so copying it out is allowed again after a wipe.
    m_MarginKeyWiped = false;
    m_MarginServerAddress = CZQIPAddress(address, uint16_t(int32_t(g_MarginServerPortVar)));
    ++m_MarginAttempts;
    m_ConnectDeadlineMs = DeadlineIn(g_LoginConnectTimeoutVar.GetValue());
    m_MarginConnectionP->Connect(m_MarginServerAddress);
    return true;
}

// Maps the request that needs a margin link to the host it must reach. Requests on an existing
// character use that character's world, creation uses the chosen world, and the rest use the
// pending world index.
std::string CZQLoginMediator::GetMarginHostFor(int requestingStateId)
{
    char name[ZQ_FIXED_TEXT_SIZE];
    auto worldName = [&](int64_t index) -> std::string {
        // The sign is tested before the cast, since -1 would otherwise become a huge unsigned
        // index. A world that cannot be found gives an empty host name.
        if (index < 0 || !IsWorldIndexValid(uint32_t(index)))
            return {};
        return WorldName(m_Worlds[index], name);
    };
    switch (requestingStateId)
    {
    case ZQLOGINSTATE_MARGINHANDSHAKEPENDING:
        // A world asked for by ConnectToWorld is still pending until its connect succeeded;
        // afterwards (redirect, re-authentication) the handshake returns to the same host.
        return m_WorldIndex >= 0 ? worldName(m_WorldIndex) : m_MarginHostName;
    case ZQLOGINSTATE_DELETECHARACTERPENDING:
    case ZQLOGINSTATE_LOADCHARACTERPENDING:
    case ZQLOGINSTATE_FAILOVERPENDING:
        // These names are copies taken when the character entered the list, so they remain usable
        // after a world list refresh has replaced m_Worlds.
        return IsCharacterIndexValid(m_SelectedCharacter) ? m_CharacterWorldNames[m_SelectedCharacter] : std::string();
    case ZQLOGINSTATE_CLAIMNAMEPENDING:
        return worldName(int64_t(m_NewCharacter.m_World));
    default:
        return worldName(m_WorldIndex);
    }
}

// Being connected is not enough here: a link counts as secured only when the connection itself
// says so.
bool CZQLoginMediator::IsMarginLinkSecured() const { return m_MarginConnectionP && m_MarginConnectionP->IsSecured(); }

// The connection must hold the certificate before it sends its connect request. If the session
// cannot give one, false is returned and nothing has been sent.
bool CZQLoginMediator::StartCertificateHandshake()
{
    if (!m_MarginConnectionP || !m_SessionP || !m_SessionP->GiveCertificateTo(m_MarginConnectionP))
        return false;
    m_MarginConnectionP->SendConnectRequest();
    return true;
}

// Drops the message silently when there is no link. Callers that need to know use
// SendMarginMessage, which also insists that the link is connected.
void CZQLoginMediator::SendToMarginServer(CZQMessageObj& message)
{
    if (m_MarginConnectionP)
        m_MarginConnectionP->SendMessage(&message);
}

namespace {
constexpr uint32_t kGobGuidResource = 0x3e000000;
} // namespace

ZQGUID CZQLoginMediator::GetGOBFileGUID()
{
    // A hook value set by the client answers first, and the resource manager is then not touched
    // at all.
    if (m_HookValueP)
        return static_cast<IZQClientHookValue*>(m_HookValueP)->GetGobFileGuid();
    ZQGUID guid{};
    // The resource manager is shut down at the end only if it was started here; otherwise its
    // other users would lose it.
    const bool initialisedHere = !g_RezMgr.IsInitialised();
    if (initialisedHere)
        g_RezMgr.Init(nullptr);
    IZQStream* streamP = g_RezMgr.OpenResourceFile(kGobGuidResource);
    if (!streamP)
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_TRACE,
               "GetGOBFileGUID(): Failed to open packed gob file resource %x to obtain guid!\n", kGobGuidResource);
    else
    {
        uint8_t bytes[16] = {};
        // A short read leaves the id all zero, as a missing resource does, so callers get either a
        // full id or zeros. The stream is closed in both cases.
        if (streamP->Read(bytes, sizeof bytes) < sizeof bytes)
            ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_TRACE, "GetGOBFileGUID(): Packed GOB stream is smaller than sizeof(ZQGUID)!\n");
        else
            guid = ZQGUIDFromBytes(bytes);
        g_RezMgr.CloseResourceFile(kGobGuidResource, streamP);
    }
    if (initialisedHere)
        g_RezMgr.Term();
    return guid;
}

// Takes over an accepted margin connection: the attempt count starts afresh, the client strings
// are rebuilt from the ids in the reply, and the secret is kept for GetUDPSessionInfo.
void CZQLoginMediator::TakeMarginSession(MS_ConnectReply& reply)
{
    m_MarginAttempts = 0;
    m_ClientStrings.clear();
    // The universe data's result is not checked: without it no id finds a name.
    LoadUniverseFile(g_RezMgr.GetRootDirectory().c_str());
    // Names can be looked up only between loading and freeing the universe data; ids without a
    // name are skipped.
    for (uint16_t i = 0; i < reply.GetMetrIdsLen(); ++i)
        if (const char* nameP = FindUniverseMetrFilename(reply.GetMetrIdsAt(i)))
            AddClientString(nameP);
    FreeUniverseData();
    m_UDPSessionSecret = reply.GetUDPSessionSecret();
    m_MarginSessionReady = true;
    // A new session may be re-authenticated once more, see TakeMarginReauthentication.
    m_MarginReauthenticated = false;
}

// Prepares m_LoadedCharacter before its parts arrive, so that CZQCharacterParts has only to fill
// in what the server sends.
void CZQLoginMediator::StartLoadedCharacter(uint32_t characterId, bool create)
{
    ZQLoadedCharacter& c = m_LoadedCharacter;
    c.Restore();
    c.m_CharacterID = characterId;
    if (create)
    {
        // The type 2 part of a create reply brings no fixed part, so it is taken from the
        // character the player put together.
        std::memcpy(c.m_FixedPart, m_NewCharacter.m_FixedPart, sizeof c.m_FixedPart);
        std::memcpy(c.m_Name, m_NewCharacter.m_Name, sizeof c.m_Name);
        c.m_World = m_NewCharacter.m_World;
        // A new character has none of these yet.
        for (int type : {3, 4, 9, 10, 11})
            c.Slot(type)->m_Received = 1;
        return;
    }
    AS_CharacterInfo* characterP = GetSelectedCharacter();
    CopyBounded(c.m_Name, sizeof c.m_Name, characterP ? characterP->GetNameText() : "");
    c.m_World = characterP ? characterP->GetWorldId() : 0;
}

// Puts a character whose name was just claimed at the end of the list and selects it, so that the
// following steps work on it as on any other. False leaves the list unchanged.
bool CZQLoginMediator::AddClaimedCharacter(uint64_t globalCharacterId)
{
    const uint32_t world = m_NewCharacter.m_World;
    if (m_CharacterCount >= ZQ_MAX_LOGIN_LIST || !IsWorldIndexValid(world))
        return false;
    AS_CharacterInfo* characterP = new AS_CharacterInfo;
    characterP->SetName(m_NewCharacter.m_Name);
    characterP->SetGlobalCharacterId(globalCharacterId);
    characterP->SetStatus(0);
    // The new character holds an index into the world list, while list entries carry the world's
    // id; this is where one becomes the other.
    characterP->SetWorldId(m_Worlds[world]->GetWorldId());
    char name[ZQ_FIXED_TEXT_SIZE];
    // The count is raised only after the checks at the top, so the slot lies inside the arrays.
    const uint8_t slot = m_CharacterCount++;
    m_Characters[slot] = characterP;
    m_CharacterWorldNames[slot] = WorldName(m_Worlds[world], name);
    m_SelectedCharacter = slot;
    return true;
}

// Asks the client's transport for a game session on the machine of the current margin link, at the
// given port. Both the margin hook and the transport must have been set, otherwise ZQ_ERROR is
// returned.
ZQRESULT CZQLoginMediator::SendUDPSessionRequest(bool withFailoverValue, uint16_t port)
{
    // The holder is read anew at each call, so the client may exchange the hook inside it without
    // telling the mediator.
    IZQClientMarginHook* hookP = m_HookHolderP ? *static_cast<IZQClientMarginHook**>(m_HookHolderP) : nullptr;
    auto* transportP = static_cast<IZQClientTransport*>(m_TransportP);
    if (!hookP || !transportP)
        return ZQ_ERROR;
    uint32_t first = 0, second = 0;
    hookP->GetUDPSessionValues(&first, &second);
    const CZQIPAddress address(m_MarginServerAddress.GetAddress(), port);
    const uint32_t failover = withFailoverValue ? m_FailoverValue : 0;
    IZQClientTransportInfo* infoP = transportP->GetInfo();
    // A transport that reuses sessions needs an open one to send the request on. The previous
    // handle is closed first, so at most one stays open; -1 stands for none.
    if (infoP && infoP->ReusesSessions())
    {
        if (m_UDPSessionHandle != -1)
            transportP->CloseSession(m_UDPSessionHandle);
        m_UDPSessionHandle = transportP->OpenSession(0);
        return transportP->RequestSessionOn(m_UDPSessionHandle, address, first, second, failover);
    }
    return transportP->RequestSession(address, first, second, failover);
}

// Grants one re-authentication for each session: the first call answers true, later ones false
// until TakeMarginSession clears the flag. Without this a server that keeps refusing could hold
// the client in a loop.
bool CZQLoginMediator::TakeMarginReauthentication()
{
    if (m_MarginReauthenticated)
        return false;
    m_MarginReauthenticated = true;
    return true;
}

// Only starts the close. The pointer remains until the close operation arrives, and true means
// that a link existed, not that it is gone. The flag tells the later event handler that the client
// wanted this.
bool CZQLoginMediator::DisconnectAuthServer()
{
    if (!m_AuthConnectionP)
        return false;
    m_AuthCloseExpected = true;
    // A link that is already closing or closed is not disconnected a second time.
    const int32_t status = m_AuthConnectionP->GetStatus();
    if (status == CONNSTATUS_CONNECTING || status == CONNSTATUS_CONNECTED)
        m_AuthConnectionP->Disconnect(true);
    return true;
}

bool CZQLoginMediator::DisconnectMarginServer()
{
    if (!m_MarginConnectionP)
        return false;
    m_MarginCloseExpected = true;
    // The session is unusable from this moment, although the close completes later.
    m_MarginSessionReady = false;
    const int32_t status = m_MarginConnectionP->GetStatus();
    if (status == CONNSTATUS_CONNECTING || status == CONNSTATUS_CONNECTED)
        m_MarginConnectionP->Disconnect(true);
    return true;
}

void CZQLoginMediator::SendToAuthServer(CZQMessageObj& message)
{
    if (m_AuthConnectionP)
        m_AuthConnectionP->SendMessage(&message);
}

bool CZQLoginMediator::SendMarginMessage(CZQMessageObj& message)
{
    if (!IsMarginConnected())
        return false;
    m_MarginConnectionP->SendMessage(&message);
    return true;
}

// Passes connection events to the current state. The scope keeps that state alive while it handles
// them, and events of a replaced link are declined.
bool CZQLoginMediator::OnAuthConnectionEvent(CMessageConnection* connectionP, CZQTCPOperation* opP)
{
    CCallScope scope(*this);
    if (!m_Initialized || connectionP != m_AuthConnectionP)
        return false;
    // Cleared before the state is told, so a state that reconnects in response does not try to
    // disconnect the link that just closed.
    if (opP->GetType() == OPTYPE_CLOSE)
        m_AuthConnectionP = nullptr;  // it deletes itself after this
    return m_CurrentP->OnAuthConnectionEvent(opP);
}

bool CZQLoginMediator::OnMarginConnectionEvent(CMessageConnection* connectionP, CZQTCPOperation* opP)
{
    CCallScope scope(*this);
    if (!m_Initialized || connectionP != m_MarginConnectionP)
        return false;
    if (opP->GetType() == OPTYPE_CLOSE)
        m_MarginConnectionP = nullptr;
    return m_CurrentP->OnMarginConnectionEvent(opP);
}

bool CZQLoginMediator::OnAuthMessage(CZQPacket* packetP)
{
    CCallScope scope(*this);
    // Messages that arrive after Term was asked for are not taken, since the states are about to
    // be deleted.
    return m_Initialized && !m_TermPending && m_CurrentP->AuthMessageDispatch(packetP);
}

bool CZQLoginMediator::OnMarginMessage(CZQPacket* packetP)
{
    CCallScope scope(*this);
    return m_Initialized && !m_TermPending && m_CurrentP->MarginMessageDispatch(packetP);
}


// Hands a message to the client's own hook and returns its answer. With no holder, or an empty
// one, the answer is 1.
int CZQLoginMediator::ForwardMarginMessage(CZQPacket* packetP)
{
    if (!m_HookHolderP)
        return 1;
    // The holder's first member is the hook object.
    IZQClientMarginHook* hookP = *static_cast<IZQClientMarginHook**>(m_HookHolderP);
    if (!hookP)
        return 1;
    return hookP->OnMarginMessage(ZQPacketMessageId(packetP, false), packetP);
}

// ---- session data -------------------------------------------------------------------------------

const char* CZQLoginMediator::GetAccountName()
{
    // The text stands in one buffer for each thread, so a later call on the same thread overwrites
    // it; keep a copy if it is needed longer.
    static thread_local char s_Name[ZQ_CERTIFICATE_NAME_SIZE + 1];
    const CZQCertificate* certP = m_SessionP ? m_SessionP->GetCertificate() : nullptr;
    if (!certP)
        return "";
    certP->GetAccountName(s_Name, sizeof s_Name);
    return s_Name;
}

// Reads the reply that the session holds, so the answer falls back to 0 once there is no session
// or no reply.
uint32_t CZQLoginMediator::GetBanExpiration()
{
    AS_AuthReply* replyP = m_SessionP ? m_SessionP->GetAuthReply() : nullptr;
    return replyP ? replyP->GetBanExpiration() : 0;
}

// Returns the mediator's own 16 bytes, refreshed from the link if there is one. The pointer stays
// valid, but its contents change with a new link and are cleared at logout.
const uint8_t* CZQLoginMediator::GetMarginSessionKey()
{
    // The copy outlives the connection, which deletes itself once closed; after a logout a link
    // still closing keeps its key to itself.
    if (m_MarginConnectionP && !m_MarginKeyWiped)
        std::memcpy(m_MarginSessionKey.data(), m_MarginConnectionP->GetSessionKey(), 16);
    return m_MarginSessionKey.data();
}

// Tells whether a type arrived, even an empty one. GetData may still return null for it, so this
// is the test for presence.
bool CZQLoginMediator::HasData(int type)
{
    ZQCharacterDataSlot* slotP = m_LoadedCharacter.Slot(type);
    return slotP && slotP->m_Received;
}

// The pointer leads into the loaded character and is not the caller's to free. An unknown type
// gives null and size 0.
const void* CZQLoginMediator::GetData(int type, uint16_t* sizeP)
{
    ZQCharacterDataSlot* slotP = m_LoadedCharacter.Slot(type);
    if (sizeP)
        *sizeP = slotP ? slotP->m_Length : 0;
    return slotP ? slotP->m_DataP : nullptr;
}

AS_CharacterInfo* CZQLoginMediator::GetCharacter(uint8_t index)
{
    // The value for no character is excluded by name, so a cleared selection gives null whatever
    // the list size.
    if (index == ZQ_NO_CHARACTER || !IsCharacterIndexValid(index))
        return nullptr;
    return m_Characters[index];
}

const char* CZQLoginMediator::GetCharacterName(uint32_t index)
{
    if (!IsAuthenticatedState() || !IsCharacterIndexValid(index))
        return nullptr;
    return m_Characters[index]->GetNameText();
}

const char* CZQLoginMediator::GetCharacterWorldName(uint32_t index)
{
    // An empty stored name means that no world matched the character's world id, and it is
    // reported as null like a bad index.
    if (!IsAuthenticatedState() || !IsCharacterIndexValid(index) || m_CharacterWorldNames[index].empty())
        return nullptr;
    return m_CharacterWorldNames[index].c_str();
}

uint8_t CZQLoginMediator::GetCharacterStatus(uint32_t index)
{
    // The answer for a missing character is the same value that TakeAcceptedReply stores for an
    // invalid status.
    if (!IsAuthenticatedState() || !IsCharacterIndexValid(index))
        return 7;
    return m_Characters[index]->GetStatus();
}

void CZQLoginMediator::RemoveCharacter(uint32_t index)
{
    if (!IsAuthenticatedState() || !IsCharacterIndexValid(index))
        return;
    delete m_Characters[index];
    // Closes the gap so that the list stays dense: with four entries and index 1, entries 2 and 3
    // move to 1 and 2. Indexes above the removed one therefore change for the caller too.
    for (uint32_t i = index; i + 1 < m_CharacterCount; ++i)
    {
        m_Characters[i] = m_Characters[i + 1];
        m_CharacterWorldNames[i] = m_CharacterWorldNames[i + 1];
    }
    --m_CharacterCount;
    // The last pointer now also stands one slot lower, or was just deleted, so the old place must
    // be cleared or ClearCharacterList would delete it again.
    m_Characters[m_CharacterCount] = nullptr;
    m_CharacterWorldNames[m_CharacterCount].clear();
}

const char* CZQLoginMediator::GetWorldName(uint32_t index)
{
    // Shared by the calls of one thread, so two world names cannot be held at the same time
    // without copying the first.
    static thread_local char s_Name[ZQ_FIXED_TEXT_SIZE];
    if (!IsAuthenticatedState() || !IsWorldIndexValid(index))
        return nullptr;
    return WorldName(m_Worlds[index], s_Name);
}

uint8_t CZQLoginMediator::GetWorldStatus(uint32_t index)
{
    return IsAuthenticatedState() && IsWorldIndexValid(index) ? m_Worlds[index]->GetStatus() : 0;
}

uint8_t CZQLoginMediator::GetWorldType(uint32_t index)
{
    return IsAuthenticatedState() && IsWorldIndexValid(index) ? m_Worlds[index]->GetType() : 0;
}

uint8_t CZQLoginMediator::GetWorldPopulation(uint32_t index)
{
    if (!IsAuthenticatedState() || !IsWorldIndexValid(index))
        return 0;
    // Only the low four bits hold the level, and just 1 to 3 are passed on: 0x12 gives 2, while
    // 0x05 gives 0.
    const uint8_t level = m_Worlds[index]->GetPopulationLevels() & 0x0F;
    return level >= 1 && level <= 3 ? level : 0;
}

// Runs over the whole array and not only the used part; deleting a null entry does nothing. The
// selection goes too, since its index would point at nothing.
void CZQLoginMediator::ClearCharacterList()
{
    for (int i = 0; i < ZQ_MAX_LOGIN_LIST; ++i)
    {
        delete m_Characters[i];
        m_Characters[i] = nullptr;
        m_CharacterWorldNames[i].clear();
    }
    m_CharacterCount = 0;
    m_SelectedCharacter = ZQ_NO_CHARACTER;
}

void CZQLoginMediator::ClearWorldList()
{
    for (AS_WorldInfo*& worldP : m_Worlds)
    {
        delete worldP;
        worldP = nullptr;
    }
    m_WorldCount = 0;
}

// Serves both replies that carry worlds. Their types differ, so the caller passes the record as
// void* with a function that casts it back and returns one element; the two must match.
void CZQLoginMediator::FillWorldList(CZQPacket* packetP, AS_WorldInfo* (*elementFn)(void*, uint16_t), void* recordP,
                                     uint16_t count, const char* className)
{
    ClearWorldList();
    // Worlds beyond the capacity of the list are dropped.
    const uint16_t taken = std::min<uint16_t>(count, ZQ_MAX_LOGIN_LIST);
    for (uint16_t i = 0; i < taken; ++i)
    {
        AS_WorldInfo* viewP = elementFn(recordP, i);
        // A null element ends the list early, and the entries read so far are kept.
        if (!viewP)
            break;
        // Each entry keeps its own reference to the message, so the list outlives the reply.
        AS_WorldInfo* worldP = new AS_WorldInfo(ZQUnboundView{});
        worldP->BindTo(packetP, viewP->GetBody(), true);
        // The name is terminated within its 20 bytes.
        worldP->GetBody()[3 + ZQ_FIXED_TEXT_SIZE - 1] = 0;
        char name[ZQ_FIXED_TEXT_SIZE];
        WorldName(worldP, name);
        // Valid are 1 to 5. Anything else is logged with the received value and then stored as 0,
        // so an odd world stays in the list instead of shifting the others.
        if (worldP->GetStatus() == 0 || worldP->GetStatus() > 5)
        {
            ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_TRACE,
                   "%s::AuthMessageDispatch(): World %s (id = %d) has an invalid status (%d)!  Forcing it to "
                   "WORLDSTATUS_INVALID.\n",
                   className, name, int(worldP->GetWorldId()), int(worldP->GetStatus()));
            worldP->SetStatus(0);
        }
        if (worldP->GetType() == 0 || worldP->GetType() > 3)
        {
            ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_TRACE,
                   "%s::AuthMessageDispatch(): World %s (id = %d) has an invalid type (%d)!  Forcing it to "
                   "WORLDTYPE_INVALID.\n",
                   className, name, int(worldP->GetWorldId()), int(worldP->GetType()));
            worldP->SetType(0);
        }
        m_Worlds[m_WorldCount++] = worldP;
    }
}

// Takes what an accepted auth reply brings: the ban time and password at once, the lists and
// configurations only with the first reply of a login. Later replies leave the lists as they are,
// with any changes made since.
void CZQLoginMediator::TakeAcceptedReply(AS_AuthReply& reply)
{
    m_SessionP->SetBanExpiration(reply.GetBanExpiration());
    m_SessionP->SetPassword(m_Credentials->Password);
    if (m_ListsTaken)
        return;
    // Set before the lists are filled and the event posted, so a reply handled meanwhile does not
    // fill them twice.
    m_ListsTaken = true;
    FillWorldList(
        reply.GetPacket(), [](void* r, uint16_t i) { return static_cast<AS_AuthReply*>(r)->GetWorldListElement(i); },
        &reply, reply.GetWorldListCount(), "CZQLoginState_AuthenticatePending");
    m_SessionP->SetWorldStatusSeq(reply.GetWorldStatusSeq());

    ClearCharacterList();
    const uint16_t taken = std::min<uint16_t>(reply.GetCharacterListCount(), ZQ_MAX_LOGIN_LIST);
    for (uint16_t i = 0; i < taken; ++i)
    {
        AS_CharacterInfo* viewP = reply.GetCharacterListElement(i);
        if (!viewP)
            break;
        AS_CharacterInfo* characterP = new AS_CharacterInfo(ZQUnboundView{});
        characterP->BindTo(reply.GetPacket(), viewP->GetBody(), true);
        // Valid are 0 to 6, and anything higher becomes 7. In contrast to worlds, 0 is an accepted
        // value here.
        if (characterP->GetStatus() > 6)
        {
            ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_TRACE,
                   "CZQLoginState_AuthenticatePending::AuthMessageDispatch(): Character %s (gcid = %llu) has an "
                   "invalid status (%d)!  Forcing it to AUTHDBCHARSTATUS_INVALID.\n",
                   characterP->GetNameText(), static_cast<unsigned long long>(characterP->GetGlobalCharacterId()),
                   int(characterP->GetStatus()));
            characterP->SetStatus(7);
        }
        const uint8_t slot = m_CharacterCount++;
        m_Characters[slot] = characterP;
        // Worlds are matched by id because the character does not know their place in the list.
        // This needs the world list filled first; without a match the name stays empty.
        for (uint8_t w = 0; w < m_WorldCount; ++w)
            if (m_Worlds[w]->GetWorldId() == characterP->GetWorldId())
            {
                char name[ZQ_FIXED_TEXT_SIZE];
                m_CharacterWorldNames[slot] = WorldName(m_Worlds[w], name);
                break;
            }
    }
    PostEvent(ZQLOGINEVENT_LISTSRECEIVED);
    // An observer of the lists may have ended the login (the reply went with the account).
    if (m_TermPending || GetCurrentStateId() != ZQLOGINSTATE_AUTHENTICATEPENDING)
        return;
    // Comes last, and only if the login is still waiting for this reply, because the observers
    // just called may have released it.
    m_SessionP->StoreConfigs(reply);
}

// A refresh replaces the worlds but leaves the characters and their stored world names alone.
void CZQLoginMediator::TakeWorldList(AS_GetWorldListReply& reply)
{
    FillWorldList(
        reply.GetPacket(),
        [](void* r, uint16_t i) { return static_cast<AS_GetWorldListReply*>(r)->GetWorldListElement(i); }, &reply,
        reply.GetWorldListCount(), "CZQLoginState_WorldListPending");
    m_SessionP->SetWorldStatusSeq(reply.GetWorldStatusSeq());
}

// Fills in what the client sends to open its game session. It works only while that session is
// being requested, when the margin key and secret belong together.
ZQRESULT CZQLoginMediator::GetUDPSessionInfo(ZQUDPSessionInfo* outP, uint32_t valueA, uint32_t valueB)
{
    if (GetCurrentStateId() != ZQLOGINSTATE_UDPSESSIONPENDING || !outP)
        return ZQLO_CHARACTERNOTREADY;
    AS_CharacterInfo* characterP = GetSelectedCharacter();
    outP->GlobalCharacterId = characterP ? characterP->GetGlobalCharacterId() : 0;
    outP->ValueA = valueA;
    outP->ValueB = valueB;
    // The block is the 4 byte secret followed by 12 zeros, which makes exactly one 16 byte cipher
    // block.
    std::memset(outP->SecretBlock, 0, sizeof outP->SecretBlock);
    std::memcpy(outP->SecretBlock, &m_UDPSessionSecret, 4);
    // The CBC object refers to this cipher instead of copying it, so the cipher must be declared
    // first and outlive it.
    AssemblyTwofish::Encryption cipher(GetMarginSessionKey(), 16);
    const uint8_t zeroIv[16] = {};
    CryptoPP::CBC_Mode_ExternalCipher::Encryption cbc(cipher, zeroIv);
    // Encrypts in place. With a zero vector and a single block, CBC gives the same bytes as the
    // plain block cipher.
    cbc.ProcessData(outP->SecretBlock, outP->SecretBlock, 16);
    return ZQ_OK;
}

// ---- operator login -----------------------------------------------------------------------------

CZQPelldockClient* CZQLoginMediator::CreatePelldockClient()
{
    // Returns the client to use for a login, making one if needed. A client that is still open is
    // reused, and with it the session it holds.
    if (m_PelldockClientP && m_PelldockClientP->IsCloseRequested())
    {
        // A client on its way out serves no new login: it leaves on the next update (it may be
        // inside its own update now), and the login gets a client of its own.
        DeleteRetiredPelldockClient();
        m_RetiredPelldockClientP = m_PelldockClientP;
        // What the retired one still hears is not the login's business.
        m_RetiredPelldockClientP->SetWakeNotify(nullptr);
        m_PelldockClientP = nullptr;
    }
    if (!m_PelldockClientP)
    {
        // A wake callback set earlier is passed on to each new client, so the setter need not know
        // when clients are exchanged.
        m_PelldockClientP = new CZQPelldockClient(this, g_PelldockHostsVar.GetValue());
        if (m_PelldockWakeNotify)
            m_PelldockClientP->SetWakeNotify(m_PelldockWakeNotify);
    }
    return m_PelldockClientP;
}

// False means that the operator service is switched off or nothing is initialized, and no state
// was changed.
bool CZQLoginMediator::RequestPlaySession()
{
    CCallScope scope(*this);
    if (!g_UsePelldockVar || !m_Initialized)
        return false;
    ChangeState(ZQLOGINSTATE_PELLDOCKPLAYPENDING);
    return true;
}

// Waits while an update is running, since the retired client may be the one being updated further
// up the stack. Flush gives its last messages a chance to leave before it is deleted.
void CZQLoginMediator::DeleteRetiredPelldockClient()
{
    if (!m_RetiredPelldockClientP || m_PelldockUpdating)
        return;
    m_RetiredPelldockClientP->Flush();
    delete m_RetiredPelldockClientP;
    m_RetiredPelldockClientP = nullptr;
}

// Tells a waiting loop how long it may sleep before UpdatePelldockClient is due: 0 means now, -1
// that nothing is scheduled. With deadlines 30000 and 10000 ms ahead and no client, it returns
// 10000.
int CZQLoginMediator::GetNextUpdateDelayMs()
{
    constexpr int kLongest = 86400000;
    if (m_RetiredPelldockClientP)
        return 0;
    int64_t wait = -1;
    auto soonest = [&wait](int64_t ms) {
        // Negative waits count as 0, because -1 is reserved for having nothing to wait for.
        ms = std::max<int64_t>(ms, 0);
        if (wait < 0 || ms < wait)
            wait = ms;
    };
    const uint64_t now = zqplatform::GetTickCount64();
    if (m_Initialized && !m_TermPending && m_CurrentP)
    {
        // CheckDeadlines acts once the clock has reached a deadline.
        for (uint64_t deadline : {m_ConnectDeadlineMs, m_RequestDeadlineMs})
            if (deadline)
                soonest(deadline > now ? int64_t(std::min<uint64_t>(deadline - now, kLongest)) : 0);
    }
    if (m_PelldockClientP && !m_PelldockUpdating)
        soonest(m_PelldockClientP->GetNextUpdateDelayMs(kLongest));
    return int(wait);
}

// Kept for clients created later and given to the present one at once. A retired client is left
// without it.
void CZQLoginMediator::SetPelldockWakeNotify(std::function<void()> notify)
{
    m_PelldockWakeNotify = std::move(notify);
    if (m_PelldockClientP)
        m_PelldockClientP->SetWakeNotify(m_PelldockWakeNotify);
}

void CZQLoginMediator::UpdatePelldockClient()
{
    // Called once a frame and by every wait: where a silent server's time runs out.
    CheckDeadlines();
    DeleteRetiredPelldockClient();
    // Update can lead back into this function through an observer that waits, and the flag stops a
    // second update from starting inside the first.
    if (!m_PelldockClientP || m_PelldockUpdating)
        return;
    CCallScope scope(*this);
    CZQPelldockClient* clientP = m_PelldockClientP;
    // The close was asked for during an earlier update; this one lets the end-session message
    // leave before the client goes.
    const bool closing = clientP->IsCloseRequested();
    m_PelldockUpdating = true;
    clientP->Update();
    m_PelldockUpdating = false;
    // During the update the client may have been retired by CreatePelldockClient. Then it no
    // longer matches m_PelldockClientP and is deleted from there; deleting it here as well would
    // free it twice.
    if (closing && clientP == m_PelldockClientP)
    {
        clientP->Flush();
        delete clientP;
        m_PelldockClientP = nullptr;
    }
}

// The marker file decides: if it exists, nothing opens and m_FirstLogin becomes 0. Otherwise the
// page is opened and the flag stays 1 until CreateFirstLoginMarker writes the file.
void CZQLoginMediator::OpenAccountPageIfFirstLogin()
{
    if (ZQFileExists(ZQ_FIRST_LOGIN_MARKER))
    {
        m_FirstLogin = 0;
        return;
    }
    m_FirstLogin = 1;
    // The browser is whatever opens URLs on this desktop.
    const std::string address = g_NeverLoggedInURLVar.GetValue();
    // Only a refused address is logged; in no case does the login stop because of the page.
    if (zqplat::OpenWebPage(address) == EINVAL)
        ZQ_LOG_ERROR(ZQCHANNEL_DEFAULT, ZQLOG_WARNING, "OpenAccountPageIfFirstLogin: not a web page, not opened: \"%s\"\n",
                     address.c_str());
}

// Does nothing unless OpenAccountPageIfFirstLogin found the marker missing, so an existing file is
// not rewritten.
void CZQLoginMediator::CreateFirstLoginMarker()
{
    if (!m_FirstLogin)
        return;
    // A marker that cannot be written only means the page opens again next time.
    if (FILE* fileP = ZQFileOpen(ZQ_FIRST_LOGIN_MARKER, "w"))
        std::fclose(fileP);
    m_FirstLogin = 0;
}

// Client events go to whichever state is current, and are dropped once Term is pending because the
// states are then on their way out.
void CZQLoginMediator::OnPelldockEvent(int kind)
{
    if (m_Initialized && !m_TermPending && m_CurrentP)
        m_CurrentP->OnPelldockEvent(kind);
}

bool CZQLoginMediator::IsWaitingForPelldock() const
{
    // PELLDOCKSTEP and PELLDOCKNEWPIN are left out, so a login standing in either of them does not
    // count as waiting for the service.
    const int state = GetCurrentStateId();
    return state == ZQLOGINSTATE_PELLDOCKCONNECTPENDING || state == ZQLOGINSTATE_PELLDOCKLOGINPENDING ||
           state == ZQLOGINSTATE_PELLDOCKPLAYPENDING;
}

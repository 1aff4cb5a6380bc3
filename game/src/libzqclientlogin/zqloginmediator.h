// CZQLoginMediator: the login's one implementation, a static object registered as
// "IZQLoginMediator.Default". It owns the auth and margin connections, the resolved server
// addresses, the state machine, the session data and the observer set. It has no lock: callers
// keep every call and the engine's pump on one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <vector>
#include <string>

#include "libzqauth/zqcertconnection.h"
#include "libzqbase/consolevar.h"
#include "libzqbase/zqguid.h"
#include "libzqclientlogin/izqloginmediator.h"
#include "libzqclientlogin/zqcharacterparts.h"
#include "libzqclientlogin/zqloginobserver.h"
#include "libzqclientlogin/zqloginsession.h"
#include "libzqclientlogin/zqloginstates.h"
#include "libzqnet/zqipaddress.h"
#include "libzqtcp/zqipaddresslist.h"
#include "libzqtcp/zqipsocket.h"

class AS_AuthReply;
class AS_GetWorldListReply;
class AS_WorldInfo;

extern CConsoleString g_AuthServerDNSNameVar;
extern CConsoleInt g_AuthServerPortVar;
extern CConsoleString g_MarginServerDNSSuffixVar;
extern CConsoleInt g_MarginServerPortVar;
extern CConsoleInt g_IgnoreHostsFileForAuthVar;
extern CConsoleInt g_IgnoreHostsFileForMarginVar;
extern CConsoleInt g_UsePelldockVar;
// Seconds a server may take over one step of a request, and over one connection attempt.
extern CConsoleInt g_LoginRequestTimeoutVar;
extern CConsoleInt g_LoginConnectTimeoutVar;

constexpr int ZQ_MAX_LOGIN_LIST = 100;
// Present once this installation has logged in to the operator service.
constexpr const char* ZQ_FIRST_LOGIN_MARKER = "quendal_login";
constexpr uint8_t ZQ_NO_CHARACTER = 255;

class CZQLoginMediator;

// The game client's objects given to SetClientHooks, as far as the login calls them. They have
// external linkage on purpose: the compiler must not assume it knows every implementation. The
// slots the login never calls hold places and do nothing.
// The hook object: its fourth operation takes margin messages, its fifteenth gives the two
// values of a UDP session request.
class IZQClientMarginHook
{
public:
    virtual void Reserved1() {}
    virtual void Reserved2() {}
    virtual void Reserved3() {}
    virtual int OnMarginMessage(uint16_t messageId, CZQPacket* packetP) = 0;
    virtual void Reserved5() {}
    virtual void Reserved6() {}
    virtual void Reserved7() {}
    virtual void Reserved8() {}
    virtual void Reserved9() {}
    virtual void Reserved10() {}
    virtual void Reserved11() {}
    virtual void Reserved12() {}
    virtual void Reserved13() {}
    virtual void Reserved14() {}
    virtual void GetUDPSessionValues(uint32_t* firstP, uint32_t* secondP) = 0;
};

// What the transport's eighteenth operation yields: its thirteenth operation says whether the
// transport reuses sessions.
class IZQClientTransportInfo
{
public:
    virtual void Reserved1() {}
    virtual void Reserved2() {}
    virtual void Reserved3() {}
    virtual void Reserved4() {}
    virtual void Reserved5() {}
    virtual void Reserved6() {}
    virtual void Reserved7() {}
    virtual void Reserved8() {}
    virtual void Reserved9() {}
    virtual void Reserved10() {}
    virtual void Reserved11() {}
    virtual void Reserved12() {}
    virtual bool ReusesSessions() = 0;
};

// The game's UDP transport.
class IZQClientTransport
{
public:
    virtual void Reserved1() {}
    virtual void Reserved2() {}
    virtual void Reserved3() {}
    virtual void Reserved4() {}
    virtual void Reserved5() {}
    virtual void Reserved6() {}
    virtual int32_t OpenSession(int32_t flags) = 0;
    virtual void CloseSession(int32_t handle) = 0;
    virtual void Reserved9() {}
    virtual int32_t RequestSessionOn(int32_t handle, const CZQIPAddress& address, uint32_t first, uint32_t second,
                                     uint32_t failoverValue) = 0;
    virtual int32_t RequestSession(const CZQIPAddress& address, uint32_t first, uint32_t second,
                                   uint32_t failoverValue) = 0;
    virtual void Reserved12() {}
    virtual void Reserved13() {}
    virtual void Reserved14() {}
    virtual void Reserved15() {}
    virtual void Reserved16() {}
    virtual void Reserved17() {}
    virtual IZQClientTransportInfo* GetInfo() = 0;
};

// The value object: its eighth operation names the packed object file's GUID.
class IZQClientHookValue
{
public:
    virtual void Reserved1() {}
    virtual void Reserved2() {}
    virtual void Reserved3() {}
    virtual void Reserved4() {}
    virtual void Reserved5() {}
    virtual void Reserved6() {}
    virtual void Reserved7() {}
    virtual ZQGUID GetGobFileGuid() = 0;
};

// The login's connections: the certificate handling first, everything else to the mediator. They
// delete themselves once their close operation has been handled.
class CZQAuthServerConnection : public CZQCertClientConnection
{
public:
    CZQAuthServerConnection(IZQTCPEngine* engineP, CZQLoginMediator* mediatorP);
    bool OnOperationCompleted(CZQTCPOperation* opP) override;
    bool Dispatch(CZQPacket* packetP) override;

private:
    CZQLoginMediator* m_MediatorP;
};

class CZQMarginServerConnection : public CZQCertClientConnection
{
public:
    CZQMarginServerConnection(IZQTCPEngine* engineP, CZQLoginMediator* mediatorP);
    bool OnOperationCompleted(CZQTCPOperation* opP) override;
    bool Dispatch(CZQPacket* packetP) override;

private:
    CZQLoginMediator* m_MediatorP;
};

// Carries a login event or error through the engine's completed-operation queue, so that an
// outcome known inside a request reaches observers on the next pump, like every other outcome.
class CZQLoginPoster : public CZQIPSocket
{
public:
    CZQLoginPoster() : CZQIPSocket(nullptr) {}
    bool IsConnectionOriented() override { return false; }
    bool OnOperationCompleted(CZQTCPOperation* opP) override;
    void OnReceive(CZQTCPBuffer*) override {}
    void OnRecvFrom(CZQTCPBuffer*, const CZQIPAddress&, ZQRESULT) override {}
};

class CZQLoginMediator : public IZQLoginMediator
{
public:
    CZQLoginMediator();
    ~CZQLoginMediator() override;

    // ---- IZQLoginMediator, in its order ----
    const char* GetImplName() override { return "CZQLoginMediator"; }
    ZQRESULT Init(IZQTCPEngine* engineP) override;
    ZQRESULT Term() override;
    bool IsInitialized() override { return m_Initialized; }
    void SetClientPatched() override { m_ClientPatched = true; }
    bool IsClientPatched() override { return m_ClientPatched; }
    void SetLauncherVersion(const uint32_t* versionP) override { m_LauncherVersion = versionP ? *versionP : 0; }
    const uint32_t* GetLauncherVersion() override { return &m_LauncherVersion; }
    void SetClientVersion(const uint32_t* versionP) override { m_ClientVersion = versionP ? *versionP : 0; }
    const uint32_t* GetClientVersion() override { return &m_ClientVersion; }
    bool IsRequestPending() override;
    ZQRESULT Login(const ZQLoginCredentials* credentialsP) override;
    void Logout() override;
    ZQLoginCredentials* GetLoginCredentials() override { return m_Credentials.get(); }
    uint8_t GetSelectedCharacterIndex() override { return m_SelectedCharacter; }
    AS_CharacterInfo* GetCharacter(uint8_t index) override;
    AS_CharacterInfo* GetSelectedCharacter() override { return GetCharacter(m_SelectedCharacter); }
    const void* GetKeyConfig() override { return m_SessionP ? m_SessionP->GetKeyConfig() : nullptr; }
    const void* GetUIConfig() override { return m_SessionP ? m_SessionP->GetUIConfig() : nullptr; }
    uint32_t GetAdminLevel() override { return m_SessionP ? m_SessionP->GetAdminLevel() : 0; }
    bool IsAdmin() override { return GetAdminLevel() != 0; }
    bool HasSecurIdTokencode() override { return m_SessionP && m_SessionP->HasTokencode(); }
    const char* GetAccountName() override;
    const char* GetPassword() override { return m_SessionP ? m_SessionP->GetPassword() : ""; }
    uint32_t GetBanExpiration() override;
    bool HasCharacterData8() override { return HasData(8); }
    bool HasCharacterData9() override { return HasData(9); }
    bool HasCharacterData5() override { return HasData(5); }
    bool HasCharacterData6() override { return HasData(6); }
    bool HasCharacterData7() override { return HasData(7); }
    bool HasCharacterData3() override { return HasData(3); }
    bool HasCharacterData4() override { return HasData(4); }
    bool HasCharacterData10() override { return HasData(10); }
    bool HasCharacterData11() override { return HasData(11); }
    bool HasCharacterData2() override { return HasData(2); }
    bool HasCharacterData12() override { return HasData(12); }
    const void* GetCharacterData8(uint16_t* sizeP) override { return GetData(8, sizeP); }
    const void* GetCharacterData9(uint16_t* sizeP) override { return GetData(9, sizeP); }
    const void* GetCharacterData5(uint16_t* sizeP) override { return GetData(5, sizeP); }
    const void* GetCharacterData6(uint16_t* sizeP) override { return GetData(6, sizeP); }
    const void* GetCharacterData7(uint16_t* sizeP) override { return GetData(7, sizeP); }
    const void* GetCharacterData3(uint16_t* sizeP) override { return GetData(3, sizeP); }
    const void* GetCharacterData4(uint16_t* sizeP) override { return GetData(4, sizeP); }
    const void* GetCharacterData10(uint16_t* sizeP) override { return GetData(10, sizeP); }
    const void* GetCharacterData11(uint16_t* sizeP) override { return GetData(11, sizeP); }
    const void* GetCharacterData12(uint16_t* sizeP) override { return GetData(12, sizeP); }
    const void* GetCharacterFixedData() override { return m_LoadedCharacter.m_FixedPart; }
    const void* GetCharacterRecordData() override { return m_LoadedCharacter.m_RecordPart; }
    const void* GetCharacterData2(uint16_t* sizeP) override { return GetData(2, sizeP); }
    bool HasCharacterValue() override { return m_LoadedCharacter.m_Type13Value != 0; }
    uint32_t GetCharacterValue() override { return m_LoadedCharacter.m_Type13Value; }
    const std::string* GetCharacterText() override { return &m_LoadedCharacter.m_Type13Text; }
    const uint8_t* GetMarginSessionKey() override;
    uint8_t GetCharacterCount() override { return IsAuthenticatedState() ? m_CharacterCount : 0; }
    const char* GetCharacterName(uint32_t index) override;
    const char* GetCharacterWorldName(uint32_t index) override;
    uint8_t GetCharacterStatus(uint32_t index) override;
    void RemoveCharacter(uint32_t index) override;
    void LoadCharacter(const ZQLoadCharacterParams* paramsP) override;
    void DeleteCharacter(uint32_t index) override;
    ZQLoadedCharacter* GetLoadedCharacter() override { return &m_LoadedCharacter; }
    uint8_t GetWorldCount() override { return IsAuthenticatedState() ? m_WorldCount : 0; }
    const char* GetWorldName(uint32_t index) override;
    uint8_t GetWorldStatus(uint32_t index) override;
    uint8_t GetWorldType(uint32_t index) override;
    uint8_t GetWorldPopulation(uint32_t index) override;
    std::string& GetMarginHostName() override { return m_MarginHostName; }
    ZQRESULT RequestWorldList(bool manualRefresh) override;
    int GetSecondsSinceWorldList() override { return m_SessionP ? m_SessionP->GetSecondsSinceWorldList() : 0; }
    ZQStringList& GetClientStrings() override { return m_ClientStrings; }
    void ConnectToWorld(uint32_t worldIndex) override;
    ZQRESULT CreateCharacter(const ZQCreateCharacterParams* paramsP) override;
    void SetClientHooks(void* hookHolderP, void* transportP, void* valueP) override;
    void* GetClientHooks() override { return m_HookHolderP; }
    void* GetClientHookValue() override { return m_HookValueP; }
    CZQPelldockClient* GetPelldockClient() override { return m_PelldockClientP; }
    CZQPelldockClient* CreatePelldockClient() override;
    bool RequestPlaySession() override;
    void UpdatePelldockClient() override;
    void OpenAccountPageIfFirstLogin() override;
    void CreateFirstLoginMarker() override;
    ZQRESULT StartFailover(uint32_t value) override;
    bool HasMarginConnection() override { return m_MarginConnectionP != nullptr; }
    bool SendMarginMessage(CZQMessageObj& message) override;
    bool DisconnectAuthServer() override;
    CMessageConnection* GetAuthConnection() override { return m_AuthConnectionP; }
    bool DisconnectMarginServer() override;
    int AddObserver(IZQLoginObserver* observerP) override;
    int RemoveObserver(IZQLoginObserver* observerP) override;
    // The observers registered now, in notification order.
    std::vector<IZQLoginObserver*> GetObservers() const
    {
        return std::vector<IZQLoginObserver*>(m_Observers.begin(), m_Observers.end());
    }
    ZQRESULT GetLastResult() override { return m_LastResult; }
    bool OnAuthConnectionEvent(CMessageConnection* connectionP, CZQTCPOperation* opP) override;
    bool OnAuthMessage(CZQPacket* packetP) override;
    bool OnMarginMessage(CZQPacket* packetP) override;
    bool OnMarginConnectionEvent(CMessageConnection* connectionP, CZQTCPOperation* opP) override;
    ZQRESULT GetUDPSessionInfo(ZQUDPSessionInfo* outP, uint32_t valueA, uint32_t valueB) override;
    void AddClientString(const std::string& text) override { m_ClientStrings.push_back(text); }

    // ---- for a caller that sleeps between calls of UpdatePelldockClient ----
    // Milliseconds until UpdatePelldockClient has work: a connect or request deadline, the
    // operator client's timers; -1 when nothing is timed. Arrivals on the operator client's
    // socket are announced by the wake notify instead.
    int GetNextUpdateDelayMs();
    // Called from another thread when a datagram arrives for the operator client (this one and
    // every later one); null stops it.
    void SetPelldockWakeNotify(std::function<void()> notify);

    // ---- what the states use ----
    void ChangeState(int stateId);
    CZQLoginState* GetState(int stateId) const { return m_States[stateId]; }
    int GetCurrentStateId() const;
    void PostEvent(int event);
    void PostError(int error);
    // The same, delivered on the next pump of the engine's queue.
    void PostEventLater(int event);
    void PostErrorLater(int error, ZQRESULT result);
    void SetLastResult(ZQRESULT result) { m_LastResult = result; }

    // False (nothing started) when the auth server's name resolved to no address.
    bool ConnectToAuthServer();
    bool IsAuthConnected() const;
    bool IsMarginConnected() const;
    void SetAuthCloseExpected(bool expected) { m_AuthCloseExpected = expected; }
    bool IsAuthCloseExpected() const { return m_AuthCloseExpected; }
    void SetMarginCloseExpected(bool expected) { m_MarginCloseExpected = expected; }
    bool IsMarginCloseExpected() const { return m_MarginCloseExpected; }
    uint32_t GetAuthAttempts() const { return m_AuthAttempts; }
    void ResetAuthAttempts() { m_AuthAttempts = 0; }
    size_t GetAuthAddressCount() const { return m_AuthAddresses.GetCount(); }
    CZQAuthServerConnection* GetAuthServerConnection() const { return m_AuthConnectionP; }
    void SendToAuthServer(CZQMessageObj& message);
    CZQLoginSession& GetSession() { return *m_SessionP; }
    // A margin message to the game client's hook: 1 when no hook is set, else the hook's answer.
    int ForwardMarginMessage(CZQPacket* packetP);
    bool GetManualRefresh() const { return m_ManualRefresh; }

    // Ends a connection attempt or a request step whose time has run out, as its failure ends
    // it, with ZQLO_SERVERREQUESTTIMEDOUT. UpdatePelldockClient calls it.
    void CheckDeadlines();

    // ---- operator login ----
    void SetPelldockSessionId(const char* sessionId) { m_Credentials->PelldockSessionId = sessionId ? sessionId : ""; }
    void SetPlaySessionId(const char* playSessionP) { m_PlaySessionId = playSessionP ? playSessionP : ""; }
    // The operator client's progress to the current state (0 connected, 1 login accepted, 2 play
    // granted).
    void OnPelldockEvent(int kind);
    // True while a login or play request waits for the operator service (states 15, 16 and 18).
    bool IsWaitingForPelldock() const;
    bool IsFirstLogin() const { return m_FirstLogin != 0; }

    // The accepted reply's account data; the lists only for the account's first accepted reply.
    void TakeAcceptedReply(AS_AuthReply& reply);
    // Rebuilds the world list from a world-list reply.
    void TakeWorldList(AS_GetWorldListReply& reply);

    // ---- margin side ----
    // Connects to the next address of host (the redirect address first when one is set); the
    // host is resolved again only when it differs from the last one. False when the host has no
    // address.
    bool ConnectToMarginServer(const std::string& host);
    // The host a margin connection for the requesting state goes to ("" when there is none).
    std::string GetMarginHostFor(int requestingStateId);
    bool IsMarginLinkSecured() const;
    // The session's certificate and key pair to the margin connection, then CERT_ConnectRequest;
    // false when there is no connection or no certificate.
    bool StartCertificateHandshake();
    void SendToMarginServer(CZQMessageObj& message);
    // The GUID the margin server checks the game's packed object file against.
    ZQGUID GetGOBFileGUID();
    uint32_t GetMarginAttempts() const { return m_MarginAttempts; }
    void ResetMarginAttempts() { m_MarginAttempts = 0; }
    size_t GetMarginAddressCount() const { return m_MarginAddresses.GetCount(); }
    void SetRedirectAddress(uint32_t address) { m_RedirectAddress = address; }
    void SetConnectToWorldIndex(int32_t index) { m_WorldIndex = index; }
    bool IsMarginSessionReady() const { return m_MarginSessionReady; }
    // An accepted MS_ConnectReply: the client strings, the UDP secret, session ready.
    void TakeMarginSession(class MS_ConnectReply& reply);
    // True the first time a request is sent back to authentication by the margin server.
    bool TakeMarginReauthentication();
    // A new margin request starts: it may re-authenticate once again.
    void BeginMarginRequest() { m_MarginReauthenticated = false; }
    // The loaded character's first part: reset, then what the part and the request name.
    void StartLoadedCharacter(uint32_t characterId, bool create);
    CZQCharacterParts& GetCharacterParts() { return m_CharacterParts; }
    ZQLoadedCharacter& GetNewCharacter() { return m_NewCharacter; }
    const uint8_t (&GetLoadDigests() const)[11][16] { return m_LoadDigests; }
    const ZQSecretText& GetPlaySessionId() const { return m_PlaySessionId; }
    void SetSelectedCharacterIndex(uint8_t index) { m_SelectedCharacter = index; }
    // Appends the character a claimed name made (on the new character's world) and selects it;
    // false when the list is full.
    bool AddClaimedCharacter(uint64_t globalCharacterId);
    // Asks the game client's transport for the UDP session on the margin server's address at
    // the port; the transport's result (an error without the client's objects).
    ZQRESULT SendUDPSessionRequest(bool withFailoverValue, uint16_t port);

    // The process's one mediator.
    static CZQLoginMediator& Instance();

private:
    // The operator states (15 to 19) serve a login on its way as well as an account logged in:
    // they count only once an auth reply of this account has been accepted.
    bool IsAuthenticatedState() const
    {
        const int s = GetCurrentStateId();
        return s >= ZQLOGINSTATE_AUTHENTICATED && (s < ZQLOGINSTATE_PELLDOCKCONNECTPENDING || m_ListsTaken);
    }
    // Zeroes the password, the operator session id and the margin session key the account left.
    void WipeCredentials();
    bool HasData(int type);
    const void* GetData(int type, uint16_t* sizeP);
    void ClearCharacterList();
    void ClearWorldList();
    // Fills the world list from an array of world entries of a received message.
    void FillWorldList(CZQPacket* packetP, AS_WorldInfo* (*elementFn)(void*, uint16_t), void* recordP,
                       uint16_t count, const char* className);
    bool IsCharacterIndexValid(uint32_t index) const { return index < m_CharacterCount && m_Characters[index]; }
    // Tells every observer of an event or an error, in the set's order.
    void Notify(bool isError, int number);
    bool IsWorldIndexValid(uint32_t index) const { return index < m_WorldCount && m_Worlds[index]; }

    bool m_Initialized = false;
    bool m_ClientPatched = false;
    uint32_t m_LauncherVersion = 0;
    uint32_t m_ClientVersion = 0;
    CZQLoginState* m_CurrentP = nullptr;
    CZQLoginState* m_States[ZQLOGINSTATE_COUNT] = {};
    IZQTCPEngine* m_EngineP = nullptr;
    CZQAuthServerConnection* m_AuthConnectionP = nullptr;
    CZQMarginServerConnection* m_MarginConnectionP = nullptr;
    uint32_t m_MarginAttempts = 0;
    uint32_t m_AuthAttempts = 0;
    bool m_AuthCloseExpected = false;
    bool m_MarginCloseExpected = false;
    std::string m_MarginHostName;
    CZQIPAddressList m_MarginAddresses;
    CZQIPAddressList m_AuthAddresses;
    CZQIPAddress m_AuthServerAddress;
    CZQIPAddress m_MarginServerAddress;
    uint32_t m_RedirectAddress = 0;
    ZQRESULT m_LastResult = ZQ_OK;
    void* m_HookHolderP = nullptr;
    void* m_TransportP = nullptr;
    void* m_HookValueP = nullptr;
    uint32_t m_FailoverValue = 0;
    // In secret storage: the password stays out of dumps.
    CZQSecretObject<ZQLoginCredentials> m_Credentials;
    int32_t m_WorldIndex = -1;
    ZQLoadedCharacter m_NewCharacter;
    CZQPelldockClient* m_PelldockClientP = nullptr;
    ZQSecretText m_PlaySessionId;
    uint8_t m_FirstLogin = 0;
    std::set<IZQLoginObserver*> m_Observers;
    CZQLoginSession* m_SessionP = nullptr;
    uint8_t m_CharacterCount = 0;
    AS_CharacterInfo* m_Characters[ZQ_MAX_LOGIN_LIST] = {};
    std::string m_CharacterWorldNames[ZQ_MAX_LOGIN_LIST];
    uint8_t m_SelectedCharacter = ZQ_NO_CHARACTER;
    uint8_t m_WorldCount = 0;
    AS_WorldInfo* m_Worlds[ZQ_MAX_LOGIN_LIST] = {};
    bool m_MarginSessionReady = false;
    uint32_t m_UDPSessionSecret = 0;
    ZQLoadedCharacter m_LoadedCharacter;
    ZQStringList m_ClientStrings;
    int32_t m_UDPSessionHandle = -1;

public:
    // Calls into the mediator from the engine's pump or a request, so that a Term asked for by an
    // observer inside one waits until the outermost call has finished with the states.
    class CCallScope
    {
    public:
        explicit CCallScope(CZQLoginMediator& mediator) : m_Mediator(mediator) { ++m_Mediator.m_CallDepth; }
        ~CCallScope();
        CCallScope(const CCallScope&) = delete;
        CCallScope& operator=(const CCallScope&) = delete;

    private:
        CZQLoginMediator& m_Mediator;
    };

private:
    int m_CallDepth = 0;
    bool m_TermPending = false;
    // Set while the operator client's Update runs: a blocking wait inside one of its callbacks
    // must not pump (or delete) the client under the outer call.
    bool m_PelldockUpdating = false;
    static bool IsTimedState(int stateId);
    // Now plus the seconds on the monotonic clock; 0 (none) for 0 seconds or less.
    static uint64_t DeadlineIn(int32_t seconds);
    void TimeOutRequest(int stateId);
    uint64_t m_RequestDeadlineMs = 0;
    uint64_t m_ConnectDeadlineMs = 0;

    // A client whose close was asked for when a new login needed one: deleted on the next update.
    CZQPelldockClient* m_RetiredPelldockClientP = nullptr;
    std::function<void()> m_PelldockWakeNotify;
    void DeleteRetiredPelldockClient();

    bool m_ManualRefresh = false;
    uint8_t m_LoadDigests[11][16] = {};
    // The lists are taken from the first accepted reply of an account (reset by Logout and Term).
    bool m_ListsTaken = false;
    CZQLoginPoster m_Poster;

    // The margin session key as last seen on the connection, kept after it has gone.
    CZQSecretBytes<16> m_MarginSessionKey;
    // Set when a logout wiped the key: a link still closing then no longer hands its key over.
    bool m_MarginKeyWiped = false;
    CZQCharacterParts m_CharacterParts;
    bool m_MarginReauthenticated = false;

    friend class CZQMarginServerConnection;
};

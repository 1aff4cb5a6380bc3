// CZQPelldockClient: the launcher's side of the operator's account-login service. It turns the
// API client's callbacks into the login mediator's results, events and state changes, keeps the
// operator session alive with touches until the play session is granted, and then asks to go.
// Everything runs inside UpdatePelldockClient on the thread that pumps the mediator.
#pragma once

#include <cstdint>
#include <string>

#include "libpelldockapi/client/pelldockapiclient.h"
#include "libzqbase/consolevar.h"
#include "libzqbase/zqresult.h"
#include "libzqcrypto/zqsecret.h"

class CZQLoginMediator;

extern CConsoleString g_PelldockHostsVar;
extern CConsoleInt g_PelldockConnectRetriesVar;
extern CConsoleInt g_PelldockTouchTimerVar;
extern CConsoleString g_NeverLoggedInURLVar;
extern CConsoleString g_AccountButtonURLVar;

// The namespace the login request names and the session type of a play request.
constexpr const char* ZQ_PELLDOCK_NAMESPACE = "QUENDAL";
constexpr uint32_t ZQ_PELLDOCK_PLAY_SESSION_TYPE = 16;
// The subscription kind of this game.
constexpr uint32_t ZQ_PELLDOCK_GAME_KIND = 10;

class CZQPelldockClient : public CPelldockApiClient
{
public:
    CZQPelldockClient(CZQLoginMediator* mediatorP, const char* hosts);
    ~CZQPelldockClient() override;

    void Update() override;
    void OnConnectionsOpened(const char* server, int count) override;
    void OnConnectionsClosed(const char* server, int count) override;
    void OnConnectionFailed(const char* server, int count) override;
    void OnLoginReply(uint32_t requestId, uint32_t result, const CPelldockAccountInfo* account, uint32_t accountValue,
                      const CPelldockSubscription* subscriptions, uint32_t subscriptionCount, const char* sessionId,
                      void* context) override;
    void OnPlayReply(uint32_t requestId, uint32_t result, const char* playSession, const CPelldockPlayInfo* info,
                     const CPelldockPlayExtra* extra, void* context) override;

    bool IsConnected() const { return m_OpenCount > 0; }
    int GetOpenCount() const { return m_OpenCount; }
    int GetFailureCount() const { return m_FailureCount; }
    const ZQSecretText& GetSessionId() const { return m_SessionId; }
    uint32_t GetTouchDeadline() const { return m_TouchDeadline; }
    bool IsCloseRequested() const { return m_CloseRequested != 0; }
    void RequestClose() { m_CloseRequested = 1; }
    // Milliseconds until Update has work of its own or of the API client's timers (touch,
    // request deadlines, the transport's resends and keep-alives), at most maxWaitMs.
    int GetNextUpdateDelayMs(int maxWaitMs);
    // Ends the operator session that a new login replaces; no more touches for it.
    void EndCurrentSession();
    // Gives the transport a bounded moment to send what is queued (the end-session message)
    // before the client and its connections go.
    void Flush();

private:
    // False once a new client has taken this one's place: what this one still hears is not the
    // login's business.
    bool IsCurrent() const;
    // Ends the login in state 0 with the result and error.
    void FailLogin(ZQRESULT result, int error);

    CZQLoginMediator* m_MediatorP;
    int32_t m_FailureCount = 0;
    int32_t m_OpenCount = 0;
    ZQSecretText m_SessionId;
    uint32_t m_TouchDeadline = 0;
    uint8_t m_CloseRequested = 0;
};

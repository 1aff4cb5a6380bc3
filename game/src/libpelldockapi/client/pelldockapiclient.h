// The operator login service's API client: the front end whose callbacks the
// launcher overrides, and the core that keeps the requests with their
// deadlines and dispatches the replies. Everything runs inside Update on the
// caller's thread; nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "libpelldockapi/messages/pelldockfield.h"

class CPelldockApiClient;
class CPelldockConnectionSet;

// Time given to a request before it is answered locally with RESULT_TIMEOUT.
constexpr uint32_t PELLDOCK_REQUEST_TIMEOUT_MS = 20000;
// How often the pending requests are checked for expiry.
constexpr uint32_t PELLDOCK_EXPIRY_CHECK_MS = 3000;
// Longest texts the requests take.
constexpr size_t PELLDOCK_MAX_NAME = 15;
constexpr size_t PELLDOCK_MAX_PASSWORD = 15;
constexpr size_t PELLDOCK_MAX_NAMESPACE = 64;
constexpr size_t PELLDOCK_MAX_SESSION_ID = 16;
constexpr uint32_t PELLDOCK_MAX_SESSION_TYPE = 26;
constexpr size_t PELLDOCK_MAX_CLIENT_NAME = 64;

class CPelldockClientCore
{
public:
    CPelldockClientCore(CPelldockApiClient* ownerP, const char* hosts, int keepAliveSeconds, int portAliveDelay);
    virtual ~CPelldockClientCore();
    CPelldockClientCore(const CPelldockClientCore&) = delete;
    CPelldockClientCore& operator=(const CPelldockClientCore&) = delete;

    virtual int GetKeepAliveSeconds() { return m_KeepAliveSeconds; }
    virtual int GetPortAliveDelay() { return m_PortAliveDelay; }
    // Kept for its slot; nothing asks for more than 0.
    virtual int GetReservedSetting() { return 0; }
    // Reliable data unacknowledged this long drops a connection.
    virtual int GetConnectTimeoutSeconds() { return 15; }
    // Called just before the front end's callbacks of the same name.
    virtual void OnConnectionsOpened(const char* server, int count);
    virtual void OnConnectionsClosed(const char* server, int count);
    virtual void OnConnectionFailed(const char* server, int count);
    // Parses a reply and calls the front end; false when the packet is not a
    // reply this client knows or is malformed (no callback then).
    virtual bool DispatchReply(const std::vector<uint8_t>& packet, void* context);
    // The callback for a reply that never came: RESULT_TIMEOUT, empty data.
    virtual void AnswerLocally(uint16_t replyMessageId, uint32_t requestId, void* context);

    uint32_t RequestLogin(const char* userName, const char* password, const char* nameSpace, void* context);
    uint32_t RequestPlay(const char* sessionId, uint32_t sessionType, void* context);
    void Touch(const char* sessionId);
    void EndSession(const char* sessionId);
    void Pump();
    // Milliseconds until Pump has work that no arriving datagram announces (transport timers,
    // connection attempts, a request's deadline), at most maxWaitMs; 0 when it has work now.
    int GetNextWaitMs(int maxWaitMs);
    // Called from another thread when a datagram arrives for a sleeping owner; null stops it.
    void SetWakeNotify(std::function<void()> notify);

    // For the connection set.
    const std::vector<std::string>& GetServers() const { return m_Servers; }
    int GetWantedConnections() const { return m_WantedConnections; }
    const std::string& GetApiVersion() const { return m_ApiVersion; }
    const std::string& GetClientName() const { return m_ClientName; }
    void QueuePacket(const uint8_t* data, size_t len);
    void NotifyOpened(const char* server, int count);
    void NotifyClosed(const char* server, int count);
    void NotifyFailed(const char* server, int count);

    // For tests and diagnostics.
    CPelldockConnectionSet* GetConnectionSet() { return m_SetP.get(); }
    size_t GetPendingCount() const { return m_Pending.size(); }

private:
    struct SPending
    {
        uint16_t replyMessageId;
        void* context;
        uint64_t deadline; // monotonic ms
    };

    uint32_t Submit(class CPelldockRequest& request, class CPelldockReply& reply, void* context);
    void SendSessionMessage(class CPelldockSessionMessage& message, const char* sessionId);

    CPelldockApiClient* m_OwnerP;
    std::string m_ApiVersion;
    std::string m_ClientName;
    std::vector<std::string> m_Servers;
    int m_WantedConnections = 1;
    int m_KeepAliveSeconds;
    int m_PortAliveDelay;
    std::unique_ptr<CPelldockConnectionSet> m_SetP;
    uint32_t m_NextRequestId = 1;
    std::set<uint16_t> m_ReplyIds;
    std::map<uint32_t, SPending> m_Pending;
    std::deque<std::vector<uint8_t>> m_ReceivedPackets;
    std::vector<uint32_t> m_Expired;
    uint64_t m_NextExpiryCheck = 0;
    bool m_Pumping = false;
    std::function<void()> m_WakeNotify;
};

// The front end. Subclasses override the callbacks; the bodies here do nothing.
class CPelldockApiClient
{
public:
    // No network activity until the first Update.
    CPelldockApiClient(const char* hosts, int keepAliveSeconds, int portAliveDelay);
    virtual ~CPelldockApiClient();
    CPelldockApiClient(const CPelldockApiClient&) = delete;
    CPelldockApiClient& operator=(const CPelldockApiClient&) = delete;

    // Services the connections, answers expired requests and dispatches replies.
    virtual void Update();
    // When the next Update has work: milliseconds, at most maxWaitMs (see
    // CPelldockClientCore::GetNextWaitMs). Arrivals are announced by the wake notify instead.
    int GetNextUpdateDelayMs(int maxWaitMs) { return m_CoreP->GetNextWaitMs(maxWaitMs); }
    // Has notify called, from another thread, when a datagram arrives; null stops it.
    void SetWakeNotify(std::function<void()> notify) { m_CoreP->SetWakeNotify(std::move(notify)); }
    // count: connections open now, the new one included.
    virtual void OnConnectionsOpened(const char* server, int count);
    // count: connections open before the closed one is taken off.
    virtual void OnConnectionsClosed(const char* server, int count);
    virtual void OnConnectionFailed(const char* server, int count);
    // subscriptions is null when the list is empty; sessionId is empty unless
    // result is 0.
    virtual void OnLoginReply(uint32_t requestId, uint32_t result, const CPelldockAccountInfo* account,
                              uint32_t accountValue, const CPelldockSubscription* subscriptions,
                              uint32_t subscriptionCount, const char* sessionId, void* context);
    virtual void OnPlayReply(uint32_t requestId, uint32_t result, const char* playSession,
                             const CPelldockPlayInfo* info, const CPelldockPlayExtra* extra, void* context);

    // Every request gets exactly one reply callback, from a later Update: the
    // service's answer, a validation refusal, or RESULT_TIMEOUT.
    uint32_t RequestLogin(const char* userName, const char* password, const char* nameSpace, void* context);
    uint32_t RequestPlay(const char* sessionId, uint32_t sessionType, void* context);
    // No reply; nothing is sent for an empty or over-long id or with no open connection.
    void Touch(const char* sessionId);
    void EndSession(const char* sessionId);

    CPelldockClientCore* GetCore() { return m_CoreP.get(); }

private:
    std::unique_ptr<CPelldockClientCore> m_CoreP;
};

// The connections of the API client to the service's servers: one attempt at a
// time until the wanted number is open, the service's connect handshake on
// each, and the round-robin choice of a connection for a send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "libpelldockapi/rudpmanager.h"

class CPelldockClientCore;
class CPelldockConnectionSet;

// Time given to a connection attempt, the transport's handshake and the
// service's each.
constexpr int PELLDOCK_CONNECT_TIMEOUT_MS = 4000;
// A server whose name does not resolve, or whose connection attempt failed, is not asked again
// sooner than this.
constexpr int PELLDOCK_RESOLVE_RETRY_MS = 1000;
// Most servers a host list may expand to.
constexpr size_t PELLDOCK_MAX_SERVERS = 64;

// The host list split at single spaces; two adjacent spaces give an empty entry.
std::vector<std::string> SplitPelldockHosts(const char* hosts);
// The usable "host:port" entries, port ranges "lo-hi" expanded, in order;
// ports 1 to 65535, at most PELLDOCK_MAX_SERVERS entries.
std::vector<std::string> ExpandPelldockServers(const std::vector<std::string>& entries);

// Watches one connection attempt: the service's handshake and its packets.
class CPelldockConnectionHandler : public CRudpHandler
{
public:
    CPelldockConnectionHandler(CPelldockConnectionSet& set, CRudpConnection* connectionP, int index);
    void OnRoutePacket(CRudpConnection* connectionP, const uint8_t* dataP, int length) override;
    void OnConnectComplete(CRudpConnection* connectionP) override;
    void OnTerminated(CRudpConnection* connectionP) override;
    void OnCrcReject(CRudpConnection*, const uint8_t*, int) override {}
    void OnPacketCorrupt(CRudpConnection*, const uint8_t*, int, int) override {}
    // Disconnects a connection still held (reason 14) without calling back.
    virtual ~CPelldockConnectionHandler();

    CRudpConnection* GetConnection() const { return m_ConnectionP; }
    // Monotonic ms when the transport's handshake finished (0: not yet).
    uint64_t GetConnectCompleteTime() const { return m_ConnectCompleteTime; }

private:
    CPelldockConnectionSet& m_Set;
    CRudpConnection* m_ConnectionP;
    int m_Index;
    uint64_t m_ConnectCompleteTime = 0;
};

class CPelldockConnectionSet
{
public:
    explicit CPelldockConnectionSet(CPelldockClientCore& core);
    ~CPelldockConnectionSet();
    CPelldockConnectionSet(const CPelldockConnectionSet&) = delete;
    CPelldockConnectionSet& operator=(const CPelldockConnectionSet&) = delete;

    // Lets the transport work, starts the next attempt, drops dead connections.
    void Service();
    // Milliseconds until Service has something to do that no arriving datagram announces: a
    // transport timer, the next attempt, a connection to give up; at most maxWaitMs.
    int GetNextWaitMs(int maxWaitMs);
    // Wakes a sleeping owner when a datagram arrives (CRudpManager::SetReceiveNotify).
    bool SetReceiveNotify(std::function<void()> notify);
    // Sends on the next open connection in turn (the first reliable channel);
    // false when none could take it.
    bool Send(const uint8_t* data, size_t len);

    int GetOpenCount() const { return m_OpenCount; }
    int GetInUse() const { return m_InUse; }
    int GetWantedConnections() const { return m_WantedConnections; }
    const std::vector<std::string>& GetServers() const { return m_Servers; }
    const CRudpParams& GetParams() const { return m_Params; }
    CRudpManager* GetManager() { return m_ManagerP; }

private:
    friend class CPelldockConnectionHandler;

    void TryNextServer(uint64_t now);
    void CheckHandlers(uint64_t now);
    // Bookkeeping when a handler lets its connection go.
    void OnHandlerEnded(int index);
    void OnHandshakeAccepted(int index);
    bool IsConnecting(int index) const { return m_Connecting.count(index) != 0; }
    bool IsOpen(int index) const { return m_Open.count(index) != 0; }

    CPelldockClientCore& m_Core;
    std::vector<std::string> m_Servers;
    int m_WantedConnections = 1;
    CRudpParams m_Params;
    CRudpManager* m_ManagerP = nullptr;
    std::vector<std::unique_ptr<CPelldockConnectionHandler>> m_Handlers;
    std::deque<int> m_Untried;
    std::vector<uint64_t> m_RetryAt; // per server: not tried again before this time
    std::set<int> m_Connecting;
    std::set<int> m_Open;
    std::deque<int> m_RoundRobin;
    int m_InUse = 0;
    int m_OpenCount = 0;
};

/*
 * Keeps the wanted number of connections open to a shuffled list of servers and spreads outgoing
 * messages over them. Service drives it: the transport runs first and calls the handlers, then one
 * new server may be tried, then stale connections are dropped. A server index sits in m_Untried,
 * m_Connecting or m_Open; the transport connecting is not enough to open it, since the service
 * must also accept the handshake. Handlers report back to the set, which keeps the counts and
 * tells the core, and received packets go to the core's queue.
 */
#include "libpelldockapi/client/pelldockconnectionset.h"

#include "libpelldockapi/client/pelldockapiclient.h"
#include "libpelldockapi/messages/pelldockmessages.h"
#include "libpelldockapi/rudpreliable.h"
#include "platform/clock/clock.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace {

// The transport channel of every service message: the first reliable one.
constexpr int kServiceChannel = 4;

// A port: digits only, 1 to 65535; 0 otherwise.
int ParsePort(const std::string& text)
{
    // Five digits at most keeps the sum far from overflow; 65536 still fits the length and is
    // refused at the end.
    if (text.empty() || text.size() > 5)
        return 0;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + (c - '0');
    }
    return value <= 65535 ? value : 0;
}

} // namespace

// Splits at each single space, so two in a row give an empty entry; ExpandPelldockServers drops it
// for having no colon.
std::vector<std::string> SplitPelldockHosts(const char* hosts)
{
    std::vector<std::string> entries;
    if (hosts == nullptr || *hosts == 0)
        return entries;
    std::string text(hosts);
    size_t start = 0;
    for (;;) {
        size_t space = text.find(' ', start);
        entries.push_back(text.substr(start, space == std::string::npos ? std::string::npos : space - start));
        if (space == std::string::npos)
            break;
        start = space + 1;
    }
    return entries;
}

// Turns "host:9000-9002" into three servers, one per port, and keeps "host:9000" as it is. Entries
// without a host or a valid port are skipped silently, and the list stops at PELLDOCK_MAX_SERVERS,
// even in the middle of a range.
std::vector<std::string> ExpandPelldockServers(const std::vector<std::string>& entries)
{
    std::vector<std::string> servers;
    for (const std::string& entry : entries) {
        if (servers.size() >= PELLDOCK_MAX_SERVERS)
            break;
        size_t colon = entry.find(':');
        if (colon == std::string::npos || colon == 0 || colon + 1 >= entry.size())
            continue;
        const std::string host = entry.substr(0, colon);
        const std::string port = entry.substr(colon + 1);
        size_t dash = port.find('-');
        if (dash == std::string::npos) {
            if (ParsePort(port) != 0)
                servers.push_back(entry);
            continue;
        }
        int lo = ParsePort(port.substr(0, dash));
        int hi = ParsePort(port.substr(dash + 1));
        // A reversed range such as 9002-9000 is dropped, not turned round. A second dash fails
        // too, as it lands in the upper port's text.
        if (lo == 0 || hi == 0 || lo > hi)
            continue;
        for (int p = lo; p <= hi && servers.size() < PELLDOCK_MAX_SERVERS; ++p)
            servers.push_back(host + ":" + std::to_string(p));
    }
    return servers;
}

// --- handler -------------------------------------------------------------------------------------

CPelldockConnectionHandler::CPelldockConnectionHandler(CPelldockConnectionSet& set, CRudpConnection* connectionP,
                                                       int index)
    : m_Set(set), m_ConnectionP(connectionP), m_Index(index)
{
    m_ConnectionP->SetHandler(this);
}

CPelldockConnectionHandler::~CPelldockConnectionHandler()
{
    if (CRudpConnection* c = m_ConnectionP) {
        // Cleared before the transport is touched, so a callback arriving during the release no
        // longer matches this handler's connection.
        m_ConnectionP = nullptr;
        c->SetHandler(nullptr);
        // Our reference is the last: releasing it ends the connection.
        c->Release();
    }
}

// The transport is up or has failed. On success the service's own handshake starts, and the time
// noted here limits how long CheckHandlers waits for its answer.
void CPelldockConnectionHandler::OnConnectComplete(CRudpConnection* connectionP)
{
    if (connectionP != m_ConnectionP)
        return;
    if (connectionP->GetStatus() != RUDP_STATUS_CONNECTED) {
        OnTerminated(connectionP);
        return;
    }
    m_ConnectCompleteTime = zqplatform::GetTickCount64();
    CPelldockConnectMessage hello(m_Set.m_Core.GetApiVersion(), m_Set.m_Core.GetClientName());
    CPelldockWriteStream stream;
    hello.Serialize(stream);
    connectionP->Send(kServiceChannel, stream.GetData(), int(stream.GetSize()));
}

void CPelldockConnectionHandler::OnRoutePacket(CRudpConnection* connectionP, const uint8_t* dataP, int length)
{
    if (connectionP != m_ConnectionP || length < int(PELLDOCK_MIN_PACKET_SIZE))
        return;
    uint16_t messageId = 0;
    // If the id cannot be read it stays 0 and the packet is queued anyway; Pump reads the id again
    // and skips it there.
    PeekPelldockMessageId(dataP, size_t(length), messageId);
    // Only the first connect reply counts; a later one changes nothing.
    if (messageId == PELLDOCK_MSG_CONNECT_REPLY && m_Set.IsConnecting(m_Index)) {
        CPelldockConnectReply reply;
        // A refusal or an unreadable reply counts as a failed attempt, so the server goes back in
        // the queue with a retry delay.
        if (!reply.Parse(dataP, size_t(length)) || reply.GetResult() != RESULT_SUCCESS) {
            OnTerminated(connectionP);
            return;
        }
        m_Set.OnHandshakeAccepted(m_Index);
        // A callback may have dropped the connection meanwhile.
        if (connectionP != m_ConnectionP)
            return;
    }
    m_Set.m_Core.QueuePacket(dataP, size_t(length));
}

// Ends the connection once: a second call finds no connection and returns. The handler object
// itself stays, since this may be running inside one of its own methods; CheckHandlers destroys it
// later.
void CPelldockConnectionHandler::OnTerminated(CRudpConnection*)
{
    CRudpConnection* c = m_ConnectionP;
    if (c == nullptr)
        return;
    m_ConnectionP = nullptr;
    c->SetHandler(nullptr);
    // Both values are read before OnHandlerEnded, which takes the index out of its set and lowers
    // the count.
    const bool wasOpen = !m_Set.IsConnecting(m_Index);
    const int openBefore = m_Set.m_OpenCount;
    m_Set.OnHandlerEnded(m_Index);
    const std::string server = m_Set.m_Servers[size_t(m_Index)];
    if (wasOpen)
        m_Set.m_Core.NotifyClosed(server.c_str(), openBefore);
    else
        m_Set.m_Core.NotifyFailed(server.c_str(), std::max(openBefore - 1, 0));
    // Released last, after the callbacks, so the connection outlives whatever they do.
    c->Release();
}

// --- set -----------------------------------------------------------------------------------------

CPelldockConnectionSet::CPelldockConnectionSet(CPelldockClientCore& core) : m_Core(core)
{
    m_Servers = ExpandPelldockServers(core.GetServers());
    // Never more than there are servers, but at least 1 even for an empty list, so the manager's
    // sizes below are not zero. With no servers, TryNextServer simply finds nothing to try.
    m_WantedConnections = std::max(std::min(core.GetWantedConnections(), int(m_Servers.size())), 1);

    m_Params.maxConnections = m_WantedConnections;
    m_Params.port = 0;
    m_Params.outgoingBufferSize = 0x40000;
    m_Params.incomingBufferSize = 0x40000;
    // Seconds become milliseconds here, while the port delay below is passed on as given.
    m_Params.keepAliveDelay = core.GetKeepAliveSeconds() * 1000;
    m_Params.portAliveDelay = core.GetPortAliveDelay();
    m_Params.hashTableSize = m_WantedConnections * 10;
    m_ManagerP = new CRudpManager(m_Params);

    // Clients spread over the servers: each shuffles its list once.
    const uint64_t seed = uint64_t(zqplatform::GetSystemTimeMs() / 1000) +
                          uint32_t(zqplatform::QueryPerformanceCounter());
    std::minstd_rand random(uint32_t(seed) ? uint32_t(seed) : 1u);
    // Each position swaps with a random one from 0 up to itself: with three servers, 1 picks from
    // 0 to 1, then 2 from 0 to 2.
    for (size_t i = 1; i < m_Servers.size(); ++i)
        std::swap(m_Servers[i], m_Servers[random() % (i + 1)]);

    // From here on a server is known by its index in the shuffled list, so m_Servers must not be
    // reordered or resized again.
    m_Handlers.resize(m_Servers.size());
    m_RetryAt.assign(m_Servers.size(), 0);
    for (size_t i = 0; i < m_Servers.size(); ++i)
        m_Untried.push_back(int(i));
}

CPelldockConnectionSet::~CPelldockConnectionSet()
{
    // Handlers go first: each detaches and releases its connection while the set still holds the
    // manager.
    m_Handlers.clear();
    if (m_ManagerP) {
        // The manager may outlive the set in held connections; its owner's wake-up goes now.
        m_ManagerP->SetReceiveNotify(nullptr);
        m_ManagerP->Release();
    }
}

bool CPelldockConnectionSet::SetReceiveNotify(std::function<void()> notify)
{
    return m_ManagerP && m_ManagerP->SetReceiveNotify(std::move(notify));
}

// Mirrors what Service does and returns the time to the earliest of its tasks. A new timed check
// in TryNextServer or CheckHandlers needs its counterpart here, or a sleeping caller wakes too
// late for it.
int CPelldockConnectionSet::GetNextWaitMs(int maxWaitMs)
{
    int64_t wait = m_ManagerP->GetNextWaitMs(maxWaitMs);
    const uint64_t now = zqplatform::GetTickCount64();
    auto until = [&](uint64_t due) { wait = std::min<int64_t>(wait, due > now ? int64_t(due - now) : 0); };
    // Retry times matter only while a connection is wanted; otherwise a past time in the queue
    // would keep the wait at 0.
    if (m_InUse < m_WantedConnections)
        for (int index : m_Untried)
            until(m_RetryAt[size_t(index)]);
    const int64_t unacknowledgedLimit = int64_t(m_Core.GetConnectTimeoutSeconds()) * 1000;
    for (size_t i = 0; i < m_Handlers.size(); ++i) {
        CPelldockConnectionHandler* h = m_Handlers[i].get();
        CRudpConnection* c = h ? h->GetConnection() : nullptr;
        if (c == nullptr)
            continue;
        // The checks of CheckHandlers, each due one millisecond past its limit.
        CRudpChannelStatus status;
        // With a limit of 15000 ms and an age of 14000, the wait is at most 1001 ms.
        if (c->GetChannelStatus(kServiceChannel, &status) && status.oldestUnacknowledgedAge > 0)
            wait = std::min<int64_t>(wait, std::max<int64_t>(unacknowledgedLimit - status.oldestUnacknowledgedAge + 1, 0));
        // A complete time of 0 means the transport itself is still connecting, and it was given
        // its own time limit in TryNextServer.
        if (IsConnecting(int(i)) && h->GetConnectCompleteTime() != 0)
            until(h->GetConnectCompleteTime() + uint64_t(PELLDOCK_CONNECT_TIMEOUT_MS) + 1);
    }
    return int(std::max<int64_t>(wait, 0));
}

void CPelldockConnectionSet::Service()
{
    m_ManagerP->GiveTime(50);
    const uint64_t now = zqplatform::GetTickCount64();
    TryNextServer(now);
    // The clock is read afresh because the attempt above and its callbacks take time of their own.
    CheckHandlers(zqplatform::GetTickCount64());
}

// Starts at most one attempt per call. m_InUse counts connecting and open servers together, so a
// pending attempt already takes up a wanted place.
void CPelldockConnectionSet::TryNextServer(uint64_t now)
{
    if (m_InUse >= m_WantedConnections)
        return;
    // The first server in the queue that may be asked now.
    auto it = std::find_if(m_Untried.begin(), m_Untried.end(), [&](int i) { return m_RetryAt[size_t(i)] <= now; });
    if (it == m_Untried.end())
        return;
    const int index = *it;
    m_Untried.erase(it);
    const std::string& server = m_Servers[size_t(index)];
    // ExpandPelldockServers let through only entries with a host, a colon and a valid port, so
    // neither the search nor atoi needs a check.
    const size_t colon = server.find(':');
    const std::string host = server.substr(0, colon);
    const int port = std::atoi(server.c_str() + colon + 1);
    CRudpConnection* c = m_ManagerP->EstablishConnection(host.c_str(), port, PELLDOCK_CONNECT_TIMEOUT_MS);
    // No connection was made, so m_InUse stays as it is; the server goes to the back of the queue
    // with a delay.
    if (c == nullptr) {
        m_Untried.push_back(index);
        m_RetryAt[size_t(index)] = now + PELLDOCK_RESOLVE_RETRY_MS;
        m_Core.NotifyFailed(server.c_str(), m_OpenCount);
        return;
    }
    // Recorded before the status test below, because OnTerminated looks in m_Connecting to tell a
    // failed attempt from a closed connection.
    m_Connecting.insert(index);
    ++m_InUse;
    m_Handlers[size_t(index)] = std::make_unique<CPelldockConnectionHandler>(*this, c, index);
    // The transport may already have given up on the address.
    if (c->GetStatus() == RUDP_STATUS_DISCONNECTED)
        m_Handlers[size_t(index)]->OnTerminated(c);
}

void CPelldockConnectionSet::CheckHandlers(uint64_t now)
{
    const int64_t unacknowledgedLimit = int64_t(m_Core.GetConnectTimeoutSeconds()) * 1000;
    for (size_t i = 0; i < m_Handlers.size(); ++i) {
        CPelldockConnectionHandler* h = m_Handlers[i].get();
        if (h == nullptr)
            continue;
        if (CRudpConnection* c = h->GetConnection()) {
            CRudpChannelStatus status;
            bool drop = c->GetStatus() == RUDP_STATUS_DISCONNECTED;
            if (!drop && c->GetChannelStatus(kServiceChannel, &status))
                drop = status.oldestUnacknowledgedAge > unacknowledgedLimit;
            // A server that never answers the service's handshake is given up like one that never connects.
            if (!drop && IsConnecting(int(i)) && h->GetConnectCompleteTime() != 0)
                drop = CRudpManager::Elapsed(now, h->GetConnectCompleteTime()) > PELLDOCK_CONNECT_TIMEOUT_MS;
            if (drop)
                h->OnTerminated(c);
        }
        // Also clears handlers that ended earlier, inside a transport callback, where destroying
        // them would have pulled the object from under its running method.
        if (m_Handlers[i] && m_Handlers[i]->GetConnection() == nullptr)
            m_Handlers[i].reset();
    }
}

void CPelldockConnectionSet::OnHandlerEnded(int index)
{
    // A connection that had been open gets no new delay. Its old retry time had passed when the
    // attempt began, so it can be tried again at once.
    if (m_Open.erase(index) != 0) {
        --m_OpenCount;
        --m_InUse;
    } else if (m_Connecting.erase(index) != 0) {
        --m_InUse;
        // A server that refuses or drops every attempt is asked no faster than one that does
        // not resolve.
        m_RetryAt[size_t(index)] = zqplatform::GetTickCount64() + PELLDOCK_RESOLVE_RETRY_MS;
    }
    m_RoundRobin.erase(std::remove(m_RoundRobin.begin(), m_RoundRobin.end(), index), m_RoundRobin.end());
    // Joins at the back so the others get their turn: with 0, 1 and 2 queued, a refusal by 0
    // leaves 1, 2, 0.
    m_Untried.push_back(index);
}

// The server moves from connecting to open, so m_InUse does not change. The callback comes last,
// when the connection is already in the rotation and Send can pick it.
void CPelldockConnectionSet::OnHandshakeAccepted(int index)
{
    m_Connecting.erase(index);
    m_Open.insert(index);
    m_RoundRobin.push_back(index);
    ++m_OpenCount;
    m_Core.NotifyOpened(m_Servers[size_t(index)].c_str(), m_OpenCount);
}

// Takes the front of the rotation and moves it to the back, so with 2, 0 this message goes to 2
// and the next to 0. Connections that are no longer up are passed over, each tried once. The first
// live one decides: if its send fails, no other is tried, and Submit answers the request locally.
bool CPelldockConnectionSet::Send(const uint8_t* data, size_t len)
{
    for (size_t tries = m_RoundRobin.size(); tries > 0; --tries) {
        const int index = m_RoundRobin.front();
        m_RoundRobin.pop_front();
        m_RoundRobin.push_back(index);
        CPelldockConnectionHandler* h = m_Handlers[size_t(index)].get();
        CRudpConnection* c = h ? h->GetConnection() : nullptr;
        if (c && c->GetStatus() == RUDP_STATUS_CONNECTED)
            return c->Send(kServiceChannel, data, int(len));
    }
    return false;
}

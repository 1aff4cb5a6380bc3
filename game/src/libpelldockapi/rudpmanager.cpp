/*
 * Runs the shared UDP socket for a set of connections. GiveTime reads datagrams and hands each to
 * the connection registered for its sender's address; datagrams from other senders can create a
 * connection, move one to a new address or draw an "unreachable" answer. The same call then serves
 * connections whose time has come, and each turn returns the wait that fixes its next one.
 * Outgoing datagrams pass through SendDatagram, where loss and a limited rate can be simulated.
 * The lookup tables hold plain pointers, so code that calls into a connection takes a reference
 * first and checks afterwards whether it still belongs to this manager.
 */
#include "libpelldockapi/rudpmanager.h"

#include "libpelldockapi/rudpwire.h"
#include "platform/clock/clock.h"
#include "platform/random/random.h"
#include "platform/sockets/zqwinsock.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

using namespace rudpwire;

// Gives 0 to 32767: two random bytes are joined high byte first and the top bit is cleared, so
// 0xFF, 0x01 becomes 0x7F01.
int RudpRand()
{
    uint8_t b[2] = {};
    zqplatform::CryptGenRandom(b, 2);
    return (int(b[0]) << 8 | b[1]) & 0x7FFF;
}

// Two 15-bit draws fill the halves, so bits 15 and 31 are always 0 and 30 bits vary.
uint32_t RudpRandomCode()
{
    uint32_t high = uint32_t(RudpRand());
    return high << 16 | uint32_t(RudpRand());
}

CRudpManager::CRudpManager(const CRudpParams& params) : m_Params(params)
{
    CRudpParams& p = m_Params;
    p.maxRawPacketSize = std::clamp(p.maxRawPacketSize, 64, 16384);
    // Must follow the clamp above, because a negative or too large hold size falls back to the
    // clamped packet size.
    if (p.maxDataHoldSize < 0 || p.maxDataHoldSize > p.maxRawPacketSize)
        p.maxDataHoldSize = p.maxRawPacketSize;
    if (p.pooledPacketSize < 0)
        p.pooledPacketSize = p.maxRawPacketSize;
    // GiveTime indexes the ring and takes a remainder by its size, so it needs at least one
    // buffer.
    p.receiveBufferCount = std::max(p.receiveBufferCount, 1);
    // OpenSocket reads the address as a C string; this guarantees its end.
    p.bindAddress[sizeof(p.bindAddress) - 1] = 0;
    p.crcBytes = std::clamp(p.crcBytes, 0, 4);
    if (p.encryptMethod1 < 0 || p.encryptMethod1 > 4)
        p.encryptMethod1 = 0;
    if (p.encryptMethod2 < 0 || p.encryptMethod2 > 4)
        p.encryptMethod2 = 0;

    m_Pool = std::make_shared<CRudpPacketPool>(p.pooledPacketSize, p.pooledPacketMax, p.pooledPacketInitial);
    // Seeds the wrap detection, so it has to come before the first call of Now().
    m_LastTick = zqplatform::GetTickCount();
    m_RingEmptyTime = Now();
    m_Ring.assign(size_t(p.receiveBufferCount), std::vector<uint8_t>(size_t(p.maxRawPacketSize)));
    m_AddressTable.resize(size_t(PrimeTableSize(p.hashTableSize)));
    m_CodeTable.resize(size_t(PrimeTableSize(std::max(p.hashTableSize / 5, 10))));

    zqsock::WSADATA data;
    // The result is kept so that the destructor calls WSACleanup only after a successful startup.
    m_WsaStarted = zqsock::WSAStartup(zqsock::MAKEWORD(1, 1), &data) == 0;
    OpenSocket();
}

// On failure m_Socket stays null and m_ErrorCode tells the stage: 1 for creating the socket, 2
// when no port could be bound. The manager still exists then, so users of m_Socket test it first.
void CRudpManager::OpenSocket()
{
    int error = 0;
    m_Socket = zqsock::CreateDatagramSocket(&error);
    if (!m_Socket) {
        m_ErrorCode = 1;
        return;
    }
    m_Socket->SetBufferSizes(m_Params.outgoingBufferSize, m_Params.incomingBufferSize);
    m_OriginalTtl = m_Socket->GetTimeToLive();

    uint32_t ip = 0;
    in_addr parsed{};
    // An empty or unparsable address leaves ip at 0, which binds to all local interfaces.
    if (m_Params.bindAddress[0] != 0 && inet_pton(AF_INET, m_Params.bindAddress, &parsed) == 1)
        ip = parsed.s_addr;

    int count = m_Params.portRange > 0 ? m_Params.portRange : 1;
    // Starts at a random place in the range and wraps round, trying each port at most once. With
    // port 6000, range 10 and start 7 the order is 6007, 6008, 6009, 6000 and so on to 6006.
    int start = m_Params.portRange > 0 ? RudpRand() % count : 0;
    for (int i = 0; i < count; ++i) {
        int port = m_Params.port + (start + i) % count;
        if (port < 0 || port > 65535)
            continue;
        if (m_Socket->Bind(ip, uint16_t(port)) == 0) {
            uint32_t boundIp = 0;
            // Reads the port back from the socket, since binding to port 0 lets the system choose
            // one.
            m_Socket->GetLocalAddress(&boundIp, &m_LocalPort);
            return;
        }
    }
    m_Socket.reset();
    m_ErrorCode = 2;
}

CRudpManager::~CRudpManager()
{
    // Every connection ends with reason 4; ones still held elsewhere outlive us without a manager.
    std::vector<CRudpConnection*> all = m_Connections;
    // These references keep the pointers in the copied list valid until the last loop, whatever
    // Disconnect releases on the way.
    for (CRudpConnection* c : all)
        c->AddRef();
    for (CRudpConnection* c : all)
        c->Disconnect(0, RUDP_REASON_MANAGER_DELETED);
    for (CRudpConnection* c : all)
        c->Release();
    std::vector<CRudpConnection*> pending;
    // Emptying the member first means a Release that reaches back into the manager cannot change
    // the list being walked.
    pending.swap(m_ReleasePending);
    for (CRudpConnection* c : pending)
        c->Release();
    if (m_Socket && m_Params.closeDelay > 0)
        zqplatform::Sleep(uint32_t(m_Params.closeDelay));
    m_Socket.reset();
    if (m_WsaStarted)
        zqsock::WSACleanup();
}

// At 0 the manager is already deleted, so a caller may touch no member after giving up its own
// reference.
int CRudpManager::Release()
{
    if (--m_RefCount > 0)
        return m_RefCount;
    delete this;
    return 0;
}

// Extends the 32-bit millisecond tick to 64 bits by counting wraps: after 0xFFFFFFF0 a tick of
// 0x10 gives 0x100000010, 32 ms later. A wrap is noticed only if this runs at least once in each
// tick period of about 49 days.
uint64_t CRudpManager::Now()
{
    uint32_t tick = zqplatform::GetTickCount();
    if (tick < m_LastTick)
        ++m_Wraps;
    m_LastTick = tick;
    return m_Wraps << 32 | tick;
}

// Returns 0 when then lies ahead of now, which the unsigned subtraction would turn into a huge
// value. The cap keeps results within the range of an int.
int64_t CRudpManager::Elapsed(uint64_t now, uint64_t then)
{
    if (now <= then)
        return 0;
    return int64_t(std::min<uint64_t>(now - then, 2000000000));
}

size_t CRudpManager::AddressSlot(uint32_t ip, uint16_t port) const
{
    return size_t((ip ^ port) & 0x7FFFFFFF) % m_AddressTable.size();
}

CRudpConnection* CRudpManager::FindByAddress(uint32_t ip, uint16_t port)
{
    for (CRudpConnection* c : m_AddressTable[AddressSlot(ip, port)])
        if (c->m_Ip == ip && c->m_Port == port)
            return c;
    return nullptr;
}

CRudpConnection* CRudpManager::FindByCode(uint32_t connectCode, uint32_t encryptCode)
{
    // A negotiating connection is passed over: one opened from this side starts with encrypt code
    // 0, so its pair of codes is not yet complete.
    for (CRudpConnection* c : m_CodeTable[connectCode % m_CodeTable.size()])
        if (c->m_ConnectCode == connectCode && c->m_EncryptCode == encryptCode &&
            c->m_Status != RUDP_STATUS_NEGOTIATING)
            return c;
    return nullptr;
}

// The address and connect code must be set before this call, because the table slots are computed
// from them. No reference is taken.
void CRudpManager::AddConnection(CRudpConnection* c)
{
    m_Connections.push_back(c);
    m_AddressTable[AddressSlot(c->m_Ip, c->m_Port)].push_back(c);
    m_CodeTable[c->m_ConnectCode % m_CodeTable.size()].push_back(c);
}

namespace {
void Erase(std::vector<CRudpConnection*>& list, CRudpConnection* c)
{
    auto it = std::find(list.begin(), list.end(), c);
    if (it != list.end())
        list.erase(it);
}
} // namespace

// The address and connect code must still be those the connection was filed under; otherwise its
// pointer would stay behind in another slot.
void CRudpManager::RemoveConnection(CRudpConnection* c)
{
    Erase(m_Connections, c);
    Erase(m_AddressTable[AddressSlot(c->m_Ip, c->m_Port)], c);
    Erase(m_CodeTable[c->m_ConnectCode % m_CodeTable.size()], c);
    Unschedule(c);
}

void CRudpManager::MoveConnection(CRudpConnection* c, uint32_t ip, uint16_t port)
{
    // The old slot is computed from the old address, so the entry has to go before the fields
    // change. The code table needs no update, as the connect code stays the same.
    Erase(m_AddressTable[AddressSlot(c->m_Ip, c->m_Port)], c);
    c->m_Ip = ip;
    c->m_Port = port;
    m_AddressTable[AddressSlot(ip, port)].push_back(c);
}

// Without the priority queue only the earliest time asked for is kept, and a round then serves all
// connections. Otherwise a connection has at most one entry in the queue.
void CRudpManager::Schedule(CRudpConnection* c, uint64_t when)
{
    if (m_Params.avoidPriorityQueue) {
        m_NextRoundTime = std::min(m_NextRoundTime, when);
        return;
    }
    if (c->m_Scheduled && c->m_ServiceTime == when)
        return; // every datagram received schedules its connection now
    // The entry is found by its time and pointer together, so it must be erased before
    // m_ServiceTime is overwritten.
    Unschedule(c);
    c->m_ServiceTime = when;
    c->m_Scheduled = true;
    m_Schedule.insert({when, c});
}

void CRudpManager::Unschedule(CRudpConnection* c)
{
    if (c->m_Scheduled) {
        m_Schedule.erase({c->m_ServiceTime, c});
        c->m_Scheduled = false;
    }
}

// Holds one reference per connection until GiveTime finds it disconnected or the manager is
// destroyed. A repeated call adds none, matching the single Release.
void CRudpManager::AddReleasePending(CRudpConnection* c)
{
    if (std::find(m_ReleasePending.begin(), m_ReleasePending.end(), c) != m_ReleasePending.end())
        return;
    c->AddRef();
    m_ReleasePending.push_back(c);
}

// Returns null if the connection limit is reached, the host or port is unusable, the name does not
// resolve, or the address already has a connection. On success the caller owns one reference.
CRudpConnection* CRudpManager::EstablishConnection(const char* host, int port, int timeoutMs)
{
    if (int(m_Connections.size()) >= m_Params.maxConnections || host == nullptr || port <= 0 || port > 65535)
        return nullptr;
    uint32_t ip = 0;
    in_addr parsed{};
    if (inet_pton(AF_INET, host, &parsed) == 1) {
        ip = parsed.s_addr;
    } else {
        std::vector<uint32_t> addresses;
        if (!zqsock::GetHostAddresses(host, addresses) || addresses.empty())
            return nullptr;
        ip = addresses.front();
    }
    if (FindByAddress(ip, uint16_t(port)))
        return nullptr;

    // Keeps the manager alive across c->GiveTime(), even if that call leads to other references
    // being dropped.
    AddRef();
    auto* c = new CRudpConnection(this, ip, uint16_t(port), timeoutMs);
    c->m_ConnectCode = RudpRandomCode();
    c->AddRef(); // the caller's
    AddConnection(c);
    uint64_t now = Now();
    int wait = c->GiveTime();
    // The first turn may already have ended the connection, which must then not return to the
    // schedule.
    if (c->m_ManagerP == this)
        Schedule(c, now + uint64_t(wait) + 5);
    Release();
    return c;
}

bool CRudpManager::SimulatedLoss(int percent)
{
    // The remainder runs from 0 to 99, so 30 loses the values 0 to 29, 100 loses everything and 0
    // draws no random number.
    return percent > 0 && RudpRand() % 100 < percent;
}

void CRudpManager::SendDatagram(uint32_t ip, uint16_t port, const uint8_t* data, int length, bool portAlive)
{
    if (SimulatedLoss(m_Params.simulateOutgoingLossPercent))
        return;
    if (!m_Socket) {
        ++m_Stats.sendErrors;
        return;
    }
    // Port-alive datagrams bypass the paced queue, whose entries carry no time-to-live.
    if (m_Params.simulateOutgoingBytesPerSecond > 0 && !portAlive) {
        auto key = std::make_pair(ip, port);
        // A datagram that would exceed a limit is dropped without counting as an error; a limit of
        // 0 means none. With a limit of 4000 and 3500 bytes queued, 500 more fit but 600 do not.
        if (m_Params.simulateOutgoingQueueBytes > 0 &&
            m_PacedBytes + size_t(length) > size_t(m_Params.simulateOutgoingQueueBytes))
            return;
        if (m_Params.simulateDestinationQueueBytes > 0 &&
            m_PacedPerDestination[key] + size_t(length) > size_t(m_Params.simulateDestinationQueueBytes))
            return;
        // The bytes are copied because the caller may reuse its buffer before the datagram's turn
        // comes.
        m_Paced.push_back({ip, port, std::vector<uint8_t>(data, data + length)});
        m_PacedBytes += size_t(length);
        m_PacedPerDestination[key] += size_t(length);
        return;
    }
    int error = 0;
    if (portAlive)
        m_Socket->SetTimeToLive(5);
    int sent = m_Socket->SendTo(data, length, ip, port, &error);
    if (portAlive && m_OriginalTtl > 0)
        m_Socket->SetTimeToLive(m_OriginalTtl);
    if (sent < 0) {
        ++m_Stats.sendErrors;
        return;
    }
    ++m_Stats.packetsSent;
    m_Stats.bytesSent += uint64_t(length);
}

// Sends at most one datagram per call.
void CRudpManager::SendPaced(uint64_t now)
{
    if (m_Paced.empty() || now < m_NextPacedTime || !m_Socket)
        return;
    PacedDatagram d = std::move(m_Paced.front());
    m_Paced.pop_front();
    m_PacedBytes -= d.data.size();
    auto key = std::make_pair(d.ip, d.port);
    if ((m_PacedPerDestination[key] -= d.data.size()) == 0)
        m_PacedPerDestination.erase(key);
    int error = 0;
    if (m_Socket->SendTo(d.data.data(), int(d.data.size()), d.ip, d.port, &error) < 0) {
        ++m_Stats.sendErrors;
    } else {
        ++m_Stats.packetsSent;
        m_Stats.bytesSent += d.data.size();
    }
    // Spaces datagrams by size, failed sends included: 500 bytes at 1000 bytes per second hold the
    // next one back for 500 ms. The queue is filled only while the rate is above 0, so the divisor
    // is not 0.
    m_NextPacedTime = now + d.data.size() * 1000 / uint64_t(m_Params.simulateOutgoingBytesPerSecond);
}

// Returns true if a datagram was read, even one that the simulated loss then discarded.
bool CRudpManager::GiveTime(int maxReceiveMs, bool serveConnections)
{
    AddRef();
    ++m_Stats.serviceCalls;
    uint64_t start = Now();
    bool received = false;
    while (m_Socket) {
        uint64_t now = Now();
        if (now < m_NextReceiveTime)
            break;
        std::vector<uint8_t>& buffer = m_Ring[m_RingNext];
        // The index moves on before the datagram is processed, so a nested call from a handler
        // reads into another buffer if the ring has more than one.
        m_RingNext = (m_RingNext + 1) % m_Ring.size();
        uint32_t ip = 0;
        uint16_t port = 0;
        int error = 0;
        int n = m_Socket->RecvFrom(buffer.data(), int(buffer.size()), &ip, &port, &error);
        if (n < 0) {
            // The socket reports an ICMP error for an earlier send this way. It concerns one peer,
            // so reading goes on.
            if (error == zqsock::WSAECONNRESET) {
                OnIcmpNotice(ip, port);
                continue;
            }
            if (error == zqsock::WSAEWOULDBLOCK)
                m_RingEmptyTime = Now();
            else if (error == zqsock::WSAEMSGSIZE)
                ++m_Stats.oversizedDatagrams;
            break;
        }
        received = true;
        if (!SimulatedLoss(m_Params.simulateIncomingLossPercent)) {
            if (m_Params.simulateIncomingBytesPerSecond > 0)
                m_NextReceiveTime = now + uint64_t(n) * 1000 / uint64_t(m_Params.simulateIncomingBytesPerSecond);
            ++m_Stats.packetsReceived;
            m_Stats.bytesReceived += uint64_t(n);
            ProcessDatagram(buffer.data(), n, ip, port);
        }
        // Checked after reading, so even a limit of 0 lets datagrams through until the clock has
        // moved on.
        if (Elapsed(Now(), start) > maxReceiveMs)
            break;
    }
    if (serveConnections) {
        ServeConnections(Now());
        // Finished connections leave the list before any is released, because a Release may run
        // code that changes m_ReleasePending and would invalidate the iterator.
        std::vector<CRudpConnection*> done;
        for (auto it = m_ReleasePending.begin(); it != m_ReleasePending.end();) {
            if ((*it)->m_Status == RUDP_STATUS_DISCONNECTED) {
                done.push_back(*it);
                it = m_ReleasePending.erase(it);
            } else {
                ++it;
            }
        }
        for (CRudpConnection* c : done)
            c->Release();
        SendPaced(Now());
    }
    // This may delete the manager, so only a local value is returned after it.
    Release();
    return received;
}

uint64_t CRudpManager::NextServiceTime() const
{
    if (m_Params.avoidPriorityQueue)
        return m_Connections.empty() ? UINT64_MAX : m_NextRoundTime;
    return m_Schedule.empty() ? UINT64_MAX : m_Schedule.begin()->first;
}

// Times already past are raised to now, so the result is never negative: at 1000 with a maximum of
// 50, service due at 1020 gives 20, and a paced datagram due at 990 gives 0.
int CRudpManager::GetNextWaitMs(int maxWaitMs)
{
    const uint64_t now = Now();
    uint64_t deadline = now + uint64_t(std::max(maxWaitMs, 0));
    deadline = std::min(deadline, std::max(NextServiceTime(), now));
    if (!m_Paced.empty())
        deadline = std::min(deadline, std::max(m_NextPacedTime, now));
    // Reception held back by the simulated rate resumes then.
    if (m_NextReceiveTime > now)
        deadline = std::min(deadline, m_NextReceiveTime);
    return int(deadline - now);
}

bool CRudpManager::SetReceiveNotify(std::function<void()> notify)
{
    return m_Socket && m_Socket->SetReadableNotify(std::move(notify));
}

// Sleeps until a datagram arrives or the earliest deadline, then does one full turn. An overdue
// service time can put the deadline before now, hence the comparison ahead of the unsigned
// subtraction.
bool CRudpManager::Service(int maxWaitMs)
{
    uint64_t now = Now();
    uint64_t deadline = now + uint64_t(std::max(maxWaitMs, 0));
    deadline = std::min(deadline, NextServiceTime());
    if (!m_Paced.empty())
        deadline = std::min(deadline, std::max(m_NextPacedTime, now));
    if (deadline > now && m_Socket) {
        if (now < m_NextReceiveTime) {
            // Reception is held back by the simulated rate: nothing may be read before then.
            zqplatform::Sleep(uint32_t(std::min(deadline, m_NextReceiveTime) - now));
        } else {
            m_Socket->WaitReadable(int(std::min<uint64_t>(deadline - now, INT32_MAX)));
        }
    }
    return GiveTime(0, true);
}

void CRudpManager::ServeConnections(uint64_t roundTime)
{
    std::vector<CRudpConnection*> due;
    if (m_Params.avoidPriorityQueue) {
        due = m_Connections;
    } else {
        // All due connections are taken out before the first is served, so one rescheduled during
        // the round waits for a later round.
        while (!m_Schedule.empty() && m_Schedule.begin()->first <= roundTime) {
            CRudpConnection* c = m_Schedule.begin()->second;
            Unschedule(c);
            due.push_back(c);
        }
    }
    // Serving one connection may end another in the list; the references keep those pointers valid
    // for the ownership check.
    for (CRudpConnection* c : due)
        c->AddRef();
    if (m_Params.avoidPriorityQueue)
        m_NextRoundTime = UINT64_MAX; // rounds below lower it again
    for (CRudpConnection* c : due) {
        if (c->m_ManagerP != this)
            continue;
        int wait = c->GiveTime();
        if (c->m_ManagerP != this)
            continue;
        // Always later than roundTime, so a connection cannot be due again within the same round.
        // A wait of 20 at time 1000 gives 1025.
        uint64_t next = std::max(Now() + uint64_t(wait) + 5, roundTime + 1);
        Schedule(c, next);
    }
    for (CRudpConnection* c : due)
        c->Release();
}

void CRudpManager::ProcessDatagram(uint8_t* data, int length, uint32_t ip, uint16_t port)
{
    // Dropped before the lookup, so it neither reaches a connection nor draws an "unreachable"
    // answer.
    if (length >= 2 && data[0] == 0 && data[1] == TYPE_PORT_ALIVE)
        return;
    if (CRudpConnection* c = FindByAddress(ip, port)) {
        c->AddRef();
        c->OnDatagram(data, length);
        c->Release();
        return;
    }
    ProcessUnknownSender(data, length, ip, port);
}

// A connect request that cannot be accepted, for lack of a handler or a free place, falls through
// to the "unreachable" answer at the end.
void CRudpManager::ProcessUnknownSender(uint8_t* data, int length, uint32_t ip, uint16_t port)
{
    bool protocol = length >= 2 && data[0] == 0;
    int type = protocol ? data[1] : -1;

    // The 14 bytes are a zero byte, the type, and three 32-bit values: version at 2, connect code
    // at 6 and packet size at 10.
    if (type == TYPE_CONNECT && length >= 14 && m_Params.handler != nullptr &&
        int(m_Connections.size()) < m_Params.maxConnections) {
        // Limited while still unsigned, so a huge value cannot turn negative in the int. The
        // smaller of both sides' sizes is used: 512 here and 1460 there give 512.
        int peerMaxRaw = int(std::min<uint32_t>(Get32(data + 10), 16384));
        int maxRaw = std::min(m_Params.maxRawPacketSize, peerMaxRaw);
        if (maxRaw < 64)
            return; // too small to carry anything: not a peer we can talk to
        AddRef();
        auto* c = new CRudpConnection(this, ip, port, 0);
        c->m_Accepted = true;
        c->m_ProtocolVersion = int(Get32(data + 2));
        c->m_ConnectCode = Get32(data + 6);
        c->m_EncryptCode = RudpRandomCode();
        c->m_CrcBytes = m_Params.crcBytes;
        c->m_EncryptMethod1 = m_Params.encryptMethod1;
        c->m_EncryptMethod2 = m_Params.encryptMethod2;
        c->m_MaxRawPacketSize = maxRaw;
        c->m_Status = RUDP_STATUS_CONNECTED;
        c->SetupScrambling();
        AddConnection(c);
        c->AddRef(); // held while the handler decides
        m_Params.handler->OnConnectRequest(c);
        // One reference is the one taken above; a count of 1 means the handler kept none, which
        // refuses the connection.
        if (c->GetRefCount() <= 1) {
            c->Disconnect(0, RUDP_REASON_APPLICATION_DROPPED);
        } else if (c->m_ManagerP == this) {
            c->OnDatagram(data, length); // answers with the confirm
            if (c->m_ManagerP == this)
                Schedule(c, Now());
        }
        c->Release();
        Release();
        return;
    }
    if (type == TYPE_REMAP) {
        // A remap that matches nothing gets no answer, so two sides that both lost their state
        // cannot keep answering each other.
        if (m_Params.allowPortRemap && length >= 10) {
            CRudpConnection* c = FindByCode(Get32(data + 2), Get32(data + 6));
            // Both codes must match. A new port on the same IP address is enough, while a new IP
            // address needs allowAddressRemap as well.
            if (c && (c->m_Ip == ip || m_Params.allowAddressRemap) && !FindByAddress(ip, port)) {
                MoveConnection(c, ip, port);
                c->AddRef();
                c->OnDatagram(data, length);
                c->Release();
            }
        }
        return;
    }
    // Answering these would let two sides without a connection send "unreachable" back and forth
    // endlessly.
    if (type == TYPE_UNREACHABLE || type == TYPE_TERMINATE)
        return;
    if (m_Params.replyUnreachable && m_Socket) {
        uint8_t answer[2] = {0, TYPE_UNREACHABLE};
        SendDatagram(ip, port, answer, 2, false);
    }
}

// A notice for an address without a connection is only counted.
void CRudpManager::OnIcmpNotice(uint32_t ip, uint16_t port)
{
    ++m_Stats.icmpErrors;
    if (CRudpConnection* c = FindByAddress(ip, port)) {
        c->AddRef();
        c->OnIcmpError();
        c->Release();
    }
}

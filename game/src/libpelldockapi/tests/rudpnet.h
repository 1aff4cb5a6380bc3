// An in-memory datagram network with virtual time for transport tests: the seam sits at the socket
// calls, so loss, duplication, reordering, truncation, port-unreachable notices and a changed
// source port can be arranged by seed and by hand.
#pragma once

#include "platform/clock/clock.h"
#include "platform/random/random.h"
#include "platform/sockets/zqdatagram.h"
#include "platform/sockets/zqwinsock.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace rudptest {

// Every socket shares this address, in network byte order, so ports alone tell endpoints apart;
// Bind and SendTo ignore the ip passed to them.
inline uint32_t Loopback() { return htonl(0x7F000001); }

// Predictable bytes for the random seam.
class CSeededRandom : public zqplatform::IZQRandomSource
{
public:
    explicit CSeededRandom(uint32_t seed) : m_Engine(seed) {}
    bool Generate(uint8_t* bufferP, size_t size) override
    {
        // One engine draw per byte, keeping its low 8 bits, so the sequence depends on the bytes
        // asked for so far and not on how calls split them.
        for (size_t i = 0; i < size; ++i)
            bufferP[i] = uint8_t(m_Engine());
        return true;
    }

private:
    std::mt19937 m_Engine;
};

// Logged by SendTo before faults are applied, so lost datagrams appear too, a duplicated one
// appears once, and data is never the truncated form.
struct CSentDatagram
{
    uint64_t time;
    uint16_t fromPort; // the sending socket's own port
    uint16_t toPort;
    std::vector<uint8_t> data;
    int ttl;
};

class CMemoryNetwork;

class CMemorySocket : public zqsock::IZQDatagramSocket
{
public:
    // The network must outlive its sockets: the destructor takes a bound socket out of the
    // network's maps.
    explicit CMemorySocket(CMemoryNetwork* netP) : m_NetP(netP) {}
    ~CMemorySocket() override;
    int Bind(uint32_t ip, uint16_t port) override;
    void SetBufferSizes(int, int) override {}
    int GetTimeToLive() override { return m_Ttl; }
    bool SetTimeToLive(int ttl) override { m_Ttl = ttl; return true; }
    int SendTo(const void* data, int length, uint32_t ip, uint16_t port, int* errorP) override;
    int RecvFrom(void* buffer, int capacity, uint32_t* ipP, uint16_t* portP, int* errorP) override;
    // Waiting moves virtual time on to the next arrival or to the timeout.
    bool WaitReadable(int timeoutMs) override;
    bool GetLocalAddress(uint32_t* ipP, uint16_t* portP) override
    {
        *ipP = Loopback();
        *portP = m_Port;
        return m_Port != 0;
    }

    // One pending arrival. It may lie in the future: RecvFrom passes over it until virtual time
    // reaches at.
    struct Entry
    {
        uint64_t at;
        uint64_t order;
        // An unreachable notice instead of data; fromPort is then the port that could not be
        // reached.
        bool icmp;
        uint16_t fromPort;
        std::vector<uint8_t> data;
    };
    CMemoryNetwork* m_NetP;
    uint16_t m_Port = 0;
    uint16_t m_SourcePort = 0; // what receivers see (a NAT may change it)
    int m_Ttl = 64;
    std::vector<Entry> m_Inbox;
};

// Percentages are compared with a draw from 0 to 99, so 100 hits every time. A zero skips the
// draw, so an unused fault does not shift the random sequence of the others. reorderMaxMs must be
// above 0 when reordering is on, as it is a divisor.
struct CFaults
{
    int lossPercent = 0;
    int duplicatePercent = 0;
    int reorderPercent = 0;   // delayed by up to reorderMaxMs
    int reorderMaxMs = 40;
    int truncatePercent = 0;  // cut to a random shorter length
    int latencyMs = 5;
};

class CMemoryNetwork : public zqsock::IZQDatagramFactory
{
public:
    // The random seam gets an engine of its own, so bytes drawn by the transport do not change
    // which datagrams are lost or delayed.
    explicit CMemoryNetwork(uint32_t seed = 1) : m_Engine(seed), m_Random(seed * 7 + 1)
    {
        m_PreviousFactory = zqsock::SetDatagramFactory(this);
        m_PreviousRandom = zqplatform::SetRandomSource(&m_Random);
        m_PreviousClock = zqplatform::SetClock(&m_Clock);
    }
    ~CMemoryNetwork() override
    {
        // Puts back what the constructor replaced, so networks that overlap must be destroyed in
        // reverse order of creation.
        zqsock::SetDatagramFactory(m_PreviousFactory);
        zqplatform::SetRandomSource(m_PreviousRandom);
        zqplatform::SetClock(m_PreviousClock);
    }

    std::unique_ptr<zqsock::IZQDatagramSocket> Create(int*) override
    {
        return std::make_unique<CMemorySocket>(this);
    }

    uint64_t Now() { return m_Clock.TickCount64(); }
    void Advance(uint64_t ms) { m_Clock.Advance(ms); }

    // Faults apply to datagrams sent from the given port (0: every sender).
    void SetFaults(const CFaults& f, uint16_t fromPort = 0) { m_Faults[fromPort] = f; }
    // Datagrams from the socket bound to port appear from newSourcePort; answers to it reach it.
    void ChangeSourcePort(uint16_t port, uint16_t newSourcePort)
    {
        // port is the bound port, even after an earlier change, and a socket must be bound there.
        CMemorySocket* s = m_Bound[port];
        m_Aliases.erase(s->m_SourcePort);
        s->m_SourcePort = newSourcePort;
        if (newSourcePort != port)
            m_Aliases[newSourcePort] = s;
    }
    // Stops delivering to a port (the program behind it went away); senders get a notice.
    void Unplug(uint16_t port) { m_Unplugged[port] = true; }
    void SetIcmpNotices(bool on) { m_IcmpNotices = on; }

    std::vector<CSentDatagram> m_Sent;

    // Internals of the sockets.
    CMemorySocket* Find(uint16_t port)
    {
        // Tested on the port as addressed, before aliases: unplugging a bound port does not stop
        // datagrams sent to its alias.
        if (m_Unplugged[port])
            return nullptr;
        auto a = m_Aliases.find(port);
        if (a != m_Aliases.end())
            return a->second;
        auto b = m_Bound.find(port);
        // Once the source port has changed, the bound port no longer answers: with 7000 changed to
        // 9000, Find(9000) gives the socket and Find(7000) gives null.
        if (b == m_Bound.end() || b->second->m_SourcePort != port)
            return nullptr;
        return b->second;
    }
    int Chance() { return int(m_Engine() % 100); }

    std::mt19937 m_Engine;
    CSeededRandom m_Random;
    // Starts ten virtual seconds before 2^32 ms, so longer tests cross the point where a tick
    // count cut to 32 bits wraps.
    zqplatform::CZQManualClock m_Clock{0x100000000ull - 10000};
    std::map<uint16_t, CMemorySocket*> m_Bound;
    std::map<uint16_t, CMemorySocket*> m_Aliases;
    std::map<uint16_t, CFaults> m_Faults;
    std::map<uint16_t, bool> m_Unplugged;
    bool m_IcmpNotices = true;
    uint16_t m_NextPort = 40000;
    // Shared by all sockets, so arrivals due at the same millisecond are read in the order they
    // were sent.
    uint64_t m_Order = 0;

private:
    zqsock::IZQDatagramFactory* m_PreviousFactory;
    zqplatform::IZQRandomSource* m_PreviousRandom;
    zqplatform::IZQClock* m_PreviousClock;
};

inline CMemorySocket::~CMemorySocket()
{
    if (m_Port != 0) {
        m_NetP->m_Bound.erase(m_Port);
        m_NetP->m_Aliases.erase(m_SourcePort);
    }
}

inline int CMemorySocket::Bind(uint32_t, uint16_t port)
{
    if (port == 0)
        port = m_NetP->m_NextPort++;
    // Checked before any member is set, so a failed bind leaves the socket as it was.
    if (m_NetP->m_Bound.count(port))
        return zqsock::WSAEADDRINUSE;
    m_Port = m_SourcePort = port;
    m_NetP->m_Bound[port] = this;
    return 0;
}

inline int CMemorySocket::SendTo(const void* data, int length, uint32_t, uint16_t port, int*)
{
    CMemoryNetwork& n = *m_NetP;
    uint64_t now = n.Now();
    const auto* b = static_cast<const uint8_t*>(data);
    n.m_Sent.push_back({now, m_Port, port, std::vector<uint8_t>(b, b + length), m_Ttl});
    if (m_Ttl < 10)
        return length; // dies on the way, as a port-alive should
    // A port's own entry replaces the one for port 0 as a whole; setting default faults on a port
    // therefore exempts it from the general ones. The lookup uses the bound port, not a changed
    // source port.
    CFaults f = n.m_Faults.count(m_Port) ? n.m_Faults[m_Port] : n.m_Faults[0];
    // A loss still reports the full length, since a datagram sender is not told.
    if (f.lossPercent && n.Chance() < f.lossPercent)
        return length;
    int copies = (f.duplicatePercent && n.Chance() < f.duplicatePercent) ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
        uint64_t at = now + uint64_t(f.latencyMs);
        // Adds 1 to reorderMaxMs: with the defaults a delayed copy arrives 6 to 45 ms after
        // sending and can be overtaken by later ones. Each copy of a duplicate draws its own delay
        // and truncation.
        if (f.reorderPercent && n.Chance() < f.reorderPercent)
            at += 1 + n.m_Engine() % uint32_t(f.reorderMaxMs);
        std::vector<uint8_t> bytes(b, b + length);
        // The new length runs from 0 to length - 1, so a cut datagram can arrive empty.
        if (f.truncatePercent && length > 1 && n.Chance() < f.truncatePercent)
            bytes.resize(n.m_Engine() % uint32_t(length));
        // The receiver is chosen at sending time, so unplugging a port does not recall what is
        // already in its inbox.
        CMemorySocket* to = n.Find(port);
        if (to) {
            to->m_Inbox.push_back({at, n.m_Order++, false, m_SourcePort, std::move(bytes)});
        } else if (n.m_IcmpNotices) {
            // The notice goes to the sender's own inbox after a second latency: 10 ms after
            // sending by default.
            m_Inbox.push_back({at + uint64_t(f.latencyMs), n.m_Order++, true, port, {}});
        }
    }
    return length;
}

inline bool CMemorySocket::WaitReadable(int timeoutMs)
{
    uint64_t until = m_NetP->Now() + uint64_t(std::max(timeoutMs, 0));
    // Finds the earliest arrival within the timeout; overdue entries count as now. At time 100
    // with a timeout of 50 and arrivals at 105 and 130, the clock moves to 105.
    for (const Entry& e : m_Inbox)
        until = std::min(until, std::max(e.at, m_NetP->Now()));
    if (until > m_NetP->Now())
        m_NetP->Advance(until - m_NetP->Now());
    for (const Entry& e : m_Inbox)
        if (e.at <= m_NetP->Now())
            return true;
    return false;
}

inline int CMemorySocket::RecvFrom(void* buffer, int capacity, uint32_t* ipP, uint16_t* portP, int* errorP)
{
    uint64_t now = m_NetP->Now();
    auto best = m_Inbox.end();
    // The inbox is in sending order, which delays can make differ from arrival order, so the whole
    // of it is searched for the earliest due entry.
    for (auto it = m_Inbox.begin(); it != m_Inbox.end(); ++it)
        if (it->at <= now && (best == m_Inbox.end() || it->at < best->at ||
                              (it->at == best->at && it->order < best->order)))
            best = it;
    if (best == m_Inbox.end()) {
        *errorP = zqsock::WSAEWOULDBLOCK;
        return -1;
    }
    // Taken out before the checks below, so a notice or an oversized datagram is reported once and
    // then gone.
    Entry e = std::move(*best);
    m_Inbox.erase(best);
    *ipP = Loopback();
    *portP = e.fromPort;
    // A notice also returns -1, so a negative result does not mean the inbox is empty; only
    // WSAEWOULDBLOCK says nothing is due.
    if (e.icmp) {
        *errorP = zqsock::WSAECONNRESET;
        return -1;
    }
    if (int(e.data.size()) > capacity) {
        *errorP = zqsock::WSAEMSGSIZE;
        return -1;
    }
    if (!e.data.empty())  // an empty datagram has no bytes to copy, maybe not even a buffer
        std::memcpy(buffer, e.data.data(), e.data.size());
    return int(e.data.size());
}

} // namespace rudptest

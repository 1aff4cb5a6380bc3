// The endpoint of the reliable-UDP transport: one UDP socket, the table of connections and the
// service loop. Everything runs on the thread that calls GiveTime; nothing is locked.
#pragma once

#include "libpelldockapi/rudpconnection.h"
#include "libpelldockapi/rudppacket.h"
#include "libpelldockapi/rudpparams.h"
#include "platform/sockets/zqdatagram.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

struct CRudpManagerStats
{
    uint64_t packetsSent = 0;
    uint64_t bytesSent = 0;
    uint64_t packetsReceived = 0;
    uint64_t bytesReceived = 0;
    uint64_t sendErrors = 0;
    uint64_t crcRejects = 0;
    uint64_t corruptPackets = 0;
    uint64_t unknownPackets = 0;
    uint64_t oversizedDatagrams = 0;
    uint64_t icmpErrors = 0;
    uint64_t serviceCalls = 0;
    uint64_t duplicates = 0;
};

class CRudpManager
{
public:
    explicit CRudpManager(const CRudpParams& params);
    int AddRef() { return ++m_RefCount; }
    int Release();

    // Starts a connection to host:port (dotted or a name); null when the table is full, the host
    // does not resolve or a connection to that address exists. The caller holds one reference.
    CRudpConnection* EstablishConnection(const char* host, int port, int timeoutMs);
    // Receives for up to maxReceiveMs, then serves due connections when asked; true when anything
    // was received.
    bool GiveTime(int maxReceiveMs = 0, bool serveConnections = true);
    // Waits on the socket until a datagram arrives, the next timer of a connection or of paced
    // sending comes due, or maxWaitMs pass, then receives and serves as GiveTime(0, true) does.
    // A loop that only calls this sleeps while nothing is due. True when anything was received.
    bool Service(int maxWaitMs);
    // Milliseconds until a connection's timer or a paced send comes due, at most maxWaitMs (0 when
    // something is due now): how long an owner that calls GiveTime may sleep when nothing arrives.
    int GetNextWaitMs(int maxWaitMs);
    // Has notify called, from another thread, when a datagram (or a notice) arrives for an owner
    // that sleeps (see IZQDatagramSocket::SetReadableNotify); null stops it. False when the
    // socket cannot: the owner then has to look by itself.
    bool SetReceiveNotify(std::function<void()> notify);

    // 0, or 1 when the socket could not be created, 2 when no port could be bound.
    int GetErrorCode() const { return m_ErrorCode; }
    uint16_t GetLocalPort() const { return m_LocalPort; }
    int GetConnectionCount() const { return int(m_Connections.size()); }
    const CRudpParams& GetParams() const { return m_Params; }
    const CRudpManagerStats& GetStats() const { return m_Stats; }
    int GetAddressTableSize() const { return int(m_AddressTable.size()); }
    int GetCodeTableSize() const { return int(m_CodeTable.size()); }
    // The transport's 64-bit millisecond time.
    uint64_t Now();

    // Elapsed ms from then to now, capped at 2,000,000,000.
    static int64_t Elapsed(uint64_t now, uint64_t then);

private:
    friend class CRudpConnection;
    friend class CRudpReliableChannel;
    ~CRudpManager();
    CRudpManager(const CRudpManager&) = delete;
    CRudpManager& operator=(const CRudpManager&) = delete;

    void OpenSocket();
    void ProcessDatagram(uint8_t* data, int length, uint32_t ip, uint16_t port);
    void ProcessUnknownSender(uint8_t* data, int length, uint32_t ip, uint16_t port);
    void OnIcmpNotice(uint32_t ip, uint16_t port);
    void ServeConnections(uint64_t roundTime);
    // When the next connection needs service (the heap's head, or the soonest wait of the last
    // round without a heap); UINT64_MAX when none does.
    uint64_t NextServiceTime() const;
    void SendPaced(uint64_t now);

    CRudpConnection* FindByAddress(uint32_t ip, uint16_t port);
    CRudpConnection* FindByCode(uint32_t connectCode, uint32_t encryptCode);
    void AddConnection(CRudpConnection* c);
    void RemoveConnection(CRudpConnection* c);
    void MoveConnection(CRudpConnection* c, uint32_t ip, uint16_t port);
    void Schedule(CRudpConnection* c, uint64_t when);
    void Unschedule(CRudpConnection* c);
    void AddReleasePending(CRudpConnection* c);
    size_t AddressSlot(uint32_t ip, uint16_t port) const;

    // Sends one datagram of a connection (loss simulation, pacing, time-to-live of port-alives).
    void SendDatagram(uint32_t ip, uint16_t port, const uint8_t* data, int length, bool portAlive);
    bool SimulatedLoss(int percent);

    int m_RefCount = 1;
    CRudpParams m_Params;
    int m_ErrorCode = 0;
    std::unique_ptr<zqsock::IZQDatagramSocket> m_Socket;
    uint16_t m_LocalPort = 0;
    int m_OriginalTtl = -1;
    bool m_WsaStarted = false;
    std::vector<std::vector<uint8_t>> m_Ring;
    size_t m_RingNext = 0;
    std::vector<CRudpConnection*> m_Connections;
    std::vector<std::vector<CRudpConnection*>> m_AddressTable;
    std::vector<std::vector<CRudpConnection*>> m_CodeTable;
    std::set<std::pair<uint64_t, CRudpConnection*>> m_Schedule;
    uint64_t m_NextRoundTime = 0; // without a heap: the soonest wait of the last round
    std::vector<CRudpConnection*> m_ReleasePending;
    CRudpManagerStats m_Stats;
    // Shared with the reliable channels, which may outlive the manager inside held connections.
    std::shared_ptr<CRudpPacketPool> m_Pool;

    // Time: the 32-bit tick plus the count of its wraps.
    uint32_t m_LastTick = 0;
    uint64_t m_Wraps = 0;
    uint64_t m_RingEmptyTime = 0;
    uint64_t m_NextReceiveTime = 0;

    struct PacedDatagram
    {
        uint32_t ip;
        uint16_t port;
        std::vector<uint8_t> data;
    };
    std::deque<PacedDatagram> m_Paced;
    size_t m_PacedBytes = 0;
    std::map<std::pair<uint32_t, uint16_t>, size_t> m_PacedPerDestination;
    uint64_t m_NextPacedTime = 0;
};

// A random 15-bit value from the process's random source.
int RudpRand();
// A connect or encrypt code: (rand << 16) | rand.
uint32_t RudpRandomCode();

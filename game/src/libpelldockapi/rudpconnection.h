// One connection of the reliable-UDP transport: handshake, timers, keep-alives, clock
// synchronisation, the multi-packet buffer and the per-packet CRC and scrambling.
#pragma once

#include "libpelldockapi/rudpparams.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

class CRudpManager;
class CRudpReliableChannel;
struct CRudpChannelStatus;

// Bytes per 25-ms slot over the last second.
class CRudpByteWindow
{
public:
    void Add(uint64_t now, int bytes);
    uint32_t Total(uint64_t now);

private:
    void Advance(uint64_t now);
    std::array<uint32_t, 40> m_Slots{};
    uint64_t m_Slot = 0;
};

struct CRudpConnectionStats
{
    uint64_t packetsSent = 0;
    uint64_t bytesSent = 0;
    uint64_t packetsReceived = 0;
    uint64_t bytesReceived = 0;
    uint64_t crcRejects = 0;
    uint64_t corruptPackets = 0;
    uint64_t unknownPackets = 0;
    uint64_t resends = 0;
    uint64_t duplicates = 0;
};

struct CRudpClockSync
{
    uint32_t roundTripSum = 0;
    uint32_t roundTripCount = 0;
    uint32_t roundTripLow = 0;
    uint32_t roundTripHigh = 0;
    uint32_t roundTripLast = 0;
    uint32_t roundTripAtOffset = 0;
    int32_t serverTimeOffset = 0;
    uint64_t offsetSetTime = 0;
};

class CRudpConnection
{
public:
    int AddRef() { return ++m_RefCount; }
    int GetRefCount() const { return m_RefCount; }
    // Releasing the last reference while the connection still belongs to its manager ends it
    // (reason 14) before it is deleted.
    int Release();

    // Queues application data: 0, 1 unreliable; 2, 3 ordered; 4 to 7 reliable channels 0 to 3.
    bool Send(int channel, const void* data, int length);
    void Disconnect(int lingerMs, int reason);
    ERudpStatus GetStatus() const { return m_Status; }
    bool GetChannelStatus(int channel, CRudpChannelStatus* statusP);
    void SetHandler(CRudpHandler* handlerP) { m_HandlerP = handlerP; }

    uint32_t GetDestinationIp() const { return m_Ip; }     // network order
    uint16_t GetDestinationPort() const { return m_Port; } // host order
    uint32_t GetConnectCode() const { return m_ConnectCode; }
    uint32_t GetEncryptCode() const { return m_EncryptCode; }
    int GetCrcBytes() const { return m_CrcBytes; }
    int GetEncryptMethod(int which) const { return which == 1 ? m_EncryptMethod1 : m_EncryptMethod2; }
    int GetMaxRawPacketSize() const { return m_MaxRawPacketSize; }
    int GetDisconnectReason() const { return m_DisconnectReason; }
    int GetOtherSideReason() const { return m_OtherSideReason; }
    bool IsTerminatedByPeer() const { return m_TerminatedByPeer; }
    const CRudpConnectionStats& GetStats() const { return m_Stats; }
    const CRudpClockSync& GetClockSync() const { return m_Clock; }
    uint32_t SentBytesLastSecond();
    uint32_t ReceivedBytesLastSecond();

private:
    friend class CRudpManager;
    friend class CRudpReliableChannel;
    CRudpConnection(CRudpManager* managerP, uint32_t ip, uint16_t port, int timeoutMs);
    ~CRudpConnection();
    CRudpConnection(const CRudpConnection&) = delete;
    CRudpConnection& operator=(const CRudpConnection&) = delete;

    // Receive path, from the manager (the datagram may be changed in place).
    void OnDatagram(uint8_t* data, int length);
    // Where a packet sits: a datagram, inside a multi-packet, a reliable payload, inside a group.
    enum { DEPTH_TOP = 0, DEPTH_IN_MULTI = 1, DEPTH_RELIABLE = 2, DEPTH_IN_GROUP = 3 };
    void ProcessPacket(uint8_t* data, int length, int depth);
    void ProcessConfirm(const uint8_t* data, int length);
    void ProcessClockSync(const uint8_t* data, int length);
    void ProcessClockReflect(const uint8_t* data, int length);
    void OnIcmpError();

    // Service; returns ms until the next is needed.
    int GiveTime();

    // Sending: raw (handshake, remap, port-alive) or protected (scrambled, CRC).
    void SendRaw(const uint8_t* data, int length, bool portAlive = false);
    void SendProtected(const uint8_t* data, int length);
    // Scrambling method 1 or 2 calls the handler, which may send in turn: the send paths then use
    // buffers of their own instead of the connection's reused ones.
    bool ScramblesThroughHandler() const;
    void AddToMulti(const uint8_t* data, int length);
    void FlushMulti();
    void SendConnectRequest();
    void SendConfirm();
    void SendRemap();
    void SendTerminate();
    void SetupScrambling();
    int PayloadRoom() const;

    void Corrupt(const uint8_t* data, int length, int reason);
    void Route(const uint8_t* data, int length);
    bool Ended() const { return m_Status == RUDP_STATUS_DISCONNECTED; }
    uint64_t ReliableBytesPending();
    CRudpReliableChannel* Channel(int index);

    CRudpManager* m_ManagerP;
    CRudpHandler* m_HandlerP = nullptr;
    int m_RefCount = 0;
    uint32_t m_Ip;
    uint16_t m_Port;
    ERudpStatus m_Status = RUDP_STATUS_NEGOTIATING;
    bool m_Accepted = false; // made by this side from a connect request
    uint32_t m_ConnectCode = 0;
    uint32_t m_EncryptCode = 0;
    int m_CrcBytes = 0;
    int m_EncryptMethod1 = 0;
    int m_EncryptMethod2 = 0;
    int m_MaxRawPacketSize;
    int m_ProtocolVersion = 0;
    int m_DisconnectReason = 0;
    int m_OtherSideReason = 0;
    bool m_TerminatedByPeer = false;
    int m_ConnectTimeout;
    bool m_ConnectSent = false;
    uint64_t m_CreateTime;
    uint64_t m_LastSendTime;
    uint64_t m_LastReceiveTime;
    uint64_t m_LastPortAliveTime;
    uint64_t m_LastClockSyncTime;
    uint64_t m_MultiStartTime = 0;
    uint64_t m_IcmpErrorTime = 0; // 0: no error pending
    uint64_t m_UnreachableTime = 0;
    uint64_t m_LastRemapTime = 0;
    bool m_RemapSent = false;
    uint64_t m_DisconnectPendingTime = 0;
    int m_LingerMs = 0;
    std::vector<uint8_t> m_Multi;
    int m_MultiCount = 0;
    // The buffer holds acknowledgements only; they keep no order with other packets.
    bool m_MultiAcksOnly = true;
    // A large packet went out ahead of the buffered acknowledgements: they leave at the end of this
    // service turn, whatever the hold time.
    bool m_MultiPassed = false;
    // Reused for every datagram: the flushed multi-packet and the protected copy that is sent. The
    // flushed multi-packet is copied before anything else can run.
    std::vector<uint8_t> m_MultiOut;
    std::vector<uint8_t> m_SendBuffer;
    // Where the buffered acknowledge-all of each reliable channel sits in m_Multi (-1: none).
    std::array<int, 4> m_MultiAckAll{-1, -1, -1, -1};
    std::array<std::unique_ptr<CRudpReliableChannel>, 4> m_Channels;
    uint16_t m_OrderedOut = 0;
    std::array<uint16_t, 2> m_OrderedIn{0, 0};
    std::vector<uint8_t> m_KeyTable;
    std::vector<uint8_t> m_Scratch;
    CRudpClockSync m_Clock;
    CRudpByteWindow m_SentWindow;
    CRudpByteWindow m_ReceivedWindow;
    CRudpConnectionStats m_Stats;

    // The manager's schedule entry.
    uint64_t m_ServiceTime = 0;
    bool m_Scheduled = false;
};

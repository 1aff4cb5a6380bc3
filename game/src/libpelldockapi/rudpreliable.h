// One reliable channel of a connection: ordered, exactly-once delivery with fragments, groups,
// acknowledgements, resends and a congestion window.
#pragma once

#include "libpelldockapi/rudpparams.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

class CRudpConnection;
class CRudpPacket;
class CRudpPacketPool;

struct CRudpChannelStatus
{
    int64_t totalPendingBytes = 0;   // queued or in flight, the open group included
    int32_t queuedPackets = 0;
    int64_t queuedBytes = 0;
    int64_t incomingTotalBytes = 0;  // packet being reassembled
    int64_t incomingProgressBytes = 0;
    int32_t oldestUnacknowledgedAge = 0; // ms; 0 when nothing is outstanding
    uint64_t duplicatePackets = 0;
    uint64_t resentPacketsAccelerated = 0; // after a later acknowledgement
    uint64_t resentPacketsTimedOut = 0;
    int64_t congestionSlowStartThreshold = 0;
    int64_t congestionWindow = 0;
    int32_t averageRoundTrip = 0;
};

class CRudpReliableChannel
{
public:
    CRudpReliableChannel(CRudpConnection* connectionP, int channel, const CRudpChannelConfig& config);
    ~CRudpReliableChannel();
    CRudpReliableChannel(const CRudpReliableChannel&) = delete;
    CRudpReliableChannel& operator=(const CRudpReliableChannel&) = delete;

    // Queues one application packet (already escaped when it begins with 0).
    bool Send(const uint8_t* data, int length);
    // Service; returns ms until the next is needed.
    int GiveTime();
    // A reliable data (fragment false) or fragment packet, header included.
    void OnReliable(uint8_t* data, int length, bool fragment);
    void OnAckOne(uint32_t sequence16);
    void OnAckAll(uint32_t sequence16);
    void GetStatus(CRudpChannelStatus* statusP);
    // Bytes queued or in flight, the open group included.
    uint64_t PendingBytes() const;

    // The 64-bit sequence nearest to reference whose low 16 bits are value (may be negative).
    static int64_t NearestSequence(int64_t reference, uint32_t value);
    int FragmentPayloadSize() const { return m_P; }
    int64_t InitialWindow() const { return m_W0; }

    // Largest message a fragment chain may announce.
    static constexpr uint32_t kMaxReassembly = 4u << 20;

private:
    struct Queued
    {
        CRudpPacket* packet;
        int length;
    };
    struct SendSlot
    {
        CRudpPacket* packet = nullptr;
        int offset = 0;
        int length = 0;
        int total = 0;          // the whole packet's length
        bool fragment = false;
        bool sent = false;
        uint64_t firstSend = 0;
        uint64_t lastSend = 0;
    };
    struct ReceiveSlot
    {
        std::vector<uint8_t> data; // the payload after the 4-byte header
        int kind = -1;             // -1 empty, 0 data, 1 fragment, 2 already delivered
    };

    uint64_t Now() const;
    void QueuePacket(const uint8_t* data, int length);
    void CloseGroup();
    void FillRing(int64_t& budget);
    void SendSlotNow(uint64_t sequence, SendSlot& slot);
    void AckSlot(uint64_t sequence);
    void Deliver(int kind, uint8_t* payload, int length);
    void SendAck(bool all, uint32_t sequence16);
    void ReleaseSlot(SendSlot& slot);

    CRudpConnection* m_ConnectionP;
    int m_Channel;
    CRudpChannelConfig m_Config;
    std::shared_ptr<CRudpPacketPool> m_Pool;
    int m_P;
    int m_GroupLimit;
    int64_t m_W, m_Largest, m_S, m_W0, m_Wmin;
    int64_t m_R = 800;

    std::deque<Queued> m_Queue;
    int64_t m_QueuedBytes = 0;
    int m_HeadOffset = 0;
    CRudpPacket* m_Group = nullptr;
    int m_GroupUsed = 0;
    int m_GroupCount = 0;
    std::vector<SendSlot> m_SendRing;
    std::vector<uint8_t> m_Out; // the datagram being built, reused unless a handler scrambles
    uint64_t m_NextSequence = 0;
    uint64_t m_OldestUnacknowledged = 0;
    int64_t m_InFlight = 0;
    uint64_t m_LastAckedFirstSend = 0;
    bool m_WindowFull = false;
    uint64_t m_NextService = 0; // 0: serve at once
    uint64_t m_LastSend = 0;

    std::vector<ReceiveSlot> m_ReceiveRing;
    uint64_t m_Expected = 0;
    std::vector<uint8_t> m_Reassembly;
    uint32_t m_ReassemblyTotal = 0;
    uint32_t m_ReassemblyHave = 0;
    bool m_Reassembling = false;

    uint64_t m_Duplicates = 0;
    uint64_t m_TimeoutResends = 0;
    uint64_t m_AcceleratedResends = 0;
};

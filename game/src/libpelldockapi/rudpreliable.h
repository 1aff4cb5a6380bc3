// One reliable channel of a connection: ordered, exactly-once delivery with fragments, groups,
// acknowledgements, resends and a congestion window.
#pragma once

#include "libpelldockapi/rudpparams.h"

#include <cstdint>

class CRudpConnection;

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

    bool Send(const uint8_t* data, int length);
    // Service; returns ms until the next is needed.
    int GiveTime();
    // A reliable data (fragment false) or fragment packet, header included.
    void OnReliable(const uint8_t* data, int length, bool fragment);
    void OnAckOne(uint32_t sequence16);
    void OnAckAll(uint32_t sequence16);
    void GetStatus(CRudpChannelStatus* statusP);
    // Bytes queued or in flight.
    uint64_t PendingBytes() const;

private:
    CRudpConnection* m_ConnectionP;
    int m_Channel;
    CRudpChannelConfig m_Config;
};

// Parameters of the reliable-UDP transport: one block per manager, copied at construction.
#pragma once

#include <cstdint>

class CRudpConnection;

// Configuration of one reliable channel.
struct CRudpChannelConfig
{
    int32_t maxOutstandingBytes = 204800;
    int32_t maxOutstandingPackets = 400;
    int32_t maxInstandingPackets = 400;
    int32_t fragmentSize = 0;
    int32_t trickleSize = 0;
    int32_t trickleRate = 0;
    int32_t resendDelayAdjust = 300;
    int32_t resendDelayPercent = 125;
    int32_t resendDelayCap = 5000;
    int32_t congestionWindowMinimum = 0;
    bool outOfOrderDelivery = false;
    bool processOnSend = false;
    bool groupSmallPackets = true;
    bool ackDeduping = true;
};

// Accepts incoming connections and supplies scrambling methods 1 and 2.
class IRudpConnectHandler
{
public:
    // A new connection from a connect request; the handler accepts it by keeping a reference (AddRef).
    virtual void OnConnectRequest(CRudpConnection* connectionP) = 0;
    // Scrambling method 1 or 2: writes the result to destP (room for length plus the method's
    // expansion) and returns its length; a negative result means failure. Without an override the
    // data passes unchanged.
    virtual int Encrypt(int method, CRudpConnection* connectionP, uint8_t* destP, const uint8_t* srcP, int length);
    virtual int Decrypt(int method, CRudpConnection* connectionP, uint8_t* destP, const uint8_t* srcP, int length);

protected:
    ~IRudpConnectHandler() = default;
};

struct CRudpParams
{
    IRudpConnectHandler* handler = nullptr;
    int32_t maxConnections = 10;
    int32_t port = 0;
    int32_t portRange = 0;
    int32_t outgoingBufferSize = 0x10000;
    int32_t incomingBufferSize = 0x10000;
    int32_t receiveBufferCount = 100;
    int32_t keepAliveDelay = 0;
    int32_t portAliveDelay = 0;
    bool replyUnreachable = true;
    bool allowPortRemap = true;
    bool allowAddressRemap = false;
    int32_t icmpErrorRetryPeriod = 5000;
    int32_t noDataTimeout = 0;
    int32_t oldestUnacknowledgedTimeout = 90000;
    int32_t reliableOverflowBytes = 0;
    int32_t maxDataHoldTime = 50;
    int32_t maxDataHoldSize = -1;
    int32_t maxRawPacketSize = 512;
    int32_t hashTableSize = 100;
    bool avoidPriorityQueue = false;
    int32_t clockSyncDelay = 0;
    int32_t closeDelay = 10;
    int32_t pooledPacketMax = 1000;
    int32_t pooledPacketInitial = 0;
    int32_t pooledPacketSize = -1;
    bool icmpErrorHandling = true;
    bool icmpErrorWhileNegotiating = false;
    int32_t connectAttemptDelay = 1000;
    char bindAddress[32] = {};
    CRudpChannelConfig reliable[4];
    int32_t encryptExpansion1 = 0;
    int32_t encryptExpansion2 = 0;
    int32_t simulateOutgoingLossPercent = 0;
    int32_t simulateIncomingLossPercent = 0;
    int32_t simulateIncomingBytesPerSecond = 0;
    int32_t simulateOutgoingBytesPerSecond = 0;
    int32_t simulateOutgoingQueueBytes = 0;
    int32_t simulateDestinationQueueBytes = 0;
    int32_t crcBytes = 0;
    int32_t encryptMethod1 = 0;
    int32_t encryptMethod2 = 0;
};

// Events of one connection, in this slot order.
class CRudpHandler
{
public:
    virtual void OnRoutePacket(CRudpConnection* connectionP, const uint8_t* dataP, int length);
    virtual void OnConnectComplete(CRudpConnection* connectionP);
    virtual void OnTerminated(CRudpConnection* connectionP);
    virtual void OnCrcReject(CRudpConnection* connectionP, const uint8_t* dataP, int length);
    virtual void OnPacketCorrupt(CRudpConnection* connectionP, const uint8_t* dataP, int length, int reason);

protected:
    ~CRudpHandler() = default;
};

// Why a connection ended (also the reason carried by a terminate packet).
enum ERudpDisconnectReason : uint16_t {
    RUDP_REASON_NONE = 0,
    RUDP_REASON_ICMP_ERROR = 1,
    RUDP_REASON_NO_DATA = 2,
    RUDP_REASON_TERMINATED = 3,
    RUDP_REASON_MANAGER_DELETED = 4,
    RUDP_REASON_CONNECT_TIMEOUT = 5,
    RUDP_REASON_UNREACHABLE = 7,
    RUDP_REASON_RELIABLE_TIMEOUT = 8,
    RUDP_REASON_OTHER_SIDE_TERMINATED = 9,
    RUDP_REASON_APPLICATION_DROPPED = 10,
    RUDP_REASON_RELIABLE_OVERFLOW = 13,
    RUDP_REASON_APPLICATION_RELEASED = 14,
    // Reliable data that cannot be reassembled: the ordered stream cannot recover.
    RUDP_REASON_CORRUPT_STREAM = 15,
};

// Why OnPacketCorrupt was called.
enum ERudpCorruptReason : int {
    RUDP_CORRUPT_MULTI_OVERRUN = 1,
    RUDP_CORRUPT_RELIABLE_HEADER_ONLY = 2,
    RUDP_CORRUPT_PROTOCOL_TOO_SHORT = 3,
    RUDP_CORRUPT_DECRYPT_FAILED = 4,
    RUDP_CORRUPT_EMPTY = 5,
    RUDP_CORRUPT_SHORTER_THAN_CRC = 6,
    // A protocol packet shorter than its type's fixed fields.
    RUDP_CORRUPT_TYPE_TOO_SHORT = 7,
    // A datagram longer than the packet size agreed for the connection.
    RUDP_CORRUPT_TOO_LONG = 8,
    // Reliable data that cannot be reassembled or unpacked.
    RUDP_CORRUPT_RELIABLE_DATA = 9,
};

enum ERudpStatus : int {
    RUDP_STATUS_NEGOTIATING = 0,
    RUDP_STATUS_CONNECTED = 1,
    RUDP_STATUS_DISCONNECTED = 2,
    RUDP_STATUS_DISCONNECT_PENDING = 3,
};

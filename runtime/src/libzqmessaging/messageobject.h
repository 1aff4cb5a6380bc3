// The routed message header and the message id at the start of every message body.
//
// Routed header (18 bytes, then the target and the sender locator ids):
//   0      bits 0-3 protocol; bit 7 cleared by the sender once the packet is written
//   1      bits 0-2 target locator type; bits 4-6 sender locator type
//   2      bits 2-6 ttl
//   3      bits 0-2 disposition (5 route error, 7 time-out, else an ordinary message)
//   4-5    not interpreted
//   6-9    sender LKAIP, 10-11 sender LKAProcId (big-endian)
//   12-15  target LKAIP, 16-17 target LKAProcId (big-endian)
// Message id: one byte for 0 to 127, else 0x80 | id >> 8 and id & 0xFF.
#pragma once

#include <cstdint>

#include "libzqmessaging/zqmessageobj.h"

class CZQPacket;
class CZQLocator;

constexpr uint32_t ZQ_ROUTED_HEADER_FIXED_SIZE = 18;

enum EZQDisposition : int
{
    ZQDISPOSITION_ROUTEERROR = 5,
    ZQDISPOSITION_TIMEOUT = 7,
};

struct ZQRoutedHeader
{
    int m_Protocol = 0;
    int m_TargetType = 0;
    int m_SenderType = 0;
    int m_Ttl = 0;
    int m_Disposition = 0;
    uint8_t m_SenderLKAIP[4] = {};
    uint16_t m_SenderLKAProcId = 0;
    uint8_t m_TargetLKAIP[4] = {};
    uint16_t m_TargetLKAProcId = 0;
    // Into the bytes parsed; null when the header did not hold them.
    const uint8_t* m_TargetIdP = nullptr;
    const uint8_t* m_SenderIdP = nullptr;
    // The whole header, ids included (0 when the types are invalid).
    uint32_t m_Size = 0;
};

// Id bytes of a locator type (1 to 6); 0 for an invalid type.
uint32_t ZQLocatorIdSize(int type);

// Reads the header at the start of a payload. False when the bytes are too few for the fixed
// part, a type is invalid, or the ids do not fit; the fields read so far stay filled.
bool ZQReadRoutedHeader(const uint8_t* dataP, uint32_t length, ZQRoutedHeader& out);
// Writes a header with both locators' ids; the bytes written. The buffer needs
// ZQ_ROUTED_HEADER_FIXED_SIZE plus both id sizes.
uint32_t ZQWriteRoutedHeader(uint8_t* outP, const ZQRoutedHeader& header, const CZQLocator& target,
                             const CZQLocator& sender);

// The id at the start of a body; false when the body is too short for it.
bool ZQReadMessageId(const uint8_t* dataP, uint32_t length, uint16_t* idP, uint32_t* sizeP = nullptr);
// Writes the id (one or two bytes); the bytes written.
uint32_t ZQWriteMessageId(uint8_t* outP, uint16_t id);

/*
 * Copies share one packet instead of duplicating it: each record holds a counted reference, and
 * the body and fixed-part pointers are copied as they are, so a write through one copy shows in
 * the others. The id readers check lengths first and return 0 when no id can be read.
 */
#include "libzqmessaging/zqmessageobj.h"

#include "libzqmessaging/messageobject.h"
#include "libzqnet/packet/zqpacket.h"

CZQMessageObj::CZQMessageObj(const CZQMessageObj& other)
    : m_BodyP(other.m_BodyP), m_PacketP(other.m_PacketP), received(other.received), m_FixedP(other.m_FixedP)
{
    if (m_PacketP)
        m_PacketP->AddRef();
}

CZQMessageObj& CZQMessageObj::operator=(const CZQMessageObj& other)
{
    if (this != &other) {
        HoldPacket(other.m_PacketP);
        m_BodyP = other.m_BodyP;
        received = other.received;
        m_FixedP = other.m_FixedP;
    }
    return *this;
}

CZQMessageObj::~CZQMessageObj()
{
    if (m_PacketP)
        m_PacketP->Release();
}

void CZQMessageObj::Print(IZQStream* streamP, int verbosity) const
{
    (void)streamP;
    (void)verbosity;
}

uint16_t CZQMessageObj::GetMessageID() const
{
    if (!m_PacketP || !m_BodyP)
        return 0;
    const uint8_t* payloadP = m_PacketP->GetPayload();
    const uint32_t length = m_PacketP->GetLength();
    // A body pointer below the payload would wrap to a huge value, for example -4 to 4294967292,
    // which the check against length turns into 0.
    const uint32_t before = uint32_t(m_BodyP - payloadP);
    uint16_t id = 0;
    if (before > length || !ZQReadMessageId(m_BodyP, length - before, &id))
        return 0;
    return id;
}

uint8_t* CZQMessageObj::GetEnd() const
{
    return m_PacketP ? m_PacketP->GetPayload() + m_PacketP->GetLength() : nullptr;
}

uint32_t CZQMessageObj::HeaderSize(const CZQPacket* packetP)
{
    if (!packetP || !packetP->HasHeader())
        return 0;
    // The types sit in the second header byte, whether or not the packet holds the ids yet.
    const uint8_t types = packetP->GetPayload()[1];
    // Two locator types share one byte, three bits each: 0x21 gives type 1 from the low bits and
    // type 2 from bits 4 to 6.
    return ZQ_ROUTED_HEADER_FIXED_SIZE + ZQLocatorIdSize(types & 0x07) + ZQLocatorIdSize((types >> 4) & 0x07);
}

void CZQMessageObj::HoldPacket(CZQPacket* packetP)
{
    // The new reference is taken before the old one is dropped; when both are the same packet,
    // releasing first could destroy it.
    if (packetP)
        packetP->AddRef();
    if (m_PacketP)
        m_PacketP->Release();
    m_PacketP = packetP;
}

uint16_t ZQPacketMessageId(CZQPacket* packetP, bool headered)
{
    if (!packetP)
        return 0;
    const uint8_t* bodyP = packetP->GetPayload();
    uint32_t length = packetP->GetLength();
    if (headered) {
        ZQRoutedHeader header;
        if (!ZQReadRoutedHeader(bodyP, length, header))
            return 0;
        bodyP += header.m_Size;
        length -= header.m_Size;
    }
    uint16_t id = 0;
    if (!ZQReadMessageId(bodyP, length, &id))
        return 0;
    return id;
}

/*
 * Writes a packet's length in front of its payload and governs how packet and data block come and
 * go together. Create makes the block first, the packet's constructor takes a reference to it, and
 * its destructor gives that reference back.
 */
#include "libzqnet/packet/zqpacket.h"

#include <cstring>

CZQPacketData::CZQPacketData() { m_Wire[0] = m_Wire[1] = 0; }

bool CZQPacketData::SetLength(uint32_t length)
{
    if (length > MAX_PACKET_LEN)
        return false;
    m_Wire[0] = length >= 128 ? uint8_t(0x80 | (length >> 8)) : 0;
    m_Wire[1] = uint8_t(length & 0xFF);
    return true;
}

const uint8_t* CZQPacketData::GetFrame(uint32_t* frameLengthP) const
{
    const uint32_t length = GetLength();
    if (length <= 127) {
        if (frameLengthP)
            *frameLengthP = 1 + length;
        return m_Wire + 1;
    }
    if (frameLengthP)
        *frameLengthP = 2 + length;
    return m_Wire;
}

int CZQPacketData::DeleteThis()
{
    delete this;
    return 0;
}

CZQPacket* CZQPacket::Create()
{
    CZQPacketData* dataP = new CZQPacketData();
    if (!dataP)
        return nullptr;
    CZQPacket* packetP = new CZQPacket(dataP);
    if (!packetP) {
        // A new block has no references, so it needs one before Release can bring the count to
        // zero and free it.
        dataP->AddRef();
        dataP->Release();
        return nullptr;
    }
    packetP->AddRef();
    return packetP;
}

CZQPacket::CZQPacket(CZQPacketData* dataP) : m_DataP(dataP) { m_DataP->AddRef(); }

CZQPacket::~CZQPacket() { m_DataP->Release(); }

void CZQPacket::AddLength(uint32_t n, bool unchecked)
{
    (void)unchecked;
    // The sum may wrap, so n is also checked by itself below.
    const uint32_t sum = GetLength() + n;
    if (n > CZQPacketData::MAX_PACKET_LEN || sum > CZQPacketData::MAX_PACKET_LEN)
        return;
    m_DataP->SetLength(sum);
}

int CZQPacket::DeleteThis()
{
    delete this;
    return 0;
}

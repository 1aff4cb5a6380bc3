// What the fuzz targets over received messages share: their inputs are messages, each a
// little-endian uint16 length and that many bytes of body, made into packets one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libzqnet/packet/zqpacket.h"

namespace authfuzz {

// Calls take(packet) for each message and stops when it returns false or the input ends.
template <class Take>
void ForEachMessage(const uint8_t* dataP, size_t size, Take take)
{
    size_t at = 0;
    while (at + 2 <= size)
    {
        const size_t length = size_t(dataP[at]) | size_t(dataP[at + 1]) << 8;
        at += 2;
        if (length > size - at || length > CZQPacketData::MAX_PACKET_LEN)
            return;
        CZQPacket* packetP = CZQPacket::Create();
        if (!packetP)
            return;
        std::memcpy(packetP->GetPayload(), dataP + at, length);
        packetP->SetLength(uint32_t(length));
        at += length;
        const bool more = take(packetP);
        packetP->Release();
        if (!more)
            return;
    }
}

} // namespace authfuzz

// Packets from bytes and back, and Print into a string, for the record tests and the fuzz target.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "libzqbase/zqstream.h"
#include "libzqmessaging/zqmessageobj.h"
#include "libzqnet/packet/zqpacket.h"

namespace rectest {

using Bytes = std::vector<uint8_t>;

// "00 1b ff" (blanks ignored) as bytes.
inline Bytes Hex(const char* textP)
{
    Bytes out;
    int nibbles = 0;
    uint8_t value = 0;
    for (; *textP; ++textP) {
        const char c = *textP;
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        value = uint8_t((value << 4) | v);
        if (++nibbles == 2) {
            out.push_back(value);
            nibbles = 0;
            value = 0;
        }
    }
    return out;
}

// A new packet holding the bytes as its payload; the caller holds its one reference.
inline CZQPacket* PacketOf(const Bytes& bytes, bool headered = false)
{
    CZQPacket* packetP = CZQPacket::Create();
    if (!packetP)
        return nullptr;
    if (!bytes.empty())
        std::memcpy(packetP->GetPayload(), bytes.data(), bytes.size());
    packetP->SetLength(uint32_t(bytes.size()));
    packetP->SetHasHeader(headered);
    return packetP;
}

inline Bytes PayloadOf(const CZQPacket* packetP)
{
    return Bytes(packetP->GetPayload(), packetP->GetPayload() + packetP->GetLength());
}

inline std::string Printed(const CZQMessageObj& record, int verbosity)
{
    CZQGrowableMemoryStream stream(0);
    record.Print(&stream, verbosity);
    const std::vector<uint8_t>& data = stream.GetData();
    return std::string(data.begin(), data.end());
}

// Holds a packet reference for the length of a test.
struct PacketRef
{
    explicit PacketRef(CZQPacket* packetP) : m_PacketP(packetP) {}
    ~PacketRef()
    {
        if (m_PacketP)
            m_PacketP->Release();
    }
    PacketRef(const PacketRef&) = delete;
    PacketRef& operator=(const PacketRef&) = delete;
    CZQPacket* get() const { return m_PacketP; }
    CZQPacket* m_PacketP;
};

} // namespace rectest

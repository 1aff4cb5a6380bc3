// CZQPacket: a pooled, reference-counted holder of one message of at most 4096 bytes. Its data
// block keeps the length field in the stream's prefix form right before the payload, so a packet
// goes onto the wire as one run of bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libzqutil/zqrefcount.h"
#include "libzqutil/zqsuballocator.h"

class CZQPacketData : public CZQThreadSafeRefCountObj, public CZQPoolAllocated<CZQPacketData>
{
public:
    static constexpr uint32_t MAX_PACKET_LEN = 4096;
    static constexpr uint16_t DEFAULT_RESERVE = 43;

    CZQPacketData();

    // Room that message records keep free when they work out how much fits.
    uint16_t GetReserve() const { return m_Reserve; }
    void SetReserve(uint16_t reserve) { m_Reserve = reserve; }

    // The two length bytes: A = 0 and B = L up to 127; A = 0x80 | L >> 8 and B = L & 0xFF above.
    uint8_t GetLengthByteA() const { return m_Wire[0]; }
    uint8_t GetLengthByteB() const { return m_Wire[1]; }
    uint32_t GetLength() const { return ((uint32_t(m_Wire[0]) << 8) & 0x7FFF) | m_Wire[1]; }
    // False (nothing written) above MAX_PACKET_LEN.
    bool SetLength(uint32_t length);

    uint8_t* GetPayload() { return m_Wire + 2; }
    const uint8_t* GetPayload() const { return m_Wire + 2; }

    // The frame as it is sent: prefix and payload, from B for a length up to 127, else from A.
    const uint8_t* GetFrame(uint32_t* frameLengthP) const;

    int DeleteThis() override;

private:
    uint16_t m_Reserve = DEFAULT_RESERVE;
    // Length bytes A and B, then the payload.
    uint8_t m_Wire[2 + MAX_PACKET_LEN];
};

class CZQPacket : public CZQThreadSafeRefCountObj, public CZQPoolAllocated<CZQPacket>
{
public:
    // A packet with one reference and a new data block (reserve 43, length 0); null when a pool
    // cannot grow.
    static CZQPacket* Create();

    bool SetLength(uint32_t length) { return m_DataP->SetLength(length); }
    // Adds n to the length unless the sum would pass MAX_PACKET_LEN, in which case nothing changes.
    // The flag is accepted for its callers and changes nothing.
    virtual void AddLength(uint32_t n, bool unchecked = false);
    uint32_t GetLength() const { return m_DataP->GetLength(); }
    uint8_t* GetPayload() { return m_DataP->GetPayload(); }
    const uint8_t* GetPayload() const { return m_DataP->GetPayload(); }
    CZQPacketData* GetData() const { return m_DataP; }

    // The payload starts with the routed message header.
    bool HasHeader() const { return m_HasHeader; }
    void SetHasHeader(bool hasHeader) { m_HasHeader = hasHeader; }

    // Back to the packet pool, releasing the data block.
    int DeleteThis() override;

private:
    explicit CZQPacket(CZQPacketData* dataP);
    ~CZQPacket() override;

    CZQPacketData* m_DataP; // holds a reference
    bool m_HasHeader = false;
};

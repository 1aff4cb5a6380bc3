// CZQMessageObj: the base of every message record, a typed view over one pooled packet. On the
// sending side a record builds its body in the packet; on the receiving side it locates its fields
// inside a packet a message connection assembled. The game client holds records too, so the order
// of the members and of the virtual operations below is fixed.
#pragma once

#include <cstdint>

class CZQPacket;
class IZQStream;

class CZQMessageObj
{
public:
    CZQMessageObj(const CZQMessageObj& other);
    CZQMessageObj& operator=(const CZQMessageObj& other);

    // Virtual operations in their fixed order; the records add GetBody after Init.
    virtual ~CZQMessageObj();
    // Kept for the client's table; no record has anything to report here.
    virtual int GetExtendedType() const { return 0; }
    // Writes the fields as text; only verbosities 2 and 3 write anything. The base has no fields.
    virtual void Print(IZQStream* streamP, int verbosity) const;
    // Re-initialises the record in its packet: header kept, fixed part zeroed, no variable fields.
    virtual void Init() = 0;

    // The id at the start of the body (one or two bytes); 0 when there is no body.
    uint16_t GetMessageID() const;
    // Just past the packet's current payload, where the next variable block goes.
    uint8_t* GetEnd() const;
    CZQPacket* GetPacket() const { return m_PacketP; }
    bool IsReceived() const { return received; }

    // Size of the routed header (target and sender ids included) a headered packet starts with;
    // 0 for a headerless packet. An invalid locator type counts no id bytes.
    static uint32_t HeaderSize(const CZQPacket* packetP);

protected:
    CZQMessageObj() = default;
    // Holds a reference to the packet (dropping the one held before).
    void HoldPacket(CZQPacket* packetP);

    uint8_t* m_BodyP = nullptr;
    CZQPacket* m_PacketP = nullptr; // counted reference
    bool received = false;
    uint8_t* m_FixedP = nullptr;
};

// The message id of a packet, read behind the routed header when headered is set (without
// changing the packet); 0 when the packet is too short for it.
uint16_t ZQPacketMessageId(CZQPacket* packetP, bool headered);

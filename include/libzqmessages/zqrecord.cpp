/*
 * Lays out, reads, checks and prints message records inside packets, with descriptor tables
 * telling it where each field sits. A record is a fixed part followed by blocks; a variable field
 * keeps a 16-bit offset, counted from the record's own start, to a block made of a 16-bit count
 * and then its elements. Building goes from BuildRecord through InitRecord, after which fields
 * append their blocks at the packet's end. Receiving goes from LocateRecord through LocateFields,
 * which points the caller's variables into the packet. A bad reference leaves its field empty
 * there, just like an absent one; CheckRecord tells the two apart.
 */
#include "libzqmessages/zqrecord.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "libzqbase/outputredir.h"
#include "libzqbase/zqstream.h"
#include "libzqmessaging/messageobject.h"
#include "libzqnet/packet/zqpacket.h"

namespace {

// The packets' full size minus the room every record leaves for the length prefix and framing.
constexpr uint32_t RECORD_SPACE = 4092;

// For an array of records this is the sub-record's fixed part alone; the blocks its elements refer
// to lie outside the array.
uint16_t ElementSize(const ZQFieldDesc& field)
{
    return field.m_Kind == ZQK_RECORDS ? field.m_SubDescFn().m_FixedSize : ZQElementSize(field.m_Kind);
}

// Finds the block a variable field refers to. False when the reference is bad: the block starts
// inside the fixed part, or its count or its data run past endP. An offset of 0 is an absent field.
bool LocateBlock(uint8_t* recordP, const uint8_t* endP, uint16_t fixedSize, const ZQFieldDesc& field,
                 uint8_t** dataPP, uint16_t* countP)
{
    *dataPP = nullptr;
    *countP = 0;
    const size_t available = size_t(endP - recordP);
    // The two bytes of the offset itself have to fit before they are read.
    if (size_t(field.m_Offset) + 2 > available)
        return false;
    const uint16_t offset = ZQReadU16(recordP + field.m_Offset);
    if (offset == 0)
        return true;
    // An offset into the fixed part would make other fields read as a count, so the lowest one
    // accepted is fixedSize itself.
    if (offset < fixedSize || size_t(offset) + 2 > available)
        return false;
    const uint16_t count = ZQReadU16(recordP + offset);
    // With offset 12 and a count of 3 two-byte elements the block ends at 12 + 2 + 6 = 20, so 19
    // available bytes are refused. The sum is done in size_t, where even the largest 16-bit
    // offset, count and element size cannot wrap.
    if (size_t(offset) + 2 + size_t(count) * ElementSize(field) > available)
        return false;
    *dataPP = recordP + offset + 2;
    *countP = count;
    return true;
}

// Every block of the record and of its elements lies in [recordP + fixed size, endP).
bool CheckFields(const ZQRecordDesc& desc, uint8_t* recordP, const uint8_t* endP)
{
    // The field offsets below are read from the fixed part, so it must be there in full. The
    // caller makes sure recordP is not past endP, as a negative difference would turn into a huge
    // size.
    if (size_t(endP - recordP) < desc.m_FixedSize)
        return false;
    for (uint16_t i = 0; i < desc.m_FieldCount; ++i) {
        const ZQFieldDesc& field = desc.m_Fields[i];
        if (!ZQIsVariableKind(field.m_Kind))
            continue;
        uint8_t* dataP;
        uint16_t count;
        if (!LocateBlock(recordP, endP, desc.m_FixedSize, field, &dataP, &count))
            return false;
        // Elements carry references of their own, measured from the start of the element but
        // bounded by the same endP as the outer record. LocateBlock has already shown that the
        // elements' fixed parts fit.
        if (field.m_Kind == ZQK_RECORDS) {
            const ZQRecordDesc& sub = field.m_SubDescFn();
            for (uint16_t e = 0; e < count; ++e)
                if (!CheckFields(sub, dataP + size_t(e) * sub.m_FixedSize, endP))
                    return false;
        }
    }
    return true;
}

void Append(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats through a 64-byte buffer, so one call adds at most 63 characters and longer text is cut.
// vsnprintf returns the length it wanted, not what it wrote, hence the min; a negative result adds
// nothing.
void Append(std::string& out, const char* format, ...)
{
    char buffer[64];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    if (n > 0)
        out.append(buffer, std::min<size_t>(size_t(n), sizeof(buffer) - 1));
}

// Appends straight to the string, since text may be longer than Append's buffer.
void AppendText(std::string& out, const char* label, const char* textP, size_t length)
{
    out += label;
    out += ":\"";
    out.append(textP, length);
    out += "\" ";
}

// An array of count elements: its size at verbosity 2, its elements at 3.
template <class ElementFn>
void AppendArray(std::string& out, const char* label, uint32_t count, int verbosity, ElementFn element)
{
    // Each element is followed by a comma, the last one too: 1 and 2 print as label:[1,2,] and an
    // empty array as label:[].
    out += label;
    if (verbosity == 2) {
        Append(out, ":(Array of size %u) ", count);
        return;
    }
    out += ":[";
    for (uint32_t i = 0; i < count; ++i) {
        element(i);
        out += ",";
    }
    out += "] ";
}

// Reads the fixed part without a bounds check, so the caller passes an endP that covers it.
void PrintFields(const ZQRecordDesc& desc, uint8_t* recordP, const uint8_t* endP, int verbosity, std::string& out)
{
    for (uint16_t i = 0; i < desc.m_FieldCount; ++i) {
        const ZQFieldDesc& field = desc.m_Fields[i];
        uint8_t* p = recordP + field.m_Offset;
        switch (field.m_Kind) {
        case ZQK_U8:
        case ZQK_BOOL:
            Append(out, "%s:%u ", field.m_Name, field.m_Kind == ZQK_BOOL ? unsigned(p[0] != 0) : unsigned(p[0]));
            break;
        case ZQK_U16:
            Append(out, "%s:%u ", field.m_Name, unsigned(ZQReadU16(p)));
            break;
        case ZQK_U32:
            Append(out, "%s:%" PRIu32 " ", field.m_Name, ZQReadU32(p));
            break;
        case ZQK_I32:
            Append(out, "%s:%" PRId32 " ", field.m_Name, int32_t(ZQReadU32(p)));
            break;
        case ZQK_U64:
            Append(out, "%s:%" PRIu64 " ", field.m_Name, ZQReadU64(p));
            break;
        case ZQK_BYTES16:
            AppendArray(out, field.m_Name, 16, verbosity, [&](uint32_t e) { Append(out, "%u", unsigned(p[e])); });
            break;
        case ZQK_GUID: {
            const ZQGUID g = ZQGUIDFromBytes(p);
            // The name and the two halves of the value go out separately, which keeps each piece
            // well inside Append's buffer.
            out += field.m_Name;
            Append(out, ":%08x-%04x-%04x-%02x%02x-", unsigned(g.Data1), unsigned(g.Data2), unsigned(g.Data3),
                   unsigned(g.Data4[0]), unsigned(g.Data4[1]));
            Append(out, "%02x%02x%02x%02x%02x%02x ", unsigned(g.Data4[2]), unsigned(g.Data4[3]),
                   unsigned(g.Data4[4]), unsigned(g.Data4[5]), unsigned(g.Data4[6]), unsigned(g.Data4[7]));
            break;
        }
        case ZQK_CHARS20:
            AppendText(out, field.m_Name, reinterpret_cast<const char*>(p),
                       ZQFixedTextLength(reinterpret_cast<const char*>(p)));
            break;
        default: {
            // LocateBlock sets both before any test, so after a bad reference dataP is null and
            // count is 0, and the loops below never touch dataP.
            uint8_t* dataP;
            uint16_t count;
            // A bad reference prints as an absent field.
            LocateBlock(recordP, endP, desc.m_FixedSize, field, &dataP, &count);
            if (field.m_Kind == ZQK_STRING) {
                const char* textP = reinterpret_cast<const char*>(dataP);
                // The count bounds the search for the terminator, because strings inside array
                // elements are not terminated when the outer record is located.
                AppendText(out, field.m_Name, textP ? textP : "", textP ? strnlen(textP, count) : 0);
            } else if (field.m_Kind == ZQK_U16ARRAY) {
                AppendArray(out, field.m_Name, count, verbosity,
                            [&](uint32_t e) { Append(out, "%u", unsigned(ZQReadU16(dataP + 2 * e))); });
            } else if (field.m_Kind == ZQK_RECORDS) {
                const ZQRecordDesc& sub = field.m_SubDescFn();
                AppendArray(out, field.m_Name, count, verbosity, [&](uint32_t e) {
                    out += "{";
                    // Elements print at verbosity 3, so arrays nested in them are written out in
                    // full.
                    PrintFields(sub, dataP + size_t(e) * sub.m_FixedSize, endP, 3, out);
                    out += "}";
                });
            } else {
                // The remaining variable kinds print one byte per element.
                AppendArray(out, field.m_Name, count, verbosity, [&](uint32_t e) { Append(out, "%u", unsigned(dataP[e])); });
            }
            break;
        }
        }
    }
}

// Locates every variable field of a record at recordP; received strings and fixed texts are
// terminated within their room.
void LocateFields(const ZQRecordDesc& desc, ZQVarRef* refsP, uint8_t* recordP, const uint8_t* endP, bool receivedRecord)
{
    // endP can lie before recordP, so the order is tested before the difference is taken as a
    // size. When the fixed part does not fit, every variable field comes out empty.
    const bool fixedFits = endP >= recordP && size_t(endP - recordP) >= desc.m_FixedSize;
    // refsP has one entry per variable field, in table order, so this index moves apart from i:
    // for the kinds U32, STRING, U16, RECORDS the string uses entry 0 and the records entry 1.
    int var = 0;
    for (uint16_t i = 0; i < desc.m_FieldCount; ++i) {
        const ZQFieldDesc& field = desc.m_Fields[i];
        if (field.m_Kind == ZQK_CHARS20 && receivedRecord)
            recordP[field.m_Offset + ZQ_FIXED_TEXT_SIZE - 1] = 0;
        if (!ZQIsVariableKind(field.m_Kind))
            continue;
        ZQVarRef ref = refsP[var++];
        *ref.m_DataPP = nullptr;
        *ref.m_LenP = 0;
        if (!fixedFits || !LocateBlock(recordP, endP, desc.m_FixedSize, field, ref.m_DataPP, ref.m_LenP)) {
            *ref.m_DataPP = nullptr;
            *ref.m_LenP = 0;
            continue;
        }
        // A count of 0 has no byte of its own to terminate.
        if (field.m_Kind == ZQK_STRING && receivedRecord && *ref.m_LenP >= 1)
            (*ref.m_DataPP)[*ref.m_LenP - 1] = 0;
    }
}

// Pairs fields with refsP entries in the same order as LocateFields and writes through them, so
// the caller's pointers become null and their counts 0.
void ClearFields(const ZQRecordDesc& desc, ZQVarRef* refsP)
{
    int var = 0;
    for (uint16_t i = 0; i < desc.m_FieldCount; ++i) {
        if (!ZQIsVariableKind(desc.m_Fields[i].m_Kind))
            continue;
        *refsP[var].m_DataPP = nullptr;
        *refsP[var].m_LenP = 0;
        ++var;
    }
}

} // namespace

uint32_t ZQRecordFreeSpace(const CZQPacket* packetP)
{
    // Signed 64-bit arithmetic lets the result go below zero instead of wrapping: length 4000 with
    // a reserve of 100 gives -8, returned as 0.
    const int64_t space = int64_t(RECORD_SPACE) - packetP->GetLength() - packetP->GetData()->GetReserve();
    return space > 0 ? uint32_t(space) : 0;
}

// A packet passed in is reused: InitRecord resets its length and writes the new record over its
// content.
void CZQRecord::BuildRecord(const ZQRecordDesc& desc, ZQVarRef* refsP, CZQPacket* packetP)
{
    if (packetP) {
        HoldPacket(packetP);
    } else {
        // Create hands out the packet with the one reference the record holds.
        m_PacketP = CZQPacket::Create();
    }
    InitRecord(desc, refsP);
}

void CZQRecord::InitRecord(const ZQRecordDesc& desc, ZQVarRef* refsP)
{
    // Done before the packet test, so that a record left without a packet still has empty fields
    // rather than unset pointers.
    ClearFields(desc, refsP);
    received = false;
    if (!m_PacketP) {
        m_BodyP = m_FixedP = nullptr;
        return;
    }
    const uint32_t headerSize = HeaderSize(m_PacketP);
    // The length restarts at 0 and grows to header plus fixed part; that end is where the first
    // variable block will go.
    m_PacketP->SetLength(0);
    m_PacketP->AddLength(headerSize);
    m_PacketP->AddLength(desc.m_FixedSize);
    m_BodyP = m_FixedP = m_PacketP->GetPayload() + headerSize;
    const uint32_t idSize = ZQWriteMessageId(m_FixedP, desc.m_Id);
    // Zeros everything after the message id. This also makes each variable field absent, since an
    // offset of 0 means no block.
    std::memset(m_FixedP + idSize, 0, desc.m_FixedSize - idSize);
    for (uint16_t i = 0; i < desc.m_FieldCount; ++i) {
        const ZQFieldDesc& field = desc.m_Fields[i];
        uint8_t* p = m_FixedP + field.m_Offset;
        // The zeros already stand for a default of 0.
        if (field.m_Default == 0)
            continue;
        if (field.m_Kind == ZQK_U8 || field.m_Kind == ZQK_BOOL)
            p[0] = uint8_t(field.m_Default);
        else if (field.m_Kind == ZQK_U16)
            ZQWriteU16(p, uint16_t(field.m_Default));
        else if (field.m_Kind == ZQK_U32 || field.m_Kind == ZQK_I32)
            ZQWriteU32(p, uint32_t(field.m_Default));
        else if (field.m_Kind == ZQK_U64)
            ZQWriteU64(p, field.m_Default);
    }
}

void CZQRecord::LocateRecord(const ZQRecordDesc& desc, ZQVarRef* refsP, CZQPacket* packetP)
{
    HoldPacket(packetP);
    received = true;
    // Clears first because both early returns below leave without locating anything.
    ClearFields(desc, refsP);
    if (!packetP) {
        m_BodyP = m_FixedP = nullptr;
        return;
    }
    uint8_t* payloadP = packetP->GetPayload();
    const uint32_t length = packetP->GetLength();
    uint32_t bodyOffset = 0;
    if (packetP->HasHeader()) {
        ZQRoutedHeader header;
        // If the routed header cannot be read, the size HeaderSize gives places the body instead,
        // and CheckRecord later rejects the record.
        bodyOffset = ZQReadRoutedHeader(payloadP, length, header) ? header.m_Size : HeaderSize(packetP);
    }
    m_BodyP = m_FixedP = payloadP + bodyOffset;
    // A short packet leaves no stale bytes under the fixed part: what it lacks reads as zeros.
    // The header and the fixed part always fit the packet's block.
    const uint32_t fixedEnd = bodyOffset + desc.m_FixedSize;
    if (length < fixedEnd) {
        // Starting at the later of the two keeps header bytes intact. With body offset 0, a fixed
        // size of 20 and length 12, bytes 12 to 19 are cleared; the packet's length stays 12.
        const uint32_t from = std::max(length, bodyOffset);
        std::memset(payloadP + from, 0, fixedEnd - from);
    }
    if (length < bodyOffset)
        return;
    LocateFields(desc, refsP, m_BodyP, payloadP + length, true);
}

// Binds a record to one element of an array inside a packet. packetP must not be null, and its
// current end bounds the element's blocks.
void CZQRecord::BindElement(const ZQRecordDesc& desc, ZQVarRef* refsP, CZQPacket* packetP, uint8_t* elementP,
                            bool receivedElement)
{
    HoldPacket(packetP);
    received = receivedElement;
    m_BodyP = m_FixedP = elementP;
    LocateFields(desc, refsP, elementP, packetP->GetPayload() + packetP->GetLength(), receivedElement);
}

bool CZQRecord::CheckRecord(const ZQRecordDesc& desc) const
{
    if (!m_PacketP || !m_BodyP)
        return false;
    uint8_t* payloadP = m_PacketP->GetPayload();
    const uint32_t length = m_PacketP->GetLength();
    // Only a received record has its routed header read back; one being built skips this test.
    ZQRoutedHeader header;
    if (received && m_PacketP->HasHeader() && !ZQReadRoutedHeader(payloadP, length, header))
        return false;
    // Keeps the size computed in CheckFields from going negative when the packet ends before the
    // body.
    if (m_BodyP > payloadP + length)
        return false;
    return CheckFields(desc, m_BodyP, payloadP + length);
}

bool CZQRecord::AcceptRecord(const ZQRecordDesc& desc) const
{
    if (CheckRecord(desc))
        return true;
    // CheckRecord also fails for a record without a packet, so the length is logged as 0 then.
    ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_TRACE,
           "Dropping received message %s (%u bytes): its fields do not fit the message.\n", desc.m_Name,
           m_PacketP ? unsigned(m_PacketP->GetLength()) : 0u);
    return false;
}

void CZQRecord::PrintRecord(const ZQRecordDesc& desc, IZQStream* streamP, int verbosity) const
{
    // Verbosities other than 2 and 3 write nothing at all.
    if ((verbosity != 2 && verbosity != 3) || !streamP || !m_PacketP || !m_BodyP)
        return;
    uint8_t* endP = m_PacketP->GetPayload() + m_PacketP->GetLength();
    // The fixed part of a short received record reads as the zeros put there when it was located.
    std::string text;
    // For a fixed size of 20 and only 12 received body bytes the end is taken as 20, so the zeroed
    // references read as absent fields.
    PrintFields(desc, m_BodyP, std::max<const uint8_t*>(endP, m_BodyP + desc.m_FixedSize), verbosity, text);
    streamP->Write(text.data(), uint32_t(text.size()));
}

// Appends a zeroed block at the packet's end and returns the element count granted, which can be
// less than n, so callers must use the result. A second call for the same field points it at a new
// block and leaves the old bytes in the packet.
uint16_t CZQRecord::AllocVariableField(uint16_t refOffset, uint16_t n, uint16_t elementSize, ZQVarRef ref)
{
    if (!m_PacketP || !m_FixedP)
        return 0;
    const uint32_t length = m_PacketP->GetLength();
    // Rounds down to whole elements: with 10 bytes free and 4-byte elements, a request for 5 gets
    // 2, and the block takes 8 bytes plus 2 for the count.
    const uint32_t count = std::min<uint32_t>(n, ZQRecordFreeSpace(m_PacketP) / elementSize);
    const uint32_t bytes = count * elementSize;
    if (length + bytes + 2 > CZQPacketData::MAX_PACKET_LEN)
        return 0;
    uint8_t* blockP = m_PacketP->GetPayload() + length;
    m_PacketP->AddLength(bytes + 2);
    ZQWriteU16(blockP, uint16_t(count));
    std::memset(blockP + 2, 0, bytes);
    // Measured from the body, not the payload, so a routed header does not shift it: a body at 8
    // and a block at 30 store 22.
    ZQWriteU16(m_FixedP + refOffset, uint16_t(blockP - m_BodyP));
    *ref.m_DataPP = blockP + 2;
    *ref.m_LenP = uint16_t(count);
    return uint16_t(count);
}

void CZQRecord::SetStringField(uint16_t refOffset, const char* textP, ZQVarRef ref)
{
    // A string that already has room is left as it is, so the first text set stays.
    if (!textP || *ref.m_LenP != 0)
        return;
    const size_t length = strlen(textP);
    // One more byte is asked for the terminator. The cap comes before the cast, as 65535
    // characters plus one would otherwise become 0.
    const uint16_t reserved = AllocVariableField(refOffset, uint16_t(std::min<size_t>(length + 1, UINT16_MAX)), 1, ref);
    if (reserved == 0)
        return;
    // The last reserved byte is kept for the terminator, so text that does not fit is cut: "abc"
    // with 3 bytes reserved is stored as "ab".
    std::memcpy(*ref.m_DataPP, textP, std::min<size_t>(length, reserved - 1));
    (*ref.m_DataPP)[reserved - 1] = 0;
}

void CZQRecord::ShrinkField(uint16_t n, ZQVarRef ref)
{
    // A field can only get smaller; an absent one, or a larger n, changes nothing.
    if (!*ref.m_DataPP || n > *ref.m_LenP)
        return;
    const uint16_t dropped = uint16_t(*ref.m_LenP - n);
    // The block's count sits in the two bytes just before its data.
    ZQWriteU16(*ref.m_DataPP - 2, n);
    m_PacketP->SetLength(m_PacketP->GetLength() - dropped);
    *ref.m_LenP = n;
}

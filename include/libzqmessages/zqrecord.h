// The record engine behind every AS_, MS_ and CERT_ message. A record is described once, as a list
// of its fields in wire order (ZQ_RECORD below); one engine builds, locates, checks and prints all
// of them from that description.
//
// Body layout: the message id (one byte below 128), the fixed part (the fixed size counts the id
// byte), then variable blocks. Each variable field is a uint16 offset in the fixed part, counted
// from the record's first byte (0: absent), to a block of [uint16 count][data]. Strings and byte
// arrays count bytes (a string's count includes its NUL); uint16 arrays and sub-record arrays count
// elements. Sub-records are laid out like records (id 0) back to back inside an array block; their
// own variable fields are counted from the element's first byte. All integers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libzqbase/zqguid.h"
#include "libzqmessaging/zqmessageobj.h"

enum EZQFieldKind : uint8_t
{
    // Fixed fields.
    ZQK_U8,
    ZQK_BOOL,
    ZQK_U16,
    ZQK_U32,
    ZQK_I32,
    ZQK_U64,
    ZQK_BYTES16,
    ZQK_GUID,
    ZQK_CHARS20,
    // Variable fields (a uint16 offset in the fixed part).
    ZQK_STRING,
    ZQK_BYTES,
    ZQK_SHRINKBYTES, // a byte array whose count can be lowered after it was reserved
    ZQK_U16ARRAY,
    ZQK_RECORDS,
};

struct ZQRecordDesc;

struct ZQFieldDesc
{
    const char* m_Name;
    EZQFieldKind m_Kind;
    uint16_t m_Offset;
    // The element's description, for arrays of sub-records.
    const ZQRecordDesc& (*m_SubDescFn)();
    // What a built record holds in an integer field (most fields start as 0).
    uint64_t m_Default;
};

struct ZQRecordDesc
{
    const char* m_Name;
    uint16_t m_Id;
    uint16_t m_FixedSize;
    const ZQFieldDesc* m_Fields;
    uint16_t m_FieldCount;
};

constexpr bool ZQIsVariableKind(EZQFieldKind kind) { return kind >= ZQK_STRING; }
// Bytes per counted element of a variable field (sub-records: their fixed size, given apart).
constexpr uint16_t ZQElementSize(EZQFieldKind kind) { return kind == ZQK_U16ARRAY ? 2 : 1; }

// Where a record keeps one variable field's data pointer and length.
struct ZQVarRef
{
    uint8_t** m_DataPP;
    uint16_t* m_LenP;
};

constexpr int ZQ_MAX_VARIABLE_FIELDS = 12;
struct ZQVarRefList
{
    ZQVarRef m_Refs[ZQ_MAX_VARIABLE_FIELDS + 1];
};

// Makes a record object that is bound to nothing yet (an element view).
struct ZQUnboundView
{
};

inline uint16_t ZQReadU16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t ZQReadU32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t ZQReadU64(const uint8_t* p) { return uint64_t(ZQReadU32(p)) | (uint64_t(ZQReadU32(p + 4)) << 32); }
inline void ZQWriteU16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void ZQWriteU32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
inline void ZQWriteU64(uint8_t* p, uint64_t v)
{
    ZQWriteU32(p, uint32_t(v));
    ZQWriteU32(p + 4, uint32_t(v >> 32));
}

// How each fixed kind is read and written at its place in the fixed part.
template <EZQFieldKind K> struct ZQFieldType;
template <> struct ZQFieldType<ZQK_U8>
{
    using Get = uint8_t;
    using Set = uint8_t;
    static Get Read(uint8_t* p) { return p[0]; }
    static void Write(uint8_t* p, Set v) { p[0] = v; }
};
template <> struct ZQFieldType<ZQK_BOOL>
{
    using Get = bool;
    using Set = bool;
    static Get Read(uint8_t* p) { return p[0] != 0; }
    static void Write(uint8_t* p, Set v) { p[0] = v ? 1 : 0; }
};
template <> struct ZQFieldType<ZQK_U16>
{
    using Get = uint16_t;
    using Set = uint16_t;
    static Get Read(uint8_t* p) { return ZQReadU16(p); }
    static void Write(uint8_t* p, Set v) { ZQWriteU16(p, v); }
};
template <> struct ZQFieldType<ZQK_U32>
{
    using Get = uint32_t;
    using Set = uint32_t;
    static Get Read(uint8_t* p) { return ZQReadU32(p); }
    static void Write(uint8_t* p, Set v) { ZQWriteU32(p, v); }
};
template <> struct ZQFieldType<ZQK_I32>
{
    using Get = int32_t;
    using Set = int32_t;
    static Get Read(uint8_t* p) { return int32_t(ZQReadU32(p)); }
    static void Write(uint8_t* p, Set v) { ZQWriteU32(p, uint32_t(v)); }
};
template <> struct ZQFieldType<ZQK_U64>
{
    using Get = uint64_t;
    using Set = uint64_t;
    static Get Read(uint8_t* p) { return ZQReadU64(p); }
    static void Write(uint8_t* p, Set v) { ZQWriteU64(p, v); }
};
// 16 bytes in place: the getter hands out the bytes in the packet, the setter copies 16 in.
template <> struct ZQFieldType<ZQK_BYTES16>
{
    using Get = uint8_t*;
    using Set = const uint8_t*;
    static Get Read(uint8_t* p) { return p; }
    static void Write(uint8_t* p, Set v) { std::memcpy(p, v, 16); }
};
template <> struct ZQFieldType<ZQK_GUID>
{
    using Get = ZQGUID;
    using Set = const ZQGUID&;
    static Get Read(uint8_t* p) { return ZQGUIDFromBytes(p); }
    static void Write(uint8_t* p, Set v) { ZQGUIDToBytes(v, p); }
};
// 20 characters: written cut to 19 and NUL-filled; read only up to ZQFixedTextLength.
template <> struct ZQFieldType<ZQK_CHARS20>
{
    using Get = const char*;
    using Set = const char*;
    static Get Read(uint8_t* p) { return reinterpret_cast<const char*>(p); }
    static void Write(uint8_t* p, Set v)
    {
        std::memset(p, 0, 20);
        if (v)
            std::memcpy(p, v, strnlen(v, 19));
    }
};

// The text of a string field: empty when absent.
inline const char* ZQStringOrEmpty(const uint8_t* dataP, uint16_t len)
{
    return dataP && len ? reinterpret_cast<const char*>(dataP) : "";
}

constexpr size_t ZQ_FIXED_TEXT_SIZE = 20;
inline size_t ZQFixedTextLength(const char* textP) { return strnlen(textP, ZQ_FIXED_TEXT_SIZE); }

class CZQRecord : public CZQMessageObj
{
public:
    // The fifth virtual operation: the fixed part (which begins with the id byte).
    virtual uint8_t* GetBody() { return m_FixedP; }

protected:
    CZQRecord() = default;

    // A fresh pooled packet when packetP is null; the record is then initialised in it.
    void BuildRecord(const ZQRecordDesc& desc, ZQVarRef* refsP, CZQPacket* packetP);
    void InitRecord(const ZQRecordDesc& desc, ZQVarRef* refsP);
    // Over a received packet: finds the body behind any header and locates each variable field.
    // Fields that do not lie inside the packet read as absent, and a fixed part cut short by the
    // packet's end reads as zeros; CheckRecord tells such a record apart.
    void LocateRecord(const ZQRecordDesc& desc, ZQVarRef* refsP, CZQPacket* packetP);
    // Makes this record a view of one element of an array in packetP.
    void BindElement(const ZQRecordDesc& desc, ZQVarRef* refsP, CZQPacket* packetP, uint8_t* elementP,
                     bool receivedElement);
    // True when the fixed part and every block (of the elements too) lie inside the packet.
    bool CheckRecord(const ZQRecordDesc& desc) const;
    // CheckRecord, logging the record that does not fit.
    bool AcceptRecord(const ZQRecordDesc& desc) const;
    void PrintRecord(const ZQRecordDesc& desc, IZQStream* streamP, int verbosity) const;

    // Reserves n elements of elementSize bytes (clamped to whole elements of the free space) and
    // returns the count reserved. The data starts zeroed.
    uint16_t AllocVariableField(uint16_t refOffset, uint16_t n, uint16_t elementSize, ZQVarRef ref);
    // Nothing happens for a null text or a field already set; a text that does not fit is cut.
    void SetStringField(uint16_t refOffset, const char* textP, ZQVarRef ref);
    // Lowers the count of the last block to n (no more than reserved) and gives back the rest.
    void ShrinkField(uint16_t n, ZQVarRef ref);
};

// The free room for variable blocks: 4092 - payload length - the packet's reserve, at least 0.
uint32_t ZQRecordFreeSpace(const CZQPacket* packetP);

// Generated members, one macro per field kind and pass.
#define ZQ_REC_NOTHING(...)
#define ZQ_REC_DESC_F(Name, Kind, Off, ...) \
    ZQFieldDesc{#Name, ZQK_##Kind, (Off), nullptr, uint64_t(0 __VA_OPT__(+(__VA_ARGS__)))},
#define ZQ_REC_DESC_V(Name, Kind, Off) ZQFieldDesc{#Name, ZQK_##Kind, (Off), nullptr, 0},
#define ZQ_REC_DESC_A(Name, Sub, Off) ZQFieldDesc{#Name, ZQK_RECORDS, (Off), &Sub::Desc, 0},
#define ZQ_REC_REF_V(Name, Kind, Off) ZQVarRef{&m_##Name, &m_##Name##_len},
#define ZQ_REC_REF_A(Name, Sub, Off) ZQVarRef{&m_##Name, &m_##Name##_len},

#define ZQ_REC_ACCESS_F(Name, Kind, Off, ...)                                                                   \
    ZQFieldType<ZQK_##Kind>::Get Get##Name() const { return ZQFieldType<ZQK_##Kind>::Read(m_FixedP + (Off)); } \
    void Set##Name(ZQFieldType<ZQK_##Kind>::Set value) { ZQFieldType<ZQK_##Kind>::Write(m_FixedP + (Off), value); }

#define ZQ_REC_ACCESS_V(Name, Kind, Off)                                                                     \
    uint8_t* m_##Name = nullptr;                                                                              \
    uint16_t m_##Name##_len = 0;                                                                              \
    uint16_t Alloc##Name(uint16_t n)                                                                          \
    {                                                                                                         \
        return AllocVariableField((Off), n, ZQElementSize(ZQK_##Kind), ZQVarRef{&m_##Name, &m_##Name##_len}); \
    }                                                                                                         \
    uint8_t* Get##Name() const { return m_##Name; }                                                           \
    uint16_t Get##Name##Len() const { return m_##Name##_len; }                                                \
    ZQ_REC_EXTRA_##Kind(Name, Off)

#define ZQ_REC_EXTRA_BYTES(Name, Off)
#define ZQ_REC_EXTRA_SHRINKBYTES(Name, Off) \
    void ShrinkVariableField(uint16_t n) { ShrinkField(n, ZQVarRef{&m_##Name, &m_##Name##_len}); }
#define ZQ_REC_EXTRA_STRING(Name, Off)                                                                  \
    void Set##Name(const char* textP) { SetStringField((Off), textP, ZQVarRef{&m_##Name, &m_##Name##_len}); } \
    const char* Get##Name##Text() const { return ZQStringOrEmpty(m_##Name, m_##Name##_len); }
#define ZQ_REC_EXTRA_U16ARRAY(Name, Off)                                                                \
    uint16_t Get##Name##At(uint16_t i) const { return i < m_##Name##_len ? ZQReadU16(m_##Name + 2 * i) : 0; } \
    void Set##Name##At(uint16_t i, uint16_t value)                                                      \
    {                                                                                                   \
        if (i < m_##Name##_len)                                                                         \
            ZQWriteU16(m_##Name + 2 * i, value);                                                        \
    }

#define ZQ_REC_ACCESS_A(Name, Sub, Off)                                                                        \
    uint8_t* m_##Name = nullptr;                                                                                \
    uint16_t m_##Name##_len = 0;                                                                                \
    uint16_t Alloc##Name(uint16_t count)                                                                        \
    {                                                                                                           \
        return AllocVariableField((Off), count, Sub::FIXED_SIZE, ZQVarRef{&m_##Name, &m_##Name##_len});         \
    }                                                                                                           \
    uint8_t* Get##Name() const { return m_##Name; }                                                             \
    uint16_t Get##Name##Count() const { return m_##Name##_len; }                                                \
    /* The one view of this array, bound to element i; null past the end. */                                   \
    Sub* Get##Name##Element(uint16_t i)                                                                         \
    {                                                                                                           \
        if (i >= m_##Name##_len)                                                                                \
            return nullptr;                                                                                     \
        m_##Name##_elem.BindTo(m_PacketP, m_##Name + size_t(i) * Sub::FIXED_SIZE, received);                    \
        return &m_##Name##_elem;                                                                                \
    }

#define ZQ_REC_VIEW_A(Name, Sub, Off) Sub m_##Name##_elem{ZQUnboundView{}};

// ZQ_RECORD(Name, Id, FixedSize, FIELDS): FIELDS(F, V, A) lists the fields in wire order:
// F(Name, U8|BOOL|U16|U32|I32|U64|BYTES16|GUID|CHARS20, offset[, value a built record holds]),
// V(Name, STRING|BYTES|SHRINKBYTES|U16ARRAY, offset) and A(Name, SubRecord, offset).
// The class it makes has MSGID and FIXED_SIZE; the build constructor (a new packet), the
// (packet, received) constructor, IsWellFormed and CheckReceived; and per field:
//   fixed:   GetX(), SetX(value) (16-byte fields hand out the bytes in place)
//   every variable field: members m_X and m_X_len, AllocX(n) -> count reserved, GetX(), GetXLen()
//   string:  SetX(text) (once), GetXText() ("" when absent)
//   uint16 array: GetXAt(i), SetXAt(i, value)
//   shrinkable bytes: ShrinkVariableField(n)
//   sub-records: AllocX(count), GetXCount(), GetXElement(i) -> the one view of element i
#define ZQ_RECORD(Name, Id, FixedSize, FIELDS)                                                               \
    class Name : public CZQRecord                                                                            \
    {                                                                                                        \
    public:                                                                                                  \
        static constexpr uint16_t MSGID = (Id);                                                              \
        static constexpr uint16_t FIXED_SIZE = (FixedSize);                                                  \
        static const ZQRecordDesc& Desc()                                                                    \
        {                                                                                                    \
            static const ZQFieldDesc s_Fields[] = {FIELDS(ZQ_REC_DESC_F, ZQ_REC_DESC_V, ZQ_REC_DESC_A)      \
                                                       ZQFieldDesc{nullptr, ZQK_U8, 0, nullptr, 0}};            \
            static const ZQRecordDesc s_Desc = {#Name, MSGID, FIXED_SIZE, s_Fields,                          \
                                                uint16_t(sizeof(s_Fields) / sizeof(s_Fields[0]) - 1)};       \
            return s_Desc;                                                                                   \
        }                                                                                                    \
        /* Builds in a new packet from the pool. */                                                         \
        Name()                                                                                               \
        {                                                                                                    \
            ZQVarRefList refs = Refs();                                                                      \
            BuildRecord(Desc(), refs.m_Refs, nullptr);                                                       \
        }                                                                                                    \
        /* Over a received packet (received set) or building in the given one. */                          \
        Name(CZQPacket* packetP, bool receivedPacket)                                                        \
        {                                                                                                    \
            ZQVarRefList refs = Refs();                                                                      \
            if (receivedPacket)                                                                              \
                LocateRecord(Desc(), refs.m_Refs, packetP);                                                  \
            else                                                                                             \
                BuildRecord(Desc(), refs.m_Refs, packetP);                                                   \
        }                                                                                                    \
        explicit Name(ZQUnboundView) {}                                                                      \
        void Print(IZQStream* streamP, int verbosity) const override { PrintRecord(Desc(), streamP, verbosity); } \
        void Init() override                                                                                 \
        {                                                                                                    \
            ZQVarRefList refs = Refs();                                                                      \
            InitRecord(Desc(), refs.m_Refs);                                                                 \
        }                                                                                                    \
        /* False when a received packet does not hold the whole record; such a record is refused. */        \
        bool IsWellFormed() const { return CheckRecord(Desc()); }                                            \
        /* IsWellFormed, with a log line for a record that is refused (its message is then dropped). */     \
        bool CheckReceived() const { return AcceptRecord(Desc()); }                                          \
        void BindTo(CZQPacket* packetP, uint8_t* elementP, bool receivedElement)                             \
        {                                                                                                    \
            ZQVarRefList refs = Refs();                                                                      \
            BindElement(Desc(), refs.m_Refs, packetP, elementP, receivedElement);                            \
        }                                                                                                    \
        FIELDS(ZQ_REC_ACCESS_F, ZQ_REC_ACCESS_V, ZQ_REC_ACCESS_A)                                            \
        FIELDS(ZQ_REC_NOTHING, ZQ_REC_NOTHING, ZQ_REC_VIEW_A)                                                \
    private:                                                                                                 \
        ZQVarRefList Refs() { return ZQVarRefList{{FIELDS(ZQ_REC_NOTHING, ZQ_REC_REF_V, ZQ_REC_REF_A)}}; }   \
    };

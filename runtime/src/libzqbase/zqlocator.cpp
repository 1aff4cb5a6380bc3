/*
 * Stores each locator's id as a packed little-endian byte array and converts it to and from typed
 * structs. Constructors and SetData fill the bytes; the getters, null tests and ToString decode
 * them again on each call, so no second copy has to be kept in step. The base class answers for
 * all kinds, and a kind overrides what its own id can provide. All text goes through
 * BoundedFormat.
 */
#include "libzqbase/zqlocator.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// Returns the number of characters kept, from 0 to size - 1, and ends the text with a zero unless
// the buffer is null or empty, when nothing is written.
int BoundedFormat(char* bufferP, size_t size, const char* formatP, ...)
{
    if (!bufferP || size == 0)
        return 0;
    va_list args;
    va_start(args, formatP);
    int n = vsnprintf(bufferP, size, formatP, args);
    va_end(args);
    // vsnprintf returns the length the full text needs, so n equal to size is already a cut: 10
    // characters in 8 bytes give n = 10 and a result of 7. A negative n is a format error and is
    // reported the same way.
    if (n < 0 || static_cast<size_t>(n) >= size)
    {
        bufferP[size - 1] = 0;
        return static_cast<int>(size - 1);
    }
    return n;
}

namespace {

// Reads byte by byte, so p needs no alignment and the host's byte order does not matter.
uint32_t GetU32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void PutU32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

float GetF32(const uint8_t* p)
{
    uint32_t bits = GetU32(p);
    float f;
    // Copies the bit pattern; a cast would convert the number, and a pointer cast would break the
    // aliasing rules.
    memcpy(&f, &bits, sizeof(f));
    return f;
}

void PutF32(uint8_t* p, float f)
{
    uint32_t bits;
    memcpy(&bits, &f, sizeof(bits));
    PutU32(p, bits);
}

// Hands back bufferP even when the text was cut, so a ToString call can be used directly as an
// expression.
char* FormatGuid(char* bufferP, size_t size, const char* prefixP, const ZQGUID& g)
{
    BoundedFormat(bufferP, size, "%s %08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", prefixP, g.Data1, g.Data2,
                  g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                  g.Data4[7]);
    return bufferP;
}

} // namespace

// ---- Base ----------------------------------------------------------------------------------------

bool CZQLocator::IsNull() const
{
    // Works on the raw bytes of any kind, so a single non-zero byte makes the locator non-null.
    const uint8_t* p = GetData();
    for (uint32_t i = 0; i < GetSize(); ++i)
        if (p[i])
            return false;
    return true;
}

// These defaults refuse and leave the output untouched; a kind that holds such an id overrides its
// getter.
bool CZQLocator::GetKind1Id(uint32_t&) const { return false; }
bool CZQLocator::GetGUID(ZQGUID&) const { return false; }
bool CZQLocator::GetStaticId(ZQStaticId&) const { return false; }
bool CZQLocator::GetTrgsObjectId(ZQTrgsObjectId&) const { return false; }
bool CZQLocator::GetWorldPosition(ZQWorldPosition&) const { return false; }

bool CZQLocator::SetData(const uint8_t* dataP, size_t size)
{
    // The size must match exactly, and the check comes before the copy, so a refused call leaves
    // the old id in place.
    if (!dataP || size != GetSize())
        return false;
    memcpy(GetMutableData(), dataP, size);
    return true;
}

// ---- Object and service ------------------------------------------------------------------------

bool CZQObjectLocator::GetGUID(ZQGUID& guidOut) const
{
    guidOut = ZQGUIDFromBytes(m_id);
    return true;
}

char* CZQObjectLocator::ToString(char* bufferP, size_t size) const
{
    return FormatGuid(bufferP, size, "<OBJECT>", ZQGUIDFromBytes(m_id));
}

bool CZQServiceLocator::GetGUID(ZQGUID& guidOut) const
{
    guidOut = ZQGUIDFromBytes(m_id);
    return true;
}

char* CZQServiceLocator::ToString(char* bufferP, size_t size) const
{
    return FormatGuid(bufferP, size, "<SERVICE>", ZQGUIDFromBytes(m_id));
}

// ---- Static ------------------------------------------------------------------------------------

CZQStaticLocator::CZQStaticLocator(const ZQStaticId& id)
{
    // Packed layout: m_a at 0, m_b at 4 and the three m_c bytes at 8, 11 bytes in all with no
    // padding.
    PutU32(m_id, id.m_a);
    PutU32(m_id + 4, id.m_b);
    memcpy(m_id + 8, id.m_c, 3);
}

bool CZQStaticLocator::GetStaticId(ZQStaticId& idOut) const
{
    idOut.m_a = GetU32(m_id);
    idOut.m_b = GetU32(m_id + 4);
    memcpy(idOut.m_c, m_id + 8, 3);
    return true;
}

char* CZQStaticLocator::ToString(char* bufferP, size_t size) const
{
    // The two 32-bit values print as signed numbers, as the "%d" form always did.
    BoundedFormat(bufferP, size, "<STATIC> %d:%d[%d,%d,%d]", static_cast<int32_t>(GetU32(m_id)),
                  static_cast<int32_t>(GetU32(m_id + 4)), m_id[8], m_id[9], m_id[10]);
    return bufferP;
}

// ---- Triggered object --------------------------------------------------------------------------

CZQTrgsObjectLocator::CZQTrgsObjectLocator(const ZQTrgsObjectId& id)
{
    // The kind byte comes first, which puts the GUID at offset 1 and makes 17 bytes in all. The
    // getter and ToString use the same offsets.
    m_id[0] = id.m_kind;
    ZQGUIDToBytes(id.m_guid, m_id + 1);
}

bool CZQTrgsObjectLocator::GetTrgsObjectId(ZQTrgsObjectId& idOut) const
{
    idOut.m_kind = m_id[0];
    idOut.m_guid = ZQGUIDFromBytes(m_id + 1);
    return true;
}

char* CZQTrgsObjectLocator::ToString(char* bufferP, size_t size) const
{
    ZQGUID g = ZQGUIDFromBytes(m_id + 1);
    BoundedFormat(bufferP, size, "<TRGSOBJECT> %d:%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", m_id[0],
                  g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5],
                  g.Data4[6], g.Data4[7]);
    return bufferP;
}

// ---- World -------------------------------------------------------------------------------------

CZQWorldLocator::CZQWorldLocator(const ZQWorldPosition& pos)
{
    // The world id is at 0 and the three floats at 4, 8 and 12; the other methods of this class
    // depend on these offsets.
    PutU32(m_id, pos.m_worldId);
    PutF32(m_id + 4, pos.m_x);
    PutF32(m_id + 8, pos.m_y);
    PutF32(m_id + 12, pos.m_z);
}

bool CZQWorldLocator::IsNull() const
{
    // Compares as floats because -0.0f equals zero but has its sign bit set, which the base
    // class's byte test would take for a non-null id.
    return GetU32(m_id) == 0 && GetF32(m_id + 4) == 0.0f && GetF32(m_id + 8) == 0.0f && GetF32(m_id + 12) == 0.0f;
}

bool CZQWorldLocator::GetWorldPosition(ZQWorldPosition& posOut) const
{
    posOut.m_worldId = GetU32(m_id);
    posOut.m_x = GetF32(m_id + 4);
    posOut.m_y = GetF32(m_id + 8);
    posOut.m_z = GetF32(m_id + 12);
    return true;
}

char* CZQWorldLocator::ToString(char* bufferP, size_t size) const
{
    // The world id prints as signed, and %f keeps six decimals, so a coordinate of 1e-30 shows as
    // 0.000000 although the position is not null.
    BoundedFormat(bufferP, size, "<WORLD> %d[%f,%f,%f]", static_cast<int32_t>(GetU32(m_id)),
                  static_cast<double>(GetF32(m_id + 4)), static_cast<double>(GetF32(m_id + 8)),
                  static_cast<double>(GetF32(m_id + 12)));
    return bufferP;
}

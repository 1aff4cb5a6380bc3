// ZQGUID: the 16-byte globally unique identifier, and its little-endian byte form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// The integers are in host order, so code that needs the fixed byte form goes through the two
// converters below instead of copying the struct.
struct ZQGUID
{
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

constexpr size_t ZQGUID_SIZE = 16;

// Writes the 16 bytes: Data1, Data2, Data3 little-endian, then Data4.
inline void ZQGUIDToBytes(const ZQGUID& guid, uint8_t* outP)
{
    // Shifting gives the same bytes on any host: 0x12345678 becomes 78 56 34 12.
    for (int i = 0; i < 4; ++i)
        outP[i] = static_cast<uint8_t>(guid.Data1 >> (8 * i));
    outP[4] = static_cast<uint8_t>(guid.Data2);
    outP[5] = static_cast<uint8_t>(guid.Data2 >> 8);
    outP[6] = static_cast<uint8_t>(guid.Data3);
    outP[7] = static_cast<uint8_t>(guid.Data3 >> 8);
    memcpy(outP + 8, guid.Data4, 8);
}

inline ZQGUID ZQGUIDFromBytes(const uint8_t* bytesP)
{
    ZQGUID guid;
    // Each byte is widened first, since a byte of 0x80 or more shifted by 24 would overflow a
    // signed int.
    guid.Data1 = static_cast<uint32_t>(bytesP[0]) | (static_cast<uint32_t>(bytesP[1]) << 8) |
                 (static_cast<uint32_t>(bytesP[2]) << 16) | (static_cast<uint32_t>(bytesP[3]) << 24);
    // Two bytes fit in an int, so only the result needs a cast.
    guid.Data2 = static_cast<uint16_t>(bytesP[4] | (bytesP[5] << 8));
    guid.Data3 = static_cast<uint16_t>(bytesP[6] | (bytesP[7] << 8));
    memcpy(guid.Data4, bytesP + 8, 8);
    return guid;
}

inline bool operator==(const ZQGUID& a, const ZQGUID& b)
{
    return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 && memcmp(a.Data4, b.Data4, 8) == 0;
}

// Byte-level helpers of the reliable-UDP transport: big-endian fields, counts, CRC, scrambling.
#pragma once

#include <cstdint>
#include <vector>

namespace rudpwire {

enum : uint8_t {
    TYPE_ESCAPE = 0,
    TYPE_CONNECT = 1,
    TYPE_CONFIRM = 2,
    TYPE_MULTI = 3,
    TYPE_TERMINATE = 5,
    TYPE_KEEPALIVE = 6,
    TYPE_CLOCK_SYNC = 7,
    TYPE_CLOCK_REFLECT = 8,
    TYPE_RELIABLE = 9,          // 9..12
    TYPE_FRAGMENT = 13,         // 13..16
    TYPE_ACK_ONE = 17,          // 17..20
    TYPE_ACK_ALL = 21,          // 21..24
    TYPE_GROUP = 25,
    TYPE_ORDERED = 26,          // 26, 27
    TYPE_ORDERED_SHARED = 27,
    TYPE_PORT_ALIVE = 28,
    TYPE_UNREACHABLE = 29,
    TYPE_REMAP = 30,
};

constexpr int PROTOCOL_VERSION = 2;

inline void Put16(uint8_t* p, uint32_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline void Put32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}
inline void Put64(uint8_t* p, uint64_t v) { Put32(p, uint32_t(v >> 32)); Put32(p + 4, uint32_t(v)); }
inline uint32_t Get16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
inline uint32_t Get32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint64_t Get64(const uint8_t* p) { return uint64_t(Get32(p)) << 32 | Get32(p + 4); }

// Variable-length count of group packets: 1, 3 or 7 bytes. Returns the bytes written (out needs 7).
int PutVarCount(uint8_t* out, uint32_t value);
// Reads a count from at most available bytes; 0 when it runs past the end.
int GetVarCount(const uint8_t* p, int available, uint32_t* valueP);

// The hash table size for a requested one: odd, then raised by 2 until prime.
int PrimeTableSize(int requested);

// CRC-32 seeded with the encrypt code's four bytes, least significant first.
uint32_t PacketCrc(uint32_t encryptCode, const uint8_t* data, int length);

// Bytes left in clear at the start of a scrambled datagram.
inline int ClearBytes(const uint8_t* data, int length)
{
    return (length > 0 && data[0] != 0) ? 1 : 2;
}

// Key table of scrambling method 3 for an encrypt code: at least tableBytes bytes.
std::vector<uint8_t> MakeKeyTable(uint32_t encryptCode, int tableBytes);

// Methods 3 (with a key table) and 4 (keyTable null) in place over data[0..length).
void ChainEncrypt(uint32_t encryptCode, const uint8_t* keyTable, uint8_t* data, int length);
void ChainDecrypt(uint32_t encryptCode, const uint8_t* keyTable, uint8_t* data, int length);

} // namespace rudpwire

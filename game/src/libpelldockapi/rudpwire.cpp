/*
 * Turns packet parts into bytes and back: variable-length counts, a CRC and two in-place
 * scramblers, plus prime sizes for hash tables. The CRC, the key table and the scramblers all
 * start from the encrypt code, so both ends must hold the same one. MakeKeyTable feeds
 * ChainEncrypt and ChainDecrypt, which undo each other when given the same code, table and length.
 */
#include "libpelldockapi/rudpwire.h"

#include <zlib.h>

#include <cstring>

namespace rudpwire {

int PutVarCount(uint8_t* out, uint32_t value)
{
    if (value < 254) {
        out[0] = uint8_t(value);
        return 1;
    }
    // 0xFFFF itself needs the 7-byte form: in three bytes it would read FF FF FF, which
    // GetVarCount takes as the mark of a 32-bit count. 300 becomes FF 01 2C.
    if (value < 0xFFFF) {
        out[0] = 0xFF;
        Put16(out + 1, value);
        return 3;
    }
    out[0] = out[1] = out[2] = 0xFF;
    Put32(out + 3, value);
    return 7;
}

int GetVarCount(const uint8_t* p, int available, uint32_t* valueP)
{
    if (available < 1)
        return 0;
    if (p[0] != 0xFF) {
        *valueP = p[0];
        return 1;
    }
    if (available < 3)
        return 0;
    if (p[1] == 0xFF && p[2] == 0xFF) {
        if (available < 7)
            return 0;
        *valueP = Get32(p + 3);
        return 7;
    }
    *valueP = Get16(p + 1);
    return 3;
}

namespace {

// The first 1000 primes, 2 to 7919, made once by a sieve.
const std::vector<int>& SmallPrimes()
{
    static const std::vector<int> primes = [] {
        std::vector<int> out;
        std::vector<bool> composite(7920, false);
        for (int i = 2; i <= 7919; ++i) {
            if (composite[i])
                continue;
            out.push_back(i);
            for (int j = i * i; j <= 7919; j += i)
                composite[j] = true;
        }
        return out;
    }();
    return primes;
}

// Trial division stops once the prime's square exceeds n: 9 fails at 3 because 9 % 3 is 0, 11
// passes at 5 because 25 > 11.
bool IsPrime(int n)
{
    if (n < 2)
        return false;
    for (int p : SmallPrimes()) {
        if (int64_t(p) * p > n)
            return true;
        if (n % p == 0)
            return n == p;
    }
    return true;
}

} // namespace

int PrimeTableSize(int requested)
{
    int n = requested < 3 ? 3 : requested;
    if (n % 2 == 0)
        ++n;
    while (!IsPrime(n))
        n += 2;
    return n;
}

uint32_t PacketCrc(uint32_t encryptCode, const uint8_t* data, int length)
{
    uint8_t seed[4] = {uint8_t(encryptCode), uint8_t(encryptCode >> 8), uint8_t(encryptCode >> 16),
                       uint8_t(encryptCode >> 24)};
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, seed, 4);
    // zlib's crc32 returns its initial value for a null buffer, so an empty packet must skip this
    // call or the seed would be lost.
    if (length > 0)
        crc = crc32(crc, data, uInt(length));
    return uint32_t(crc);
}

std::vector<uint8_t> MakeKeyTable(uint32_t encryptCode, int tableBytes)
{
    std::vector<uint8_t> table(size_t(tableBytes > 0 ? tableBytes : 0));
    // A minimal-standard generator; codes above 2^31 are taken as the signed value they carry.
    int64_t b = int32_t(encryptCode);
    for (auto& byte : table) {
        b = (b % 127773) * 16807 - (b / 127773) * 2836 + 123;
        // Keeps the state positive for the next round. Code 0 gives the states 123 and 2067384, so
        // the table begins with the bytes 123 and 184.
        if (b <= 0)
            b += 2147483647;
        byte = uint8_t(b);
    }
    return table;
}

namespace {

uint32_t LoadLE(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void StoreLE(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}

} // namespace

void ChainEncrypt(uint32_t encryptCode, const uint8_t* keyTable, uint8_t* data, int length)
{
    uint32_t k = encryptCode;
    int words = length / 4;
    for (int i = 0; i < words; ++i) {
        k ^= LoadLE(data + 4 * i);
        if (keyTable)
            k ^= LoadLE(keyTable + 4 * i);
        StoreLE(data + 4 * i, k);
    }
    // The last 1 to 3 bytes are not chained: they take the table's bytes, or the low byte of the
    // last scrambled word.
    for (int i = words * 4; i < length; ++i)
        data[i] ^= keyTable ? keyTable[i] : uint8_t(k);
}

void ChainDecrypt(uint32_t encryptCode, const uint8_t* keyTable, uint8_t* data, int length)
{
    uint32_t previous = encryptCode;
    int words = length / 4;
    for (int i = 0; i < words; ++i) {
        // The scrambled word must be kept before it is overwritten, since it unlocks the next one:
        // with code 1 and no table, 3 and 7 give 3^1 = 2 and 7^3 = 4.
        uint32_t c = LoadLE(data + 4 * i);
        uint32_t w = c ^ previous;
        if (keyTable)
            w ^= LoadLE(keyTable + 4 * i);
        StoreLE(data + 4 * i, w);
        previous = c;
    }
    for (int i = words * 4; i < length; ++i)
        data[i] ^= keyTable ? keyTable[i] : uint8_t(previous);
}

} // namespace rudpwire

/*
 * Checks the wire helpers of the RUDP layer: variable-length counts, prime table sizes, the seeded
 * packet CRC, the key table and chain scrambling. Expected values come from literal bytes, from
 * zlib, or from the formula worked out again in the test. The tests share no state, and the one
 * that creates a manager also releases it.
 */
#include "libpelldockapi/rudpmanager.h"
#include "libpelldockapi/rudpwire.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <random>

using namespace rudpwire;

TEST(RudpWire, VariableLengthCounts)
{
    struct Case
    {
        uint32_t value;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {0, {0}},
        {253, {253}},
        {254, {0xFF, 0x00, 0xFE}},
        {0xFFFE, {0xFF, 0xFF, 0xFE}},
        {0xFFFF, {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF}},
        {0x12345678, {0xFF, 0xFF, 0xFF, 0x12, 0x34, 0x56, 0x78}},
    };
    for (const Case& c : cases) {
        // Seven bytes is the longest form: three 0xFF bytes and then four value bytes, high byte
        // first. 0xFFFF already needs it, because the three-byte form would come out as FF FF FF,
        // which is how the long form starts.
        uint8_t out[7];
        int n = PutVarCount(out, c.value);
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes) << c.value;
        uint32_t back = 0;
        EXPECT_EQ(GetVarCount(c.bytes.data(), int(c.bytes.size()), &back), n);
        EXPECT_EQ(back, c.value);
        // Cut short, the count is unreadable.
        EXPECT_EQ(GetVarCount(c.bytes.data(), int(c.bytes.size()) - 1, &back), 0);
    }
}

TEST(RudpWire, HashTableSizesArePrime)
{
    EXPECT_EQ(PrimeTableSize(100), 101);
    EXPECT_EQ(PrimeTableSize(10), 11);
    EXPECT_EQ(PrimeTableSize(90), 97);
    EXPECT_EQ(PrimeTableSize(7919), 7919);
    EXPECT_EQ(PrimeTableSize(7920), 7927);
    CRudpParams p;
    p.hashTableSize = 90;
    auto* m = new CRudpManager(p);
    EXPECT_EQ(m->GetAddressTableSize(), 97);
    // 90 / 5 is 18, above the floor of 10, and the next prime is 19.
    EXPECT_EQ(m->GetCodeTableSize(), 19); // at least max(90 / 5, 10)
    m->Release();
}

TEST(RudpWire, CrcIsSeededWithTheEncryptCodeLeastSignificantFirst)
{
    const uint8_t data[] = {0, 6};
    const uint8_t seeded[] = {0x78, 0x56, 0x34, 0x12, 0, 6};
    EXPECT_EQ(PacketCrc(0x12345678, data, 2), uint32_t(crc32(0, seeded, sizeof(seeded))));
    // Known value of the standard CRC-32 over "123456789" after a zero code.
    const uint8_t check[] = {0, 0, 0, 0, '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(PacketCrc(0, check + 4, 9), uint32_t(crc32(0, check, sizeof(check))));
}

TEST(RudpWire, KeyTableFollowsTheMinimalStandardGenerator)
{
    auto t = MakeKeyTable(1, 3);
    // 1 -> 16807 + 123 = 16930; -> 16930 * 16807 + 123 = 284542633; -> ...
    int64_t b = 1;
    for (int i = 0; i < 3; ++i) {
        // Splitting b by 127773 gives b * 16807 modulo 2147483647 without the full product. The
        // 123 is added before the sign correction, so it can decide whether the modulus is added
        // back.
        b = (b % 127773) * 16807 - (b / 127773) * 2836 + 123;
        if (b <= 0)
            b += 2147483647;
        EXPECT_EQ(t[size_t(i)], uint8_t(b));
    }
    EXPECT_EQ(t[0], uint8_t(16930));
}

TEST(RudpWire, ChainScramblingRoundTripsAndMatchesItsDefinition)
{
    std::mt19937 rng(5);
    const uint32_t code = 0x2A3B4C5D;
    auto table = MakeKeyTable(code, 512);
    // Covers empty data, less than one 4-byte word, whole words, and words with a tail: 509 is 127
    // words and one byte.
    for (int length : {0, 1, 3, 4, 5, 8, 11, 509}) {
        std::vector<uint8_t> plain(static_cast<size_t>(length));
        for (auto& b : plain)
            b = uint8_t(rng());
        const uint8_t* keys[] = {table.data(), nullptr};
        for (const uint8_t* key : keys) {
            auto data = plain;
            ChainEncrypt(code, key, data.data(), length);
            if (length >= 4) {
                // First word: code ^ w0 (^ t0), little-endian.
                uint32_t w0 = plain[0] | plain[1] << 8 | plain[2] << 16 | uint32_t(plain[3]) << 24;
                uint32_t t0 = key ? (key[0] | key[1] << 8 | key[2] << 16 | uint32_t(key[3]) << 24) : 0;
                uint32_t c0 = data[0] | data[1] << 8 | data[2] << 16 | uint32_t(data[3]) << 24;
                EXPECT_EQ(c0, code ^ w0 ^ t0);
            }
            ChainDecrypt(code, key, data.data(), length);
            EXPECT_EQ(data, plain) << length;
        }
    }
}

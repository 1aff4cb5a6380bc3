/*
 * Builds the Twofish tables at compile time, expands a raw key into subkeys and four key-dependent
 * word tables, and runs blocks through the 16 rounds with them. ZQTwofishSetKey must succeed
 * before a key is used; the block functions then only read it, so calls can share one key. Blocks
 * are loaded as four little-endian words, transformed in local variables and stored afterwards,
 * which is what lets input and output be the same buffer. The CBC and reverse routines add
 * chaining around the same word-level rounds.
 */
#include "libzqcrypto/zqtwofishcore.h"

#include <array>
#include <cstring>

namespace {

using ByteTable = std::array<uint8_t, 256>;
using WordTable = std::array<uint32_t, 256>;

// The two fixed 8-bit permutations, each built from four 4-bit tables.
constexpr uint8_t kQ0t[4][16] = {
    {0x8, 0x1, 0x7, 0xD, 0x6, 0xF, 0x3, 0x2, 0x0, 0xB, 0x5, 0x9, 0xE, 0xC, 0xA, 0x4},
    {0xE, 0xC, 0xB, 0x8, 0x1, 0x2, 0x3, 0x5, 0xF, 0x4, 0xA, 0x6, 0x7, 0x0, 0x9, 0xD},
    {0xB, 0xA, 0x5, 0xE, 0x6, 0xD, 0x9, 0x0, 0xC, 0x8, 0xF, 0x3, 0x2, 0x4, 0x7, 0x1},
    {0xD, 0x7, 0xF, 0x4, 0x1, 0x2, 0x6, 0xE, 0x9, 0xB, 0x3, 0x0, 0x8, 0x5, 0xC, 0xA}};
constexpr uint8_t kQ1t[4][16] = {
    {0x2, 0x8, 0xB, 0xD, 0xF, 0x7, 0x6, 0xE, 0x3, 0x1, 0x9, 0x4, 0x0, 0xA, 0xC, 0x5},
    {0x1, 0xE, 0x2, 0xB, 0x4, 0xC, 0x3, 0x7, 0x6, 0xD, 0xA, 0x5, 0xF, 0x9, 0x0, 0x8},
    {0x4, 0xC, 0x7, 0x5, 0x1, 0x6, 0x9, 0xA, 0x0, 0xE, 0xD, 0x8, 0x2, 0xB, 0x3, 0xF},
    {0xB, 0x9, 0x5, 0x1, 0xC, 0x3, 0xD, 0xE, 0x6, 0x4, 0x7, 0xF, 0x2, 0x0, 0x8, 0xA}};

// Rotates a 4-bit value right by one. The mask drops what the left shift pushes above bit 3, so
// 0001 gives 1000.
constexpr uint8_t Ror4(uint8_t x)
{
    return static_cast<uint8_t>(((x >> 1) | (x << 3)) & 0xF);
}

// Splits a byte into two nibbles and sends them twice through a mixing step and a pair of 4-bit
// tables. For q0 and x = 0: the first lookups give 8 and 0xE, mixing turns them into 6 and 0xF,
// the second lookups give 9 and 0xA, and the nibbles join as 0xA9.
constexpr ByteTable MakeQ(const uint8_t (&t)[4][16])
{
    ByteTable q{};
    for (int x = 0; x < 256; ++x)
    {
        uint8_t a0 = static_cast<uint8_t>(x >> 4), b0 = static_cast<uint8_t>(x & 0xF);
        uint8_t a1 = a0 ^ b0;
        // After the mask, 8 * a0 contributes only the lowest bit of a0, moved to bit 3.
        uint8_t b1 = static_cast<uint8_t>((a0 ^ Ror4(b0) ^ (8 * a0)) & 0xF);
        uint8_t a2 = t[0][a1], b2 = t[1][b1];
        uint8_t a3 = a2 ^ b2;
        uint8_t b3 = static_cast<uint8_t>((a2 ^ Ror4(b2) ^ (8 * a2)) & 0xF);
        uint8_t a4 = t[2][a3], b4 = t[3][b3];
        q[x] = static_cast<uint8_t>((b4 << 4) | a4);
    }
    return q;
}

constexpr ByteTable kQ0 = MakeQ(kQ0t);
constexpr ByteTable kQ1 = MakeQ(kQ1t);

// Multiplication in GF(2^8) modulo the given primitive polynomial.
constexpr uint8_t GfMul(uint8_t a, uint8_t b, unsigned poly)
{
    unsigned r = 0, x = a;
    for (int i = 0; i < 8; ++i)
    {
        if (b & (1u << i))
            r ^= x;
        x <<= 1;
        // Reducing after each shift keeps x within eight bits for the next one: 0x80 doubled is
        // 0x100, and xor with 0x169 leaves 0x69.
        if (x & 0x100)
            x ^= poly;
    }
    return static_cast<uint8_t>(r);
}

constexpr unsigned kMdsPoly = 0x169;  // x^8 + x^6 + x^5 + x^3 + 1
constexpr unsigned kRsPoly = 0x14D;   // x^8 + x^6 + x^3 + x^2 + 1

// Row i produces output byte i, and column j belongs to input byte j; this lets each input byte
// have its own table.
constexpr uint8_t kMds[4][4] = {
    {0x01, 0xEF, 0x5B, 0x5B},
    {0x5B, 0xEF, 0xEF, 0x01},
    {0xEF, 0x5B, 0x01, 0xEF},
    {0xEF, 0x01, 0xEF, 0x5B}};

constexpr uint8_t kRs[4][8] = {
    {0x01, 0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E},
    {0xA4, 0x56, 0x82, 0xF3, 0x1E, 0xC6, 0x68, 0xE5},
    {0x02, 0xA1, 0xFC, 0xC1, 0x47, 0xAE, 0x3D, 0x19},
    {0xA4, 0x55, 0x87, 0x5A, 0x58, 0xDB, 0x9E, 0x03}};

// Column j of the MDS matrix applied to the last permutation of byte j:
// byte 0 and 2 leave through q1, bytes 1 and 3 through q0.
constexpr std::array<WordTable, 4> MakeMdsTables()
{
    std::array<WordTable, 4> t{};
    for (int j = 0; j < 4; ++j)
        for (int x = 0; x < 256; ++x)
        {
            // Since the matrix is linear, xoring one entry from each of the four tables gives the
            // full product. For j = 0 and x = 0, q1 gives 0x75, and its products with column 0
            // pack into 0xBCBC3275.
            uint8_t y = (j % 2 == 0) ? kQ1[x] : kQ0[x];
            uint32_t w = 0;
            for (int i = 0; i < 4; ++i)
                w |= static_cast<uint32_t>(GfMul(kMds[i][j], y, kMdsPoly)) << (8 * i);
            t[j][x] = w;
        }
    return t;
}

constexpr std::array<WordTable, 4> kMdsTables = MakeMdsTables();

inline uint8_t Byte(uint32_t w, int n)
{
    return static_cast<uint8_t>(w >> (8 * n));
}

// n must be 1 to 31, because a count of 0 would shift a 32-bit word by 32, which is undefined. The
// same holds for Ror.
inline uint32_t Rol(uint32_t x, unsigned n)
{
    return (x << n) | (x >> (32 - n));
}

inline uint32_t Ror(uint32_t x, unsigned n)
{
    return (x >> n) | (x << (32 - n));
}

// Assembles the word byte by byte, so neither the host's byte order nor the alignment of p
// matters.
inline uint32_t Load32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void Store32(uint8_t *p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// The byte path of h() before the final permutation and the MDS column, for
// byte j with the key words l[0..k-1] (l[0] is xored in last).
inline uint8_t HInner(int j, uint8_t y, const uint32_t *l, int k)
{
    // Permutation applied before each key-word xor, indexed by stage and byte.
    static constexpr const ByteTable *kStage4[4] = {&kQ1, &kQ0, &kQ0, &kQ1};
    static constexpr const ByteTable *kStage3[4] = {&kQ1, &kQ1, &kQ0, &kQ0};
    static constexpr const ByteTable *kStage2[4] = {&kQ0, &kQ1, &kQ0, &kQ1};
    static constexpr const ByteTable *kStage1[4] = {&kQ0, &kQ0, &kQ1, &kQ1};
    // Longer keys enter at an earlier stage: k = 4 runs all four stages, k = 3 skips the first and
    // k = 2 runs only the last two. The words l[k] and above are never read.
    if (k == 4)
        y = (*kStage4[j])[y] ^ Byte(l[3], j);
    if (k >= 3)
        y = (*kStage3[j])[y] ^ Byte(l[2], j);
    y = (*kStage2[j])[y] ^ Byte(l[1], j);
    y = (*kStage1[j])[y] ^ Byte(l[0], j);
    return y;
}

// Used for the subkeys only. The rounds get the same function from m_SBoxMDS, where the inner path
// has already been worked out for each byte value.
uint32_t H(uint32_t x, const uint32_t *l, int k)
{
    uint32_t r = 0;
    for (int j = 0; j < 4; ++j)
        r ^= kMdsTables[j][HInner(j, Byte(x, j), l, k)];
    return r;
}

// One S-box key word from eight key bytes through the Reed-Solomon code.
uint32_t RsEncode(const uint8_t *m)
{
    // Row i of the matrix times the eight key bytes gives byte i of the word; addition in this
    // field is xor.
    uint32_t s = 0;
    for (int i = 0; i < 4; ++i)
    {
        uint8_t v = 0;
        for (int c = 0; c < 8; ++c)
            v ^= GfMul(kRs[i][c], m[c], kRsPoly);
        s |= static_cast<uint32_t>(v) << (8 * i);
    }
    return s;
}

// Unsigned byte indexes, so that no sign extension sits in the round.
#define ZQ_TF_B0(x) ((x) & 0xFFu)
#define ZQ_TF_B1(x) (((x) >> 8) & 0xFFu)
#define ZQ_TF_B2(x) (((x) >> 16) & 0xFFu)
// On a 32-bit unsigned word the shift alone leaves the top byte, so no mask is needed.
#define ZQ_TF_B3(x) ((x) >> 24)
// The macro expands x four times, so pass a plain variable and no expression with side effects.
#define ZQ_TF_G0(k, x)                                                                                   \
    ((k).m_SBoxMDS[0][ZQ_TF_B0(x)] ^ (k).m_SBoxMDS[1][ZQ_TF_B1(x)] ^ (k).m_SBoxMDS[2][ZQ_TF_B2(x)] ^ \
     (k).m_SBoxMDS[3][ZQ_TF_B3(x)])
// g() of the word rotated left by 8.
#define ZQ_TF_G1(k, x)                                                                                   \
    ((k).m_SBoxMDS[0][ZQ_TF_B3(x)] ^ (k).m_SBoxMDS[1][ZQ_TF_B0(x)] ^ (k).m_SBoxMDS[2][ZQ_TF_B1(x)] ^ \
     (k).m_SBoxMDS[3][ZQ_TF_B2(x)])

// Each pass does two rounds with the roles of the word pairs exchanged, which saves swapping them
// after every round. Words 0-3 whiten the input and 4-7 the output; the pass at r = 0 uses subkeys
// 8 to 11 and the one at r = 14 uses 36 to 39.
inline void EncryptWords(const ZQTwofishKey &k, uint32_t &x0, uint32_t &x1, uint32_t &x2, uint32_t &x3)
{
    const uint32_t *sk = k.m_SubKeys;
    x0 ^= sk[0];
    x1 ^= sk[1];
    x2 ^= sk[2];
    x3 ^= sk[3];
#pragma GCC unroll 8
    for (int r = 0; r < 16; r += 2)
    {
        uint32_t t0 = ZQ_TF_G0(k, x0);
        uint32_t t1 = ZQ_TF_G1(k, x1);
        // The sums wrap modulo 2^32 by design. One word rotates after its xor and the other before
        // it; decryption mirrors exactly this order.
        x2 = Ror(x2 ^ (t0 + t1 + sk[8 + 2 * r]), 1);
        x3 = Rol(x3, 1) ^ (t0 + 2 * t1 + sk[9 + 2 * r]);
        t0 = ZQ_TF_G0(k, x2);
        t1 = ZQ_TF_G1(k, x3);
        x0 = Ror(x0 ^ (t0 + t1 + sk[10 + 2 * r]), 1);
        x1 = Rol(x1, 1) ^ (t0 + 2 * t1 + sk[11 + 2 * r]);
    }
    // Undo the last swap while whitening the output.
    uint32_t c0 = x2 ^ sk[4], c1 = x3 ^ sk[5], c2 = x0 ^ sk[6], c3 = x1 ^ sk[7];
    x0 = c0;
    x1 = c1;
    x2 = c2;
    x3 = c3;
}

// Loads the ciphertext words into the places they had at the end of encryption, so removing the
// output whitening also restores the unswapped names.
inline void DecryptWords(const ZQTwofishKey &k, uint32_t &w0, uint32_t &w1, uint32_t &w2, uint32_t &w3)
{
    const uint32_t *sk = k.m_SubKeys;
    uint32_t x2 = w0 ^ sk[4], x3 = w1 ^ sk[5], x0 = w2 ^ sk[6], x1 = w3 ^ sk[7];
#pragma GCC unroll 8
    // Subkeys are used from the last pair of rounds back to the first. The counter has to be
    // signed, or r >= 0 would never become false.
    for (int r = 14; r >= 0; r -= 2)
    {
        // The second round of a pair changed only x0 and x1, so x2 and x3 still give the same t0
        // and t1 that encryption mixed in. Once x0 and x1 are restored, the first round is undone
        // the same way.
        uint32_t t0 = ZQ_TF_G0(k, x2);
        uint32_t t1 = ZQ_TF_G1(k, x3);
        x0 = Rol(x0, 1) ^ (t0 + t1 + sk[10 + 2 * r]);
        x1 = Ror(x1 ^ (t0 + 2 * t1 + sk[11 + 2 * r]), 1);
        t0 = ZQ_TF_G0(k, x0);
        t1 = ZQ_TF_G1(k, x1);
        x2 = Rol(x2, 1) ^ (t0 + t1 + sk[8 + 2 * r]);
        x3 = Ror(x3 ^ (t0 + 2 * t1 + sk[9 + 2 * r]), 1);
    }
    w0 = x0 ^ sk[0];
    w1 = x1 ^ sk[1];
    w2 = x2 ^ sk[2];
    w3 = x3 ^ sk[3];
}

// Two independent blocks through the decryption rounds side by side.
inline void DecryptWords2(const ZQTwofishKey &k, uint32_t &a0, uint32_t &a1, uint32_t &a2, uint32_t &a3,
                          uint32_t &b0, uint32_t &b1, uint32_t &b2, uint32_t &b3)
{
    // The x and t variables belong to the first block, y and u to the second, and they never mix;
    // each block comes out as DecryptWords would give it. A change to the rounds must be made in
    // both functions.
    const uint32_t *sk = k.m_SubKeys;
    uint32_t x2 = a0 ^ sk[4], x3 = a1 ^ sk[5], x0 = a2 ^ sk[6], x1 = a3 ^ sk[7];
    uint32_t y2 = b0 ^ sk[4], y3 = b1 ^ sk[5], y0 = b2 ^ sk[6], y1 = b3 ^ sk[7];
#pragma GCC unroll 8
    for (int r = 14; r >= 0; r -= 2)
    {
        uint32_t t0 = ZQ_TF_G0(k, x2), u0 = ZQ_TF_G0(k, y2);
        uint32_t t1 = ZQ_TF_G1(k, x3), u1 = ZQ_TF_G1(k, y3);
        x0 = Rol(x0, 1) ^ (t0 + t1 + sk[10 + 2 * r]);
        y0 = Rol(y0, 1) ^ (u0 + u1 + sk[10 + 2 * r]);
        x1 = Ror(x1 ^ (t0 + 2 * t1 + sk[11 + 2 * r]), 1);
        y1 = Ror(y1 ^ (u0 + 2 * u1 + sk[11 + 2 * r]), 1);
        t0 = ZQ_TF_G0(k, x0);
        u0 = ZQ_TF_G0(k, y0);
        t1 = ZQ_TF_G1(k, x1);
        u1 = ZQ_TF_G1(k, y1);
        x2 = Rol(x2, 1) ^ (t0 + t1 + sk[8 + 2 * r]);
        y2 = Rol(y2, 1) ^ (u0 + u1 + sk[8 + 2 * r]);
        x3 = Ror(x3 ^ (t0 + 2 * t1 + sk[9 + 2 * r]), 1);
        y3 = Ror(y3 ^ (u0 + 2 * u1 + sk[9 + 2 * r]), 1);
    }
    a0 = x0 ^ sk[0];
    a1 = x1 ^ sk[1];
    a2 = x2 ^ sk[2];
    a3 = x3 ^ sk[3];
    b0 = y0 ^ sk[0];
    b1 = y1 ^ sk[1];
    b2 = y2 ^ sk[2];
    b3 = y3 ^ sk[3];
}

}  // namespace

bool ZQTwofishSetKey(ZQTwofishKey &key, const uint8_t *raw, size_t length)
{
    // This check comes before any write to key, so a refused call leaves the old schedule intact.
    // A null raw is accepted only with length 0.
    if (length > 32 || (length > 0 && raw == nullptr))
        return false;

    // A shorter key is padded with zeros to the next of the three defined lengths, as the
    // cipher's definition asks.
    const size_t padded = length <= 16 ? 16 : length <= 24 ? 24 : 32;
    uint8_t m[32] = {};
    if (length > 0)
        std::memcpy(m, raw, length);
    // The number of 8-byte groups: a 20-byte key is padded to 24 bytes, so k is 3 and m_KeyBits
    // becomes 192.
    const int k = static_cast<int>(padded / 8);

    uint32_t me[4] = {}, mo[4] = {}, s[4] = {};
    for (int i = 0; i < k; ++i)
    {
        // Each 8-byte group supplies one word for the even inputs of H, one for the odd inputs,
        // and one S-box word. With k = 2, bytes 0-7 end up in s[1] and bytes 8-15 in s[0].
        me[i] = Load32(m + 8 * i);
        mo[i] = Load32(m + 8 * i + 4);
        // The S-box key words run in reverse: the last one is xored in last.
        s[k - 1 - i] = RsEncode(m + 8 * i);
    }

    for (int i = 0; i < 20; ++i)
    {
        const uint32_t rho = 0x01010101u;
        // Multiplying by rho repeats the index in all four bytes: i = 3 gives 0x06060606 here and
        // 0x07070707 below. The highest index is 39, so nothing carries into the next byte.
        uint32_t a = H(2 * i * rho, me, k);
        uint32_t b = Rol(H((2 * i + 1) * rho, mo, k), 8);
        key.m_SubKeys[2 * i] = a + b;
        key.m_SubKeys[2 * i + 1] = Rol(a + 2 * b, 9);
    }

    // Runs every byte value through the key-dependent stages once, so a round needs a single
    // lookup per byte whatever the key length.
    for (int j = 0; j < 4; ++j)
        for (int x = 0; x < 256; ++x)
            key.m_SBoxMDS[j][x] = kMdsTables[j][HInner(j, static_cast<uint8_t>(x), s, k)];

    key.m_KeyBits = static_cast<uint32_t>(padded * 8);
    key.m_Rounds = 16;

    // The raw key and its derived words are key material: wipe the copies.
    volatile uint8_t *vm = m;
    for (size_t i = 0; i < sizeof(m); ++i)
        vm[i] = 0;
    volatile uint32_t *vw[3] = {me, mo, s};
    for (auto *p : vw)
        for (int i = 0; i < 4; ++i)
            p[i] = 0;
    return true;
}

void ZQTwofishEncryptBlock(const ZQTwofishKey &key, const uint8_t *in, uint8_t *out)
{
    uint32_t x0 = Load32(in), x1 = Load32(in + 4), x2 = Load32(in + 8), x3 = Load32(in + 12);
    EncryptWords(key, x0, x1, x2, x3);
    Store32(out, x0);
    Store32(out + 4, x1);
    Store32(out + 8, x2);
    Store32(out + 12, x3);
}

void ZQTwofishDecryptBlock(const ZQTwofishKey &key, const uint8_t *in, uint8_t *out)
{
    uint32_t x0 = Load32(in), x1 = Load32(in + 4), x2 = Load32(in + 8), x3 = Load32(in + 12);
    DecryptWords(key, x0, x1, x2, x3);
    Store32(out, x0);
    Store32(out + 4, x1);
    Store32(out + 8, x2);
    Store32(out + 12, x3);
}

// The c words are the chain: after each encryption they hold the ciphertext just stored, which the
// next block is xored with. The iv is read once and not updated, so continuing a message in
// another call means passing its last ciphertext block as iv. With blocks 0 nothing is written.
void ZQTwofishEncryptCBC(const ZQTwofishKey &key, const uint8_t *iv, const uint8_t *in, uint8_t *out, size_t blocks)
{
    uint32_t c0 = Load32(iv), c1 = Load32(iv + 4), c2 = Load32(iv + 8), c3 = Load32(iv + 12);
    for (size_t b = 0; b < blocks; ++b, in += 16, out += 16)
    {
        c0 ^= Load32(in);
        c1 ^= Load32(in + 4);
        c2 ^= Load32(in + 8);
        c3 ^= Load32(in + 12);
        EncryptWords(key, c0, c1, c2, c3);
        Store32(out, c0);
        Store32(out + 4, c1);
        Store32(out + 8, c2);
        Store32(out + 12, c3);
    }
}

void ZQTwofishDecryptXorReverse(const ZQTwofishKey &key, const uint8_t *in, const uint8_t *xorBlocks, uint8_t *out, size_t blocks)
{
    // Two blocks at a time: decrypting them is independent work that the
    // processor can overlap. Every load of a pair comes before its stores, so
    // the in-place shape (xor block = preceding input block) stays correct.
    size_t b = blocks;
    while (b >= 2)
    {
        // Five blocks go as 3 and 4, then 1 and 2, then 0 alone.
        b -= 2;
        const uint8_t *ip = in + 16 * b;
        uint32_t a0 = Load32(ip), a1 = Load32(ip + 4), a2 = Load32(ip + 8), a3 = Load32(ip + 12);
        uint32_t c0 = Load32(ip + 16), c1 = Load32(ip + 20), c2 = Load32(ip + 24), c3 = Load32(ip + 28);
        DecryptWords2(key, a0, a1, a2, a3, c0, c1, c2, c3);
        if (xorBlocks)
        {
            // For in-place CBC these are blocks b - 1 and b. The pairs already handled lie above
            // them, so both are still ciphertext here; going upwards would have overwritten block
            // b - 1.
            const uint8_t *xp = xorBlocks + 16 * b;
            a0 ^= Load32(xp);
            a1 ^= Load32(xp + 4);
            a2 ^= Load32(xp + 8);
            a3 ^= Load32(xp + 12);
            c0 ^= Load32(xp + 16);
            c1 ^= Load32(xp + 20);
            c2 ^= Load32(xp + 24);
            c3 ^= Load32(xp + 28);
        }
        uint8_t *op = out + 16 * b;
        Store32(op + 16, c0);
        Store32(op + 20, c1);
        Store32(op + 24, c2);
        Store32(op + 28, c3);
        Store32(op, a0);
        Store32(op + 4, a1);
        Store32(op + 8, a2);
        Store32(op + 12, a3);
    }
    // An odd count leaves exactly block 0, hence the pointers without offsets.
    if (b == 1)
    {
        uint32_t x0 = Load32(in), x1 = Load32(in + 4), x2 = Load32(in + 8), x3 = Load32(in + 12);
        DecryptWords(key, x0, x1, x2, x3);
        if (xorBlocks)
        {
            x0 ^= Load32(xorBlocks);
            x1 ^= Load32(xorBlocks + 4);
            x2 ^= Load32(xorBlocks + 8);
            x3 ^= Load32(xorBlocks + 12);
        }
        Store32(out, x0);
        Store32(out + 4, x1);
        Store32(out + 8, x2);
        Store32(out + 12, x3);
    }
}

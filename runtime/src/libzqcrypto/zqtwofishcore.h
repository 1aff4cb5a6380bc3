#pragma once
// Portable table-driven Twofish: the key-dependent S-boxes are folded with the
// MDS matrix into four 256-entry word tables when the key is scheduled, so a
// round is sixteen table lookups and a handful of adds, rotates and xors.

#include <cstddef>
#include <cstdint>

struct ZQTwofishKey
{
    uint32_t m_SBoxMDS[4][256];  // g() = m_SBoxMDS[0][b0] ^ ... ^ m_SBoxMDS[3][b3]
    uint32_t m_SubKeys[40];      // whitening words 0-7, then two per round
    uint32_t m_KeyBits;          // 128, 192 or 256
    uint32_t m_Rounds;           // 16
};

// Schedules a raw key of up to 32 bytes, zero-padded to 16, 24 or 32 bytes (so
// a short key never runs with fewer rounds); false (nothing written) above 32.
bool ZQTwofishSetKey(ZQTwofishKey &key, const uint8_t *raw, size_t length);

void ZQTwofishEncryptBlock(const ZQTwofishKey &key, const uint8_t *in, uint8_t *out);
void ZQTwofishDecryptBlock(const ZQTwofishKey &key, const uint8_t *in, uint8_t *out);

// Runs of whole blocks, the shapes the cipher modes ask for; in and out may be
// the same buffer.
//  CBC encryption: out[i] = E(in[i] ^ prev), prev = iv then out[i-1].
void ZQTwofishEncryptCBC(const ZQTwofishKey &key, const uint8_t *iv, const uint8_t *in, uint8_t *out, size_t blocks);
//  Blocks each xored with a block of xorBlocks after decryption (xorBlocks may be
//  null); processed last to first so that in-place CBC decryption, whose xor
//  blocks are the preceding input blocks, reads every input before it is
//  overwritten.
void ZQTwofishDecryptXorReverse(const ZQTwofishKey &key, const uint8_t *in, const uint8_t *xorBlocks, uint8_t *out, size_t blocks);

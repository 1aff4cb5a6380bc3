/*
 * Checks the AssemblyTwofish block cipher from three sides: fixed vectors, Crypto++'s own Twofish
 * as a reference, and the rules of its key handling. Blocks and keys are byte vectors or arrays,
 * and most results are compared as upper-case hex so that a failure prints readable text.
 * Encryption and decryption are separate objects that each need the key installed before their
 * output means anything. The random tests draw from fixed seeds, and no state passes from one test
 * to another.
 */
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <crypto++/filters.h>
#include <crypto++/hex.h>
#include <crypto++/modes.h>
#include <crypto++/twofish.h>

#include "libzqcrypto/assemblytwofish.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads two digits per byte, so a trailing odd digit is dropped and an empty string gives no
// bytes. The bound is written as i + 1 < size because size - 1 would wrap round for an empty
// string. A pair that does not start as a number makes std::stoul throw.
Bytes FromHex(const std::string &hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The high nibble goes first, so 0x9F becomes "9F". The digits are upper case because the vectors
// are compared with this output as plain text.
std::string ToHex(const uint8_t *p, size_t n)
{
    static const char *digits = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i)
    {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Expects at least 16 bytes of plaintext, since exactly one block is read. The key check is an
// EXPECT because gtest's ASSERT macros return without a value and so can't be used in a function
// that returns a string.
std::string EncryptHex(const Bytes &key, const Bytes &pt)
{
    AssemblyTwofish::Encryption e;
    EXPECT_TRUE(e.InstallKey(key.data(), key.size()));
    uint8_t out[16];
    e.ProcessBlock(pt.data(), out);
    return ToHex(out, 16);
}

// Published known-answer vectors (the first entries of the ECB tables).
TEST(AssemblyTwofish, KnownAnswers)
{
    // The first three entries form a chain: each plaintext is the ciphertext before it, and the
    // third key is the second plaintext. The last two cover the 24-byte and 32-byte keys.
    struct Case
    {
        const char *key, *pt, *ct;
    } cases[] = {
        {"00000000000000000000000000000000", "00000000000000000000000000000000", "9F589F5CF6122C32B6BFEC2F2AE8C35A"},
        {"00000000000000000000000000000000", "9F589F5CF6122C32B6BFEC2F2AE8C35A", "D491DB16E7B1C39E86CB086B789F5419"},
        {"9F589F5CF6122C32B6BFEC2F2AE8C35A", "D491DB16E7B1C39E86CB086B789F5419", "019F9809DE1711858FAAC3A3BA20FBC3"},
        {"0123456789ABCDEFFEDCBA98765432100011223344556677", "00000000000000000000000000000000",
         "CFD1D2E5A9BE9CDF501F13B892BD2248"},
        {"0123456789ABCDEFFEDCBA987654321000112233445566778899AABBCCDDEEFF", "00000000000000000000000000000000",
         "37527BE0052334B89F0CFCCAE87CFA20"},
    };
    for (const auto &c : cases)
    {
        // A failed key check inside EncryptHex is reported at the helper's own line; the trace
        // adds which key was in use.
        SCOPED_TRACE(c.key);
        EXPECT_EQ(EncryptHex(FromHex(c.key), FromHex(c.pt)), c.ct);

        // Decryption starts from the published ciphertext, not from the output above, so an
        // encryption error can't hide or cause a failure here.
        AssemblyTwofish::Decryption d;
        Bytes key = FromHex(c.key), ct = FromHex(c.ct);
        ASSERT_TRUE(d.InstallKey(key.data(), key.size()));
        uint8_t out[16];
        d.ProcessBlock(ct.data(), out);
        EXPECT_EQ(ToHex(out, 16), c.pt);
    }
}

// The iterated tables: each key is the previous plaintext followed by the
// previous key, each plaintext the previous ciphertext; the 49th ciphertext
// of each key size is published.
TEST(AssemblyTwofish, IteratedKnownAnswers)
{
    struct Case
    {
        size_t keyLength;
        const char *ct49;
    } cases[] = {{16, "5D9D4EEFFA9151575524F115815A12E0"},
                 {24, "E75449212BEEF9F4A390BD860A640941"},
                 {32, "37FE26FF1CF66175F5DDF4C33B97A205"}};
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.keyLength);
        Bytes key(c.keyLength, 0), pt(16, 0), prevPt(16, 0);
        uint8_t ct[16] = {};
        for (int i = 1; i <= 49; ++i)
        {
            // A fresh object for each step, so the result depends on nothing but the current key
            // and plaintext.
            AssemblyTwofish::Encryption e;
            ASSERT_TRUE(e.InstallKey(key.data(), key.size()));
            e.ProcessBlock(pt.data(), ct);
            // Plaintext followed by key, cut to the key length: a 16-byte key becomes the
            // plaintext alone, a 24-byte key the plaintext plus the old key's first 8 bytes, a
            // 32-byte key the plaintext plus its first 16.
            Bytes next(pt);
            next.insert(next.end(), key.begin(), key.end());
            next.resize(c.keyLength);
            key = next;
            // Must come after the new key is built, which still needs the plaintext that was just
            // encrypted.
            pt.assign(ct, ct + 16);
        }
        EXPECT_EQ(ToHex(ct, 16), c.ct49);
    }
}

TEST(AssemblyTwofish, AgreesWithCryptoPPOnRandomKeysAndBlocks)
{
    // std::mt19937 gives the same sequence for a seed on every platform, so a failing key and
    // block come up again on the next run.
    std::mt19937 rng(20261212);
    for (size_t keyLength : {16u, 24u, 32u})
        for (int round = 0; round < 200; ++round)
        {
            Bytes key(keyLength), block(16);
            for (auto &b : key)
                b = static_cast<uint8_t>(rng());
            for (auto &b : block)
                b = static_cast<uint8_t>(rng());

            CryptoPP::Twofish::Encryption ref(key.data(), key.size());
            CryptoPP::Twofish::Decryption refD(key.data(), key.size());
            AssemblyTwofish::Encryption ours(key.data(), key.size());
            AssemblyTwofish::Decryption oursD(key.data(), key.size());

            uint8_t a[16], b[16];
            ref.ProcessBlock(block.data(), a);
            ours.ProcessBlock(block.data(), b);
            ASSERT_EQ(ToHex(a, 16), ToHex(b, 16)) << "key length " << keyLength;
            // The random block itself is decrypted, not the ciphertext from above. Any 16 bytes
            // are a valid input, so this compares decryption independently of encryption.
            refD.ProcessBlock(block.data(), a);
            oursD.ProcessBlock(block.data(), b);
            ASSERT_EQ(ToHex(a, 16), ToHex(b, 16)) << "key length " << keyLength;
        }
}

// Crypto++'s CBC mode and filters drive the cipher through its multi-block
// entry point in both directions, in place and out of place.
TEST(AssemblyTwofish, CBCThroughCryptoPPModesMatchesCryptoPPTwofish)
{
    std::mt19937 rng(7);
    // The lengths sit around block boundaries. The filter's default padding always adds 1 to 16
    // bytes, so 0 bytes give 16 of ciphertext, 15 give 16, 16 give 32 and 5000 give 5008.
    for (size_t keyLength : {16u, 24u, 32u})
        for (size_t length : {0u, 1u, 15u, 16u, 17u, 100u, 4096u, 5000u})
        {
            SCOPED_TRACE(std::to_string(keyLength) + "/" + std::to_string(length));
            Bytes key(keyLength), iv(16);
            std::string plain(length, '\0');
            for (auto &b : key)
                b = static_cast<uint8_t>(rng());
            for (auto &b : iv)
                b = static_cast<uint8_t>(rng());
            for (auto &c : plain)
                c = static_cast<char>(rng());

            std::string expected, ours, back;
            CryptoPP::CBC_Mode<CryptoPP::Twofish>::Encryption refEnc(key.data(), key.size(), iv.data());
            // With true as the second argument the whole message is pumped through inside the
            // constructor, so the output is complete once the statement ends. The source owns the
            // filter, and the filter owns the sink.
            CryptoPP::StringSource(plain, true,
                                   new CryptoPP::StreamTransformationFilter(refEnc, new CryptoPP::StringSink(expected)));

            AssemblyTwofish::Encryption enc(key.data(), key.size());
            // The external-cipher mode refers to the cipher object instead of copying it, so enc
            // has to outlive cbcEnc.
            CryptoPP::CBC_Mode_ExternalCipher::Encryption cbcEnc(enc, iv.data());
            CryptoPP::StringSource(plain, true,
                                   new CryptoPP::StreamTransformationFilter(cbcEnc, new CryptoPP::StringSink(ours)));
            // Stops the test on a mismatch, because everything below works on this ciphertext.
            ASSERT_EQ(ours, expected);

            AssemblyTwofish::Decryption dec(key.data(), key.size());
            CryptoPP::CBC_Mode_ExternalCipher::Decryption cbcDec(dec, iv.data());
            CryptoPP::StringSource(ours, true,
                                   new CryptoPP::StreamTransformationFilter(cbcDec, new CryptoPP::StringSink(back)));
            EXPECT_EQ(back, plain);

            // In place, whole blocks, no padding.
            std::string raw = plain.substr(0, length / 16 * 16);
            std::string inPlace = raw;
            // The run above left the last ciphertext block as the chaining value. Going back to
            // the IV is what makes the first block comparable with the expected text.
            cbcEnc.Resynchronize(iv.data());
            cbcEnc.ProcessString(reinterpret_cast<uint8_t *>(inPlace.data()), inPlace.size());
            // Padding touches only what follows the whole blocks, so the padded ciphertext begins
            // with the same bytes: for length 100, the first 96.
            EXPECT_EQ(inPlace, expected.substr(0, raw.size()));
            cbcDec.Resynchronize(iv.data());
            cbcDec.ProcessString(reinterpret_cast<uint8_t *>(inPlace.data()), inPlace.size());
            EXPECT_EQ(inPlace, raw);
        }
}

// The mode templates that hold their own cipher object work with it too.
TEST(AssemblyTwofish, CipherHoldingCBCModeTemplate)
{
    Bytes key = FromHex("00112233445566778899AABBCCDDEEFF"), iv(16, 0x42);
    std::string plain(100, 'q'), expected, ours, back;
    CryptoPP::CBC_Mode<CryptoPP::Twofish>::Encryption refEnc(key.data(), key.size(), iv.data());
    CryptoPP::StringSource(plain, true, new CryptoPP::StreamTransformationFilter(refEnc, new CryptoPP::StringSink(expected)));
    CryptoPP::CBC_Mode<AssemblyTwofish>::Encryption enc(key.data(), key.size(), iv.data());
    CryptoPP::StringSource(plain, true, new CryptoPP::StreamTransformationFilter(enc, new CryptoPP::StringSink(ours)));
    EXPECT_EQ(ours, expected);
    CryptoPP::CBC_Mode<AssemblyTwofish>::Decryption dec(key.data(), key.size(), iv.data());
    CryptoPP::StringSource(ours, true, new CryptoPP::StreamTransformationFilter(dec, new CryptoPP::StringSink(back)));
    EXPECT_EQ(back, plain);
    EXPECT_EQ(enc.AlgorithmName(), "AssemblyTwofish/CBC");
}

TEST(AssemblyTwofish, SameBufferAsInputAndOutput)
{
    Bytes key = FromHex("0123456789ABCDEFFEDCBA9876543210");
    AssemblyTwofish::Encryption e(key.data(), key.size());
    AssemblyTwofish::Decryption d(key.data(), key.size());
    uint8_t block[16], separate[16];
    // Gives 0x00, 0x11, 0x22 and so on up to 15 * 17 = 255, so all sixteen bytes differ and a
    // swapped position would show.
    for (int i = 0; i < 16; ++i)
        block[i] = static_cast<uint8_t>(i * 17);
    // The separate output is made first, since the in-place call overwrites the input.
    e.ProcessBlock(block, separate);
    e.ProcessBlock(block);
    EXPECT_EQ(0, std::memcmp(block, separate, 16));
    d.ProcessBlock(block);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(block[i], static_cast<uint8_t>(i * 17));
}

TEST(AssemblyTwofish, InterfaceValues)
{
    AssemblyTwofish::Encryption e;
    AssemblyTwofish::Decryption d;
    EXPECT_EQ(e.AlgorithmName(), "AssemblyTwofish");
    EXPECT_EQ(d.AlgorithmName(), "AssemblyTwofish");
    EXPECT_TRUE(e.IsForwardTransformation());
    EXPECT_FALSE(d.IsForwardTransformation());
    EXPECT_EQ(e.BlockSize(), 16u);
    // Asked through the base class, as library code that holds only a BlockCipher would do.
    for (const CryptoPP::BlockCipher *c : {static_cast<CryptoPP::BlockCipher *>(&e), static_cast<CryptoPP::BlockCipher *>(&d)})
    {
        EXPECT_EQ(c->MinKeyLength(), 0u);
        EXPECT_EQ(c->MaxKeyLength(), 32u);
        EXPECT_EQ(c->DefaultKeyLength(), 16u);
        // Lengths up to 32 come back as they are: 20 is not rounded up to 24, although the key is
        // later padded to that size. Larger ones are brought down to 32.
        for (size_t n : {0u, 5u, 16u, 20u, 32u})
            EXPECT_EQ(c->GetValidKeyLength(n), n);
        EXPECT_EQ(c->GetValidKeyLength(33), 32u);
        EXPECT_EQ(c->GetValidKeyLength(40), 32u);
    }
    EXPECT_FALSE(e.IsResynchronizable());
}

// A key shorter than 16, 24 or 32 bytes is the same key padded with zeros to
// the next of them.
TEST(AssemblyTwofish, ShortKeysAreZeroPadded)
{
    // The bytes past the given length are 0x5A, not zero. If the cipher read beyond a 15-byte key,
    // its sixteenth byte would differ from the zero in padKey and the outputs would not match.
    Bytes key(32, 0x5A);
    const uint8_t in[16] = {1, 2, 3};
    for (size_t length : {0u, 1u, 8u, 15u, 17u, 20u, 31u})
    {
        // For example 0 and 15 go to 16, 17 and 20 to 24, and 31 to 32.
        const size_t padded = length <= 16 ? 16 : length <= 24 ? 24 : 32;
        Bytes padKey(padded, 0);
        std::copy(key.begin(), key.begin() + long(length), padKey.begin());
        AssemblyTwofish::Encryption shortKey, paddedKey;
        ASSERT_TRUE(shortKey.InstallKey(key.data(), length)) << length;
        ASSERT_TRUE(paddedKey.InstallKey(padKey.data(), padded)) << length;
        uint8_t a[16], b[16];
        shortKey.ProcessBlock(in, a);
        paddedKey.ProcessBlock(in, b);
        EXPECT_EQ(ToHex(a, 16), ToHex(b, 16)) << length;
        AssemblyTwofish::Decryption back;
        ASSERT_TRUE(back.InstallKey(key.data(), length));
        back.ProcessBlock(a);
        EXPECT_EQ(ToHex(a, 16), ToHex(in, 16)) << length;
    }
}

// Lengths above 32 bytes, and rounds other than 16, are refused without an
// exception and leave the installed key in place.
TEST(AssemblyTwofish, RefusesBadKeysWithoutThrowing)
{
    Bytes key(40, 0x5A);
    AssemblyTwofish::Encryption e;
    for (size_t length : {33u, 40u})
    {
        EXPECT_FALSE(e.InstallKey(key.data(), length)) << length;
        EXPECT_NO_THROW(e.SetKey(key.data(), length)) << length;
        // SetKey returns nothing, so the keyed state is how its refusal is seen.
        EXPECT_FALSE(e.IsKeyed());
    }
    uint8_t zero[16] = {}, out[16];
    // Filled with a non-zero pattern so that the zeros expected below must have been written by
    // the call: a cipher without a key outputs a zero block.
    std::memset(out, 0xEE, sizeof(out));
    e.ProcessBlock(zero, out);
    EXPECT_EQ(ToHex(out, 16), std::string(32, '0'));

    ASSERT_TRUE(e.InstallKey(key.data(), 16));
    uint8_t before[16], after[16];
    e.ProcessBlock(zero, before);
    EXPECT_FALSE(e.InstallKey(key.data(), 33));
    // The key length is valid here, so the round count alone causes the refusal.
    EXPECT_FALSE(e.InstallKey(key.data(), 16, CryptoPP::MakeParameters(CryptoPP::Name::Rounds(), 8)));
    EXPECT_NO_THROW(e.SetKey(key.data(), 16, CryptoPP::MakeParameters(CryptoPP::Name::Rounds(), 8)));
    e.ProcessBlock(zero, after);
    EXPECT_EQ(ToHex(before, 16), ToHex(after, 16));
    EXPECT_TRUE(e.InstallKey(key.data(), 16, CryptoPP::MakeParameters(CryptoPP::Name::Rounds(), 16)));
}

TEST(AssemblyTwofish, CloneEncryptsAlikeAndIsIndependentOfLaterRekeying)
{
    Bytes k1(16, 1), k2(16, 2);
    AssemblyTwofish::Encryption e(k1.data(), k1.size());
    // Clone hands over a new object as a general base pointer. The cast finds its block cipher
    // side, and the unique_ptr deletes it.
    std::unique_ptr<CryptoPP::BlockCipher> clone(dynamic_cast<CryptoPP::BlockCipher *>(e.Clone()));
    ASSERT_TRUE(clone);
    EXPECT_EQ(clone->AlgorithmName(), "AssemblyTwofish");
    EXPECT_TRUE(clone->IsForwardTransformation());
    uint8_t in[16] = {9}, a[16], b[16];
    e.ProcessBlock(in, a);
    clone->ProcessBlock(in, b);
    EXPECT_EQ(ToHex(a, 16), ToHex(b, 16));
    e.SetKey(k2.data(), k2.size());
    e.ProcessBlock(in, a);
    uint8_t c[16];
    clone->ProcessBlock(in, c);
    // b was made before e got its second key and c after, so equal values show that the clone
    // keeps its own key schedule.
    EXPECT_EQ(ToHex(b, 16), ToHex(c, 16));
    // Shows that the new key did change e; without this the check above would prove nothing.
    EXPECT_NE(ToHex(a, 16), ToHex(c, 16));

    AssemblyTwofish::Decryption d(k1.data(), k1.size());
    std::unique_ptr<CryptoPP::BlockCipher> dclone(dynamic_cast<CryptoPP::BlockCipher *>(d.Clone()));
    ASSERT_TRUE(dclone);
    EXPECT_FALSE(dclone->IsForwardTransformation());
    // c still holds the block encrypted under k1, the key d was cloned with, so decrypting it in
    // place has to give back the input.
    dclone->ProcessBlock(c);
    EXPECT_EQ(ToHex(c, 16), ToHex(in, 16));
}

}  // namespace

/*
 * Tests for the CBC filter that pads, unpads and reports bad ciphertext through the log instead of
 * throwing. The fixture's two helpers push a string through a filter into a string, one encrypting
 * and one decrypting, with the same key and IV. Each test captures the log, runs these helpers and
 * compares both the bytes that came out and the lines that were logged. Ciphertext is cut short,
 * or sealed unpadded around a chosen tail, to reach the refusal paths.
 */
#include <string>

#include <gtest/gtest.h>

#include <crypto++/modes.h>

#include "libzqbase/logcapture.h"
#include "libzqcrypto/assemblytwofish.h"
#include "libzqcrypto/filters.h"

namespace {

using CryptoPP::byte;

class FilterTest : public ::testing::Test
{
protected:
    // The variable outlives a test, so TearDown sets it to 0, whatever it held before.
    void SetUp() override { g_VerboseVar.SetValue(8); }
    void TearDown() override { g_VerboseVar.SetValue(0); }

    std::string Encrypt(const std::string &plain, CryptoPP::BlockPaddingSchemeDef::BlockPaddingScheme padding)
    {
        // The mode object refers to this cipher and the filter to the mode object, so they must be
        // declared in this order and outlive the filter.
        AssemblyTwofish::Encryption e(m_Key, 16);
        CryptoPP::CBC_Mode_ExternalCipher::Encryption cbc(e, m_Iv);
        std::string out;
        CZQStreamTransformationFilter f(cbc, new CryptoPP::StringSink(out), padding);
        f.Put(reinterpret_cast<const byte *>(plain.data()), plain.size());
        // The last block and its padding come out only at the message end; without this call the
        // ciphertext would be incomplete.
        f.MessageEnd();
        return out;
    }

    // Decrypts through the filter; whatever the filter does, nothing throws.
    std::string Decrypt(const std::string &cipher, CryptoPP::BlockPaddingSchemeDef::BlockPaddingScheme padding)
    {
        AssemblyTwofish::Decryption d(m_Key, 16);
        CryptoPP::CBC_Mode_ExternalCipher::Decryption cbc(d, m_Iv);
        std::string out;
        CZQStreamTransformationFilter f(cbc, new CryptoPP::StringSink(out), padding);
        EXPECT_NO_THROW({
            f.Put(reinterpret_cast<const byte *>(cipher.data()), cipher.size());
            f.MessageEnd();
        });
        // Blocks released before a refused end stay in the result, so a caller learns of a failure
        // only from missing bytes and the log.
        return out;
    }

    byte m_Key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    byte m_Iv[16] = {};
};

TEST_F(FilterTest, PaddedRoundTrips)
{
    using S = CryptoPP::BlockPaddingSchemeDef;
    CZQLogCapture capture;
    for (auto padding : {S::PKCS_PADDING, S::ONE_AND_ZEROS_PADDING})
        for (size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 100u})
        {
            SCOPED_TRACE(std::to_string(padding) + "/" + std::to_string(n));
            std::string plain(n, 'p');
            // Stepping by 7 keeps all 100 possible bytes different, so a swapped or repeated block
            // cannot pass unnoticed.
            for (size_t i = 0; i < n; ++i)
                plain[i] = static_cast<char>(i * 7 + 1);
            std::string c = Encrypt(plain, padding);
            // Padding adds at least one byte: 15 bytes make 16, but 16 make 32 and an empty text
            // makes 16.
            EXPECT_EQ(c.size(), (n / 16 + 1) * 16);
            EXPECT_EQ(Decrypt(c, padding), plain);
            // The last plain block carries the padding the scheme defines.
            AssemblyTwofish::Decryption d(m_Key, 16);
            CryptoPP::CBC_Mode_ExternalCipher::Decryption raw(d, m_Iv);
            std::string p = c;
            // Decrypting in place without a filter leaves the padding visible. For n = 17, r is 1,
            // so PKCS #7 shows 15 bytes of value 15, the other scheme 0x01 and 14 zeros.
            raw.ProcessString(reinterpret_cast<byte *>(p.data()), p.size());
            size_t r = n % 16;
            if (padding == S::PKCS_PADDING)
                EXPECT_EQ(p.substr(n), std::string(16 - r, static_cast<char>(16 - r)));
            else
                EXPECT_EQ(p.substr(n), std::string(1, '\x01') + std::string(15 - r, '\0'));
        }
    // The library's own filter reads the PKCS #7 form the same way.
    std::string c = Encrypt("abc", S::PKCS_PADDING);
    AssemblyTwofish::Decryption d(m_Key, 16);
    CryptoPP::CBC_Mode_ExternalCipher::Decryption cbc(d, m_Iv);
    std::string out;
    // Passing true pumps the whole string, message end included, inside the constructor, so the
    // result is ready on the next line.
    CryptoPP::StringSource(c, true, new CryptoPP::StreamTransformationFilter(cbc, new CryptoPP::StringSink(out)));
    EXPECT_EQ(out, "abc");
    EXPECT_TRUE(capture.Lines().empty());
}

TEST_F(FilterTest, CiphertextNotAWholeNumberOfBlocksIsLoggedAndDropped)
{
    CZQLogCapture capture;
    std::string c = Encrypt(std::string(20, 'x'), CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING);
    ASSERT_EQ(c.size(), 32u);
    // 27 bytes are one whole block and 11 bytes over; the whole block is held back too, as it
    // could have been the last.
    std::string out = Decrypt(c.substr(0, 27), CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING);
    // Everything still held back at the end is the final part: nothing of it
    // is emitted.
    EXPECT_EQ(out, "");
    ASSERT_EQ(capture.Lines().size(), 1u);
    EXPECT_EQ(capture.Lines()[0].m_Text,
              "StreamTransformationFilter: ciphertext length is not a multiple of block size (length (27) != s (16)).\n");
    EXPECT_EQ(capture.Lines()[0].m_Channel, 1);
    EXPECT_EQ(capture.Lines()[0].m_Level, 4);

    // Blocks before the final part still pass.
    capture.Clear();
    c = Encrypt(std::string(40, 'y'), CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING);
    ASSERT_EQ(c.size(), 48u);
    // Of 43 bytes the first 16 are released and 27 remain, hence the same length in the log line.
    EXPECT_EQ(Decrypt(c.substr(0, 43), CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING), std::string(16, 'y'));
    EXPECT_TRUE(capture.Contains("(length (27) != s (16))"));

    capture.Clear();
    // Padded ciphertext has at least one block, so empty input is refused as well.
    EXPECT_EQ(Decrypt(std::string(), CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING), "");
    EXPECT_TRUE(capture.Contains("(length (0) != s (16))"));
}

TEST_F(FilterTest, BadPaddingIsLoggedAndTheLastBlockDropped)
{
    CZQLogCapture capture;
    // Plain blocks whose last byte is 0x11, 0x00, or a count whose run is broken.
    struct Case
    {
        size_t fill;
        // 0x11 is 17, more than a block; 0 is no valid count; the last tail claims three bytes of
        // 3 but has a 2 among them.
        const char *tail;
    } cases[] = {{15, "\x11"}, {15, "\x00"}, {13, "\x03\x02\x03"}};
    for (const auto &c : cases)
    {
        capture.Clear();
        std::string plain(16, 'f');
        // The explicit count lets the zero byte be appended; fill and tail together make exactly
        // one block.
        plain.append(c.fill, 'a').append(c.tail, 16 - c.fill);
        // Without padding the chosen tail stays at the very end, where the decrypting side looks
        // for its padding.
        std::string cipher = Encrypt(plain, CryptoPP::BlockPaddingSchemeDef::NO_PADDING);
        ASSERT_EQ(cipher.size(), 32u);
        EXPECT_EQ(Decrypt(cipher, CryptoPP::BlockPaddingSchemeDef::PKCS_PADDING), std::string(16, 'f'));
        EXPECT_EQ(capture.Texts(), std::vector<std::string>{"StreamTransformationFilter: invalid PKCS #7 block padding found.\n"});
    }

    // One-and-zeros without its 0x01 drops the block silently.
    capture.Clear();
    std::string cipher = Encrypt(std::string(16, 'a'), CryptoPP::BlockPaddingSchemeDef::NO_PADDING);
    EXPECT_EQ(Decrypt(cipher, CryptoPP::BlockPaddingSchemeDef::ONE_AND_ZEROS_PADDING), "");
    EXPECT_TRUE(capture.Lines().empty());
}

// The unpadded schemes keep the library's behaviour, with any exception
// caught and logged inside the filter.
TEST_F(FilterTest, UnpaddedPartialBlockIsLoggedNotThrown)
{
    CZQLogCapture capture;
    std::string out = Decrypt(std::string(20, 'z'), CryptoPP::BlockPaddingSchemeDef::NO_PADDING);
    // The input is no real ciphertext, so only the size is checked: one block passes and the 4
    // bytes left over cause the log line.
    EXPECT_EQ(out.size(), 16u);
    EXPECT_EQ(capture.Lines().size(), 1u);
}

}  // namespace

// The encrypted fields checked against the openssl command line: the key is
// derived here from the service's key string with the command's DES-CBC, not
// through the library calls the client makes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libpelldockapi/messages/pelldockcrypt.h"

namespace {

// The service's copy of the shared key string.
const char kServiceKeyString[] = "IMKmu!.bkqU7D#WL@m&3:!3IQN?ml;wiRWqs^EanbnHou";

using Bytes = std::vector<uint8_t>;

class CTempDir
{
public:
    CTempDir()
    {
        char pattern[] = "/tmp/pelldockcrypt.XXXXXX";
        const char* made = mkdtemp(pattern);
        m_Path = made ? made : "";
    }
    ~CTempDir()
    {
        if (!m_Path.empty())
            std::system(("rm -rf '" + m_Path + "'").c_str());
    }
    const std::string& Path() const { return m_Path; }

private:
    std::string m_Path;
};

std::string Hex(const Bytes& bytes)
{
    std::string out;
    char digits[3];
    for (uint8_t b : bytes) {
        std::snprintf(digits, sizeof(digits), "%02x", b);
        out += digits;
    }
    return out;
}

// DES-CBC without padding through `openssl enc`; the input must be whole
// blocks. An empty result means the command failed.
Bytes OpensslDesCbc(const Bytes& key, const Bytes& iv, const Bytes& input, bool decrypt)
{
    CTempDir dir;
    if (dir.Path().empty())
        return {};
    const std::string in = dir.Path() + "/in", out = dir.Path() + "/out";
    {
        std::ofstream file(in, std::ios::binary);
        file.write(reinterpret_cast<const char*>(input.data()), std::streamsize(input.size()));
    }
    const std::string cmd = "openssl enc -des-cbc -provider legacy -provider default -nopad" +
        std::string(decrypt ? " -d" : "") + " -K " + Hex(key) + " -iv " + Hex(iv) + " -in '" + in + "' -out '" + out +
        "' 2>/dev/null";
    if (std::system(cmd.c_str()) != 0)
        return {};
    std::ifstream file(out, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

void SetOddParity(Bytes& key)
{
    for (uint8_t& b : key) {
        b &= 0xFE;
        if (__builtin_popcount(b) % 2 == 0)
            b |= 1;
    }
}

uint8_t ReverseBits(uint8_t j)
{
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i)
        if (j & (1 << i))
            r |= uint8_t(0x80 >> i);
    return r;
}

// The classic string-to-key: fold the characters into eight bytes, then take
// the DES-CBC checksum of the string under that key (IV = key).
Bytes StringToKey(const std::string& text)
{
    Bytes key(8, 0);
    for (size_t i = 0; i < text.size(); ++i) {
        const uint8_t c = uint8_t(text[i]);
        if (i % 16 < 8)
            key[i % 8] ^= uint8_t(c << 1);
        else
            key[7 - i % 8] ^= ReverseBits(c);
    }
    SetOddParity(key);
    Bytes padded(text.begin(), text.end());
    padded.resize((padded.size() + 7) / 8 * 8, 0);
    const Bytes chain = OpensslDesCbc(key, key, padded, false);
    if (chain.size() != padded.size())
        return {};
    Bytes sum(chain.end() - 8, chain.end());
    SetOddParity(sum);
    return sum;
}

Bytes ServiceKey()
{
    return StringToKey(std::string(kServiceKeyString).substr(36));
}

Bytes Plain32(const std::string& text)
{
    Bytes plain(text.begin(), text.end());
    plain.resize(32, 0);
    return plain;
}

TEST(PelldockCrypt, EncryptedFieldsMatchOpensslDesCbcWithTheKeyAsIv)
{
    const Bytes key = ServiceKey();
    ASSERT_EQ(key.size(), 8u) << "openssl enc -des-cbc with the legacy provider is needed";
    for (const std::string& text : std::vector<std::string>{"", "p", "hunter2", "fifteen-chars-x", "session-16-chars", std::string(31, 'z')}) {
        SCOPED_TRACE(text);
        uint8_t ours[32];
        ASSERT_TRUE(PelldockEncryptText(text, ours));
        EXPECT_EQ(Hex(Bytes(ours, ours + 32)), Hex(OpensslDesCbc(key, key, Plain32(text), false)));

        // Each field starts again from the same vector.
        uint8_t again[32];
        ASSERT_TRUE(PelldockEncryptText(text, again));
        EXPECT_EQ(0, std::memcmp(ours, again, 32));

        std::string back;
        ASSERT_TRUE(PelldockDecryptText(ours, 32, back));
        EXPECT_EQ(back, text);
    }
}

TEST(PelldockCrypt, DecryptsWhatTheServiceEncryptsAndStopsAt32Bytes)
{
    const Bytes key = ServiceKey();
    ASSERT_EQ(key.size(), 8u);
    struct
    {
        Bytes plain;
        std::string text;
    } cases[] = {
        {Plain32("0123456789abcdef"), "0123456789abcdef"},
        // No NUL anywhere: all 32 bytes and nothing beyond them.
        {Bytes(32, 'Q'), std::string(32, 'Q')},
        // Bytes after the first NUL are not part of the text.
        {[] { Bytes b = Plain32("ab"); b[10] = 'x'; return b; }(), "ab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Bytes cipher = OpensslDesCbc(key, key, c.plain, false);
        ASSERT_EQ(cipher.size(), 32u);
        cipher.resize(40, 0xEE); // a longer field: only its first 32 bytes count
        std::string text = "stale";
        ASSERT_TRUE(PelldockDecryptText(cipher.data(), cipher.size(), text));
        EXPECT_EQ(text, c.text);
    }
}

TEST(PelldockCrypt, RefusesTextsThatDoNotFitAndShortFields)
{
    uint8_t out[32];
    std::memset(out, 0xA5, sizeof(out));
    EXPECT_FALSE(PelldockEncryptText(std::string(32, 'a'), out));
    EXPECT_FALSE(PelldockEncryptText(std::string("a\0b", 3), out));
    for (uint8_t b : out)
        ASSERT_EQ(b, 0xA5); // untouched

    const Bytes field(31, 0x11);
    std::string text = "stale";
    EXPECT_FALSE(PelldockDecryptText(field.data(), field.size(), text));
    EXPECT_EQ(text, "");
    EXPECT_FALSE(PelldockDecryptText(nullptr, 32, text));
}

} // namespace

// RIPEMD-160 digests against an independent implementation, and their text form.
#include "mendrelbase_testutil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>

using namespace mendreltest;

namespace {

// Checks the library's digests of files, open streams and memory against fixed texts and the
// openssl command, then the conversion between 20 raw bytes and 40 hex digits in both directions.
// Raw digests pass through this helper, which turns them into a string of their own, so
// comparisons do not depend on the digest buffer that a later hash call overwrites. The length
// argument goes in as the room available, here 41 for the digits and the terminator, and comes
// back as the length written or -1.
std::string Hex(const unsigned char* d)
{
    char text[41];
    long len = sizeof text;
    EXPECT_NE(Mendrel_RIPEMD160_FormatDigest(d, text, len), nullptr);
    return text;
}

// The digest as `openssl dgst -ripemd160` computes it.
std::string OpensslDigest(const std::string& path)
{
    // With -r the digest comes first on the line, before the file name, so the first 40 characters
    // are the digest. The path stands in single quotes and so must not contain one itself.
    std::string cmd = "openssl dgst -ripemd160 -r '" + path + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return std::string();
    char buf[256] = "";
    // With no output the buffer becomes an empty string, and the caller's check for 40 characters
    // then fails.
    if (!fgets(buf, sizeof buf, p))
        buf[0] = 0;
    pclose(p);
    return std::string(buf).substr(0, 40);
}

TEST(MendrelDigest, KnownVectors)
{
    struct {
        std::string data;
        const char* digest;
    } const cases[] = {
        {"", "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
        {"abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
        {"message digest", "5d0689ef49d2fae572b881b123a85ffa21595f36"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Hex(Mendrel_RIPEMD160_Hash_Buf(reinterpret_cast<const unsigned char*>(c.data.data()),
                                                 c.data.size())),
                  c.digest);
    EXPECT_EQ(Mendrel_RIPEMD160_GetDigestSize(), 20u);
}

TEST(MendrelDigest, FilesAndMemoryAgreeWithOpenssl)
{
    CTempDir dir;
    // The fixed seed gives the same file contents on every run, so a failing size can be
    // reproduced.
    std::mt19937 rng(7);
    // Sizes around the read-block edges, and one of several blocks.
    for (size_t size : {size_t(0), size_t(1), size_t(1023), size_t(1024), size_t(1025), size_t(65536),
                        size_t(65537), size_t(300001)}) {
        std::string data(size, '\0');
        for (char& c : data)
            c = static_cast<char>(rng());
        std::string path = dir.Path("f" + std::to_string(size));
        WriteFile(path, data);
        std::string expected = OpensslDigest(path);
        ASSERT_EQ(expected.size(), 40u) << "openssl failed";

        // Starting from a value other than OK shows that the call itself set the result.
        EMendrelResult r = MENDRELRESULT_UNDEFINED;
        const unsigned char* d = Mendrel_RIPEMD160_Hash_File(path.c_str(), r);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(r, MENDRELRESULT_OK);
        EXPECT_EQ(Hex(d), expected) << size;

        EXPECT_EQ(Hex(Mendrel_RIPEMD160_Hash_Buf(reinterpret_cast<const unsigned char*>(data.data()), size)),
                  expected);

        // The stream form hashes from the current position on.
        FILE* f = fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        // Sizes 0 and 1 have no tail past offset 10 and are hashed whole; size 1023, for example,
        // leaves 1013 bytes to hash.
        if (size > 10) {
            fseek(f, 10, SEEK_SET);
            std::string tail = data.substr(10);
            EXPECT_EQ(Hex(Mendrel_RIPEMD160_Hash_File(f)),
                      Hex(Mendrel_RIPEMD160_Hash_Buf(reinterpret_cast<const unsigned char*>(tail.data()), tail.size())));
        } else {
            EXPECT_EQ(Hex(Mendrel_RIPEMD160_Hash_File(f)), expected);
        }
        fclose(f);
    }
}

TEST(MendrelDigest, FileErrors)
{
    CTempDir dir;
    CLogCapture log;
    EMendrelResult r = MENDRELRESULT_UNDEFINED;
    EXPECT_EQ(Mendrel_RIPEMD160_Hash_File(dir.Path("missing").c_str(), r), nullptr);
    EXPECT_EQ(r, MENDRELRESULT_FILEMISSING);
    EXPECT_TRUE(log.Contains("File not found: " + dir.Path("missing")));
    // The name is missing whether the backslash counts as a separator or as a plain character, so
    // the result is the same.
    EXPECT_EQ(Mendrel_RIPEMD160_Hash_File((dir.Path("no") + "\\such").c_str(), r), nullptr);
    EXPECT_EQ(r, MENDRELRESULT_FILEMISSING);
    // A directory opens but cannot be read.
    EXPECT_EQ(Mendrel_RIPEMD160_Hash_File(dir.Path().c_str(), r), nullptr);
    EXPECT_LT(r, 0);
}

TEST(MendrelDigest, DigestBufferIsPerThreadAndReused)
{
    const unsigned char a[] = "a";
    const unsigned char* first = Mendrel_RIPEMD160_Hash_Buf(a, 1);
    // The text must be taken before the second call, which hashes zero bytes into the same buffer
    // and changes what the first pointer shows.
    std::string firstText = Hex(first);
    const unsigned char* second = Mendrel_RIPEMD160_Hash_Buf(a, 0);
    EXPECT_EQ(first, second);
    EXPECT_NE(Hex(second), firstText);
}

TEST(MendrelDigest, TextForm)
{
    CLogCapture log;
    unsigned char digest[20];
    // The values run from 1 to 248, so they fit a byte and all differ, which exposes swapped
    // bytes; the first one, 1, must keep its leading zero as "01".
    for (int i = 0; i < 20; ++i)
        digest[i] = static_cast<unsigned char>(i * 13 + 1);
    char text[64];
    // One short of the 41 needed: the refusal follows the stated length, although the array holds
    // 64. A refusal leaves -1 here, so the length is set again before each call.
    long len = 40;
    EXPECT_EQ(Mendrel_RIPEMD160_FormatDigest(digest, text, len), nullptr);
    EXPECT_EQ(len, -1);
    EXPECT_TRUE(log.Contains("Destination length for formatted digest too short (need 41 bytes)."));
    len = 41;
    ASSERT_EQ(Mendrel_RIPEMD160_FormatDigest(digest, text, len), text);
    EXPECT_EQ(len, 40);
    EXPECT_EQ(std::string(text), "010e1b2835424f5c697683909daab7c4d1deebf8");

    unsigned char back[20];
    len = 19;
    EXPECT_EQ(Mendrel_RIPEMD160_UnformatDigest(text, back, len), nullptr);
    EXPECT_EQ(len, -1);
    EXPECT_TRUE(log.Contains("Destination length of unformatted digest too short (must be at  least 20 bytes)."));
    len = 20;
    // Upper-case digits are read too.
    ASSERT_EQ(Mendrel_RIPEMD160_UnformatDigest("010E1B2835424F5C697683909DAAB7C4D1DEEBF8", back, len), back);
    EXPECT_EQ(len, 20);
    EXPECT_EQ(memcmp(back, digest, 20), 0);

    // One digit too few (39) and one too many (41).
    for (const char* bad : {"010e1b2835424f5c697683909daab7c4d1deebf", "010e1b2835424f5c697683909daab7c4d1deebf80"}) {
        len = 20;
        EXPECT_EQ(Mendrel_RIPEMD160_UnformatDigest(bad, back, len), nullptr);
        EXPECT_EQ(len, -1);
    }
    EXPECT_TRUE(log.Contains("Formatted digest length invalid (must be 40 bytes)."));
    len = 20;
    // The bad digit is the 39th, after 19 valid pairs. A decoder that stored bytes as it went
    // would already have put 0x01 over the first 0xAA.
    memset(back, 0xAA, sizeof back);
    EXPECT_EQ(Mendrel_RIPEMD160_UnformatDigest("010e1b2835424f5c697683909daab7c4d1deebg8", back, len), nullptr);
    EXPECT_TRUE(log.Contains("Error: Invalid character in digest: g"));
    // Nothing half-written on a refusal.
    EXPECT_EQ(back[0], 0xAA);
}

} // namespace

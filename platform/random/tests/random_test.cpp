/*
 * Checks random byte requests against the real generator and against a counting source that gives
 * predictable bytes and can be told to fail.
 */
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/random/random.h"

namespace {

class CCountingSource : public zqplatform::IZQRandomSource
{
public:
    bool Generate(uint8_t* bufferP, size_t size) override
    {
        // The counter runs on across calls: the first 4 bytes are 0, 1, 2, 3 and the next request
        // starts at 4.
        for (size_t i = 0; i < size; ++i)
            bufferP[i] = static_cast<uint8_t>(m_Next++);
        return m_Succeed;
    }
    int m_Next = 0;
    bool m_Succeed = true;
};

TEST(Random, RealSourceFillsLargeAndSmallBuffers)
{
    // Two 64-byte draws that agree would mean the buffer was not written.
    std::vector<uint8_t> a(64, 0), b(64, 0);
    ASSERT_TRUE(zqplatform::CryptGenRandom(a.data(), a.size()));
    ASSERT_TRUE(zqplatform::CryptGenRandom(b.data(), b.size()));
    EXPECT_NE(a, b);
    std::vector<uint8_t> big(1 << 20);
    EXPECT_TRUE(zqplatform::CryptGenRandom(big.data(), big.size()));
    // Zero bytes succeed even without a buffer; a null buffer with bytes to fill is refused.
    EXPECT_TRUE(zqplatform::CryptGenRandom(nullptr, 0));
    EXPECT_FALSE(zqplatform::CryptGenRandom(nullptr, 4));
}

TEST(Random, InstalledSourceIsUsedUntilRemoved)
{
    CCountingSource source;
    EXPECT_EQ(zqplatform::SetRandomSource(&source), nullptr);
    uint8_t buf[4];
    ASSERT_TRUE(zqplatform::CryptGenRandom(buf, 4));
    EXPECT_EQ(buf[3], 3);
    source.m_Succeed = false;
    EXPECT_FALSE(zqplatform::CryptGenRandom(buf, 4));
    // The source is a local, so it must be removed before the test returns.
    EXPECT_EQ(zqplatform::SetRandomSource(nullptr), &source);
    uint8_t zero[32] = {}, real[32] = {};
    ASSERT_TRUE(zqplatform::CryptGenRandom(real, sizeof(real)));
    EXPECT_NE(std::memcmp(zero, real, sizeof(real)), 0);
}

} // namespace

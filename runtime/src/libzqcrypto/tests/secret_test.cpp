// Secrets: wiping that reaches every byte a text ever occupied, secret storage that reads as
// zeros once released, and pages that the kernel leaves out of core files.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "libzqcrypto/zqsecret.h"

namespace {

bool AllZero(const void* p, size_t n)
{
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i])
            return false;
    return true;
}

// The VmFlags line of the mapping that holds the address, from /proc/self/smaps.
std::string FlagsOfMappingAt(const void* p)
{
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    const uintptr_t at = reinterpret_cast<uintptr_t>(p);
    while (std::getline(smaps, line))
    {
        unsigned long from = 0, to = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> from >> dash >> to && dash == '-')
            inside = at >= from && at < to;
        else if (inside && line.rfind("VmFlags:", 0) == 0)
            return line;
    }
    return "";
}

TEST(Secret, WipeStringZeroesTheWholeBufferWhateverItsSize)
{
    // A short text lives inside the string object, a long one on the heap: both are wiped whole,
    // including what an earlier, longer text left past the current end.
    for (const char* text : {"pw", "a much longer password than fits inside the string object"})
    {
        SCOPED_TRACE(text);
        std::string s(text);
        s.resize(1);  // the rest stays in the buffer
        const char* bufferP = s.data();
        const size_t capacity = s.capacity();
        ZQWipeString(s);
        EXPECT_TRUE(s.empty());
        EXPECT_EQ(bufferP, s.data());
        EXPECT_TRUE(AllZero(bufferP, capacity + 1));
    }
}

TEST(Secret, SecretStringWipesWhatIsReplacedCutAndReleased)
{
    const char* storageP = nullptr;
    size_t capacity = 0;
    {
        CZQSecretString s;
        ASSERT_TRUE(s.Assign("secret/123456"));
        storageP = s.GetStorage();
        capacity = s.GetCapacity();
        ASSERT_NE(nullptr, storageP);
        s.Truncate(6);
        EXPECT_STREQ("secret", s.c_str());
        EXPECT_TRUE(AllZero(storageP + 6, capacity - 6));
        // A shorter text reuses the storage and leaves nothing of the longer one.
        ASSERT_TRUE(s.Assign("pw"));
        EXPECT_EQ(storageP, s.GetStorage());
        EXPECT_TRUE(AllZero(storageP + 3, capacity - 3));
        // A longer one moves to a larger element; the old one is zero once it is given back.
        const std::string longText(100, 'x');
        ASSERT_TRUE(s.Assign(longText.c_str()));
        EXPECT_EQ(longText, s.c_str());
        EXPECT_TRUE(AllZero(storageP, capacity));
        storageP = s.GetStorage();
        capacity = s.GetCapacity();
        s.Wipe();
        EXPECT_STREQ("", s.c_str());
        EXPECT_TRUE(AllZero(storageP, capacity));
        ASSERT_TRUE(s.Assign(longText.c_str()));
    }
    // Released: secret pages stay mapped, so the element can still be looked at.
    EXPECT_TRUE(AllZero(storageP, capacity));
    CZQSecretString empty;
    EXPECT_STREQ("", empty.c_str());
    EXPECT_TRUE(empty.Assign(nullptr));
    EXPECT_STREQ("", empty.c_str());
}

TEST(Secret, SecretStorageSitsOnPagesLeftOutOfDumps)
{
    CZQSecretBytes<16> key;
    EXPECT_TRUE(AllZero(key.data(), 16));
    for (size_t size : {size_t(1), size_t(64), size_t(65), size_t(256), size_t(257), ZQ_SECRET_MAX_SIZE})
    {
        SCOPED_TRACE(size);
        void* p = ZQSecretAllocate(size);
        ASSERT_NE(nullptr, p);
        const std::string flags = FlagsOfMappingAt(p);
        ASSERT_FALSE(flags.empty());
        EXPECT_NE(std::string::npos, flags.find(" dd")) << flags;
        ZQSecretFree(p, size);
    }
    EXPECT_EQ(nullptr, ZQSecretAllocate(0));
    EXPECT_EQ(nullptr, ZQSecretAllocate(ZQ_SECRET_MAX_SIZE + 1));
}

} // namespace

// Secrets: wiping that reaches every byte a text ever occupied, secret storage that reads as
// zeros once released, and pages that the kernel leaves out of core files.

#include <gtest/gtest.h>

#include <crypto++/queue.h>
#include <crypto++/secblock.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "libzqcrypto/assemblytwofish.h"
#include "libzqcrypto/tests/dumpflags.h"
#include "libzqcrypto/zqsecret.h"

namespace {

using zqtest::AllZero;
using zqtest::FlagsOfMappingAt;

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

// Key material held by the cryptographic library and by our cipher lies on pages left out of
// dumps, and reads as zeros once it has gone back: blocks its templates allocate inside our code,
// blocks the library allocates inside its own code, session tokens, and the Twofish key schedule.
TEST(Secret, CryptographicKeyMaterialIsLeftOutOfDumpsAndWipedOnRelease)
{
    struct Peek : AssemblyTwofish::Encryption
    {
        using AssemblyTwofish::Encryption::Encryption;
        const void* Schedule() const { return &Key(); }
    };
    const uint8_t rawKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    struct Case
    {
        const char* name;
        // Makes the holder, returns where its secret lies and how many bytes it has.
        std::function<std::shared_ptr<void>(const void*&, size_t&)> make;
    };
    const Case cases[] = {
        {"big-number digits (aligned, our code)",
         [](const void*& at, size_t& n) {
             using Words = CryptoPP::SecBlock<CryptoPP::word, CryptoPP::AllocatorWithCleanup<CryptoPP::word, true>>;
             auto blockP = std::make_shared<Words>(12);
             std::memset(blockP->data(), 0xa5, blockP->SizeInBytes());
             at = blockP->data();
             n = blockP->SizeInBytes();
             return std::shared_ptr<void>(blockP);
         }},
        {"byte block (the library's own code)",
         [](const void*& at, size_t& n) {
             auto queueP = std::make_shared<CryptoPP::ByteQueue>();
             const std::string text(200, 'k');
             queueP->Put(reinterpret_cast<const CryptoPP::byte*>(text.data()), text.size());
             at = queueP->Spy(n);
             return std::shared_ptr<void>(queueP);
         }},
        {"a large block (from the heap, still wiped)",
         [](const void*& at, size_t& n) {
             auto blockP = std::make_shared<CryptoPP::SecByteBlock>(ZQ_SECRET_MAX_SIZE * 2);
             std::memset(blockP->data(), 0x5a, blockP->size());
             at = blockP->data();
             n = 0;  // not on secret pages: only the round trip is checked
             return std::shared_ptr<void>(blockP);
         }},
        {"a session token longer than fits inside its string object",
         [](const void*& at, size_t& n) {
             auto textP = std::make_shared<ZQSecretText>("operator-session-0123456789abcdef");
             // Grown through a reallocation: the first buffer goes back wiped as well.
             textP->append(40, 'z');
             at = textP->data();
             n = textP->size();
             return std::shared_ptr<void>(textP);
         }},
        {"Twofish key schedule",
         [&](const void*& at, size_t& n) {
             auto cipherP = std::make_shared<Peek>(rawKey, sizeof rawKey);
             at = cipherP->Schedule();
             n = sizeof(ZQTwofishKey);
             return std::shared_ptr<void>(cipherP);
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const void* at = nullptr;
        size_t n = 0;
        std::shared_ptr<void> holderP = c.make(at, n);
        ASSERT_NE(nullptr, at);
        if (n == 0)
            continue;
        EXPECT_TRUE(zqtest::IsLeftOutOfDumps(at)) << FlagsOfMappingAt(at);
        EXPECT_FALSE(AllZero(at, n));
        holderP.reset();
        // Secret pages stay mapped once given back, so they can be looked at.
        EXPECT_TRUE(AllZero(at, n));
    }
    // Blocks handed out are aligned for the library's word arithmetic and start out zeroed.
    void* blockP = ZQSecretBlockAllocate(96);
    ASSERT_NE(nullptr, blockP);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(blockP) % 16);
    EXPECT_TRUE(zqtest::IsLeftOutOfDumps(blockP));
    EXPECT_TRUE(AllZero(blockP, 96));
    ZQSecretBlockFree(blockP);
}

} // namespace

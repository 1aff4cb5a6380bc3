/*
 * Tests the byte streams that build and parse packets. The write stream is checked for its byte
 * layout, for copies that share storage until one of them writes, and for records that return to a
 * free list shared by all streams. The read stream is checked for refusing to go past its end and
 * for staying failed afterwards. The threaded test joins both: it writes into a copy, then reads
 * that copy back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "libpelldockapi/messages/pelldockstream.h"

namespace {

// Copies the stream's contents out, so later writes to the stream cannot change what a test
// compares.
std::vector<uint8_t> Bytes(const CPelldockWriteStream& stream)
{
    return std::vector<uint8_t>(stream.GetData(), stream.GetData() + stream.GetSize());
}

TEST(PelldockWriteStream, IntegersAreLittleEndianAndStringsKeepTheirNul)
{
    CPelldockWriteStream stream;
    stream.PutUInt8(0xAB);
    stream.PutUInt16(0x1234);
    stream.PutUInt32(0xDEADBEEF);
    stream.PutString("hi");
    stream.PutString("");
    // 0x1234 comes out as 34 12. Each string ends with its zero byte, so the empty string still
    // adds one byte, the last one here.
    EXPECT_EQ(Bytes(stream), (std::vector<uint8_t>{0xAB, 0x34, 0x12, 0xEF, 0xBE, 0xAD, 0xDE, 'h', 'i', 0, 0}));
}

TEST(PelldockWriteStream, CopiesShareUntilOneWritesAndNeitherSeesTheOthersBytes)
{
    CPelldockWriteStream first;
    first.PutString("abc");
    CPelldockWriteStream second(first);
    EXPECT_EQ(first.GetData(), second.GetData()); // shared storage

    // The first write after the copy must split the storage; written in place, the 'x' would show
    // up in the other stream too.
    second.PutUInt8('x');
    first.PutUInt8('y');
    EXPECT_NE(first.GetData(), second.GetData());
    EXPECT_EQ(Bytes(first), (std::vector<uint8_t>{'a', 'b', 'c', 0, 'y'}));
    EXPECT_EQ(Bytes(second), (std::vector<uint8_t>{'a', 'b', 'c', 0, 'x'}));

    CPelldockWriteStream third;
    third.PutUInt8(1);
    // Assignment replaces contents that were already there: the byte 1 must vanish, and the shared
    // bytes must split again on the next write.
    third = second;
    third.PutUInt8('z');
    EXPECT_EQ(Bytes(second), (std::vector<uint8_t>{'a', 'b', 'c', 0, 'x'}));
    EXPECT_EQ(Bytes(third), (std::vector<uint8_t>{'a', 'b', 'c', 0, 'x', 'z'}));
}

TEST(PelldockWriteStream, GrowsAcrossManyAppendsAndRecordsReturnToTheFreeList)
{
    std::vector<uint8_t> expected;
    {
        CPelldockWriteStream stream;
        for (uint32_t i = 0; i < 5000; ++i) {
            stream.PutUInt32(i);
            for (int b = 0; b < 4; ++b)
                expected.push_back(uint8_t(i >> (8 * b)));
        }
        EXPECT_EQ(Bytes(stream), expected);
    }
    // Taken after the stream's scope has closed, so its record is back on the list. The checks
    // below compare against this count because earlier tests may have left records there.
    const size_t resting = CPelldockWriteStream::GetFreeRecordCount();
    EXPECT_GE(resting, 1u);
    {
        CPelldockWriteStream reused; // takes a resting record
        EXPECT_EQ(CPelldockWriteStream::GetFreeRecordCount(), resting - 1);
        EXPECT_EQ(reused.GetSize(), 0u);
    }
    EXPECT_EQ(CPelldockWriteStream::GetFreeRecordCount(), resting);
}

// Writers on several threads copy and release shared records; the free list
// and the reference counts must stay consistent.
TEST(PelldockWriteStream, ThreadsSharingRecordsKeepTheirOwnBytes)
{
    CPelldockWriteStream seed;
    seed.PutString("seed");
    std::vector<std::thread> threads;
    // One slot per thread, so the counters need no lock; they are read only after the joins.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                CPelldockWriteStream copy(seed);
                // Values differ between threads because i stays below 1000: thread 1 writes 1000
                // to 1499, thread 2 writes 2000 to 2499. Bytes leaking from another thread would
                // therefore be noticed.
                copy.PutUInt32(uint32_t(t * 1000 + i));
                CPelldockReadStream reader(copy);
                std::string text;
                uint32_t value = 0;
                if (!reader.GetString(text) || text != "seed" || !reader.GetUInt32(value) || value != uint32_t(t * 1000 + i))
                    ++failures[t];
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
    // Four letters and the zero byte: no thread's write reached the shared original.
    EXPECT_EQ(seed.GetSize(), 5u);
}

TEST(PelldockReadStream, ReadsNothingPastTheEndAndStaysFailed)
{
    const uint8_t data[] = {0x01, 0x02, 0x03, 'a', 'b'};
    CPelldockReadStream stream(data, sizeof(data));
    uint16_t word = 0;
    ASSERT_TRUE(stream.GetUInt16(word));
    EXPECT_EQ(word, 0x0201);
    uint32_t value = 0xFFFFFFFF;
    EXPECT_FALSE(stream.GetUInt32(value)); // three bytes left
    // A failed read leaves the caller's variable as it was.
    EXPECT_EQ(value, 0xFFFFFFFFu);
    EXPECT_TRUE(stream.Failed());
    uint8_t byte = 0;
    EXPECT_FALSE(stream.GetUInt8(byte)); // sticky, although a byte is left
    EXPECT_EQ(stream.GetRemaining(), 0u);
}

TEST(PelldockReadStream, StringNeedsItsNulInsideThePacket)
{
    // The second string runs to the end of the data without a zero byte, so it must fail and not
    // read on.
    const uint8_t data[] = {'o', 'k', 0, 'n', 'o'};
    CPelldockReadStream stream(data, sizeof(data));
    std::string text;
    ASSERT_TRUE(stream.GetString(text));
    EXPECT_EQ(text, "ok");
    EXPECT_EQ(stream.GetOffset(), 3u);
    EXPECT_FALSE(stream.GetString(text));
    EXPECT_TRUE(stream.Failed());

    CPelldockReadStream empty(nullptr, 0);
    EXPECT_FALSE(empty.GetString(text));
}

} // namespace

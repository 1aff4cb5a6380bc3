/*
 * Checks the packet holder through its public calls: the length prefix and the frame that starts
 * with it, changes of length, reuse through the pools, and reference counting across threads.
 * Create hands back a packet that already carries one reference, so a test must give that one up
 * with Release and not use the packet afterwards. Length bytes and payload live in a separate
 * counted data block reached through GetData, which can outlive its packet when someone else holds
 * a reference to it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "libzqnet/packet/zqpacket.h"

TEST(ZQPacket, CreatedWithOneReferenceReserveAndNoLength)
{
    CZQPacket* p = CZQPacket::Create();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->GetLength(), 0u);
    EXPECT_EQ(p->GetData()->GetReserve(), 43);
    EXPECT_FALSE(p->HasHeader());
    EXPECT_EQ(p->GetData()->GetLengthByteA(), 0);
    EXPECT_EQ(p->GetData()->GetLengthByteB(), 0);
    EXPECT_EQ(p->GetPayload(), p->GetData()->GetPayload());
    p->Release();
}

TEST(ZQPacket, LengthFieldHasTheStreamPrefixForm)
{
    // The prefix grows from one byte to two between 127 and 128: 127 gives a frame of 1 + 127 =
    // 128 bytes, while 128 gives A = 0x80, B = 0x80 and 2 + 128 = 130 bytes. The refused lengths
    // must follow the 4096 row, because a refusal leaves that row's bytes 0x90 0x00 in place.
    struct Case {
        uint32_t length;
        bool ok;
        uint8_t a, b;
        uint32_t frame; // bytes that go on the wire
    } cases[] = {
        {0, true, 0x00, 0x00, 1},          {1, true, 0x00, 0x01, 2},          {127, true, 0x00, 0x7F, 128},
        {128, true, 0x80, 0x80, 130},      {255, true, 0x80, 0xFF, 257},      {256, true, 0x81, 0x00, 258},
        {4095, true, 0x8F, 0xFF, 4097},    {4096, true, 0x90, 0x00, 4098},    {4097, false, 0x90, 0x00, 4098},
        {0xFFFFFFFF, false, 0x90, 0x00, 4098},
    };
    CZQPacket* p = CZQPacket::Create();
    for (const auto& c : cases) {
        EXPECT_EQ(p->SetLength(c.length), c.ok) << c.length;
        EXPECT_EQ(p->GetData()->GetLengthByteA(), c.a) << c.length;
        EXPECT_EQ(p->GetData()->GetLengthByteB(), c.b) << c.length;
        const uint32_t want = c.ok ? c.length : 4096;
        EXPECT_EQ(p->GetLength(), want);
        // The frame is prefix and payload in one piece, ending at the payload's end.
        uint32_t n = 0;
        const uint8_t* f = p->GetData()->GetFrame(&n);
        EXPECT_EQ(n, c.frame) << c.length;
        // The end is the same address whichever prefix byte the frame starts from, since A, B and
        // the payload lie next to each other.
        EXPECT_EQ(f + n, p->GetPayload() + want);
        EXPECT_EQ(f[0], want <= 127 ? c.b : c.a);
    }
    p->Release();
}

TEST(ZQPacket, AddLengthStopsAtTheLargestPayload)
{
    CZQPacket* p = CZQPacket::Create();
    ASSERT_TRUE(p->SetLength(4090));
    // 4090 + 10 = 4100 is over the limit, so the length stays at 4090 and is not cut to 4096.
    p->AddLength(10);
    EXPECT_EQ(p->GetLength(), 4090u);
    p->AddLength(10, true);
    EXPECT_EQ(p->GetLength(), 4090u);
    p->AddLength(6);
    EXPECT_EQ(p->GetLength(), 4096u);
    // In 32 bits 4096 + 0xFFFFFFFF comes to 4095, which would pass a check of the sum alone.
    p->AddLength(0xFFFFFFFFu); // must not wrap round to a small length
    EXPECT_EQ(p->GetLength(), 4096u);
    p->SetLength(100);
    // 100 + 28 = 128 moves the length into the two-byte form, so A has to change along with B.
    p->AddLength(28);
    EXPECT_EQ(p->GetData()->GetLengthByteA(), 0x80);
    EXPECT_EQ(p->GetData()->GetLengthByteB(), 0x80);

    // The whole 4096-byte payload is usable.
    std::memset(p->GetPayload(), 0xAB, 4096);
    p->SetLength(4096);
    uint32_t n = 0;
    const uint8_t* f = p->GetData()->GetFrame(&n);
    EXPECT_EQ(n, 4098u);
    // Two prefix bytes come first, so f[4097] is payload byte 4095, the last one.
    EXPECT_EQ(f[4097], 0xAB);
    p->Release();
}

TEST(ZQPacket, ReleasedPacketsGoBackToTheirPools)
{
    CZQPacket* p = CZQPacket::Create();
    CZQPacketData* d = p->GetData();
    // Dropping the only reference gives back the packet and, through its destructor, the data
    // block. From here p and d serve only as addresses to compare.
    p->Release();
    // A pool hands the element it got back last out first.
    CZQPacket* q = CZQPacket::Create();
    EXPECT_EQ(q, p);
    EXPECT_EQ(q->GetData(), d);
    EXPECT_EQ(q->GetLength(), 0u) << "a reused data block starts empty";
    q->Release();
}

TEST(ZQPacket, SharedDataBlockAndCrossThreadRelease)
{
    // A packet released on another thread while this one still holds it survives until the last
    // reference goes.
    CZQPacket* p = CZQPacket::Create();
    p->SetLength(5);
    std::memcpy(p->GetPayload(), "hello", 5);
    constexpr int kThreads = 8, kEach = 5000;
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int t = 0; t < kThreads; ++t) {
        // These references are taken before the thread that drops them starts. With the one from
        // Create the count peaks at 8 * 5000 + 1, and the workers can't bring it below 1.
        for (int i = 0; i < kEach; ++i)
            p->AddRef();
        threads.emplace_back([&] {
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < kEach; ++i)
                p->Release();
        });
    }
    // The workers wait for this flag, so that their releases overlap instead of running one thread
    // after another.
    go = true;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(std::memcmp(p->GetPayload(), "hello", 5), 0);
    EXPECT_EQ(p->GetLength(), 5u);

    // The data block lives while someone holds it, even after its packet is gone.
    CZQPacketData* d = p->GetData();
    // The block now has two references, the packet's and this one. Releasing the packet takes away
    // the first, so the block must be read through d, not p.
    d->AddRef();
    p->Release();
    EXPECT_EQ(d->GetLength(), 5u);
    EXPECT_EQ(std::memcmp(d->GetPayload(), "hello", 5), 0);
    d->Release();
}

TEST(ZQPacket, ManyThreadsCreateAndReleaseThroughThePools)
{
    constexpr int kThreads = 8, kRounds = 3000;
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::vector<CZQPacket*> held;
            for (int i = 0; i < kRounds; ++i) {
                CZQPacket* p = CZQPacket::Create();
                if (!p) {
                    ++bad;
                    continue;
                }
                p->SetLength(uint32_t(t * 100 + i % 50));
                // The thread's index marks the packet. If the pools gave one data block to two
                // threads at once, the other thread's mark could show up in the check below.
                p->GetPayload()[0] = uint8_t(t);
                held.push_back(p);
                // A batch is released when it reaches 21 packets, so several elements per thread
                // are out of the pools at a time.
                if (held.size() > 20) {
                    for (CZQPacket* h : held) {
                        if (h->GetPayload()[0] != uint8_t(t))
                            ++bad;
                        h->Release();
                    }
                    held.clear();
                }
            }
            // 3000 rounds make 142 batches of 21, which leaves 18 packets to release here if every
            // Create succeeded.
            for (CZQPacket* h : held)
                h->Release();
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(bad.load(), 0);
}

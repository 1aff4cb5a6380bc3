#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "libzqtcp/zqlockfreequeue.h"

namespace {

struct Item
{
    int m_Producer = -1;
    int m_Seq = -1;
};

TEST(LockFreeQueue, FifoAndNodesAreReused)
{
    CZQLockFreeQueue<int> q;
    int v = 0;
    EXPECT_FALSE(q.Dequeue(v));
    // Many rounds through a queue that never holds more than three: the nodes freed by each round
    // serve the next, and the order holds throughout.
    for (int round = 0; round < 10000; ++round) {
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(q.Enqueue(round * 3 + i));
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(q.Dequeue(v));
            ASSERT_EQ(v, round * 3 + i);
        }
        ASSERT_FALSE(q.Dequeue(v));
    }
}

TEST(LockFreeQueue, GrowsPastOneChunk)
{
    CZQLockFreeQueue<int> q;
    const int n = int(CZQLockFreeQueue<int>::CHUNK_NODES) * 3 + 7;
    for (int i = 0; i < n; ++i)
        ASSERT_TRUE(q.Enqueue(i));
    int v = 0;
    for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(q.Dequeue(v));
        ASSERT_EQ(v, i);
    }
    EXPECT_FALSE(q.Dequeue(v));
}

TEST(LockFreeQueue, FullQueueRefusesUntilAnItemLeaves)
{
    auto qP = std::make_unique<CZQLockFreeQueue<int>>();
    // One node is always the queue's own.
    const int room = int(CZQLockFreeQueue<int>::MAX_NODES) - 1;
    for (int i = 0; i < room; ++i)
        ASSERT_TRUE(qP->Enqueue(i));
    EXPECT_FALSE(qP->Enqueue(-1));
    int v = 0;
    ASSERT_TRUE(qP->Dequeue(v));
    EXPECT_EQ(v, 0);
    EXPECT_TRUE(qP->Enqueue(room));
    EXPECT_FALSE(qP->Enqueue(-1));
    for (int i = 1; i <= room; ++i) {
        ASSERT_TRUE(qP->Dequeue(v));
        ASSERT_EQ(v, i);
    }
    EXPECT_FALSE(qP->Dequeue(v));
}

// Ten producers and a consumer that runs while they produce: every item comes out exactly once and
// each producer's items in that producer's order.
TEST(LockFreeQueue, ManyProducersOneConsumerEveryItemOnceInProducerOrder)
{
    constexpr int kProducers = 10;
#ifdef __SANITIZE_THREAD__
    constexpr int kPerProducer = 5000;
#else
    constexpr int kPerProducer = 50000;
#endif
    CZQLockFreeQueue<Item> q;
    std::atomic<int> started{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            ++started;
            while (started.load() < kProducers) {
            }
            // A consumer slower than ten producers may let the queue fill up: then wait for room.
            for (int i = 0; i < kPerProducer; ++i)
                while (!q.Enqueue(Item{p, i}))
                    std::this_thread::yield();
        });
    }
    std::vector<int> next(kProducers, 0);
    int total = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (total < kProducers * kPerProducer && std::chrono::steady_clock::now() < until) {
        Item item;
        if (!q.Dequeue(item)) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_GE(item.m_Producer, 0);
        ASSERT_LT(item.m_Producer, kProducers);
        ASSERT_EQ(item.m_Seq, next[size_t(item.m_Producer)]);
        ++next[size_t(item.m_Producer)];
        ++total;
    }
    for (auto& t : producers)
        t.join();
    EXPECT_EQ(total, kProducers * kPerProducer);
    Item rest;
    EXPECT_FALSE(q.Dequeue(rest));
}

} // namespace

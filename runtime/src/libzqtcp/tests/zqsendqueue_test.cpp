#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "libzqtcp/tests/loopbackpeer.h"
#include "libzqtcp/tests/nullengine.h"
#include "libzqtcp/izqtcpengine.h"
#include "libzqtcp/zqipsocket.h"

namespace {

class Conn : public CZQIPSocket
{
public:
    explicit Conn(IZQTCPEngine* e) : CZQIPSocket(e) {}
    bool IsConnectionOriented() override { return true; }
    void OnReceive(CZQTCPBuffer*) override {}
    void OnRecvFrom(CZQTCPBuffer*, const CZQIPAddress&, ZQRESULT) override {}
};

class SendQueueTest : public ::testing::Test
{
protected:
    // One item out of the queue, its bytes copied; the item released.
    loopback::Bytes Next(CZQIPAddress* targetP = nullptr, bool* pooledP = nullptr, const uint8_t** dataPP = nullptr)
    {
        CZQIPAddress target;
        CZQSendItem* itemP = m_Conn.GetPendingSendTo(&target);
        if (!itemP)
            return {};
        if (targetP)
            *targetP = target;
        if (pooledP)
            *pooledP = itemP->m_Pooled;
        if (dataPP)
            *dataPP = itemP->m_DataP;
        loopback::Bytes b(itemP->m_DataP, itemP->m_DataP + itemP->m_Length);
        CZQIPSocket::ReleaseSendItem(itemP);
        return b;
    }

    loopback::CapturedLog m_Captured;
    CNullEngine m_Engine; // the send queue needs no engine behind it
    Conn m_Conn{&m_Engine};
};

TEST_F(SendQueueTest, BufferActions)
{
    EXPECT_TRUE(m_Conn.IsSendQueueEmpty());
    loopback::Bytes data(CZQIPSocket::SEND_BUFFER_SIZE);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7);
    // Copy: the caller may reuse its bytes at once; the largest frame is copied whole.
    ASSERT_TRUE(m_Conn.QueueSend(data.data(), uint32_t(data.size()), IZQTCPEngine::BUFFER_COPY));
    EXPECT_FALSE(m_Conn.IsSendQueueEmpty());
    const loopback::Bytes original = data;
    std::fill(data.begin(), data.end(), 0);
    // An unknown action copies too.
    const uint8_t small[3] = {1, 2, 3};
    ASSERT_TRUE(m_Conn.QueueSend(const_cast<uint8_t*>(small), 3, 7));
    // Adopted heap block and pooled buffer: the same bytes, not copied.
    uint8_t* heapP = new uint8_t[5]{9, 9, 9, 9, 9};
    ASSERT_TRUE(m_Conn.QueueSend(heapP, 5, IZQTCPEngine::BUFFER_ADOPT_HEAP));
    uint8_t* pooledP = CZQIPSocket::AllocateSendBuffer();
    std::memset(pooledP, 4, 4);
    const CZQIPAddress target(0x0100007F, 7000);
    ASSERT_TRUE(m_Conn.QueueSend(pooledP, 4, target, IZQTCPEngine::BUFFER_ADOPT_POOLED));
    // Nothing for zero bytes.
    EXPECT_FALSE(m_Conn.QueueSend(data.data(), 0, IZQTCPEngine::BUFFER_COPY));

    bool pooled = false;
    const uint8_t* where = nullptr;
    CZQIPAddress to;
    EXPECT_EQ(Next(&to, &pooled), original);
    EXPECT_TRUE(pooled);
    EXPECT_EQ(to, CZQIPAddress());
    EXPECT_EQ(Next(), (loopback::Bytes{1, 2, 3}));
    EXPECT_EQ(Next(nullptr, &pooled, &where), loopback::Bytes(5, 9));
    EXPECT_FALSE(pooled);
    EXPECT_EQ(where, heapP);
    EXPECT_EQ(Next(&to, &pooled, &where), loopback::Bytes(4, 4));
    EXPECT_TRUE(pooled);
    EXPECT_EQ(where, pooledP);
    EXPECT_EQ(to, target);
    // Empty: null, and the queue is marked empty.
    EXPECT_TRUE(Next().empty());
    EXPECT_TRUE(m_Conn.IsSendQueueEmpty());
    CZQIPAddress* noTarget = nullptr;
    ASSERT_TRUE(m_Conn.QueueSend(data.data(), 1, IZQTCPEngine::BUFFER_COPY));
    EXPECT_EQ(m_Conn.GetPendingSendTo(noTarget), nullptr);
}

TEST_F(SendQueueTest, MoreThanASendBufferIsRefused)
{
    loopback::Bytes data(CZQIPSocket::SEND_BUFFER_SIZE + 1, 0x5A);
    EXPECT_FALSE(m_Conn.QueueSend(data.data(), uint32_t(data.size()), IZQTCPEngine::BUFFER_COPY));
    EXPECT_TRUE(m_Captured.m_Log.Contains("4099 bytes do not fit a send buffer of 4098 bytes"));
    // An adopted pooled buffer cannot hold more either: refused and given back.
    uint8_t* pooledP = CZQIPSocket::AllocateSendBuffer();
    EXPECT_FALSE(m_Conn.QueueSend(pooledP, CZQIPSocket::SEND_BUFFER_SIZE + 1, IZQTCPEngine::BUFFER_ADOPT_POOLED));
    // A heap block has no such limit.
    uint8_t* heapP = new uint8_t[data.size()];
    std::memcpy(heapP, data.data(), data.size());
    EXPECT_TRUE(m_Conn.QueueSend(heapP, uint32_t(data.size()), IZQTCPEngine::BUFFER_ADOPT_HEAP));
    EXPECT_EQ(Next(), data);
    EXPECT_TRUE(Next().empty());
}

TEST_F(SendQueueTest, ClearDropsEverything)
{
    for (int i = 0; i < 600; ++i) {
        uint8_t b = uint8_t(i);
        ASSERT_TRUE(m_Conn.QueueSend(&b, 1, IZQTCPEngine::BUFFER_COPY));
    }
    m_Conn.ClearPendingSends();
    EXPECT_TRUE(m_Conn.IsSendQueueEmpty());
    EXPECT_TRUE(Next().empty());
}

// Ten threads queueing at once while the consumer takes items out: every item once, each thread's
// items in that thread's order.
TEST_F(SendQueueTest, TenSendersEveryItemOnceInOrder)
{
    constexpr int kThreads = 10;
#ifdef __SANITIZE_THREAD__
    constexpr int kEach = 1000;
#else
    constexpr int kEach = 5000;
#endif
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([this, t] {
            for (int i = 0; i < kEach; ++i) {
                uint8_t rec[5] = {uint8_t(t)};
                std::memcpy(rec + 1, &i, 4);
                while (!m_Conn.QueueSend(rec, 5, IZQTCPEngine::BUFFER_COPY))
                    std::this_thread::yield();
            }
        });
    int next[kThreads] = {};
    int total = 0;
    const auto until = loopback::Clock::now() + loopback::kLimit;
    while (total < kThreads * kEach && loopback::Clock::now() < until) {
        const loopback::Bytes b = Next();
        if (b.empty()) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(b.size(), 5u);
        int seq;
        std::memcpy(&seq, &b[1], 4);
        ASSERT_EQ(seq, next[b[0]]);
        ++next[b[0]];
        ++total;
    }
    for (auto& s : senders)
        s.join();
    EXPECT_EQ(total, kThreads * kEach);
}

} // namespace

/*
 * Drives the completed-operation queue of IZQTCPEngine without network traffic: dispatch order,
 * notification, waiting, queue threads and teardown, with the UDP any-port helper tested on a
 * loopback socket. TestEngine stubs the socket calls, so operations enter through PushCompletedOp
 * and leave by a pump, a direct pop, a queue thread or the engine's shutdown. Where a test passes
 * a Journal, the engine, connections and operations write to that one list, and comparing the
 * whole list checks order as well as content. The journal must outlive all three, and a connection
 * must live until no queued operation refers to it.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libzqbase/logcapture.h"
#include "libzqtcp/izqtcpengine.h"
#include "libzqtcp/zqipsocket.h"
#include "libzqtcp/zqtcpoperation.h"

namespace {

using namespace std::chrono_literals;

// Everything the engine does to connections and operations, in order.
struct Journal {
    std::mutex m;
    std::vector<std::string> events;
    void Add(std::string e)
    {
        std::lock_guard<std::mutex> g(m);
        events.push_back(std::move(e));
    }
    // Hands over the collected lines and leaves the list empty, so each call reports only what
    // happened since the last one. The returned vector is built before the guard unlocks.
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> g(m);
        return std::move(events);
    }
};

// An operation that reports its destruction and carries a sequence number.
class TestOp : public CZQTCPOperation
{
public:
    // Producer 0 marks an ordinary operation that TestConn writes to the journal; producers from 1
    // up are tracked by sequence number instead. A null journal silences the destructor.
    TestOp(int32_t type, Journal* j, int producer = 0, int seq = 0)
        : CZQTCPOperation(type), m_J(j), m_Producer(producer), m_Seq(seq)
    {
    }
    // Writes one line per destruction, so an expected list with a single "destroy op 3" fails both
    // on a leak and on a double dispatch.
    ~TestOp() override
    {
        if (m_J)
            m_J->Add("destroy op " + std::to_string(GetType()));
    }
    Journal* m_J;
    int m_Producer, m_Seq;
};

// A connection that records its completions, cleanup and destruction. It must be on the heap if
// the engine may call Destroy, which deletes it.
class TestConn : public CZQIPSocket
{
public:
    TestConn(IZQTCPEngine* e, Journal* j, const char* name) : CZQIPSocket(e), m_J(j), m_Name(name) {}
    bool IsConnectionOriented() override { return true; }
    bool OnOperationCompleted(CZQTCPOperation* op) override
    {
        ++m_Completed;
        // The cast yields null for operations that are not TestOp; those take the journal branch
        // too.
        if (auto* t = dynamic_cast<TestOp*>(op); t && t->m_Producer > 0) {
            // Record per-producer order (only meaningful with one dispatching thread).
            std::lock_guard<std::mutex> g(m_SeqMutex);
            // The producer number is the index, so it must stay below 16; slot 0 is unused. The
            // lock is needed because several queue threads may complete operations for one
            // connection at once.
            m_Seqs[size_t(t->m_Producer)].push_back(t->m_Seq);
        } else if (m_J) {
            m_J->Add(m_Name + " completed " + std::to_string(op->GetType()));
        }
        // After true the engine frees the operation itself, which is why "destroy op" follows
        // "completed" in the expected lists.
        return true;
    }
    void Destroy() override
    {
        if (m_J)
            m_J->Add(m_Name + " destroyed");
        delete this;
    }
    void OnReceive(CZQTCPBuffer*) override {}
    void OnRecvFrom(CZQTCPBuffer*, const CZQIPAddress&, ZQRESULT) override {}
    // Lets the stub engine hand over a socket, as a real UDPMonitorPort would leave one in the
    // connection.
    void SetSocketForTest(zqsock::SOCKET s) { m_Socket = s; }

    Journal* m_J;
    std::string m_Name;
    std::atomic<int> m_Completed{0};
    std::mutex m_SeqMutex;
    std::vector<int> m_Seqs[16];
};

class TestEngine : public IZQTCPEngine
{
public:
    // With 0 threads nothing is dispatched until the test pumps, which makes the order of events
    // predictable.
    explicit TestEngine(uint32_t threads, Journal* j = nullptr) : IZQTCPEngine(threads), m_J(j) {}
    // The stop has to happen here, while the overrides still exist: queue threads and the freeing
    // of leftover operations call CleanupConnection, which would no longer reach this class from
    // the base destructor.
    ~TestEngine() override { StopQueueThreads(); }

    ZQRESULT MonitorPort(uint16_t, IZQTCPListener*, uint32_t) override { return ZQ_UNSUPPORTED; }
    // Binds a real UDP socket so that the caller can ask the system for the port. Port 0 lets the
    // system choose one. The two flags select the failures: an error return, or success with an
    // unusable socket.
    ZQRESULT UDPMonitorPort(uint16_t port, CZQIPSocket* c, uint32_t addr) override
    {
        auto* t = static_cast<TestConn*>(c);
        if (m_FailUdp)
            return ZQ_ERROR;
        zqsock::SOCKET s = zqsock::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        CZQIPAddress a(addr, port);
        zqsock::bind(s, a.GetSockAddr(), CZQIPAddress::SIZE);
        t->SetSocketForTest(m_GiveBadSocket ? zqsock::INVALID_SOCKET : s);
        // The connection did not get this socket, so it must be closed here or it would leak.
        if (m_GiveBadSocket)
            zqsock::closesocket(s);
        return ZQ_OK;
    }
    ZQRESULT Disconnect(CZQIPSocket*) override { return ZQ_OK; }
    ZQRESULT UnmonitorPort(uint16_t, IZQTCPListener**, uint32_t) override { return ZQ_UNSUPPORTED; }
    void Connect(CZQIPSocket*) override {}
    // Only records the request. The connection's socket stays open, so the UDP test closes it
    // itself.
    bool Close(CZQIPSocket* c, bool graceful) override
    {
        if (m_J)
            m_J->Add(static_cast<TestConn*>(c)->m_Name + (graceful ? " close graceful" : " close abortive"));
        return true;
    }
    void SendBuffer(void*, uint32_t, CZQIPSocket*, int) override {}
    void SendBufferTo(void*, uint32_t, const CZQIPAddress&, CZQIPSocket*, int) override {}
    void CleanupConnection(CZQIPSocket* c) override
    {
        if (m_J)
            m_J->Add(static_cast<TestConn*>(c)->m_Name + " cleanup");
    }

    Journal* m_J;
    bool m_FailUdp = false;
    bool m_GiveBadSocket = false;
};

// Polls every millisecond until the predicate holds or the limit passes. The predicate runs at
// least once and may do work of its own, such as pumping the queue.
template <class Pred>
bool WaitFor(Pred p, std::chrono::milliseconds limit = 20s)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!p()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

} // namespace

TEST(IZQTCPEngine, PumpOnEmptyQueueReturnsAtOnce)
{
    TestEngine e(0);
    EXPECT_EQ(e.RunCompletedOperationQueue(), ZQ_OK);
    // Starting from non-null junk shows that a pop from an empty queue clears both outputs rather
    // than leaving them alone.
    CZQTCPOperation* op = reinterpret_cast<CZQTCPOperation*>(1);
    CZQIPSocket* c = reinterpret_cast<CZQIPSocket*>(1);
    EXPECT_EQ(e.PopCompletedOp(&op, &c, false), ZQTCP_OPQUEUEISEMPTY);
    EXPECT_EQ(op, nullptr);
    EXPECT_EQ(c, nullptr);
}

TEST(IZQTCPEngine, PriorityPairGoesFirstThenNormalInOrder)
{
    Journal j;
    TestEngine e(0, &j);
    auto* c = new TestConn(&e, &j, "c");
    e.PushCompletedOp(new TestOp(OPTYPE_CONNECT, &j), c, false);
    e.PushCompletedOp(new TestOp(OPTYPE_READ, &j), c, false);
    e.PushCompletedOp(new TestOp(OPTYPE_ACCEPT, &j), c, false);
    e.PushCompletedOp(new TestOp(OPTYPE_TIMER, &j), c, true);
    EXPECT_EQ(e.RunCompletedOperationQueue(), ZQ_OK);
    // The timer (7) was pushed last but with priority, so it comes first. Connect (2), read (3)
    // and accept (0) follow in push order, each freed before the next is dispatched.
    EXPECT_EQ(j.Take(), (std::vector<std::string>{"c completed 7", "destroy op 7", "c completed 2", "destroy op 2",
                                                  "c completed 3", "destroy op 3", "c completed 0", "destroy op 0"}));
    delete c;
}

// The pumping thread sleeps between pumps: it hears of the first operation after each empty queue,
// from the pushing thread, and of nothing else.
TEST(IZQTCPEngine, QueuedNotifyComesWhenTheQueueStopsBeingEmpty)
{
    Journal j;
    TestEngine e(0, &j);
    auto* c = new TestConn(&e, &j, "c");
    std::atomic<int> notified{0};
    e.SetQueuedNotify([&] { ++notified; });
    std::thread pusher([&] {
        e.PushCompletedOp(new TestOp(OPTYPE_READ, &j), c, false);
        e.PushCompletedOp(new TestOp(OPTYPE_READ, &j), c, false);
    });
    pusher.join();
    // Two pushes give one notification, because the second found the queue already filled.
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(e.GetQueuedCount(), 2u);
    // A marker (a null operation without a connection) and a dropped null operation are not news.
    e.PushCompletedOp(nullptr, c, false);
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(e.RunCompletedOperationQueue(), ZQ_OK);
    EXPECT_EQ(e.GetQueuedCount(), 0u);
    e.PushCompletedOp(new TestOp(OPTYPE_READ, &j), c, true);
    // The pump emptied the queue, so this push counts as news again, priority or not.
    EXPECT_EQ(notified, 2);
    e.SetQueuedNotify(nullptr);
    e.RunCompletedOperationQueue();
    e.PushCompletedOp(new TestOp(OPTYPE_READ, &j), c, false);
    // The queue was empty before this push too, so only the removed callback explains why the
    // count stays at 2.
    EXPECT_EQ(notified, 2);
    e.RunCompletedOperationQueue();
    delete c;
}

TEST(IZQTCPEngine, CloseOperationOrderAndDeleteAfterClose)
{
    Journal j;
    TestEngine e(0, &j);
    auto* kept = new TestConn(&e, &j, "kept");
    auto* owned = new TestConn(&e, &j, "owned");
    owned->SetDeleteAfterClose(true);
    e.PushCompletedOp(new TestOp(OPTYPE_CLOSE, &j), kept, false);
    e.PushCompletedOp(new TestOp(OPTYPE_CLOSE, &j), owned, false);
    // An operation without a connection is not dispatched, only freed.
    e.PushCompletedOp(new TestOp(OPTYPE_READ, &j), nullptr, false);
    e.RunCompletedOperationQueue();
    // Cleanup comes before the completion call, and a connection marked delete-after-close goes
    // after it but before its operation is freed. An operation's destructor must therefore not
    // touch its connection.
    EXPECT_EQ(j.Take(), (std::vector<std::string>{"kept cleanup", "kept completed 1", "destroy op 1", "owned cleanup",
                                                  "owned completed 1", "owned destroyed", "destroy op 1",
                                                  "destroy op 3"}));
    // The engine has already deleted the other connection; deleting it here would free it twice.
    delete kept;
}

TEST(IZQTCPEngine, OperationsQueuedWhileDispatchingAreDispatchedInTheSameRun)
{
    Journal j;
    TestEngine e(0, &j);
    struct Chain : TestConn {
        using TestConn::TestConn;
        int left = 3;
        bool OnOperationCompleted(CZQTCPOperation* op) override
        {
            TestConn::OnOperationCompleted(op);
            // The first operation queues a second, and so on while left goes 3, 2, 1; the fourth
            // call finds 0 and stops. That makes the 4 completions expected below.
            if (left-- > 0)
                GetEngine()->PushCompletedOp(new TestOp(OPTYPE_READ, m_J), this, false);
            return true;
        }
    };
    auto* c = new Chain(&e, &j, "c");
    e.PushCompletedOp(new TestOp(OPTYPE_READ, &j), c, false);
    e.RunCompletedOperationQueue();
    EXPECT_EQ(c->m_Completed.load(), 4);
    // Both output pointers may be null when only the status matters.
    EXPECT_EQ(e.PopCompletedOp(nullptr, nullptr, false), ZQTCP_OPQUEUEISEMPTY);
    delete c;
}

TEST(IZQTCPEngine, ManyProducersOnePumpKeepEachProducersOrder)
{
    TestEngine e(0);
    // No journal here, since 12000 operations would fill it with lines nobody compares.
    auto* c = new TestConn(&e, nullptr, "c");
    constexpr int kProducers = 6, kEach = 2000;
    std::vector<std::thread> producers;
    for (int p = 1; p <= kProducers; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i)
                e.PushCompletedOp(new TestOp(OPTYPE_READ, nullptr, p, i), c, false);
        });
    // Pump while they produce, until everything has come through.
    EXPECT_TRUE(WaitFor([&] {
        // This thread is the only dispatcher, so the order in which sequence numbers are stored is
        // the order in which they left the queue.
        e.RunCompletedOperationQueue();
        return c->m_Completed.load() == kProducers * kEach;
    }));
    for (auto& t : producers)
        t.join();
    // One more run after the join would push the count past the total if anything had been queued
    // twice.
    e.RunCompletedOperationQueue();
    EXPECT_EQ(c->m_Completed.load(), kProducers * kEach);
    for (int p = 1; p <= kProducers; ++p) {
        ASSERT_EQ(c->m_Seqs[p].size(), size_t(kEach));
        for (int i = 0; i < kEach; ++i)
            ASSERT_EQ(c->m_Seqs[p][size_t(i)], i) << "producer " << p;
    }
    delete c;
}

TEST(IZQTCPEngine, QueueThreadsDispatchEverythingAndStopOnOneMarker)
{
    CZQLogCapture logs;
    // Raised before the engine exists, because its queue threads can log as soon as they start.
    g_VerboseVar.SetValue(7);
    auto* e = new TestEngine(2);
    EXPECT_EQ(e->GetNumQueueThreads(), 2u);
    auto* c = new TestConn(e, nullptr, "c");
    // With queue threads running, pumping and popping by hand are refused with a status of their
    // own.
    EXPECT_EQ(e->RunCompletedOperationQueue(), ZQTCP_QUEUEISAUTOMATED);
    CZQTCPOperation* op = nullptr;
    EXPECT_EQ(e->PopCompletedOp(&op, nullptr, false), ZQTCP_QUEUEISAUTOMATED);

    constexpr int kProducers = 4, kEach = 1500;
    std::vector<std::thread> producers;
    for (int p = 1; p <= kProducers; ++p)
        producers.emplace_back([&, p] {
            // Every tenth operation is a priority timer, 150 of each producer's 1500. They
            // overtake the reads, and two threads interleave as well, so only the counts are
            // checked below, not the order.
            for (int i = 0; i < kEach; ++i)
                e->PushCompletedOp(new TestOp(i % 10 == 0 ? OPTYPE_TIMER : OPTYPE_READ, nullptr, p, i), c,
                                   i % 10 == 0);
        });
    for (auto& t : producers)
        t.join();
    EXPECT_TRUE(WaitFor([&] { return c->m_Completed.load() == kProducers * kEach; }));
    delete e; // returns only once both threads have ended
    g_VerboseVar.SetValue(0);
    EXPECT_EQ(c->m_Completed.load(), kProducers * kEach);
    // The completion count rises before the sequence number is stored, so these lists are complete
    // only because deleting the engine has joined the threads.
    for (int p = 1; p <= kProducers; ++p)
        EXPECT_EQ(c->m_Seqs[p].size(), size_t(kEach));
    EXPECT_TRUE(logs.Contains("IZQTCPEngine::StopQueueThreads: Stopping queue threads...\n"));
    EXPECT_TRUE(logs.Contains("IZQTCPEngine::StopQueueThreads Waiting for termination of queue thread 1 (out of 2).\n"));
    EXPECT_TRUE(logs.Contains("IZQTCPEngine::StopQueueThreads Waiting for termination of queue thread 2 (out of 2).\n"));
    int cascades = 0;
    for (const auto& l : logs.Texts())
        cascades += l.find("_RunCompletedOperationQueue found shutdown op in queue, cascading shutdown.\n") !=
                    std::string::npos;
    // Each thread that meets the marker passes it on before ending, so one marker gives two of
    // these lines with two threads.
    EXPECT_EQ(cascades, 2);
    delete c;
}

TEST(IZQTCPEngine, WaitingPopWakesOnPush)
{
    Journal j;
    TestEngine e(0, &j);
    auto* c = new TestConn(&e, &j, "c");
    std::atomic<bool> got{false};
    CZQTCPOperation* op = nullptr;
    CZQIPSocket* conn = nullptr;
    std::thread consumer([&] {
        EXPECT_EQ(e.PopCompletedOp(&op, &conn, true), ZQ_OK);
        got = true;
    });
    std::this_thread::sleep_for(20ms); // give the consumer time to block (it works either way)
    e.PushCompletedOp(new TestOp(OPTYPE_CONNECT, nullptr), c, false);
    consumer.join();
    EXPECT_TRUE(got);
    // The plain pointers written by the consumer can be read here because the join orders the
    // accesses.
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->GetType(), OPTYPE_CONNECT);
    EXPECT_EQ(conn, c);
    // A popped operation belongs to whoever popped it; the engine will not free it.
    op->Destroy();
    delete c;
}

TEST(IZQTCPEngine, DestroyedWithQueuedOperationsFreesThemWithoutDispatch)
{
    Journal j;
    auto* e = new TestEngine(0, &j);
    auto* kept = new TestConn(e, &j, "kept");
    auto* owned = new TestConn(e, &j, "owned");
    owned->SetDeleteAfterClose(true);
    e->PushCompletedOp(new TestOp(OPTYPE_READ, &j), kept, false);
    e->PushCompletedOp(new TestOp(OPTYPE_CLOSE, &j), kept, false);
    e->PushCompletedOp(new TestOp(OPTYPE_CLOSE, &j), owned, false);
    delete e;
    // Teardown skips the completion call, but close operations still clean up their connection and
    // delete it if it is marked so. The read is merely freed.
    EXPECT_EQ(j.Take(), (std::vector<std::string>{"destroy op 3", "kept cleanup", "destroy op 1", "owned cleanup",
                                                  "owned destroyed", "destroy op 1"}));
    EXPECT_EQ(kept->m_Completed.load(), 0);
    delete kept;
}

TEST(IZQTCPEngine, NullOperationForAConnectionIsNotTakenForShutdown)
{
    Journal j;
    TestEngine e(0, &j);
    auto* c = new TestConn(&e, &j, "c");
    e.PushCompletedOp(nullptr, c, false);
    e.PushCompletedOp(new TestOp(OPTYPE_READ, &j), c, false);
    e.RunCompletedOperationQueue();
    // The null operation left no trace and did not stop the pump from reaching the read behind it.
    EXPECT_EQ(j.Take(), (std::vector<std::string>{"c completed 3", "destroy op 3"}));
    delete c;
}

TEST(IZQTCPEngine, TraceLinesWhenLoggingIsOn)
{
    CZQLogCapture logs;
    g_VerboseVar.SetValue(7);
    g_IZQTCPEngineLoggingVar.SetValue(true);
    {
        // The inner scope ends the engine while logging is still on, before the switches are
        // reset.
        TestEngine e(0);
        auto* c = new TestConn(&e, nullptr, "c");
        e.PushCompletedOp(new TestOp(OPTYPE_CLOSE, nullptr), c, false);
        e.RunCompletedOperationQueue();
        delete c;
    }
    g_IZQTCPEngineLoggingVar.SetValue(false);
    g_VerboseVar.SetValue(0);
    EXPECT_TRUE(logs.Contains("Pushing completed op onto CompletedOpQueue (priority = false, conn = "));
    EXPECT_TRUE(logs.Contains(", type = 1)\n"));
    EXPECT_TRUE(logs.Contains("Popped completed op from CompletedOpQueue (conn = "));
    EXPECT_TRUE(logs.Contains("Calling CleanupConnection for conn = "));
    EXPECT_TRUE(logs.Contains("_RunCompletedOperationQueue completed processing op.\n"));
    for (const auto& l : logs.Lines()) {
        // Lines that mention CZQSocketLayer are exempt from the channel check.
        if (l.m_Text.find("CZQSocketLayer") == std::string::npos) {
            EXPECT_EQ(l.m_Channel, ZQCHANNEL_TCP) << l.m_Text;
        }
    }
}

TEST(IZQTCPEngine, UDPMonitorAnyPort)
{
    Journal j;
    TestEngine e(0, &j);
    TestConn c(&e, &j, "c");
    uint16_t port = 0;
    ASSERT_EQ(e.UDPMonitorAnyPort(&port, &c, inet_addr("127.0.0.1")), ZQ_OK);
    CZQIPAddress bound;
    int len = CZQIPAddress::SIZE;
    ASSERT_EQ(zqsock::getsockname(c.GetSocket(), bound.GetSockAddr(), &len), 0);
    EXPECT_NE(port, 0);
    EXPECT_EQ(port, bound.GetPort());
    zqsock::closesocket(c.GetSocket());

    ASSERT_EQ(e.UDPMonitorAnyPort(nullptr, &c, inet_addr("127.0.0.1")), ZQ_OK);
    zqsock::closesocket(c.GetSocket());

    e.m_FailUdp = true;
    EXPECT_EQ(e.UDPMonitorAnyPort(&port, &c, 0), ZQ_ERROR);
    e.m_FailUdp = false;
    e.m_GiveBadSocket = true;
    // Empties the journal so that the next comparison sees only the failing call.
    j.Take();
    // The stub reports success but leaves an invalid socket, so no port can be looked up; the
    // helper has to return an error and close the connection abortively.
    EXPECT_EQ(e.UDPMonitorAnyPort(&port, &c, 0), ZQ_ERROR);
    EXPECT_EQ(j.Take(), (std::vector<std::string>{"c close abortive"}));

    EXPECT_FALSE(e.QueryFlag(nullptr));
    // Nonzero starting values show that the counters are really written as 0.
    uint32_t a = 5, b = 6;
    e.QueryCounters(nullptr, &a, &b);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 0u);
    e.QueryCounters(nullptr, nullptr, nullptr);
}

namespace {

TEST(IZQTCPEngine, PumpingThreadWaitsForOperations)
{
    auto* e = new TestEngine(0);
    auto* c = new TestConn(e, nullptr, "c");
    EXPECT_FALSE(e->WaitForCompletedOps(0));
    // Covers the timed wait, where the call above only polls.
    EXPECT_FALSE(e->WaitForCompletedOps(5));
    std::thread producer([&] { e->PushCompletedOp(new TestOp(OPTYPE_READ, nullptr), c, false); });
    EXPECT_TRUE(e->WaitForCompletedOps(ZQ_INFINITE));
    producer.join();
    EXPECT_EQ(e->RunCompletedOperationQueue(), ZQ_OK);
    EXPECT_EQ(c->m_Completed.load(), 1);
    // The signal of the operation just pumped does not pass for a new one.
    EXPECT_FALSE(e->WaitForCompletedOps(0));
    delete e;
    delete c;

    TestEngine automated(1);
    // An engine with queue threads leaves nothing for the caller to pump, so even an infinite wait
    // returns false instead of blocking.
    EXPECT_FALSE(automated.WaitForCompletedOps(ZQ_INFINITE));
}

} // namespace

// A marker that a woken queue thread puts back behind a later operation must still reach every
// other thread: before, the threads left waiting never woke and the stop hung.
TEST(IZQTCPEngine, StopWakesEveryWaitingQueueThread)
{
    constexpr int kThreads = 4;
    // Which thread wakes first varies, so the race is repeated with a fresh engine each round.
    for (int round = 0; round < 20; ++round) {
        CZQLogCapture logs;
        g_VerboseVar.SetValue(7);
        g_IZQTCPEngineLoggingVar.SetValue(true);
        Journal j;
        auto* e = new TestEngine(kThreads, &j);
        // The connection gets no journal, so the final list holds the operation's destruction
        // alone, whether or not it was dispatched.
        auto* c = new TestConn(e, nullptr, "c");
        // Counts the trace lines written by threads about to wait; the test goes on once there are
        // as many as threads.
        auto waiting = [&] {
            int n = 0;
            for (const auto& l : logs.Texts())
                n += l.find("_RunCompletedOperationQueue waiting for queue signal.\n") != std::string::npos;
            return n;
        };
        ASSERT_TRUE(WaitFor([&] { return waiting() == kThreads; }));
        // The marker first, an operation right behind it, while every thread waits.
        e->PushCompletedOp(nullptr, nullptr, false);
        e->PushCompletedOp(new TestOp(OPTYPE_READ, &j), c, false);
        std::atomic<bool> stopped{false};
        std::thread stopper([&] {
            e->StopQueueThreads();
            stopped.store(true);
        });
        if (!WaitFor([&] { return stopped.load(); })) {
            ADD_FAILURE() << "StopQueueThreads did not return (round " << round << ")";
            // A normal return would destroy the still joinable stopper thread, which terminates
            // the program; leaving at once skips all destructors after the failure is recorded.
            std::_Exit(1); // the waiting threads cannot be reached any more
        }
        stopper.join();
        g_IZQTCPEngineLoggingVar.SetValue(false);
        g_VerboseVar.SetValue(0);
        // The operation was freed once: dispatched when a thread was left to take it, else by the
        // stop (the marker may have gone round every thread before it was queued).
        EXPECT_LE(c->m_Completed.load(), 1);
        EXPECT_EQ(j.Take(), (std::vector<std::string>{"destroy op 3"}));
        // The destructor calls StopQueueThreads a second time, so stopping must be repeatable.
        delete e;
        delete c;
    }
}

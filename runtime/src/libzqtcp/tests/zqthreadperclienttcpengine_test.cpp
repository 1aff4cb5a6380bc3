/*
 * Runs the thread-per-client engine against real loopback sockets, with a raw socket as the peer
 * and a Recorder collecting the events and bytes its connections receive. A test acts on one side,
 * waits with a time limit for an event count or byte total, then checks order and contents. Many
 * tests also check that a connection gets exactly one close event and that its worker ends. Later
 * tests cover listening ports, datagrams and the result a sender reads after a send; those last
 * ones set the connection status by hand, so no worker drains the queue.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <memory>
#include <thread>

#include "libzqbase/logcapture.h"
#include "libzqtcp/tests/engineconns.h"
#include "libzqtcp/tests/loopbackpeer.h"
#include "libzqtcp/zqtcpbuffer.h"
#include "libzqtcp/zqtcpoperation.h"
#include "libzqtcp/zqthreadperclienttcpengine.h"

namespace {

using namespace loopback;
using namespace std::chrono_literals;

// Holds one engine, one connection and a raw listener for it to connect to. The test owns the
// connection through a plain pointer, so a test that deletes it early must set the pointer to
// null.
class EngineTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_EngineP = std::make_unique<CZQThreadPerClientTCPEngine>(1);
        m_ConnP = new RawConn(m_EngineP.get(), &m_Rec);
    }
    void TearDown() override
    {
        // The engine goes first because its shutdown still closes the connection and reports to
        // it. Deleting the connection before that would leave the engine with a dangling pointer.
        m_EngineP.reset();
        delete m_ConnP;
    }
    // Connects the engine's connection to the raw listener; the peer's socket.
    int ConnectToPeer()
    {
        // The peer's accept can return before the engine has reported the connect, so both are
        // awaited. The wait counts connect events of any result; a test that cares checks m_Result
        // itself. The returned descriptor is the caller's to close.
        m_ConnP->ConnectTo(m_Peer.Port());
        const int fd = m_Peer.Accept();
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(m_Rec.WaitForCount(OPTYPE_CONNECT, 1));
        return fd;
    }
    bool WaitForNoWorkers()
    {
        // Polled with a deadline, since a worker may still be counted when its close event has
        // already been recorded.
        const auto until = Clock::now() + kLimit;
        while (m_EngineP->GetWorkerCount() != 0) {
            if (Clock::now() > until)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    CapturedLog m_Captured;
    Listener m_Peer;
    // Declared before the engine and so destroyed after it, because the connection reports to this
    // recorder until the engine has stopped.
    Recorder m_Rec;
    std::unique_ptr<CZQThreadPerClientTCPEngine> m_EngineP;
    RawConn* m_ConnP = nullptr;
};

TEST_F(EngineTest, ConnectSendsAndReceivesBothWays)
{
    const int fd = ConnectToPeer();
    ASSERT_EQ(m_Rec.Events()[0].m_Result, ZQ_OK);
    EXPECT_EQ(m_ConnP->GetStatus(), CONNSTATUS_CONNECTED);
    EXPECT_NE(m_ConnP->GetLocalAddress().GetPort(), 0);

    // More than a send buffer holds is refused when it must be copied; what follows goes out.
    m_ConnP->Send(Pattern(CZQIPSocket::SEND_BUFFER_SIZE + 1, 7));
    EXPECT_TRUE(m_Captured.m_Log.Contains("4099 bytes do not fit a send buffer of 4098 bytes"));
    const Bytes out = Pattern(3000, 1);
    m_ConnP->Send(out);
    EXPECT_EQ(RecvExactly(fd, out.size()), out);

    const Bytes in = Pattern(20000, 2);
    ASSERT_TRUE(SendAll(fd, in));
    // Waits for a byte total and not for a number of events, as TCP may deliver the 20000 bytes in
    // pieces of any size.
    EXPECT_TRUE(m_Rec.WaitFor([&](auto&, const Bytes& b) { return b.size() >= in.size(); }));
    EXPECT_EQ(m_Rec.TakeBytes(), in);
    ::close(fd);
}

TEST_F(EngineTest, RefusedConnectGivesAFailedConnectThenOneClose)
{
    m_ConnP->ConnectTo(UnusedPort());
    ASSERT_TRUE(m_Rec.WaitForCount(OPTYPE_CLOSE, 1));
    const auto events = m_Rec.Events();
    // The connect is reported even though it failed, and it comes before the close; a third event
    // would mean a repeated report.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].m_Type, OPTYPE_CONNECT);
    // Refused at once by connect (ZQ_ERROR) or seen by the worker (connection refused).
    EXPECT_TRUE(events[0].m_Result == ZQTCP_CONNREFUSED || events[0].m_Result == ZQ_ERROR) << events[0].m_Result;
    EXPECT_EQ(events[1].m_Type, OPTYPE_CLOSE);
    EXPECT_EQ(m_ConnP->GetStatus(), CONNSTATUS_CLOSED);
    EXPECT_EQ(m_ConnP->GetSocket(), zqsock::INVALID_SOCKET);
    EXPECT_TRUE(WaitForNoWorkers());
}

TEST_F(EngineTest, PeerClosingAfterSendingDeliversAllDataThenExactlyOneClose)
{
    const int fd = ConnectToPeer();
    // Much of this can still be unread when the peer closes, so the worker has to read up to the
    // end of the stream before it reports the close.
    const Bytes in = Pattern(300000, 3);
    ASSERT_TRUE(SendAll(fd, in));
    ::close(fd);
    ASSERT_TRUE(m_Rec.WaitForCount(OPTYPE_CLOSE, 1));
    // Everything arrived before the close was queued.
    EXPECT_EQ(m_Rec.TakeBytes(), in);
    EXPECT_EQ(m_ConnP->GetStatus(), CONNSTATUS_CLOSED);
    EXPECT_TRUE(WaitForNoWorkers());
    // Counted again once the workers are gone, when a second close from a worker would already
    // have been queued.
    EXPECT_EQ(m_Rec.Count(OPTYPE_CLOSE), 1u);
    // A closed connection refuses closing and sending, and queues nothing more.
    EXPECT_FALSE(m_EngineP->Close(m_ConnP, true));
    m_ConnP->Send(Pattern(10, 4));
    EXPECT_TRUE(m_Captured.m_Log.Contains("is not connected/connecting (connstatus = 8)"));
    EXPECT_TRUE(m_ConnP->IsSendQueueEmpty());
}

TEST_F(EngineTest, PeerResetGivesExactlyOneClose)
{
    const int fd = ConnectToPeer();
    ResetAndClose(fd);
    ASSERT_TRUE(m_Rec.WaitForCount(OPTYPE_CLOSE, 1));
    EXPECT_TRUE(WaitForNoWorkers());
    EXPECT_EQ(m_Rec.Count(OPTYPE_CLOSE), 1u);
    EXPECT_EQ(m_ConnP->GetStatus(), CONNSTATUS_CLOSED);
}

TEST_F(EngineTest, AbortiveCloseIsDoneByTheWorkerWithOneClose)
{
    const int fd = ConnectToPeer();
    m_ConnP->Send(Pattern(100, 5));
    // Reading the bytes back first makes sure nothing is waiting in the send queue when the
    // abortive close comes.
    ASSERT_EQ(RecvExactly(fd, 100).size(), 100u);
    EXPECT_TRUE(m_EngineP->Close(m_ConnP, false));
    EXPECT_FALSE(m_EngineP->Close(m_ConnP, false)); // closing already
    bool ended = false;
    RecvToEnd(fd, &ended);
    EXPECT_TRUE(ended);
    ASSERT_TRUE(m_Rec.WaitForCount(OPTYPE_CLOSE, 1));
    EXPECT_TRUE(WaitForNoWorkers());
    EXPECT_EQ(m_Rec.Count(OPTYPE_CLOSE), 1u);
    ::close(fd);
}

TEST_F(EngineTest, PeerThatStopsReadingKeepsQueuedDataAndGracefulCloseSendsItAll)
{
    // Set before connecting, because an accepted socket takes its buffer size from the listening
    // one.
    m_Peer.SetReceiveBuffer(16384);
    const int fd = ConnectToPeer();
    // Far more than the socket buffers hold while the peer reads nothing: sends go out in part and
    // the rest waits in the queue.
    Bytes all;
    for (int i = 0; i < 1500; ++i) {
        // Each chunk has its own seed, so a lost or swapped chunk shows in the comparison. In all
        // 1500 * 4098 = 6147000 bytes are queued.
        const Bytes chunk = Pattern(CZQIPSocket::SEND_BUFFER_SIZE, uint32_t(100 + i));
        all.insert(all.end(), chunk.begin(), chunk.end());
        m_ConnP->Send(chunk);
    }
    EXPECT_FALSE(m_ConnP->IsSendQueueEmpty());
    // Closing gracefully must not drop what is queued: the worker shuts down after the last byte.
    EXPECT_TRUE(m_EngineP->Close(m_ConnP, true));
    // The connection stays in the closing state while data is left. Only the reading below makes
    // room for the worker to go on and finally shut down its side.
    EXPECT_EQ(m_ConnP->GetStatus(), CONNSTATUS_CLOSING);
    bool ended = false;
    const Bytes got = RecvToEnd(fd, &ended);
    EXPECT_TRUE(ended);
    ASSERT_EQ(got.size(), all.size());
    // EXPECT_TRUE on the comparison keeps a mismatch from printing megabytes of bytes.
    EXPECT_TRUE(got == all);
    // The socket stays open until the peer closes its side.
    EXPECT_EQ(m_Rec.Count(OPTYPE_CLOSE), 0u);
    ::close(fd);
    ASSERT_TRUE(m_Rec.WaitForCount(OPTYPE_CLOSE, 1));
    EXPECT_TRUE(WaitForNoWorkers());
    EXPECT_EQ(m_Rec.Count(OPTYPE_CLOSE), 1u);
}

TEST_F(EngineTest, PartlyWrittenSendStaysAheadOfLaterOnes)
{
    m_Peer.SetReceiveBuffer(16384);
    const int fd = ConnectToPeer();
    // The first send of an idle connection is written at once; this one is far larger than the
    // socket takes, so its rest goes to the worker, ahead of what is queued after it.
    const Bytes big = Pattern(4 << 20, 11);
    // A copying send refuses more than SEND_BUFFER_SIZE, so these 4194304 bytes go in as an
    // adopted heap block. The engine owns the block from the call on and the test must not delete
    // it.
    uint8_t* blockP = new uint8_t[big.size()];
    std::memcpy(blockP, big.data(), big.size());
    m_EngineP->SendBuffer(blockP, uint32_t(big.size()), m_ConnP, IZQTCPEngine::BUFFER_ADOPT_HEAP);
    Bytes expected = big;
    for (int i = 0; i < 200; ++i) {
        const Bytes small = Pattern(100, uint32_t(1000 + i));
        // Expected order is the order of the calls: the big block, then 200 pieces of 100 bytes,
        // 4214304 bytes together. A small send written directly while the rest of the big one
        // waits would land in the middle of it.
        expected.insert(expected.end(), small.begin(), small.end());
        m_ConnP->Send(small);
    }
    const Bytes got = RecvExactly(fd, expected.size());
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    ::close(fd);
}

TEST_F(EngineTest, GracefulCloseWithNothingQueuedShutsDownAtOnce)
{
    const int fd = ConnectToPeer();
    EXPECT_TRUE(m_EngineP->Close(m_ConnP, true));
    bool ended = false;
    // An empty read that still reaches the end shows the shutdown arrived without any data before
    // it.
    EXPECT_TRUE(RecvToEnd(fd, &ended).empty());
    EXPECT_TRUE(ended);
    // The engine's side still reads until the peer is done.
    const Bytes late = Pattern(50, 6);
    // Only the sending direction was shut down, so the peer can still send, and these 50 bytes
    // must be delivered before the close.
    ASSERT_TRUE(SendAll(fd, late));
    ::close(fd);
    ASSERT_TRUE(m_Rec.WaitForCount(OPTYPE_CLOSE, 1));
    EXPECT_EQ(m_Rec.TakeBytes(), late);
}

TEST_F(EngineTest, ManySendersOnOneConnectionKeepEachSendersOrder)
{
    const int fd = ConnectToPeer();
    constexpr int kThreads = 8;
#ifdef __SANITIZE_THREAD__
    constexpr int kPerThread = 200;
#else
    constexpr int kPerThread = 1000;
#endif
    // A record is the sender's number in byte 0, its sequence number in bytes 1 to 4, and the
    // sender's number again in bytes 5 to 15.
    constexpr size_t kRecord = 16;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([this, t] {
            for (int i = 0; i < kPerThread; ++i) {
                Bytes r(kRecord, uint8_t(t));
                std::memcpy(r.data() + 1, &i, sizeof(i));
                m_ConnP->Send(r);
            }
        });
    }
    // Read while the senders run, 8 * 1000 * 16 = 128000 bytes in the ordinary build. The threads
    // are joined before the first ASSERT, because leaving the test with a joinable thread would
    // terminate the program.
    const Bytes got = RecvExactly(fd, size_t(kThreads) * kPerThread * kRecord);
    for (auto& s : senders)
        s.join();
    ASSERT_EQ(got.size(), size_t(kThreads) * kPerThread * kRecord);
    int next[kThreads] = {};
    for (size_t off = 0; off < got.size(); off += kRecord) {
        const int t = got[off];
        ASSERT_LT(t, kThreads);
        int seq;
        // Copied out with memcpy, since the number starts at an odd offset and may not be read in
        // place as an int.
        std::memcpy(&seq, &got[off + 1], sizeof(seq));
        ASSERT_EQ(seq, next[t]) << "sender " << t;
        ++next[t];
        // The filler must carry the same sender number; a record cut apart by another sender's
        // bytes would fail here.
        for (size_t k = 1 + sizeof(seq); k < kRecord; ++k)
            ASSERT_EQ(got[off + k], uint8_t(t));
    }
    ::close(fd);
}

TEST_F(EngineTest, ConnectOnAnOpenConnectionIsRefusedWithoutANewWorker)
{
    const int fd = ConnectToPeer();
    m_EngineP->Connect(m_ConnP);
    ASSERT_TRUE(m_Rec.WaitForCount(OPTYPE_CONNECT, 2));
    // The refusal arrives as a second connect event, and the working connection keeps its single
    // worker.
    EXPECT_EQ(m_Rec.Events()[1].m_Result, ZQTCP_ALREADYCONNECTED);
    EXPECT_EQ(m_EngineP->GetWorkerCount(), 1u);
    ::close(fd);
}

TEST_F(EngineTest, PeerResetWithDataQueuedGivesExactlyOneClose)
{
    m_Peer.SetReceiveBuffer(16384);
    const int fd = ConnectToPeer();
    // Queues 600 * 4098 = 2458800 bytes against a small receive buffer, so the reset can strike
    // with sends still waiting.
    for (int i = 0; i < 600; ++i)
        m_ConnP->Send(Pattern(CZQIPSocket::SEND_BUFFER_SIZE, uint32_t(i)));
    ResetAndClose(fd);
    ASSERT_TRUE(m_Rec.WaitForCount(OPTYPE_CLOSE, 1));
    EXPECT_TRUE(WaitForNoWorkers());
    EXPECT_EQ(m_Rec.Count(OPTYPE_CLOSE), 1u);
    // What was never sent is dropped with the worker.
    EXPECT_TRUE(m_ConnP->IsSendQueueEmpty());
}

TEST_F(EngineTest, EngineDestroyedWithAnOpenConnectionGivesItsOneClose)
{
    m_Peer.SetReceiveBuffer(16384);
    const int fd = ConnectToPeer();
    // Sends stuck behind a peer that reads nothing: the worker stopped on request lets go of the
    // one it was writing, the connection of the rest.
    const size_t buffersBefore = CZQIPSocket::GetSendBuffersInUse();
    // More than the socket buffers on both ends take in.
    for (int i = 0; i < 3000; ++i) {
        // Ownership of each pooled buffer passes to the engine with the send, so the in-use count
        // shows whether the engine and the connection give them all back.
        uint8_t* blockP = CZQIPSocket::AllocateSendBuffer();
        m_EngineP->SendBuffer(blockP, CZQIPSocket::SEND_BUFFER_SIZE, m_ConnP, IZQTCPEngine::BUFFER_ADOPT_POOLED);
    }
    EXPECT_GT(CZQIPSocket::GetSendBuffersInUse(), buffersBefore);
    m_EngineP.reset();
    // Checked without waiting: the engine's destructor must not return before the close has been
    // delivered.
    EXPECT_EQ(m_Rec.Count(OPTYPE_CLOSE), 1u);
    EXPECT_EQ(m_ConnP->GetStatus(), CONNSTATUS_CLOSED);
    // Deleting the connection releases the sends still in its queue, so it has to happen before
    // the in-use count is compared. The null pointer keeps TearDown from deleting it again.
    delete m_ConnP;
    m_ConnP = nullptr;
    EXPECT_EQ(CZQIPSocket::GetSendBuffersInUse(), buffersBefore);
    bool ended = false;
    RecvToEnd(fd, &ended);
    EXPECT_TRUE(ended);
    ::close(fd);
}

TEST(EngineListener, AcceptsServesAndDeletesAcceptedConnections)
{
    CapturedLog captured;
    auto engineP = std::make_unique<CZQThreadPerClientTCPEngine>(1);
    TestListener listener;
    listener.m_EngineP = engineP.get();
    // Port 0 binds a port the system chooses, but the engine keeps the entry under 0. That is why
    // a second request for 0 is refused and why GetMonitoredAddress is needed to learn the real
    // port.
    ASSERT_EQ(engineP->MonitorPort(0, &listener, LoopbackAddress()), ZQ_OK);
    EXPECT_EQ(engineP->MonitorPort(0, &listener, LoopbackAddress()), ZQTCP_PORTALREADYMONITORED);
    CZQIPAddress bound;
    ASSERT_EQ(engineP->GetMonitoredAddress(0, LoopbackAddress(), &bound), ZQ_OK);

    constexpr int kClients = 3;
    int fds[kClients];
    for (int i = 0; i < kClients; ++i) {
        fds[i] = ConnectTo(bound.GetPort());
        ASSERT_GE(fds[i], 0);
    }
    for (int i = 0; i < kClients; ++i) {
        const auto until = Clock::now() + kLimit;
        // Connection objects are made as the engine accepts, some time after the client's connect
        // returns, so each is awaited by its index before its recorder is used.
        while (listener.Made() <= size_t(i) && Clock::now() < until)
            std::this_thread::sleep_for(1ms);
        ASSERT_GT(listener.Made(), size_t(i));
        ASSERT_TRUE(listener.Rec(size_t(i)).WaitForCount(OPTYPE_ACCEPT, 1));
        RawConn* connP = listener.Conn(size_t(i));
        EXPECT_EQ(connP->GetStatus(), CONNSTATUS_CONNECTED);
        EXPECT_TRUE(connP->GetDeleteAfterClose());
        EXPECT_EQ(connP->GetRemoteAddress().GetAddress(), LoopbackAddress());
    }
    // Each accepted connection talks to its own client; which is which shows in the bytes.
    for (int i = 0; i < kClients; ++i)
        ASSERT_TRUE(SendAll(fds[i], Pattern(1000, uint32_t(i))));
    for (int i = 0; i < kClients; ++i) {
        Recorder& rec = listener.Rec(size_t(i));
        ASSERT_TRUE(rec.WaitFor([](auto&, const Bytes& b) { return b.size() >= 1000; }));
        const Bytes got = rec.TakeBytes();
        // Finds the client by its pattern. If connection 0 received pattern 2, its client is 2,
        // and the reply made with seed 52 must come out of fds[2].
        int client = -1;
        for (int c = 0; c < kClients; ++c)
            if (got == Pattern(1000, uint32_t(c)))
                client = c;
        ASSERT_GE(client, 0);
        listener.Conn(size_t(i))->Send(Pattern(10, uint32_t(50 + client)));
        EXPECT_EQ(RecvExactly(fds[client], 10), Pattern(10, uint32_t(50 + client)));
    }
    // A client that closes makes its connection close and be deleted by the dispatch.
    ::close(fds[0]);
    const auto until = Clock::now() + kLimit;
    while (listener.m_Destroyed.load() < 1 && Clock::now() < until)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(listener.m_Destroyed.load(), 1);

    // A rejected peer is closed and no connection object is made.
    listener.m_Accept.store(false);
    const size_t made = listener.Made();
    const int rejected = ConnectTo(bound.GetPort());
    bool ended = false;
    // Reaching the end of the stream means the engine has already turned this peer away, so the
    // number of connections made can be compared without a further wait.
    RecvToEnd(rejected, &ended);
    EXPECT_TRUE(ended);
    EXPECT_EQ(listener.Made(), made);
    ::close(rejected);

    IZQTCPListener* outP = nullptr;
    EXPECT_EQ(engineP->UnmonitorPort(0, &outP, LoopbackAddress()), ZQ_OK);
    EXPECT_EQ(outP, &listener);
    // The second call finds no entry and must also overwrite the listener pointer left by the
    // first.
    EXPECT_EQ(engineP->UnmonitorPort(0, &outP, LoopbackAddress()), ZQTCP_PORTNOTMONITORED);
    EXPECT_EQ(outP, nullptr);
    // The remaining accepted connections are closed and deleted with the engine.
    engineP.reset();
    // One connection was deleted after its client closed and two go with the engine, which makes
    // 3; the rejected peer never had an object.
    EXPECT_EQ(listener.m_Destroyed.load(), kClients);
    for (int i = 1; i < kClients; ++i)
        ::close(fds[i]);
}

TEST(EngineListener, FailedMonitorLeavesThePortFree)
{
    CapturedLog captured;
    CZQThreadPerClientTCPEngine engine(0);
    TestListener listener;
    // Keeps the port bound so that the engine's own bind on it fails.
    auto takenP = std::make_unique<Listener>();
    const uint16_t port = takenP->Port();
    EXPECT_EQ(engine.MonitorPort(1, nullptr, LoopbackAddress()), ZQ_INVALIDPARAMS);
    EXPECT_EQ(engine.MonitorPort(port, &listener, LoopbackAddress()), ZQ_ERROR);
    EXPECT_TRUE(captured.m_Log.Contains("bind() failed"));
    IZQTCPListener* outP = &listener;
    // A failed MonitorPort must leave no entry behind, or a later attempt would be refused as
    // already monitored. The pointer starts out non-null so that its reset is visible.
    EXPECT_EQ(engine.UnmonitorPort(port, &outP, LoopbackAddress()), ZQTCP_PORTNOTMONITORED);
    EXPECT_EQ(outP, nullptr);
    // Once the port is free the same key can be monitored.
    takenP.reset();
    EXPECT_EQ(engine.MonitorPort(port, &listener, LoopbackAddress()), ZQ_OK);
}

} // namespace

namespace {

// A datagram connection that keeps each datagram with its source.
class DatagramConn : public CZQIPSocket
{
public:
    DatagramConn(IZQTCPEngine* engineP, Recorder* recP) : CZQIPSocket(engineP), m_RecP(recP) {}
    bool IsConnectionOriented() override { return false; }
    bool OnOperationCompleted(CZQTCPOperation* opP) override
    {
        m_RecP->Add(opP->GetType(), opP->GetResult());
        return true;
    }
    void OnReceive(CZQTCPBuffer*) override {}
    void OnRecvFrom(CZQTCPBuffer* bufferP, const CZQIPAddress& from, ZQRESULT result) override
    {
        {
            // Callbacks come from an engine thread while the test thread reads through Sizes and
            // From. The lock is dropped before the recorder is called, so the two locks are not
            // held together.
            std::lock_guard<std::mutex> g(m_Mutex);
            m_Sizes.push_back(bufferP->GetDataSize());
            m_From = from;
        }
        m_RecP->AddBytes(bufferP->GetData(), bufferP->GetDataSize());
        // Type -1 marks a received datagram among the operation events. It is added last, so a
        // test woken by this count already finds the size, source and bytes.
        m_RecP->Add(-1, result);
    }
    std::vector<uint32_t> Sizes()
    {
        std::lock_guard<std::mutex> g(m_Mutex);
        return m_Sizes;
    }
    CZQIPAddress From()
    {
        std::lock_guard<std::mutex> g(m_Mutex);
        return m_From;
    }

private:
    Recorder* m_RecP;
    std::mutex m_Mutex;
    std::vector<uint32_t> m_Sizes;
    CZQIPAddress m_From;
};

TEST(EngineDatagrams, ReceivesAndSendsDatagramsOnAnyPort)
{
    CapturedLog captured;
    Recorder rec;
    auto engineP = std::make_unique<CZQThreadPerClientTCPEngine>(1);
    auto connP = std::make_unique<DatagramConn>(engineP.get(), &rec);
    uint16_t port = 0;
    ASSERT_EQ(engineP->UDPMonitorAnyPort(&port, connP.get(), LoopbackAddress()), ZQ_OK);
    ASSERT_NE(port, 0);
    EXPECT_EQ(connP->GetStatus(), CONNSTATUS_CONNECTED);
    // Monitoring again needs a closed connection.
    EXPECT_EQ(engineP->UDPMonitorPort(0, connP.get(), LoopbackAddress()), ZQ_ERROR);

    int peer = ::socket(AF_INET, SOCK_DGRAM, 0);
    const uint16_t peerPort = BindLoopback(peer);
    sockaddr_in to = LoopbackSockAddr(port);
    // A zero-byte datagram arrives as a buffer of size 0.
    const uint8_t hello[] = {'h', 'i'};
    ::sendto(peer, hello, 2, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    ::sendto(peer, hello, 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    ASSERT_TRUE(rec.WaitForCount(-1, 2));
    EXPECT_EQ(connP->Sizes(), (std::vector<uint32_t>{2, 0}));
    EXPECT_EQ(connP->From().GetPort(), peerPort);

    // A datagram that cannot be sent is tried a few times, each failure reported, then given up.
    const Bytes lost = Pattern(20, 8);
    engineP->SendBufferTo(const_cast<uint8_t*>(lost.data()), uint32_t(lost.size()), CZQIPAddress(0, 9), connP.get(),
                          IZQTCPEngine::BUFFER_COPY);
    // One lost datagram gives three failure events. The count is checked again after the reply has
    // arrived, to show that no further try follows.
    ASSERT_TRUE(rec.WaitForCount(OPTYPE_SENDTOFAILED, 3));

    const Bytes reply = Pattern(300, 9);
    engineP->SendBufferTo(const_cast<uint8_t*>(reply.data()), uint32_t(reply.size()), connP->From(), connP.get(),
                          IZQTCPEngine::BUFFER_COPY);
    pollfd p{peer, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, int(kLimit.count())), 1);
    uint8_t buf[1024];
    EXPECT_EQ(::recv(peer, buf, sizeof(buf), 0), 300);
    EXPECT_EQ(Bytes(buf, buf + 300), reply);
    EXPECT_EQ(rec.Count(OPTYPE_SENDTOFAILED), 3u);
    ::close(peer);
    engineP.reset();
    EXPECT_EQ(connP->GetStatus(), CONNSTATUS_CLOSED);
}

} // namespace

namespace {

using namespace loopback;

// What a sender learns of its data: every case where the engine drops it says why.
TEST(EngineSendResult, DroppedDataIsReportedToTheSender)
{
    CapturedLog captured;
    CZQThreadPerClientTCPEngine engine(0);
    Recorder rec;
    RawConn conn(&engine, &rec);
    Bytes data = Pattern(CZQIPSocket::SEND_BUFFER_SIZE + 1, 1);
    const CZQIPAddress target(LoopbackAddress(), 9);

    // One send: the status set by hand, the length, whether it goes through SendBufferTo, and the
    // result the sender should read. A length of 0 is no error.
    struct Case
    {
        int32_t m_Status;
        uint32_t m_Length;
        bool m_To;
        ZQRESULT m_Expected;
    };
    const Case cases[] = {
        {CONNSTATUS_CLOSED, 10, false, ZQTCP_NOTCONNECTED},
        {CONNSTATUS_CLOSING, 10, false, ZQTCP_NOTCONNECTED},
        {CONNSTATUS_CLOSED, 10, true, ZQTCP_NOTCONNECTED},
        {CONNSTATUS_CONNECTING, CZQIPSocket::SEND_BUFFER_SIZE + 1, false, ZQ_INVALIDPARAMS},
        {CONNSTATUS_CONNECTING, CZQIPSocket::SEND_BUFFER_SIZE + 1, true, ZQ_INVALIDPARAMS},
        {CONNSTATUS_CONNECTING, 0, false, ZQ_OK},
        {CONNSTATUS_CONNECTING, 10, false, ZQ_OK},
        {CONNSTATUS_CONNECTING, 10, true, ZQ_OK},
    };
    for (const Case& c : cases) {
        conn.SetStatus(c.m_Status);
        // Starts from an error so that an expected ZQ_OK must have been set by this send and
        // cannot be left over from an earlier row.
        IZQTCPEngine::SetLastSendResult(ZQ_ERROR);
        if (c.m_To)
            engine.SendBufferTo(data.data(), c.m_Length, target, &conn, IZQTCPEngine::BUFFER_COPY);
        else
            engine.SendBuffer(data.data(), c.m_Length, &conn, IZQTCPEngine::BUFFER_COPY);
        EXPECT_EQ(IZQTCPEngine::GetLastSendResult(), c.m_Expected)
            << "status " << c.m_Status << ", length " << c.m_Length << (c.m_To ? ", to" : "");
    }
    conn.ClearPendingSends();
    conn.SetStatus(CONNSTATUS_CLOSED);
}

// A send beyond what the send queue holds is refused, and the sender is told.
TEST(EngineSendResult, FullSendQueueRefusesTheSend)
{
    CapturedLog captured;
    CZQThreadPerClientTCPEngine engine(0);
    Recorder rec;
    RawConn conn(&engine, &rec);
    // Connecting and without a worker: nothing drains the queue.
    conn.SetStatus(CONNSTATUS_CONNECTING);
    // A queue takes at most MAX_NODES - 1 items, as one node is its own. A refusal must therefore
    // come before this bound, which also ends the loop if none does.
    constexpr size_t kBound = CZQLockFreeQueue<CZQSendRecord>::MAX_NODES + 2;
    size_t queued = 0;
    ZQRESULT r = ZQ_OK;
    for (; queued < kBound; ++queued) {
        // Every block is handed over with the call, the refused one included, so the test deletes
        // none of them.
        uint8_t* blockP = new uint8_t[1]{uint8_t(queued)};
        engine.SendBuffer(blockP, 1, &conn, IZQTCPEngine::BUFFER_ADOPT_HEAP);
        r = IZQTCPEngine::GetLastSendResult();
        if (r != ZQ_OK)
            break;
    }
    EXPECT_EQ(r, ZQTCP_NOBUFS);
    EXPECT_GT(queued, 0u);
    EXPECT_LT(queued, kBound);
    EXPECT_TRUE(captured.m_Log.Contains("is full.\n"));
    // Once the worker has taken items, sending works again.
    CZQIPAddress to;
    // Stands in for the worker: taking one item and releasing it makes room for the next send.
    CZQIPSocket::ReleaseSendItem(conn.GetPendingSendTo(&to));
    uint8_t* blockP = new uint8_t[1]{7};
    engine.SendBuffer(blockP, 1, &conn, IZQTCPEngine::BUFFER_ADOPT_HEAP);
    EXPECT_EQ(IZQTCPEngine::GetLastSendResult(), ZQ_OK);
    // With no worker to empty the queue, the test drops what is left and resets the status before
    // the connection is destroyed.
    conn.ClearPendingSends();
    conn.SetStatus(CONNSTATUS_CLOSED);
}

} // namespace

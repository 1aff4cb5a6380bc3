// The worker's and the accept thread's error roads, driven by faults injected into the socket
// layer: every road ends in at most one close, dispatches nothing twice and leaks nothing.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "libzqtcp/tests/engineconns.h"
#include "libzqtcp/tests/loopbackpeer.h"

namespace {

using namespace loopback;
using namespace std::chrono_literals;
using zqsock::ZQSockFault;

template <class T>
size_t InUse()
{
    CZQSubAllocator& pool = CZQPoolAllocated<T>::Pool();
    CZQAutoLock lock(pool);
    return pool.GetInUse();
}

// What the pools hold, to tell that an error road gave everything back.
struct PoolCounts
{
    size_t m_Buffers = InUse<CZQTCPBuffer>();
    size_t m_Reads = InUse<CZQTCPReadOperation>();
    size_t m_Closes = InUse<CZQTCPCloseOperation>();
    size_t m_Items = InUse<CZQSendItem>();
    size_t m_SendBuffers = CZQIPSocket::GetSendBuffersInUse();

    bool operator==(const PoolCounts&) const = default;
};

std::ostream& operator<<(std::ostream& os, const PoolCounts& c)
{
    return os << "{buffers " << c.m_Buffers << ", reads " << c.m_Reads << ", closes " << c.m_Closes << ", items "
              << c.m_Items << ", send buffers " << c.m_SendBuffers << "}";
}

// Holds the thread that reaches an engine step (see ZQTCPSetStepHook) while the test's action
// runs on it; the hook is a plain function, so the actions live here. Each action runs once, on
// the given pass of its step (0 for the first).
class StepActions
{
public:
    StepActions() { ZQTCPSetStepHook(&StepActions::OnStep); }
    ~StepActions()
    {
        ZQTCPSetStepHook(nullptr);
        std::lock_guard<std::mutex> g(Mutex());
        Actions().clear();
    }
    StepActions(const StepActions&) = delete;
    StepActions& operator=(const StepActions&) = delete;

    void On(const std::string& step, int pass, std::function<void()> action)
    {
        std::lock_guard<std::mutex> g(Mutex());
        Actions()[step] = Action{pass, std::move(action)};
    }

private:
    struct Action
    {
        int m_Pass = 0;
        std::function<void()> m_Run;
    };
    static std::mutex& Mutex()
    {
        static std::mutex s_Mutex;
        return s_Mutex;
    }
    static std::map<std::string, Action>& Actions()
    {
        static std::map<std::string, Action> s_Actions;
        return s_Actions;
    }
    static void OnStep(const char* step)
    {
        std::function<void()> run;
        {
            std::lock_guard<std::mutex> g(Mutex());
            auto it = Actions().find(step);
            if (it == Actions().end() || it->second.m_Pass-- != 0)
                return;
            run = std::move(it->second.m_Run);
        }
        if (run)
            run();
    }
};

class WorkerFaultTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_EngineP = std::make_unique<CZQThreadPerClientTCPEngine>(1);
        m_ConnP = new RawConn(m_EngineP.get(), &m_Rec);
        m_ConnP->ConnectTo(m_Peer.Port());
        m_Fd = m_Peer.Accept();
        ASSERT_GE(m_Fd, 0);
        ASSERT_TRUE(m_Rec.WaitForCount(OPTYPE_CONNECT, 1));
        ASSERT_EQ(m_Rec.Events()[0].m_Result, ZQ_OK);
        m_Socket = m_ConnP->GetSocket();
    }
    void TearDown() override
    {
        zqsock::ClearFaults();
        if (m_Fd >= 0)
            ::close(m_Fd);
        m_EngineP.reset();
        delete m_ConnP;
    }
    bool WaitForNoWorkers()
    {
        const auto until = Clock::now() + kLimit;
        while (m_EngineP->GetWorkerCount() != 0) {
            if (Clock::now() > until)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    // Data from the peer reaches the connection whole: the link still works.
    void ExpectLinkCarries(const Bytes& data)
    {
        const size_t before = m_Rec.TakeBytes().size();
        ASSERT_TRUE(SendAll(m_Fd, data));
        EXPECT_TRUE(m_Rec.WaitFor([&](auto&, const Bytes& b) { return b.size() >= before + data.size(); }));
        const Bytes got = m_Rec.TakeBytes();
        EXPECT_EQ(Bytes(got.begin() + long(before), got.end()), data);
    }
    // The stream was ended by the worker: one close, the socket closed, the worker gone once the
    // close is dispatched, and the peer sees the end.
    void ExpectEndedOnce()
    {
        ASSERT_TRUE(m_Rec.WaitForCount(OPTYPE_CLOSE, 1));
        EXPECT_TRUE(WaitForNoWorkers());
        EXPECT_EQ(m_Rec.Count(OPTYPE_CLOSE), 1u);
        EXPECT_EQ(m_ConnP->GetStatus(), CONNSTATUS_CLOSED);
        EXPECT_EQ(m_ConnP->GetSocket(), zqsock::INVALID_SOCKET);
        bool ended = false;
        RecvToEnd(m_Fd, &ended);
        EXPECT_TRUE(ended);
    }
    // Everything taken from the pools goes back (the last operation once its dispatch has ended).
    void ExpectPoolsBack()
    {
        const auto until = Clock::now() + kLimit;
        while (!(PoolCounts() == m_Before) && Clock::now() < until)
            std::this_thread::sleep_for(1ms);
        EXPECT_EQ(PoolCounts(), m_Before);
    }
    size_t FailedReads()
    {
        size_t n = 0;
        for (const auto& e : m_Rec.Events())
            n += e.m_Type == OPTYPE_READ && e.m_Result == ZQ_ERROR;
        return n;
    }

    CapturedLog m_Captured;
    PoolCounts m_Before;
    Listener m_Peer;
    Recorder m_Rec;
    std::unique_ptr<CZQThreadPerClientTCPEngine> m_EngineP;
    RawConn* m_ConnP = nullptr;
    int m_Fd = -1;
    zqsock::SOCKET m_Socket = zqsock::INVALID_SOCKET;
};

TEST_F(WorkerFaultTest, OneReceiveErrorIsAFailedReadAndTheLinkStays)
{
    zqsock::InjectFault(ZQSockFault::Recv, 1, zqsock::WSAENETDOWN, m_Socket);
    ExpectLinkCarries(Pattern(5000, 1));
    ASSERT_EQ(zqsock::PendingFaults(ZQSockFault::Recv), 0);
    ASSERT_TRUE(m_Rec.WaitForCount(OPTYPE_READ, 1));
    const auto events = m_Rec.Events();
    ASSERT_EQ(events.size(), 2u);
    // The error arrives as a read without data that says it failed, never as a message.
    EXPECT_EQ(events[1].m_Type, OPTYPE_READ);
    EXPECT_EQ(events[1].m_Result, ZQ_ERROR);
    EXPECT_EQ(m_ConnP->GetStatus(), CONNSTATUS_CONNECTED);
    EXPECT_TRUE(m_Captured.m_Log.Contains("Recv error 10050 on connection from 127.0.0.1:"));
}

TEST_F(WorkerFaultTest, LastingReceiveErrorsEndTheStreamOnce)
{
    zqsock::InjectFault(ZQSockFault::Recv, 100, zqsock::WSAENETDOWN, m_Socket);
    ASSERT_TRUE(SendAll(m_Fd, Pattern(10, 2)));
    ExpectEndedOnce();
    // Two in a row are taken as lasting.
    EXPECT_EQ(zqsock::PendingFaults(ZQSockFault::Recv), 98);
    EXPECT_EQ(FailedReads(), 2u);
    EXPECT_EQ(m_Rec.Events().size(), 4u); // connect, two failed reads, close
    EXPECT_TRUE(m_Captured.m_Log.Contains("Lasting receive error on connection to 127.0.0.1:"));
    ExpectPoolsBack();
}

TEST_F(WorkerFaultTest, OneSendErrorKeepsTheBytesForTheNextPass)
{
    zqsock::InjectFault(ZQSockFault::Send, 1, zqsock::WSAENOBUFS, m_Socket);
    const Bytes out = Pattern(3000, 3);
    m_ConnP->Send(out);
    EXPECT_EQ(RecvExactly(m_Fd, out.size()), out);
    EXPECT_EQ(zqsock::PendingFaults(ZQSockFault::Send), 0);
    EXPECT_EQ(m_Rec.Count(OPTYPE_CLOSE), 0u);
    EXPECT_EQ(m_ConnP->GetStatus(), CONNSTATUS_CONNECTED);
}

TEST_F(WorkerFaultTest, LastingSendErrorsEndTheStreamOnceAndReleaseQueuedSends)
{
    zqsock::InjectFault(ZQSockFault::Send, 1000, zqsock::WSAENOBUFS, m_Socket);
    for (int i = 0; i < 5; ++i)
        m_ConnP->Send(Pattern(2000, uint32_t(10 + i)));
    ExpectEndedOnce();
    EXPECT_TRUE(m_Captured.m_Log.Contains("Lasting send error on connection to 127.0.0.1:"));
    EXPECT_TRUE(m_Captured.m_Log.Contains("failed with error = 10055."));
    ExpectPoolsBack();
}

TEST_F(WorkerFaultTest, OneWaitFailureTakesTheNextPass)
{
    zqsock::InjectFault(ZQSockFault::Poll, 1, zqsock::WSAENOBUFS, m_Socket);
    // Data wakes the worker; its next wait fails once and the one after that works.
    ExpectLinkCarries(Pattern(100, 4));
    const auto until = Clock::now() + kLimit;
    while (zqsock::PendingFaults(ZQSockFault::Poll) != 0 && Clock::now() < until)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(zqsock::PendingFaults(ZQSockFault::Poll), 0);
    ExpectLinkCarries(Pattern(100, 5));
    EXPECT_TRUE(m_Captured.m_Log.Contains("select() returned error other than ENOTSOCK!: 10055\n"));
    EXPECT_EQ(m_Rec.Count(OPTYPE_CLOSE), 0u);
    EXPECT_EQ(m_ConnP->GetStatus(), CONNSTATUS_CONNECTED);
}

struct WaitFailure
{
    int m_Error;
    int m_Consumed;
    const char* m_Line;
};

void PrintTo(const WaitFailure& c, std::ostream* os) { *os << "error " << c.m_Error; }

class WaitFailureTest : public WorkerFaultTest, public ::testing::WithParamInterface<WaitFailure>
{
};

// Two passing failures in a row are lasting; a socket that has gone ends the stream at once.
TEST_P(WaitFailureTest, EndsTheStreamOnce)
{
    const WaitFailure& c = GetParam();
    zqsock::InjectFault(ZQSockFault::Poll, 100, c.m_Error, m_Socket);
    ASSERT_TRUE(SendAll(m_Fd, Pattern(10, 6)));
    ExpectEndedOnce();
    EXPECT_EQ(zqsock::PendingFaults(ZQSockFault::Poll), 100 - c.m_Consumed);
    EXPECT_TRUE(m_Captured.m_Log.Contains(c.m_Line));
    EXPECT_EQ(m_Rec.Events().size(), 2u); // connect, close
    ExpectPoolsBack();
}

INSTANTIATE_TEST_SUITE_P(
    Errors, WaitFailureTest,
    ::testing::Values(WaitFailure{zqsock::WSAENOBUFS, 2, "Lasting wait error on connection to 127.0.0.1:"},
                      WaitFailure{zqsock::WSAEINVAL, 2, "select() returned error other than ENOTSOCK!: 10022\n"},
                      WaitFailure{zqsock::WSAENOTSOCK, 1, "Got ENOTSOCK/EBADF (error = 10038).\n"},
                      WaitFailure{zqsock::WSAEBADF, 1, "Got ENOTSOCK/EBADF (error = 10009).\n"}),
    [](const ::testing::TestParamInfo<WaitFailure>& info) { return "Error" + std::to_string(info.param.m_Error); });

// A send racing the end of its stream: another thread's send is held at a step until the stream
// has ended and its release has come that far, then goes on. Whatever the order, its item is
// refused or released with the rest, once.
struct RacingSend
{
    const char* m_HeldAt;
    // True: held until the close is dispatched (the release is over); false: until the worker
    // has stopped and the release begins.
    bool m_UntilClosed;
    ZQRESULT m_Result;
};

void PrintTo(const RacingSend& c, std::ostream* os) { *os << c.m_HeldAt; }

class RacingSendTest : public WorkerFaultTest, public ::testing::WithParamInterface<RacingSend>
{
};

TEST_P(RacingSendTest, IsRefusedOrReleasedOnce)
{
    const RacingSend& c = GetParam();
    StepActions steps;
    std::atomic<bool> held{false};
    std::atomic<bool> releasing{false};
    steps.On("worker stopped", 0, [&] { releasing = true; });
    steps.On(c.m_HeldAt, 0, [&] {
        held = true;
        if (c.m_UntilClosed) {
            EXPECT_TRUE(m_Rec.WaitForCount(OPTYPE_CLOSE, 1));
            return;
        }
        const auto until = Clock::now() + kLimit;
        while (!releasing && Clock::now() < until)
            std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(releasing);
    });
    zqsock::InjectFault(ZQSockFault::Send, 1000, zqsock::WSAENOBUFS, m_Socket);
    // The racing send finds the link open and stops at its step before anything is queued.
    ZQRESULT racingResult = ZQ_ERROR;
    std::thread racing([&] {
        m_ConnP->Send(Pattern(2000, 20));
        racingResult = IZQTCPEngine::GetLastSendResult();
    });
    const auto until = Clock::now() + kLimit;
    while (!held && Clock::now() < until)
        std::this_thread::sleep_for(1ms);
    if (!held) {
        racing.join();
        FAIL() << "the racing send never reached " << c.m_HeldAt;
    }
    // This one is queued, and its lasting errors end the stream.
    m_ConnP->Send(Pattern(2000, 21));
    racing.join();
    EXPECT_EQ(racingResult, c.m_Result);
    ExpectEndedOnce();
    EXPECT_TRUE(m_Captured.m_Log.Contains("Lasting send error on connection to 127.0.0.1:"));
    ExpectPoolsBack();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, RacingSendTest,
    ::testing::Values(RacingSend{"send checked", true, ZQTCP_NOTCONNECTED}, RacingSend{"send admitted", false, ZQ_OK}),
    [](const ::testing::TestParamInfo<RacingSend>& info) {
        return info.param.m_UntilClosed ? std::string("CheckedBeforeTheEndQueuedAfterTheRelease")
                                        : std::string("QueueingWhenTheReleaseBegins");
    });

TEST(AcceptFaults, FailedAcceptsBackOffThenServeAndStopPromptly)
{
    CapturedLog captured;
    CZQThreadPerClientTCPEngine engine(1);
    TestListener listener;
    listener.m_EngineP = &engine;
    ASSERT_EQ(engine.MonitorPort(0, &listener, LoopbackAddress()), ZQ_OK);
    CZQIPAddress bound;
    ASSERT_EQ(engine.GetMonitoredAddress(0, LoopbackAddress(), &bound), ZQ_OK);

    // Out of descriptors three times: logged each time, then the waiting peer is served.
    zqsock::InjectFault(ZQSockFault::Accept, 3, zqsock::WSAEMFILE);
    const int fd = ConnectTo(bound.GetPort());
    ASSERT_GE(fd, 0);
    const auto until = Clock::now() + kLimit;
    while (listener.Made() == 0 && Clock::now() < until)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(listener.Made(), 1u);
    EXPECT_EQ(zqsock::PendingFaults(ZQSockFault::Accept), 0);
    size_t failures = 0;
    for (const std::string& line : captured.m_Log.Texts())
        failures += line.find("AcceptThread: accept() failed with error = 10024.\n") != std::string::npos;
    EXPECT_EQ(failures, 3u);
    ASSERT_TRUE(listener.Rec(0).WaitForCount(OPTYPE_ACCEPT, 1));

    // A lasting failure must neither spin nor keep the port from being given up.
    zqsock::InjectFault(ZQSockFault::Accept, 1000000, zqsock::WSAEMFILE);
    const int fd2 = ConnectTo(bound.GetPort());
    ASSERT_GE(fd2, 0);
    const auto started = Clock::now();
    IZQTCPListener* givenBackP = nullptr;
    EXPECT_EQ(engine.UnmonitorPort(0, &givenBackP, LoopbackAddress()), ZQ_OK);
    EXPECT_LT(Clock::now() - started, 5s);
    EXPECT_EQ(givenBackP, &listener);
    // The back-off waits: far fewer failed accepts than a spinning thread would make.
    EXPECT_GT(zqsock::PendingFaults(ZQSockFault::Accept), 1000000 - 1000);
    EXPECT_EQ(listener.Made(), 1u);
    zqsock::ClearFaults();
    ::close(fd2);
    ::close(fd);
    EXPECT_TRUE(listener.Rec(0).WaitForCount(OPTYPE_CLOSE, 1));
}

} // namespace

// Message round trips and one-way message throughput on loopback, through the thread-per-connection
// engine (message connections on both ends) and through a plain blocking socket pair doing the
// same framing, in one run. Prints both figures of each row and their ratio, the ratio last.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "libzqmessaging/messageconnection.h"
#include "libzqnet/packet/zqpacket.h"
#include "libzqtcp/tests/loopbackpeer.h"
#include "libzqtcp/zqthreadperclienttcpengine.h"
#include "bench/common/benchargs.h"

namespace {

using Clock = std::chrono::steady_clock;

// Both sides run in turns, a share of the work each turn, so a change of machine load touches
// both alike; latency samples of all turns are pooled, throughput takes each side's best turn.
constexpr int kTurns = 5;
constexpr int kRoundTrips = 4000; // per turn
constexpr int kWarmUp = 200;
constexpr size_t kSizes[] = {64, 1024, 4096};
// Messages per throughput turn, and how many the engine's sender keeps in flight (sending never
// blocks there, so the bench holds it back the way a full socket holds back a blocking sender).
constexpr int kMessages = 51200;
constexpr int kWindow = 4096;
// The receiving side wakes the sender only every this many messages, so the flow control of the
// bench does not cost a thread wake-up per message.
constexpr int kWakeEvery = 256;

double Percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// ------------------------------------------------------------------------------------------------
// Plain blocking sockets

struct PlainPair
{
    int client = -1;
    int server = -1;
};

PlainPair MakePlainPair()
{
    loopback::Listener listener;
    PlainPair p;
    p.client = loopback::ConnectTo(listener.Port());
    p.server = listener.Accept();
    const int on = 1;
    ::setsockopt(p.client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    ::setsockopt(p.server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return p;
}

bool RecvAll(int fd, uint8_t* p, size_t n)
{
    while (n > 0) {
        ssize_t k = ::recv(fd, p, n, 0);
        if (k <= 0)
            return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}

// A frame whose payload starts with message id 1.
std::vector<uint8_t> MakeFrame(size_t payload) { return loopback::Frame(std::vector<uint8_t>(payload, 0x01)); }

// Reads one frame (prefix, then payload) from a blocking socket.
bool RecvFrame(int fd, uint8_t* bufP)
{
    uint8_t b[2];
    if (!RecvAll(fd, b, 1))
        return false;
    size_t n = b[0];
    if (b[0] & 0x80) {
        if (!RecvAll(fd, b + 1, 1))
            return false;
        n = ((size_t(b[0]) << 8) & 0x7FFF) | b[1];
    }
    return RecvAll(fd, bufP, n);
}

std::vector<double> PlainRoundTrips(size_t size)
{
    PlainPair p = MakePlainPair();
    const std::vector<uint8_t> frame = MakeFrame(size);
    std::thread echo([&] {
        std::vector<uint8_t> buf(4096);
        for (int i = 0; i < kWarmUp + kRoundTrips; ++i) {
            if (!RecvFrame(p.server, buf.data()) || !loopback::SendAll(p.server, frame.data(), frame.size()))
                return;
        }
    });
    std::vector<uint8_t> buf(4096);
    std::vector<double> us;
    us.reserve(kRoundTrips);
    for (int i = 0; i < kWarmUp + kRoundTrips; ++i) {
        const auto t0 = Clock::now();
        loopback::SendAll(p.client, frame.data(), frame.size());
        RecvFrame(p.client, buf.data());
        if (i >= kWarmUp)
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    echo.join();
    ::close(p.client);
    ::close(p.server);
    return us;
}

// Messages per second, one way.
double PlainThroughput(size_t size)
{
    PlainPair p = MakePlainPair();
    const std::vector<uint8_t> frame = MakeFrame(size);
    const auto t0 = Clock::now();
    std::thread sink([&] {
        std::vector<uint8_t> buf(4096);
        for (int i = 0; i < kMessages; ++i)
            if (!RecvFrame(p.server, buf.data()))
                return;
    });
    for (int i = 0; i < kMessages; ++i)
        loopback::SendAll(p.client, frame.data(), frame.size());
    sink.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    ::close(p.client);
    ::close(p.server);
    return kMessages / seconds;
}

// ------------------------------------------------------------------------------------------------
// The engine

// The client's end: counts what comes back.
class ClientConn : public CMessageConnection
{
public:
    explicit ClientConn(IZQTCPEngine* engineP) : CMessageConnection(engineP, false) { SetHeaderless(true, nullptr); }
    bool OnOperationCompleted(CZQTCPOperation* opP) override
    {
        ++m_Events;
        return CMessageConnection::OnOperationCompleted(opP);
    }
    bool Dispatch(CZQPacket*) override
    {
        ++m_Received;
        return true;
    }
    // Dispatched on the bench thread, which pumps the client's engine.
    int m_Received = 0;
    std::atomic<int> m_Events{0};
};

// The server's end: echoes every message, or only counts them.
class ServerConn : public CMessageConnection
{
public:
    ServerConn(IZQTCPEngine* engineP, std::atomic<bool>* echoP, std::atomic<int>* countP)
        : CMessageConnection(engineP, false), m_EchoP(echoP), m_CountP(countP)
    {
        SetHeaderless(true, nullptr);
    }
    bool Dispatch(CZQPacket* packetP) override
    {
        if (m_EchoP->load(std::memory_order_relaxed)) {
            SendPacket(packetP);
            return true;
        }
        if ((m_CountP->fetch_add(1, std::memory_order_release) + 1) % kWakeEvery == 0)
            m_CountP->notify_all();
        return true;
    }

private:
    std::atomic<bool>* m_EchoP;
    std::atomic<int>* m_CountP;
};

class ServerListener : public IZQTCPListener
{
public:
    bool OnConnectionRequest(const CZQIPAddress&) override { return true; }
    CZQIPSocket* CreateConnection() override { return new ServerConn(m_EngineP, &m_Echo, &m_Count); }
    IZQTCPEngine* m_EngineP = nullptr;
    std::atomic<bool> m_Echo{true};
    std::atomic<int> m_Count{0};
};

struct EngineSetup
{
    EngineSetup()
    {
        m_ServerEngineP = std::make_unique<CZQThreadPerClientTCPEngine>(1);
        // The client's engine is pumped by the bench thread, as an application's own thread does.
        m_ClientEngineP = std::make_unique<CZQThreadPerClientTCPEngine>(0);
        m_Listener.m_EngineP = m_ServerEngineP.get();
        const uint32_t loopback = htonl(INADDR_LOOPBACK);
        m_ServerEngineP->MonitorPort(0, &m_Listener, loopback);
        CZQIPAddress bound;
        m_ServerEngineP->GetMonitoredAddress(0, loopback, &bound);
        m_ClientP = std::make_unique<ClientConn>(m_ClientEngineP.get());
        m_ClientP->Connect(bound);
        while (m_ClientP->GetStatus() == CONNSTATUS_CONNECTING || m_ClientP->m_Events.load() == 0)
            Pump();
    }
    // Sleeps until the client's engine has operations, then dispatches them.
    void Pump()
    {
        m_ClientEngineP->WaitForCompletedOps(ZQ_INFINITE);
        m_ClientEngineP->RunCompletedOperationQueue();
    }
    ~EngineSetup()
    {
        m_ClientP->Disconnect(false);
        m_ClientEngineP.reset();
        m_ServerEngineP.reset();
        m_ClientP.reset();
    }

    ServerListener m_Listener;
    std::unique_ptr<CZQThreadPerClientTCPEngine> m_ServerEngineP;
    std::unique_ptr<CZQThreadPerClientTCPEngine> m_ClientEngineP;
    std::unique_ptr<ClientConn> m_ClientP;
};

CZQPacket* MakePacket(size_t size)
{
    CZQPacket* p = CZQPacket::Create();
    std::memset(p->GetPayload(), 0x01, size);
    p->SetLength(uint32_t(size));
    return p;
}

void WaitAtLeast(std::atomic<int>& counter, int value)
{
    for (int seen = counter.load(std::memory_order_acquire); seen < value; seen = counter.load(std::memory_order_acquire))
        counter.wait(seen, std::memory_order_acquire);
}

std::vector<double> EngineRoundTrips(EngineSetup& e, size_t size)
{
    e.m_Listener.m_Echo.store(true);
    CZQPacket* packetP = MakePacket(size);
    std::vector<double> us;
    us.reserve(kRoundTrips);
    for (int i = 0; i < kWarmUp + kRoundTrips; ++i) {
        const int before = e.m_ClientP->m_Received;
        const auto t0 = Clock::now();
        e.m_ClientP->SendPacket(packetP);
        while (e.m_ClientP->m_Received == before)
            e.Pump();
        if (i >= kWarmUp)
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    packetP->Release();
    return us;
}

double EngineThroughput(EngineSetup& e, size_t size)
{
    e.m_Listener.m_Echo.store(false);
    std::atomic<int>& count = e.m_Listener.m_Count;
    const int base = count.load();
    CZQPacket* packetP = MakePacket(size);
    const auto t0 = Clock::now();
    for (int i = 0; i < kMessages; ++i) {
        // A full window waits until half of it has arrived (a count the receiver wakes at).
        if (i >= kWindow && i % (kWindow / 2) == 0)
            WaitAtLeast(count, base + i - kWindow / 2);
        e.m_ClientP->SendPacket(packetP);
    }
    WaitAtLeast(count, base + kMessages);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    packetP->Release();
    return kMessages / seconds;
}

} // namespace

int main(int argc, char** argv)
{
    const zqbench::CBenchArgs args(argc, argv,
        "Message round trips (p50 and p99 at 64, 1024 and 4096 bytes) and one-way message throughput on\n"
        "loopback through the thread-per-connection TCP engine with message connections on both ends,\n"
        "against a plain blocking socket pair doing the same framing, in turns in the same run. Prints\n"
        "both figures of each row and their ratio; the ratio is the last line.",
        {});
    // One line per message would measure the log, not the link.
    g_LogMessagesSentVar.SetValue(0);
    g_LogMessagesReceivedVar.SetValue(0);
    EngineSetup engine;

    std::printf("%-28s %14s %14s %8s\n", "loopback, per message", "plain", "engine", "ratio");
    double worstP50 = 0, worstP99 = 0, worstThroughput = 1e9;
    for (size_t size : kSizes) {
        std::vector<double> plain, ours;
        for (int turn = 0; turn < kTurns; ++turn) {
            const std::vector<double> a = PlainRoundTrips(size), b = EngineRoundTrips(engine, size);
            plain.insert(plain.end(), a.begin(), a.end());
            ours.insert(ours.end(), b.begin(), b.end());
        }
        for (double p : {0.5, 0.99}) {
            const double a = Percentile(plain, p), b = Percentile(ours, p);
            std::printf("round trip %4zu B, p%-2d (us) %14.1f %14.1f %8.2f\n", size, int(p * 100), a, b, b / a);
            double& worst = p == 0.5 ? worstP50 : worstP99;
            worst = std::max(worst, b / a);
        }
    }
    for (size_t size : kSizes) {
        double a = 0, b = 0;
        for (int turn = 0; turn < kTurns; ++turn) {
            a = std::max(a, PlainThroughput(size));
            b = std::max(b, EngineThroughput(engine, size));
        }
        std::printf("one way %4zu B (msg/s)      %14.0f %14.0f %8.2f\n", size, a, b, b / a);
        std::printf("one way %4zu B (MB/s)       %14.1f %14.1f %8.2f\n", size, a * double(size) / 1e6,
                    b * double(size) / 1e6, b / a);
        worstThroughput = std::min(worstThroughput, b / a);
    }
    std::printf("goals: latency at most 1.5x plain, throughput at least 0.7x plain\n");
    std::printf("ratio (engine / plain): worst latency p50 %.2f, p99 %.2f; worst throughput %.2f\n", worstP50,
                worstP99, worstThroughput);
    return 0;
}

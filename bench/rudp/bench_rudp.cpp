// Request/reply round trips over loopback through a lossy relay: our reliable channel (with the
// launcher's parameters, and with a hold time of 0) against ENet's reliable channel. Prints p50 and
// p99 for every stack and loss rate; the last line is the worst ratio of ours (hold time 0) to ENet.
#include "libpelldockapi/rudpmanager.h"

#include <enet/enet.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Forwards datagrams between one client and one server, dropping a seeded share each way.
class CRelay
{
public:
    CRelay(uint16_t serverPort, int lossPercent, uint32_t seed)
        : m_ServerPort(serverPort), m_Loss(lossPercent), m_Random(seed)
    {
        m_ClientSide = Bound(&m_Port);
        uint16_t unused;
        m_ServerSide = Bound(&unused);
        m_Thread = std::thread([this] { Run(); });
    }
    ~CRelay()
    {
        m_Stop = true;
        m_Thread.join();
        ::close(m_ClientSide);
        ::close(m_ServerSide);
    }
    uint16_t Port() const { return m_Port; }

private:
    static int Bound(uint16_t* port)
    {
        int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        *port = ntohs(a.sin_port);
        return s;
    }
    void Run()
    {
        sockaddr_in client{};
        bool haveClient = false;
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        server.sin_port = htons(m_ServerPort);
        uint8_t buffer[65536];
        while (!m_Stop) {
            pollfd fds[2] = {{m_ClientSide, POLLIN, 0}, {m_ServerSide, POLLIN, 0}};
            if (::poll(fds, 2, 5) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                socklen_t len = sizeof(client);
                ssize_t n = ::recvfrom(m_ClientSide, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&client), &len);
                haveClient = true;
                if (n >= 0 && int(m_Random() % 100) >= m_Loss)
                    ::sendto(m_ServerSide, buffer, size_t(n), 0, reinterpret_cast<sockaddr*>(&server), sizeof(server));
            }
            if (fds[1].revents & POLLIN) {
                ssize_t n = ::recv(m_ServerSide, buffer, sizeof(buffer), 0);
                if (n >= 0 && haveClient && int(m_Random() % 100) >= m_Loss)
                    ::sendto(m_ClientSide, buffer, size_t(n), 0, reinterpret_cast<sockaddr*>(&client), sizeof(client));
            }
        }
    }

    uint16_t m_ServerPort;
    int m_Loss;
    std::mt19937 m_Random;
    int m_ClientSide = -1;
    int m_ServerSide = -1;
    uint16_t m_Port = 0;
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

struct CResult
{
    double p50 = 0, p99 = 0;
    int answered = 0;
    bool inOrder = true;
    bool disconnected = false;
};

CResult Summarise(std::vector<double> ms, int answered, bool inOrder, bool disconnected)
{
    CResult r;
    r.answered = answered;
    r.inOrder = inOrder;
    r.disconnected = disconnected;
    if (!ms.empty()) {
        std::sort(ms.begin(), ms.end());
        r.p50 = ms[ms.size() / 2];
        r.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    }
    return r;
}

std::string Request(int i)
{
    char b[64];
    std::snprintf(b, sizeof(b), "request %06d padding-to-forty-bytes..", i);
    return b;
}

// --- ours ---------------------------------------------------------------------------------------

struct CEchoServer : public IRudpConnectHandler, public CRudpHandler
{
    void OnConnectRequest(CRudpConnection* c) override
    {
        c->AddRef();
        c->SetHandler(this);
        held.push_back(c);
    }
    void OnRoutePacket(CRudpConnection* c, const uint8_t* d, int n) override { c->Send(4, d, n); }
    std::vector<CRudpConnection*> held;
};

struct CClientEvents : public CRudpHandler
{
    void OnRoutePacket(CRudpConnection*, const uint8_t* d, int n) override
    {
        replies.emplace_back(reinterpret_cast<const char*>(d), size_t(n));
    }
    void OnTerminated(CRudpConnection*) override { ended = true; }
    std::vector<std::string> replies;
    bool ended = false;
};

CResult RunOurs(int loss, int holdMs, int requests)
{
    CRudpParams serverParams;
    serverParams.maxDataHoldTime = holdMs;
    CEchoServer echo;
    serverParams.handler = &echo;
    std::strcpy(serverParams.bindAddress, "127.0.0.1");
    std::atomic<bool> stop{false};
    std::atomic<uint16_t> serverPort{0};
    std::thread server([&] {
        auto* m = new CRudpManager(serverParams);
        serverPort = m->GetLocalPort();
        while (!stop) {
            m->GiveTime(0, true);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        for (CRudpConnection* c : echo.held)
            c->Release();
        m->Release();
    });
    while (serverPort == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    CResult result;
    {
        CRelay relay(serverPort, loss, 1234);
        CRudpParams p; // the launcher's: keep-alive every 30 s, everything else as it comes
        p.keepAliveDelay = 30000;
        p.maxDataHoldTime = holdMs;
        auto* m = new CRudpManager(p);
        CRudpConnection* c = m->EstablishConnection("127.0.0.1", relay.Port(), 15000);
        CClientEvents events;
        c->SetHandler(&events);
        while (c->GetStatus() == RUDP_STATUS_NEGOTIATING) {
            m->GiveTime(0, true);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        std::vector<double> ms;
        bool inOrder = true;
        for (int i = 0; i < requests && !events.ended; ++i) {
            std::string req = Request(i);
            auto start = Clock::now();
            c->Send(4, req.data(), int(req.size()));
            auto deadline = start + std::chrono::seconds(30);
            while (events.replies.size() <= size_t(i) && !events.ended && Clock::now() < deadline) {
                m->GiveTime(0, true);
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            if (events.replies.size() <= size_t(i))
                break;
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            inOrder = inOrder && events.replies.size() == size_t(i) + 1 && events.replies[size_t(i)] == req;
        }
        result = Summarise(ms, int(events.replies.size()), inOrder, events.ended);
        c->SetHandler(nullptr);
        c->Release();
        m->Release();
    }
    stop = true;
    server.join();
    return result;
}

// --- ENet ---------------------------------------------------------------------------------------

CResult RunEnet(int loss, int requests)
{
    ENetAddress address{};
    enet_address_set_host(&address, "127.0.0.1");
    address.port = 0;
    ENetHost* serverHost = enet_host_create(&address, 4, 1, 0, 0);
    enet_socket_get_address(serverHost->socket, &address);
    std::atomic<bool> stop{false};
    std::thread server([&] {
        ENetEvent e;
        while (!stop) {
            while (enet_host_service(serverHost, &e, 1) > 0) {
                if (e.type == ENET_EVENT_TYPE_RECEIVE) {
                    ENetPacket* reply = enet_packet_create(e.packet->data, e.packet->dataLength, ENET_PACKET_FLAG_RELIABLE);
                    enet_peer_send(e.peer, 0, reply);
                    enet_packet_destroy(e.packet);
                }
            }
        }
    });
    CResult result;
    {
        CRelay relay(address.port, loss, 1234);
        ENetHost* client = enet_host_create(nullptr, 1, 1, 0, 0);
        ENetAddress to{};
        enet_address_set_host(&to, "127.0.0.1");
        to.port = relay.Port();
        ENetPeer* peer = enet_host_connect(client, &to, 1, 0);
        ENetEvent e;
        bool connected = false;
        auto until = Clock::now() + std::chrono::seconds(15);
        while (!connected && Clock::now() < until)
            if (enet_host_service(client, &e, 10) > 0 && e.type == ENET_EVENT_TYPE_CONNECT)
                connected = true;
        std::vector<std::string> replies;
        std::vector<double> ms;
        bool inOrder = true, ended = !connected;
        for (int i = 0; i < requests && !ended; ++i) {
            std::string req = Request(i);
            auto start = Clock::now();
            enet_peer_send(peer, 0, enet_packet_create(req.data(), req.size(), ENET_PACKET_FLAG_RELIABLE));
            auto deadline = start + std::chrono::seconds(30);
            while (replies.size() <= size_t(i) && !ended && Clock::now() < deadline) {
                if (enet_host_service(client, &e, 1) <= 0)
                    continue;
                if (e.type == ENET_EVENT_TYPE_RECEIVE) {
                    replies.emplace_back(reinterpret_cast<const char*>(e.packet->data), e.packet->dataLength);
                    enet_packet_destroy(e.packet);
                } else if (e.type == ENET_EVENT_TYPE_DISCONNECT) {
                    ended = true;
                }
            }
            if (replies.size() <= size_t(i))
                break;
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            inOrder = inOrder && replies.size() == size_t(i) + 1 && replies[size_t(i)] == req;
        }
        result = Summarise(ms, int(replies.size()), inOrder, ended);
        enet_peer_reset(peer);
        enet_host_destroy(client);
    }
    stop = true;
    server.join();
    enet_host_destroy(serverHost);
    return result;
}

void Print(const char* stack, int loss, int requests, const CResult& r)
{
    std::printf("%-28s loss %2d%%  p50 %8.2f ms  p99 %8.2f ms  answered %d/%d%s%s\n", stack, loss, r.p50, r.p99,
                r.answered, requests, r.inOrder ? "" : "  OUT OF ORDER", r.disconnected ? "  DISCONNECTED" : "");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    // With the launcher's 50 ms hold every exchange waits on both sides; fewer requests keep it short.
    int launcherRequests = std::max(1, requests / 5);
    if (enet_initialize() != 0)
        return 1;
    double worst = 0;
    for (int loss : {0, 5, 20}) {
        CResult enet = RunEnet(loss, requests);
        Print("ENet reliable", loss, requests, enet);
        CResult ours0 = RunOurs(loss, 0, requests);
        Print("ours, hold time 0", loss, requests, ours0);
        CResult oursLauncher = RunOurs(loss, 50, launcherRequests);
        Print("ours, launcher parameters", loss, launcherRequests, oursLauncher);
        if (enet.p50 > 0)
            worst = std::max(worst, ours0.p50 / enet.p50);
        if (enet.p99 > 0)
            worst = std::max(worst, ours0.p99 / enet.p99);
    }
    enet_deinitialize();
    std::printf("worst ratio ours (hold time 0) / ENet over p50 and p99: %.2f\n", worst);
    return 0;
}

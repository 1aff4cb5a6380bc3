// Runs one transport endpoint over real sockets for the scripted raw peer: commands on standard
// input, events on standard output, one line each.
//   rudpdriver client PORT [crc m1 m2] [key=value...] | rudpdriver server [crc m1 m2] [key=value...]
// Commands: "send CH HEX [HEX...]", "disconnect LINGER REASON", "release", "quit".
// Events: "port N", "connected", "accepted", "route HEX", "terminated REASON PEER_REASON",
// "corrupt CODE", "crcreject".
#include "libpelldockapi/rudpmanager.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

namespace {

std::string Hex(const uint8_t* p, int n)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Two digits make one byte, and an odd last digit is dropped: "4a6" gives the single byte 0x4A.
std::string Unhex(const std::string& h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += char(std::strtol(h.substr(i, 2).c_str(), nullptr, 16));
    return out;
}

// The flush matters because standard output is fully buffered on a pipe: without it the peer
// script would wait for an event that is still in our buffer.
void Say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

struct Events : public CRudpHandler
{
    void OnRoutePacket(CRudpConnection*, const uint8_t* d, int n) override { Say("route " + Hex(d, n)); }
    void OnConnectComplete(CRudpConnection*) override { Say("connected"); }
    void OnTerminated(CRudpConnection* c) override
    {
        Say("terminated " + std::to_string(c->GetDisconnectReason()) + " " + std::to_string(c->GetOtherSideReason()));
    }
    void OnCrcReject(CRudpConnection*, const uint8_t*, int) override { Say("crcreject"); }
    void OnPacketCorrupt(CRudpConnection*, const uint8_t*, int, int why) override
    {
        Say("corrupt " + std::to_string(why));
    }
};

// Holds one connection at a time for the server. Its events member is the connection's handler, so
// this object has to outlive the connection.
struct Acceptor : public IRudpConnectHandler
{
    void OnConnectRequest(CRudpConnection* c) override
    {
        // Returning without AddRef leaves a further connection unclaimed, so it is not kept. After
        // a "release" command the pointer is null again and the next request is accepted.
        if (connection)
            return;
        c->AddRef();
        c->SetHandler(&events);
        connection = c;
        Say("accepted");
    }
    Events events;
    CRudpConnection* connection = nullptr;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    bool server = std::strcmp(argv[1], "server") == 0;
    int arg = 2;
    int peerPort = 0;
    if (!server) {
        if (argc < 3)
            return 2;
        peerPort = std::atoi(argv[arg++]);
    }
    CRudpParams p;
    p.bindAddress[0] = 0;
    std::strcpy(p.bindAddress, "127.0.0.1");
    Acceptor acceptor;
    if (server)
        p.handler = &acceptor;
    // Settings come as key=value; a word without '=' and an unknown key are skipped, and a value
    // that is not a number counts as 0.
    for (; arg < argc; ++arg) {
        std::string a = argv[arg];
        auto eq = a.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = a.substr(0, eq);
        int value = std::atoi(a.c_str() + eq + 1);
        if (key == "crc") p.crcBytes = value;
        else if (key == "m1") p.encryptMethod1 = value;
        else if (key == "m2") p.encryptMethod2 = value;
        else if (key == "keepalive") p.keepAliveDelay = value;
        else if (key == "hold") p.maxDataHoldTime = value;
        else if (key == "connectdelay") p.connectAttemptDelay = value;
    }
    auto* manager = new CRudpManager(p);
    if (manager->GetErrorCode() != 0)
        return 3;
    // Printed before anything else, so that the script learns which port was bound.
    Say("port " + std::to_string(manager->GetLocalPort()));
    Events events;
    CRudpConnection* connection = nullptr;
    if (!server) {
        connection = manager->EstablishConnection("127.0.0.1", peerPort, 20000);
        if (!connection)
            return 4;
        connection->SetHandler(&events);
    }
    std::string pending;
    bool running = true;
    // The peer script ends us with "quit" or by closing our input; at most a minute either way.
    for (int round = 0; running && round < 12000; ++round) {
        pollfd in{0, POLLIN, 0};
        // The 5 ms wait also paces the loop: 12000 idle rounds make 60 s. GiveTime below runs
        // after each wait, with or without input.
        if (::poll(&in, 1, 5) > 0) {
            char buffer[4096];
            ssize_t n = ::read(0, buffer, sizeof(buffer));
            if (n <= 0)
                break;
            pending.append(buffer, size_t(n));
            size_t nl;
            // One read may hold several commands or stop in the middle of one; the unfinished rest
            // stays in pending until its newline arrives.
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                // Looked up again for each line, since "release" clears it. On the server it is
                // null until a request is accepted, and commands that need a connection are then
                // ignored without an event.
                CRudpConnection* c = server ? acceptor.connection : connection;
                char word[32] = {};
                int a1 = 0, a2 = 0;
                std::sscanf(line.c_str(), "%31s", word);
                std::string w = word;
                if (w == "quit") {
                    // Ends the outer loop only: complete lines already read after "quit" still
                    // run, and so does one more GiveTime.
                    running = false;
                } else if (w == "send" && c && std::sscanf(line.c_str(), "%*s %d", &a1) == 1) {
                    // Every further word is one packet, all sent before the next service.
                    std::istringstream words(line);
                    std::string skip, packet;
                    // Steps over the command word and the channel, which sscanf has already read.
                    words >> skip >> skip;
                    while (words >> packet) {
                        std::string data = Unhex(packet);
                        Say(c->Send(a1, data.data(), int(data.size())) ? "sent" : "refused");
                    }
                } else if (w == "disconnect" && c && std::sscanf(line.c_str(), "%*s %d %d", &a1, &a2) == 2) {
                    c->Disconnect(a1, a2);
                } else if (w == "release" && c) {
                    // The pointer is cleared before Release so that the cleanup after the loop
                    // does not give up the same reference twice.
                    if (server)
                        acceptor.connection = nullptr;
                    else
                        connection = nullptr;
                    c->Release();
                }
            }
        }
        manager->GiveTime(0, true);
    }
    // Still before the manager goes: whichever reference the script did not release is given up
    // here.
    if (connection)
        connection->Release();
    if (acceptor.connection)
        acceptor.connection->Release();
    manager->Release();
    Say("bye");
    return 0;
}

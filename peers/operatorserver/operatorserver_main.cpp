// zq_operatorserver [--port N] [--crc N] [--method1 N] [--method2 N] [--packet-size N]
//                   [--account NAME PASSWORD [STATUS]] [--handshake accept|refuse|silent|double]
//                   [--login-result N] [--play-result N] [--until-stdin-closes]
// Prints "port N" once it listens on 127.0.0.1.
#include "peers/operatorserver/operatorserver.h"

#include "platform/clock/clock.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace zqoperatorpeer;

int main(int argc, char** argv)
{
    Options options;
    bool untilStdinCloses = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--port") {
            options.port = uint16_t(std::atoi(next()));
        } else if (a == "--crc") {
            options.crcBytes = std::atoi(next());
        } else if (a == "--method1") {
            options.encryptMethod1 = std::atoi(next());
        } else if (a == "--method2") {
            options.encryptMethod2 = std::atoi(next());
        } else if (a == "--packet-size") {
            options.maxRawPacketSize = std::atoi(next());
        } else if (a == "--account") {
            Account account;
            account.name = next();
            account.password = next();
            Subscription s;
            if (i + 1 < argc && argv[i + 1][0] != '-')
                s.status = uint32_t(std::atoi(next()));
            account.subscriptions.push_back(s);
            options.accounts.push_back(account);
        } else if (a == "--handshake") {
            const std::string mode = next();
            options.handshake = mode == "refuse"   ? Handshake::REFUSE
                                : mode == "silent" ? Handshake::SILENT
                                : mode == "double" ? Handshake::DOUBLE
                                                   : Handshake::ACCEPT;
        } else if (a == "--login-result") {
            options.loginResult = std::atoll(next());
        } else if (a == "--play-result") {
            options.playResult = std::atoll(next());
        } else if (a == "--until-stdin-closes") {
            untilStdinCloses = true;
        } else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    COperatorServer server(options);
    if (!server.Start()) {
        std::fprintf(stderr, "cannot listen on port %u\n", unsigned(options.port));
        return 1;
    }
    std::printf("port %u\n", unsigned(server.GetPort()));
    std::fflush(stdout);
    for (;;) {
        server.Pump();
        pollfd in{STDIN_FILENO, POLLIN, 0};
        if (untilStdinCloses && poll(&in, 1, 0) > 0) {
            char b[256];
            if (read(STDIN_FILENO, b, sizeof(b)) <= 0)
                break;
        }
        zqplatform::Sleep(2);
    }
    return 0;
}

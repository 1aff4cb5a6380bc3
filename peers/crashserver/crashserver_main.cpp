// zq_crashserver: the fake crash-report server as a program, for the demo, manual runs and the
// upload benchmark.
//   zq_crashserver [--port N] [--answer accept|refuse|noheader|404|401|silent|reset|endless|dripbody|drip]...
//                  [--default ANSWER] [--body-dir DIR]
// Each --answer scripts the next request; afterwards the default answers (accept). Prints
// "port N", then one line per finished request ("request N answer A bytes B auth 0|1
// multipart 0|1"); stops on SIGINT/SIGTERM or when standard input closes.
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "peers/crashserver/crashserver.h"

namespace {

volatile std::sig_atomic_t g_Stop = 0;
void OnSignal(int) { g_Stop = 1; }

int Usage()
{
    std::fprintf(stderr, "usage: zq_crashserver [--port N] [--answer ANSWER]... [--default ANSWER] [--body-dir DIR]\n"
                         "  ANSWER: accept refuse noheader 404 401 silent reset endless dripbody drip\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    zqcrashpeer::Options options;
    uint16_t port = 0;
    std::vector<zqcrashpeer::Answer> script;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
            return Usage();
        const std::string value = argv[++i];
        zqcrashpeer::Answer answer;
        if (arg == "--port")
            port = static_cast<uint16_t>(std::atoi(value.c_str()));
        else if (arg == "--answer" && zqcrashpeer::ParseAnswer(value, answer))
            script.push_back(answer);
        else if (arg == "--default" && zqcrashpeer::ParseAnswer(value, answer))
            options.m_default = answer;
        else if (arg == "--body-dir")
            options.m_bodyDir = value;
        else
            return Usage();
    }
    zqcrashpeer::CCrashServer server(options);
    for (auto answer : script)
        server.Script({answer});
    if (!server.Start(port))
    {
        std::fprintf(stderr, "zq_crashserver: cannot listen on port %u\n", port);
        return 1;
    }
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::printf("port %u\n", server.Port());
    std::fflush(stdout);
    size_t reported = 0;
    while (!g_Stop)
    {
        pollfd p{0, POLLIN, 0};
        if (poll(&p, 1, 100) > 0)
        {
            char c;
            if (read(0, &c, 1) <= 0)
                break;
        }
        auto requests = server.Requests();
        for (; reported < requests.size(); ++reported)
        {
            const auto& r = requests[reported];
            std::printf("request %zu answer %d bytes %llu auth %d multipart %d\n", reported + 1,
                        static_cast<int>(r.m_answer), static_cast<unsigned long long>(r.m_bodyReceived),
                        r.m_authOk ? 1 : 0, r.m_multipartOk ? 1 : 0);
            std::fflush(stdout);
        }
    }
    server.Stop();
    return 0;
}

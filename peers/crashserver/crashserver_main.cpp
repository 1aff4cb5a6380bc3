// zq_crashserver: the fake crash-report server as a program, for the demo, manual runs and the
// upload benchmark.
//   zq_crashserver [--port N] [--answer accept|refuse|noheader|404|401|silent|reset|endless|dripbody|drip]...
//                  [--default ANSWER] [--body-dir DIR] [--until-stdin-closes]
// Each --answer scripts the next request; afterwards the default answers (accept). Prints
// "port N", then one line per finished request ("request N answer A bytes B auth 0|1
// multipart 0|1"); stops on SIGINT/SIGTERM or, with --until-stdin-closes, when standard input
// closes; it sleeps meanwhile.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "peers/common/peerwait.h"
#include "peers/crashserver/crashserver.h"

namespace {

int Usage()
{
    std::fprintf(stderr, "usage: zq_crashserver [--port N] [--answer ANSWER]... [--default ANSWER] [--body-dir DIR]\n"
                         "                      [--until-stdin-closes]\n"
                         "  ANSWER: accept refuse noheader 404 401 silent reset endless dripbody drip\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    zqpeer::BlockStopSignals();
    zqcrashpeer::Options options;
    bool untilStdin = false;
    uint16_t port = 0;
    std::vector<zqcrashpeer::Answer> script;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--until-stdin-closes")
        {
            untilStdin = true;
            continue;
        }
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
    std::printf("port %u\n", server.Port());
    std::fflush(stdout);
    // Each finished request is reported as it ends; the reporter looks now and then whether the
    // program is ending.
    std::atomic<bool> stopping{false};
    std::thread reporter([&] {
        size_t reported = 0;
        auto report = [&] {
            auto requests = server.Requests();
            for (; reported < requests.size(); ++reported)
            {
                const auto& r = requests[reported];
                std::printf("request %zu answer %d bytes %llu auth %d multipart %d\n", reported + 1,
                            static_cast<int>(r.m_answer), static_cast<unsigned long long>(r.m_bodyReceived),
                            r.m_authOk ? 1 : 0, r.m_multipartOk ? 1 : 0);
                std::fflush(stdout);
            }
        };
        while (!stopping)
            if (server.WaitForRequests(reported + 1, 1000))
                report();
        report();
    });
    zqpeer::WaitForStop(untilStdin);
    stopping = true;
    reporter.join();
    server.Stop();
    return 0;
}

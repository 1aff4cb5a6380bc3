// zq_crashserver: the fake crash-report server as a program, for the demo, manual runs and the
// upload benchmark.
//   zq_crashserver [--port N] [--answer accept|refuse|noheader|404|401|silent|reset|endless|dripbody|drip]...
//                  [--default ANSWER] [--body-dir DIR] [--until-stdin-closes]
// Each --answer scripts the next request; afterwards the default answers (accept). Prints
// "port N", then one line per finished request ("request N answer A bytes B auth 0|1
// multipart 0|1"); stops on SIGINT/SIGTERM or, with --until-stdin-closes, when standard input
// closes; it sleeps meanwhile.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "peers/common/peerwait.h"
#include "peers/crashserver/crashserver.h"
#include "libzqutil/cmdline.h"

namespace {

const char kProgram[] = "zq_crashserver";
const char kUsage[] =
    "usage: zq_crashserver [--port N] [--answer ANSWER]... [--default ANSWER] [--body-dir DIR]\n"
    "                      [--until-stdin-closes]\n"
    "A fake crash-report server on 127.0.0.1 for tests, the demo and the upload benchmark: it takes\n"
    "the crash reporter's uploads over HTTP and answers each as scripted.\n"
    "Prints \"port N\", then one line per finished request (\"request N answer A bytes B auth 0|1\n"
    "multipart 0|1\"); ends on SIGINT or SIGTERM.\n"
    "  --port N                the port to listen on (0, the default: a free one)\n"
    "  --answer ANSWER         the answer to the next request, in the order given\n"
    "  --default ANSWER        the answer once the script is done (accept)\n"
    "  --body-dir DIR          keep each request's body in DIR\n"
    "  --until-stdin-closes    end also when standard input closes\n"
    "  --help                  this text\n"
    "ANSWER: accept refuse noheader 404 401 silent reset endless dripbody drip\n";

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
        if (zqtool::IsHelp(argv[i]))
            return zqtool::ShowHelp(kUsage);
        if (arg == "--until-stdin-closes")
        {
            untilStdin = true;
            continue;
        }
        if (i + 1 >= argc)
            return zqtool::RefuseArgument(kProgram, kUsage, argv[i]);
        const std::string value = argv[++i];
        zqcrashpeer::Answer answer;
        if (arg == "--port" && zqtool::ParsePort(value.c_str(), port))
            continue;
        if (arg == "--answer" && zqcrashpeer::ParseAnswer(value, answer))
            script.push_back(answer);
        else if (arg == "--default" && zqcrashpeer::ParseAnswer(value, answer))
            options.m_default = answer;
        else if (arg == "--body-dir")
            options.m_bodyDir = value;
        else
            return zqtool::RefuseArgument(kProgram, kUsage, arg.c_str());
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
    // Each finished request is reported as it ends; the reporter sleeps until one does or the
    // server stops.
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
        while (server.WaitForRequests(reported + 1, -1))
            report();
        report();
    });
    zqpeer::WaitForStop(untilStdin);
    server.Stop();
    reporter.join();
    return 0;
}

// zq_authserver: the fake auth server as a program, for the demo and manual runs.
//   zq_authserver --root KEY.pem --data FILE [--port N] [--keep-open] [--skew SECONDS]
//                 [--lifetime SECONDS] [--key-id N] [--public-key-out FILE] [--fault KIND@ID[:STATUS]]
// Prints "port N" on its first line once it listens; stops on SIGINT/SIGTERM or, with
// --until-stdin-closes, when standard input closes; it sleeps meanwhile.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "peers/authserver/authserver.h"
#include "peers/common/peerwait.h"

namespace {

int Usage()
{
    std::fprintf(stderr,
                 "usage: zq_authserver --root KEY.pem --data FILE [--port N] [--keep-open] [--skew SECONDS]\n"
                 "                     [--lifetime SECONDS] [--key-id N] [--until-stdin-closes]\n"
                 "                     [--public-key-out FILE] [--fault KIND@ID[:STATUS]]\n"
                 "  --fault: after message ID, one of refuse, close, silence, unexpected, oversized, cut\n");
    return 2;
}
} // namespace

int main(int argc, char** argv)
{
    zqpeer::BlockStopSignals();
    std::string root, data, publicKeyOut;
    long port = 0;
    bool untilStdin = false;
    zqauthpeer::Options options;
    // Every start makes a new server key: unless told otherwise, it gets an id of its own, so
    // that a client's cached key of an earlier run is replaced rather than used.
    options.keyId = 0;
    for (int i = 1; i < argc; ++i)
    {
        std::string a = argv[i];
        auto value = [&](const char** out) {
            if (i + 1 >= argc)
                return false;
            *out = argv[++i];
            return true;
        };
        const char* v = nullptr;
        if (a == "--root" && value(&v))
            root = v;
        else if (a == "--data" && value(&v))
            data = v;
        else if (a == "--port" && value(&v))
            port = std::strtol(v, nullptr, 10);
        else if (a == "--skew" && value(&v))
            options.clockSkew = std::strtoll(v, nullptr, 10);
        else if (a == "--lifetime" && value(&v))
            options.certificateLifetime = int32_t(std::strtol(v, nullptr, 10));
        else if (a == "--key-id" && value(&v))
            options.keyId = uint32_t(std::strtoul(v, nullptr, 10));
        else if (a == "--public-key-out" && value(&v))
            publicKeyOut = v;
        else if (a == "--fault" && value(&v))
        {
            if (!zqauthpeer::ParseFault(v, options.fault))
                return Usage();
        }
        else if (a == "--keep-open")
            options.keepOpen = true;
        else if (a == "--until-stdin-closes")
            untilStdin = true;
        else
            return Usage();
    }
    if (root.empty() || data.empty() || port < 0 || port > 65535)
        return Usage();
    std::string error;
    if (!zqauthpeer::LoadDataFile(data, options, error))
    {
        std::fprintf(stderr, "zq_authserver: %s\n", error.c_str());
        return 1;
    }
    zqauthpeer::CAuthServer server(options);
    if (!server.Start(root, uint16_t(port), error))
    {
        std::fprintf(stderr, "zq_authserver: %s\n", error.c_str());
        return 1;
    }
    if (!publicKeyOut.empty())
    {
        // The margin server checks certificates against this key.
        FILE* fileP = std::fopen(publicKeyOut.c_str(), "w");
        const std::string pem = server.GetServerPublicKeyPem();
        if (!fileP || std::fwrite(pem.data(), 1, pem.size(), fileP) != pem.size() || std::fclose(fileP) != 0)
        {
            std::fprintf(stderr, "zq_authserver: cannot write %s\n", publicKeyOut.c_str());
            return 1;
        }
    }
    std::printf("port %u\n", unsigned(server.GetPort()));
    std::fflush(stdout);
    zqpeer::WaitForStop(untilStdin);
    server.Stop();
    return 0;
}

// zq_authserver: the fake auth server as a program, for the demo and manual runs.
//   zq_authserver --root KEY.pem --data FILE [--port N] [--keep-open] [--skew SECONDS]
//                 [--lifetime SECONDS] [--key-id N] [--public-key-out FILE] [--fault KIND@ID[:STATUS]]
// Prints "port N" on its first line once it listens; stops on SIGINT/SIGTERM or, with
// --until-stdin-closes, when standard input closes; it sleeps meanwhile. --help tells the options.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "peers/authserver/authserver.h"
#include "peers/common/peerwait.h"
#include "libzqutil/cmdline.h"

namespace {

const char kProgram[] = "zq_authserver";
const char kUsage[] =
    "usage: zq_authserver --root KEY.pem --data FILE [--port N] [--keep-open] [--skew SECONDS]\n"
    "                     [--lifetime SECONDS] [--key-id N] [--until-stdin-closes]\n"
    "                     [--public-key-out FILE] [--fault KIND@ID[:STATUS]]\n"
    "A fake auth server on 127.0.0.1 for tests and the demo: it hands out its key signed by the root\n"
    "key, checks the accounts of the data file and sends certificates and world lists.\n"
    "Prints \"port N\" once it listens, then nothing; ends on SIGINT or SIGTERM.\n"
    "  --root KEY.pem          the root private key that signs the server's key\n"
    "  --data FILE             accounts, characters and worlds\n"
    "  --port N                the port to listen on (0, the default: a free one)\n"
    "  --keep-open             keep a connection open after a refusal\n"
    "  --skew SECONDS          the server's clock set off the real one by SECONDS\n"
    "  --lifetime SECONDS      how long a certificate holds\n"
    "  --key-id N              the id of the server's key (default: one of its own per start)\n"
    "  --until-stdin-closes    end also when standard input closes\n"
    "  --public-key-out FILE   write the server's public key to FILE (for the margin server)\n"
    "  --fault KIND@ID[:STATUS]  after message ID: refuse, close, silence, unexpected, oversized, cut\n"
    "  --help                  this text\n";

int Usage(const std::string& why) { return zqtool::Refuse(kProgram, why); }

} // namespace

int main(int argc, char** argv)
{
    zqpeer::BlockStopSignals();
    std::string root, data, publicKeyOut;
    uint16_t port = 0;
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
        if (zqtool::IsHelp(argv[i]))
            return zqtool::ShowHelp(kUsage);
        if (a == "--root" && value(&v))
            root = v;
        else if (a == "--data" && value(&v))
            data = v;
        else if (a == "--port")
        {
            if (!value(&v) || !zqtool::ParsePort(v, port))
                return zqtool::RefuseArgument(kProgram, kUsage, "--port");
        }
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
                return Usage(std::string("cannot read the fault ") + v);
        }
        else if (a == "--keep-open")
            options.keepOpen = true;
        else if (a == "--until-stdin-closes")
            untilStdin = true;
        else
            return zqtool::RefuseArgument(kProgram, kUsage, argv[i]);
    }
    if (root.empty() || data.empty())
        return Usage("--root and --data are needed");
    std::string error;
    if (!zqauthpeer::LoadDataFile(data, options, error))
    {
        std::fprintf(stderr, "zq_authserver: %s\n", error.c_str());
        return 1;
    }
    zqauthpeer::CAuthServer server(options);
    if (!server.Start(root, port, error))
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

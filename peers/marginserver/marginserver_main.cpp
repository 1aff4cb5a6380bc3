// zq_marginserver: the fake margin server as a program, for the demo and manual runs.
//   zq_marginserver --data FILE --auth-key PUBLIC.pem [--port N] [--skew SECONDS] [--rekey]
//                   [--udp-reply STATUS] [--game-message ID] [--order in-order|final-first|shuffled]
//                   [--delete STATUS|silent]
//                   [--mode WORLD=accept|redirect|reauth|nochallenge|refuse:STATUS|certrefuse:STATUS]...
// Every world of the data file gets an address of its own, 127.0.0.2 upwards, in file order; a
// redirecting world sends the client to the next world's address. Prints "port N", then one
// "world NAME ADDRESS" line per world; stops on SIGINT/SIGTERM or, with --until-stdin-closes, when
// standard input closes; it sleeps meanwhile.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "peers/common/peerwait.h"
#include "peers/marginserver/marginserver.h"
#include "libzqutil/cmdline.h"

namespace {

// Turns the command line and two input files into one Options value, then hands it to
// CMarginServer and sleeps until told to stop. Parsing only records what was asked: the modes stay
// in a list keyed by world name until the data file is loaded, because addresses and redirect
// targets depend on the position and number of its worlds. The port and world lines are printed
// only after Start has succeeded, so a program reading them can connect at once.
const char kProgram[] = "zq_marginserver";
const char kUsage[] =
    "usage: zq_marginserver --data FILE --auth-key PUBLIC.pem [--port N] [--skew SECONDS]\n"
    "                       [--rekey] [--until-stdin-closes] [--mode WORLD=KIND[:STATUS]]...\n"
    "                       [--udp-reply STATUS] [--game-message ID]\n"
    "                       [--order in-order|final-first|shuffled] [--delete STATUS|silent]\n"
    "A fake margin server for tests and the demo: every world of the data file listens on an\n"
    "address of its own, 127.0.0.2 upwards, checks the auth server's certificates and serves the\n"
    "characters of the data file.\n"
    "Prints \"port N\", then one \"world NAME ADDRESS\" line per world; ends on SIGINT or SIGTERM.\n"
    "  --data FILE             accounts, characters and worlds (as the auth server's)\n"
    "  --auth-key PUBLIC.pem   the auth server's public key, which signs the certificates\n"
    "  --port N                the port of every world (0, the default: a free one)\n"
    "  --skew SECONDS          the server's clock set off the real one by SECONDS\n"
    "  --rekey                 send a new session key after the secured connect\n"
    "  --until-stdin-closes    end also when standard input closes\n"
    "  --mode WORLD=KIND[:STATUS]  how WORLD answers: accept, redirect (to the next world),\n"
    "                          reauth, nochallenge, refuse:STATUS, certrefuse:STATUS\n"
    "  --udp-reply STATUS      answer the UDP session request with STATUS\n"
    "  --game-message ID       after an accepted UDP session, send one message with this id\n"
    "  --order ORDER           the order of a character's parts: in-order, final-first, shuffled\n"
    "  --delete STATUS|silent  answer every delete with STATUS (0 deletes), or not at all\n"
    "  --help                  this text\n";

// The result of Refuse is passed on so that main can return it as the exit code.
int Usage(const std::string& why) { return zqtool::Refuse(kProgram, why); }

// Reads the part of a --mode after the equals sign. The status is stored before the kind is
// checked, so out has already changed when this returns false. For example, "refuse:5" gives
// REFUSE with status 5, and "accept" gives ACCEPT with status 0.
bool ParseMode(const std::string& text, zqmarginpeer::Behaviour& out)
{
    const std::string kind = text.substr(0, text.find(':'));
    const size_t colon = text.find(':');
    // Base 0 accepts decimal and 0x forms. Reading 64 bits before narrowing lets a code with the
    // top bit set, such as 0x80000001, keep its bit pattern as a negative int32_t.
    out.status = colon == std::string::npos ? 0 : int32_t(std::strtoll(text.c_str() + colon + 1, nullptr, 0));
    using B = zqmarginpeer::Behaviour;
    if (kind == "accept")
        out.kind = B::ACCEPT;
    else if (kind == "redirect")
        out.kind = B::REDIRECT;
    else if (kind == "reauth")
        out.kind = B::REAUTHENTICATE;
    else if (kind == "nochallenge")
        out.kind = B::CERT_NOCHALLENGE;
    else if (kind == "refuse")
        out.kind = B::REFUSE;
    else if (kind == "certrefuse")
        out.kind = B::CERT_REFUSE;
    else
        return false;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // This comes before the server creates its threads, because a new thread inherits the signal
    // mask of the one that starts it.
    zqpeer::BlockStopSignals();
    std::string data, authKey;
    uint16_t port = 0;
    bool untilStdin = false;
    zqmarginpeer::Options options;
    std::vector<std::pair<std::string, zqmarginpeer::Behaviour>> modes;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        // Null for the last argument, so an option that lacks its value matches no branch and
        // reaches the refusal at the end of the chain.
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (zqtool::IsHelp(argv[i]))
            return zqtool::ShowHelp(kUsage);
        if (a == "--data" && v)
            data = argv[++i];
        else if (a == "--auth-key" && v)
            authKey = argv[++i];
        else if (a == "--port" && v && zqtool::ParsePort(v, port))
            ++i;
        else if (a == "--skew" && v)
            options.clockSkew = std::strtoll(argv[++i], nullptr, 10);
        else if (a == "--udp-reply" && v)
            options.udpReplyStatus = int32_t(std::strtol(argv[++i], nullptr, 0));
        else if (a == "--game-message" && v)
            options.gameMessageId = int(std::strtol(argv[++i], nullptr, 0));
        else if (a == "--order" && v)
        {
            const std::string order = argv[++i];
            options.order = order == "shuffled"      ? zqmarginpeer::Options::SHUFFLED
                            : order == "final-first" ? zqmarginpeer::Options::FINAL_FIRST
                                                     : zqmarginpeer::Options::IN_ORDER;
        }
        else if (a == "--delete" && v)
        {
            // A status for every delete (0 deletes), or "silent" for no answer.
            const std::string d = argv[++i];
            // -1 is the value of deleteStatus that answers nothing.
            options.deleteStatus = d == "silent" ? -1 : int32_t(std::strtol(d.c_str(), nullptr, 0));
        }
        else if (a == "--rekey")
            options.rekey = true;
        else if (a == "--until-stdin-closes")
            untilStdin = true;
        else if (a == "--mode" && v)
        {
            const std::string m = argv[++i];
            const size_t eq = m.find('=');
            zqmarginpeer::Behaviour b;
            // The missing equals sign is tested first: npos + 1 wraps to 0, and the whole text
            // would otherwise be parsed as a kind.
            if (eq == std::string::npos || !ParseMode(m.substr(eq + 1), b))
                return Usage("cannot read the mode " + m);
            modes.emplace_back(m.substr(0, eq), b);
        }
        else
            return zqtool::RefuseArgument(kProgram, kUsage, argv[i]);
    }
    if (data.empty() || authKey.empty())
        return Usage("--data and --auth-key are needed");
    std::string error;
    if (!zqauthpeer::LoadDataFile(data, options.data, error))
    {
        std::fprintf(stderr, "zq_marginserver: %s\n", error.c_str());
        return 1;
    }
    std::ifstream keyIn(authKey);
    std::stringstream pem;
    pem << keyIn.rdbuf();
    options.authPublicKeyPem = pem.str();
    // A file that cannot be opened adds nothing to the stream, so this one test covers both a
    // missing and an empty key file.
    if (options.authPublicKeyPem.empty())
    {
        std::fprintf(stderr, "zq_marginserver: cannot read %s\n", authKey.c_str());
        return 1;
    }
    const size_t worlds = options.data.worlds.size();
    if (worlds == 0 || worlds > 200)
    {
        std::fprintf(stderr, "zq_marginserver: the data file needs 1 to 200 worlds\n");
        return 1;
    }
    for (size_t i = 0; i < worlds; ++i)
    {
        zqmarginpeer::Listener l;
        l.address = "127.0.0." + std::to_string(2 + i);
        // There is no break, so the last --mode given for a world wins.
        for (const auto& [name, b] : modes)
            if (name == options.data.worlds[i].name)
                l.behaviour = b;
        l.behaviour.redirectTo = "127.0.0." + std::to_string(2 + (i + 1) % worlds);
        // Listeners keep the order of the worlds, and the printing loop below relies on it to pair
        // names with addresses by index.
        options.listeners.push_back(l);
    }
    zqmarginpeer::CMarginServer server(options);
    if (!server.Start(port, error))
    {
        std::fprintf(stderr, "zq_marginserver: %s\n", error.c_str());
        return 1;
    }
    // Asks the server rather than printing port, which is still 0 when the system picked a free
    // one.
    std::printf("port %u\n", unsigned(server.GetPort()));
    for (size_t i = 0; i < worlds; ++i)
        std::printf("world %s %s\n", options.data.worlds[i].name.c_str(), options.listeners[i].address.c_str());
    // Output to a pipe is buffered, and without the flush a waiting parent process would see
    // nothing while this one sleeps.
    std::fflush(stdout);
    zqpeer::WaitForStop(untilStdin);
    server.Stop();
    return 0;
}

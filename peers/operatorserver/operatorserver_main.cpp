// zq_operatorserver [--port N] [--crc N] [--method1 N] [--method2 N] [--packet-size N]
//                   [--account NAME PASSWORD [STATUS]] [--handshake accept|refuse|silent|double]
//                   [--login-result N] [--play-result N] [--until-stdin-closes]
// Prints "port N" once it listens on 127.0.0.1. Between pumps it sleeps until a datagram
// arrives, the transport's next timer or a delayed reply comes due, or it is told to end.
#include "peers/operatorserver/operatorserver.h"

#include "peers/common/peerwait.h"
#include "libzqutil/cmdline.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace zqoperatorpeer;

namespace {

const char kProgram[] = "zq_operatorserver";
const char kUsage[] =
    "usage: zq_operatorserver [--port N] [--crc N] [--method1 N] [--method2 N] [--packet-size N]\n"
    "                         [--account NAME PASSWORD [STATUS]]... [--handshake accept|refuse|silent|double]\n"
    "                         [--login-result N] [--play-result N] [--until-stdin-closes]\n"
    "A fake operator login service on 127.0.0.1 for tests and the demo: it speaks the reliable-UDP\n"
    "transport in accept mode and answers connect, login and play requests for its accounts.\n"
    "Prints \"port N\" once it listens, then nothing; ends on SIGINT or SIGTERM.\n"
    "  --port N                the UDP port (0, the default: a free one)\n"
    "  --crc N                 bytes of checksum on every packet\n"
    "  --method1 N, --method2 N  the transport's encryption methods\n"
    "  --packet-size N         the largest packet\n"
    "  --account NAME PASSWORD [STATUS]  an account, its subscription's status (2 by default)\n"
    "  --handshake MODE        the answer to a connect: accept, refuse, silent, double\n"
    "  --login-result N        the result every login reply carries\n"
    "  --play-result N         the result every play reply carries\n"
    "  --until-stdin-closes    end also when standard input closes\n"
    "  --help                  this text\n";

} // namespace

int main(int argc, char** argv)
{
    // signalfd delivers only signals that are blocked from their usual handling, and threads
    // inherit the mask of the thread that starts them, so this comes before the server exists.
    zqpeer::BlockStopSignals();
    Options options;
    bool untilStdinCloses = false;
    // One pass over the arguments; options with values move i on through next, and the first bad
    // argument ends the program.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        bool ok = true;
        // Hands out the option's value. When there is none it clears ok and returns an empty
        // string, so the conversions still have something to read and the refusal at the end of
        // the loop follows.
        auto next = [&]() -> const char* {
            if (i + 1 < argc)
                return argv[++i];
            ok = false;
            return "";
        };
        if (zqtool::IsHelp(argv[i])) {
            return zqtool::ShowHelp(kUsage);
        } else if (a == "--port") {
            // The order matters: ok is read after next() has run, so a missing value is noticed
            // even if the parse accepted the empty string.
            ok = zqtool::ParsePort(next(), options.port) && ok;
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
            // STATUS is optional and taken only if the next argument does not start with a dash.
            // "--account alice secret 9" gives status 9; "--account alice secret --crc 2" leaves
            // the default 2.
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
            // An unknown mode falls through to ACCEPT above, so ACCEPT is valid only when the word
            // really was "accept".
            ok = ok && (mode == "accept" || options.handshake != Handshake::ACCEPT);
        } else if (a == "--login-result") {
            options.loginResult = std::atoll(next());
        } else if (a == "--play-result") {
            options.playResult = std::atoll(next());
        } else if (a == "--until-stdin-closes") {
            untilStdinCloses = true;
        } else {
            ok = false;
        }
        if (!ok)
            return zqtool::RefuseArgument(kProgram, kUsage, a.c_str());
    }
    COperatorServer server(options);
    if (!server.Start()) {
        std::fprintf(stderr, "%s: cannot listen on port %u\n", kProgram, unsigned(options.port));
        return 1;
    }
    std::printf("port %u\n", unsigned(server.GetPort()));
    // Standard output is fully buffered when it is a pipe; without the flush a parent waiting for
    // the port line would wait on.
    std::fflush(stdout);

    // The socket's watcher rings this when a datagram waits; the signals come as a descriptor.
    const int arrivals = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    const int signals = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    // The callback runs on another thread and so does no more than add 1 to the eventfd counter,
    // which wakes poll; the packets themselves are read by Pump on this thread.
    const bool notified = arrivals >= 0 && server.SetReceiveNotify([arrivals] {
        const uint64_t one = 1;
        (void)!write(arrivals, &one, sizeof one);
    });
    // Without a notice the socket is looked at every few milliseconds, as it always was.
    const int longestSleep = notified ? INT_MAX : 2;
    // Each round pumps first and then sleeps, so work that arrived before the first poll is not
    // left waiting.
    for (;;) {
        server.Pump();
        const int wait = server.GetNextWaitMs(longestSleep);
        // poll ignores entries with a negative descriptor, so a failed eventfd or signalfd needs
        // no special case here.
        pollfd p[3] = {{signals, POLLIN, 0}, {arrivals, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        // Standard input is last so that lowering the count to 2 leaves it out. INT_MAX coming
        // back means no timer is pending, and -1 then sleeps until a descriptor wakes it.
        const int n = poll(p, untilStdinCloses ? 3 : 2, wait == INT_MAX ? -1 : wait);
        if (n < 0 && errno != EINTR)
            break;
        // A timeout or an interrupted call leaves no descriptor to look at, but a timer may be
        // due, so it goes back to Pump.
        if (n <= 0)
            continue;
        if (p[0].revents & POLLIN)
            break;
        // One read resets the counter however many arrivals it gathered; left unread, it would
        // make every later poll return at once. Reading before the next Pump means a datagram
        // arriving during that Pump rings again.
        if (p[1].revents & POLLIN) {
            uint64_t count;
            (void)!read(arrivals, &count, sizeof count);
        }
        // Any event counts, since a closed pipe may report a hangup without POLLIN. Input is read
        // and thrown away; end of file or an error ends the loop.
        if (untilStdinCloses && p[2].revents) {
            char b[256];
            if (read(STDIN_FILENO, b, sizeof b) <= 0)
                break;
        }
    }
    // The watcher thread ends before the descriptor it rings goes.
    server.SetReceiveNotify(nullptr);
    if (arrivals >= 0)
        close(arrivals);
    if (signals >= 0)
        close(signals);
    return 0;
}

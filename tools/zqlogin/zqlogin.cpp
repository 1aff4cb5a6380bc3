// zqlogin: a login through the login mediator from the command line, for the demo and manual runs.
// It pumps the engine's completed operations on its one thread as the launcher does, prints each
// event and error by name, then the world and character lists.
#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "libzqbase/interfacedb.h"
#include "libzqbase/outputredir.h"
#include "libzqclientlogin/izqloginmediator.h"
#include "libzqclientlogin/zqloginmediator.h"
#include "libzqclientlogin/zqloginobserver.h"
#include "libzqclientlogin/zqpelldockclient.h"
#include "libzqcrypto/zqsecret.h"
#include "libzqtcp/zqthreadperclienttcpengine.h"
#include "platform/clock/clock.h"
#include "platform/sockets/zqwinsock.h"
#include "libzqutil/cmdline.h"

namespace {

const char kUsage[] =
    "usage: zqlogin --server HOSTS --port PORT --user NAME [--password PASSWORD] [--timeout SECONDS]\n"
    "                [--refresh] [--margin-port PORT] [--world-address WORLD=ADDRESS]...\n"
    "                [--world INDEX] [--delete INDEX] [--load INDEX] [--operator HOSTS]\n"
    "Logs in to the auth server (HOSTS: names or dotted addresses separated by ';') and prints each\n"
    "login event and error by name, then the world and character lists. --refresh asks for the\n"
    "world list again afterwards. Then, in this order: --world connects to that world's margin\n"
    "server until the session is ready, --delete deletes a character, --load loads one (and opens\n"
    "its UDP session through a stand-in of the game client), printing the character's data sizes.\n"
    "--world-address resolves a world's name to an address (else the name is looked up as is).\n"
    "--operator logs in through the operator service first (HOSTS: \"host:port\" entries separated\n"
    "by spaces) and asks it for the play session before --load.\n"
    "Without --password the password comes from the environment variable ZQLOGIN_PASSWORD or,\n"
    "when that is not set, from the first line of standard input (neither shows it to other users).\n"
    "Exit status 0 when every step succeeded, 1 with the error's name when one failed, 2 for bad\n"
    "arguments, 3 when nothing came within the time-out (default 30 s). --help prints this text.\n";

// With the operator service the loops wake often: its replies do not come through the engine.
uint32_t g_FrameMs = 100;

// World names given on the command line, resolved before any look-up.
std::vector<std::pair<std::string, uint32_t>> g_WorldAddresses;

bool ResolveWorld(const char* name, std::vector<uint32_t>& out)
{
    for (const auto& [world, address] : g_WorldAddresses)
        if (strcasecmp(world.c_str(), name) == 0)
        {
            out.push_back(address);
            return true;
        }
    in_addr dotted{};
    if (inet_pton(AF_INET, name, &dotted) == 1)
    {
        out.push_back(dotted.s_addr);
        return true;
    }
    // Any other name: the system's look-up, IPv4 only.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* listP = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &listP) != 0)
        return false;
    for (addrinfo* p = listP; p; p = p->ai_next)
        out.push_back(reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr);
    freeaddrinfo(listP);
    return !out.empty();
}

// Stands for the game client's hook and UDP transport: the session values are fixed and the
// request is taken as sent (the margin server answers it over the login's link).
class CStandInHook : public IZQClientMarginHook
{
public:
    int OnMarginMessage(uint16_t, CZQPacket*) override { return 0; }
    void GetUDPSessionValues(uint32_t* firstP, uint32_t* secondP) override
    {
        *firstP = 1;
        *secondP = 2;
    }
};

class CStandInTransport : public IZQClientTransport
{
public:
    int32_t OpenSession(int32_t) override { return 1; }
    void CloseSession(int32_t) override {}
    int32_t RequestSessionOn(int32_t, const CZQIPAddress& address, uint32_t, uint32_t, uint32_t) override
    {
        return Request(address);
    }
    int32_t RequestSession(const CZQIPAddress& address, uint32_t, uint32_t, uint32_t) override { return Request(address); }
    IZQClientTransportInfo* GetInfo() override { return nullptr; }

private:
    static int32_t Request(const CZQIPAddress& address)
    {
        std::printf("  UDP session asked for at port %u\n", unsigned(address.GetPort()));
        return 0;
    }
};

struct Outcome
{
    bool authenticated = false;
    int error = -1;
    bool settled = false;
};

constexpr size_t kMaxCredential = sizeof(ZQLoginCredentials::UserName) - 1;

// After an error the request is over: the link is given this long to close, not the time-out.
constexpr uint64_t kAfterErrorMs = 1000;

// The time the pump may run to: cut short once an error has ended the request.
uint64_t PumpLimit(IZQLoginMediator& mediator, const Outcome* outcomeP, uint64_t untilMs, uint64_t& errorSeenMs)
{
    if (!outcomeP || outcomeP->error < 0 || mediator.IsRequestPending())
        return untilMs;
    if (!errorSeenMs)
        errorSeenMs = zqplatform::GetTickCount64();
    return std::min(untilMs, errorSeenMs + kAfterErrorMs);
}

// Pumps until the request has ended (and a closed margin link has reported itself).
bool PumpRequest(IZQTCPEngine& engine, IZQLoginMediator& mediator, Outcome& outcome, uint64_t untilMs)
{
    auto& m = static_cast<CZQLoginMediator&>(mediator);
    uint64_t errorSeenMs = 0;
    while (zqplatform::GetTickCount64() < PumpLimit(mediator, &outcome, untilMs, errorSeenMs))
    {
        mediator.UpdatePelldockClient();
        engine.RunCompletedOperationQueue();
        if (!mediator.IsRequestPending() && !mediator.GetAuthConnection() &&
            (m.IsMarginSessionReady() || !mediator.HasMarginConnection()))
            return outcome.error < 0;
        engine.WaitForCompletedOps(g_FrameMs);
    }
    if (outcome.error < 0)
        std::printf("error: no answer within the time-out\n");
    return false;
}

void PrintLoadedCharacter(IZQLoginMediator& mediator)
{
    ZQLoadedCharacter* c = mediator.GetLoadedCharacter();
    uint16_t sizes[11] = {};
    mediator.GetCharacterData2(&sizes[0]);
    mediator.GetCharacterData3(&sizes[1]);
    mediator.GetCharacterData4(&sizes[2]);
    mediator.GetCharacterData5(&sizes[3]);
    mediator.GetCharacterData6(&sizes[4]);
    mediator.GetCharacterData7(&sizes[5]);
    mediator.GetCharacterData8(&sizes[6]);
    mediator.GetCharacterData9(&sizes[7]);
    mediator.GetCharacterData10(&sizes[8]);
    mediator.GetCharacterData11(&sizes[9]);
    mediator.GetCharacterData12(&sizes[10]);
    size_t total = 32 + 1124 + 1;
    for (uint16_t n : sizes)
        total += n;
    std::printf("loaded %s (id %u, world %u): %zu bytes; types 2-12:", c->m_Name, c->m_CharacterID, c->m_World, total);
    for (uint16_t n : sizes)
        std::printf(" %u", unsigned(n));
    std::printf("; value %u \"%s\"\n", mediator.GetCharacterValue(), mediator.GetCharacterText()->c_str());
}

void OnLogin(int isError, int event, int error, void* userP)
{
    Outcome& outcome = *static_cast<Outcome*>(userP);
    IZQLoginMediator* mediatorP = ZQObserverMediator();
    if (isError)
    {
        const char* name = ZQLoginErrorName(error);
        std::printf("error %s (%s)\n", name ? name : "?",
                    CResultNameArrayItem::GetResultName(mediatorP ? mediatorP->GetLastResult() : ZQ_OK));
        if (mediatorP && mediatorP->GetBanExpiration())
        {
            const time_t until = time_t(mediatorP->GetBanExpiration());
            char text[64];
            std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&until));
            std::printf("  the account is banned until %s\n", text);
        }
        outcome.error = error;
        outcome.settled = true;
    }
    else
    {
        const char* name = ZQLoginEventName(event);
        std::printf("event %s\n", name ? name : "?");
        if (event == ZQLOGINEVENT_AUTHENTICATED)
            outcome.authenticated = true;
        if (event == ZQLOGINEVENT_WORLDLISTUPDATED || event == ZQLOGINEVENT_WORLDLISTUNCHANGED)
            outcome.settled = true;
    }
    std::fflush(stdout);
}

// Pumps until the mediator has nothing pending and its auth link is gone, or the time runs out
// (soon after an error, when an outcome is given).
bool Pump(IZQTCPEngine& engine, IZQLoginMediator& mediator, uint64_t untilMs, const Outcome* outcomeP = nullptr)
{
    uint64_t errorSeenMs = 0;
    while (zqplatform::GetTickCount64() < PumpLimit(mediator, outcomeP, untilMs, errorSeenMs))
    {
        mediator.UpdatePelldockClient();
        engine.RunCompletedOperationQueue();
        if (!mediator.IsRequestPending() && !mediator.GetAuthConnection())
            return true;
        engine.WaitForCompletedOps(g_FrameMs);
    }
    return false;
}

void PrintLists(IZQLoginMediator& mediator)
{
    std::printf("worlds: %d\n", mediator.GetWorldCount());
    static const char* const kStatus[] = {"invalid", "open", "admins only", "closed", "down", "full"};
    for (uint32_t i = 0; i < mediator.GetWorldCount(); ++i)
    {
        const uint8_t status = mediator.GetWorldStatus(i);
        std::printf("  %-20s %-12s type %d population %d\n", mediator.GetWorldName(i),
                    status <= 5 ? kStatus[status] : "invalid", mediator.GetWorldType(i), mediator.GetWorldPopulation(i));
    }
    std::printf("characters: %d\n", mediator.GetCharacterCount());
    for (uint32_t i = 0; i < mediator.GetCharacterCount(); ++i)
    {
        const char* world = mediator.GetCharacterWorldName(i);
        std::printf("  %-20s on %-20s status %d\n", mediator.GetCharacterName(i), world ? world : "(unknown world)",
                    mediator.GetCharacterStatus(i));
    }
}

// The password when the command line gave none, into password (whose buffer is reserved, so it is
// never moved and no copy is left behind): the environment's (wiped and removed from it, so
// nothing this program starts inherits it) or else standard input's first line, read without
// stdio's buffer, which would keep the line.
void ReadPasswordElsewhere(std::string& password)
{
    if (char* valueP = std::getenv("ZQLOGIN_PASSWORD"))
    {
        const size_t length = std::strlen(valueP);
        password.append(valueP, std::min(length, password.capacity()));
        explicit_bzero(valueP, length);
        unsetenv("ZQLOGIN_PASSWORD");
        return;
    }
    // A line longer than the buffer is cut to it: still too long for the credentials.
    char c = 0;
    while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n')
        if (password.size() < password.capacity())
            password.push_back(c);
    c = 0;
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
}

} // namespace

int main(int argc, char** argv)
{
    std::string hosts, user, password, operatorHosts;
    // Room for any password the credentials can take and more, so it is never reallocated.
    password.reserve(4 * sizeof(ZQLoginCredentials::Password));
    double timeout = 30;
    bool refresh = false;
    long world = -1, deleteIndex = -1, loadIndex = -1;
    uint16_t portNumber = 0, marginPort = 0;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (zqtool::IsHelp(argv[i]))
            return zqtool::ShowHelp(kUsage);
        if (a == "--refresh")
        {
            refresh = true;
            continue;
        }
        if (i + 1 >= argc)
            return zqtool::RefuseArgument("zqlogin", kUsage, argv[i]);
        const char* v = argv[++i];
        if (a == "--server")
            hosts = v;
        else if (a == "--port")
        {
            // Read whole, as the servers read theirs: "12ab" or 70000 is no port.
            if (!zqtool::ParsePort(v, portNumber) || portNumber == 0)
                return zqtool::Refuse("zqlogin", std::string("cannot read --port ") + v);
        }
        else if (a == "--user")
            user = v;
        else if (a == "--password")
        {
            // Kept once, in the buffer reserved for it; the command line's copy is wiped (which
            // also takes it out of what other users see of the process).
            password.assign(v, std::min(std::strlen(v), password.capacity()));
            explicit_bzero(argv[i], std::strlen(argv[i]));
        }
        else if (a == "--timeout")
            timeout = std::atof(v);
        else if (a == "--margin-port")
        {
            if (!zqtool::ParsePort(v, marginPort))
                return zqtool::Refuse("zqlogin", std::string("cannot read --margin-port ") + v);
        }
        else if (a == "--world")
            world = std::strtol(v, nullptr, 10);
        else if (a == "--delete")
            deleteIndex = std::strtol(v, nullptr, 10);
        else if (a == "--load")
            loadIndex = std::strtol(v, nullptr, 10);
        else if (a == "--operator")
            operatorHosts = v;
        else if (a == "--world-address")
        {
            const std::string pair = v;
            const size_t eq = pair.find('=');
            in_addr address{};
            if (eq == std::string::npos || inet_pton(AF_INET, pair.c_str() + eq + 1, &address) != 1)
                return zqtool::Refuse("zqlogin", "cannot read --world-address " + pair);
            g_WorldAddresses.emplace_back(pair.substr(0, eq), address.s_addr);
        }
        else
            return zqtool::RefuseArgument("zqlogin", kUsage, a.c_str());
    }
    if (password.empty() && !hosts.empty() && !user.empty())
        ReadPasswordElsewhere(password);
    // The login's credential fields hold 31 characters: a longer name or password would be cut,
    // and the cut one sent, without a word.
    if (user.size() > kMaxCredential || password.size() > kMaxCredential)
    {
        std::fprintf(stderr, "zqlogin: the user name and the password may have at most %zu characters\n",
                     kMaxCredential);
        return 2;
    }
    if (hosts.empty() || user.empty() || password.empty() || portNumber == 0 || timeout <= 0)
    {
        std::fputs(kUsage, stderr);
        return 2;
    }
    g_AuthServerDNSNameVar.SetValue(hosts.c_str());
    g_AuthServerPortVar.SetValue(int32_t(portNumber));
    g_UsePelldockVar.SetValue(operatorHosts.empty() ? 0 : 1);
    if (!operatorHosts.empty())
    {
        g_PelldockHostsVar.SetValue(operatorHosts.c_str());
        g_FrameMs = 5;
    }
    if (marginPort)
        g_MarginServerPortVar.SetValue(int32_t(marginPort));
    if (!g_WorldAddresses.empty())
    {
        g_MarginServerDNSSuffixVar.SetValue("");
        zqsock::SetHostResolver(&ResolveWorld);
    }
    CStandInHook hook;
    CStandInHook* hookHolder[1] = {&hook};
    CStandInTransport transport;

    IZQLoginMediator& mediator = CZQLoginMediator::Instance();
    CZQThreadPerClientTCPEngine* engineP = new CZQThreadPerClientTCPEngine(0);
    const ZQRESULT init = mediator.Init(engineP);
    if (ZQ_FAILED(init))
    {
        std::printf("error: %s cannot be resolved (%s)\n", hosts.c_str(), CResultNameArrayItem::GetResultName(init));
        delete engineP;
        mediator.Term();
        return 1;
    }
    Outcome outcome;
    CZQLoginObserver_PassThrough observer(engineP, OnLogin, &outcome);
    mediator.AddObserver(&observer);

    ZQLoginCredentials credentials{};
    std::snprintf(credentials.UserName, sizeof credentials.UserName, "%s", user.c_str());
    std::snprintf(credentials.Password, sizeof credentials.Password, "%s", password.c_str());
    ZQWipeString(password);
    int status = 0;
    const ZQRESULT started = mediator.Login(&credentials);
    // The mediator keeps what the login needs in its own storage: nothing stays here.
    ZQWipe(&credentials, sizeof credentials);
    if (ZQ_FAILED(started))
    {
        std::printf("error: the login did not start (%s)\n", CResultNameArrayItem::GetResultName(started));
        status = 1;
    }
    else
    {
        const uint64_t until = zqplatform::GetTickCount64() + uint64_t(timeout * 1000);
        const bool settled = Pump(*engineP, mediator, until, &outcome);
        if (outcome.authenticated)
        {
            PrintLists(mediator);
            // For tests that look at the process once the login is over: it stops here until it
            // is continued.
            if (std::getenv("ZQLOGIN_STOP_AFTER_LOGIN"))
            {
                std::fflush(stdout);
                std::raise(SIGSTOP);
            }
            if (refresh && ZQ_SUCCEEDED(mediator.RequestWorldList(true)))
            {
                outcome.settled = false;
                Pump(*engineP, mediator, zqplatform::GetTickCount64() + uint64_t(timeout * 1000), &outcome);
                PrintLists(mediator);
            }
            auto deadline = [&] { return zqplatform::GetTickCount64() + uint64_t(timeout * 1000); };
            bool ok = true;
            if (ok && world >= 0)
            {
                mediator.ConnectToWorld(uint32_t(world));
                ok = PumpRequest(*engineP, mediator, outcome, deadline());
            }
            if (ok && deleteIndex >= 0)
            {
                mediator.DeleteCharacter(uint32_t(deleteIndex));
                ok = PumpRequest(*engineP, mediator, outcome, deadline());
            }
            if (ok && loadIndex >= 0 && !operatorHosts.empty())
            {
                // The margin server wants the operator's play session with the load.
                ok = mediator.RequestPlaySession() && PumpRequest(*engineP, mediator, outcome, deadline());
                if (ok)
                    std::printf("play session %s\n", static_cast<CZQLoginMediator&>(mediator).GetPlaySessionId().c_str());
            }
            if (ok && loadIndex >= 0)
            {
                mediator.SetClientHooks(hookHolder, &transport, nullptr);
                ZQLoadCharacterParams params{};
                params.CharacterIndex = uint32_t(loadIndex);
                mediator.LoadCharacter(&params);
                ok = PumpRequest(*engineP, mediator, outcome, deadline());
                if (mediator.GetLoadedCharacter()->m_CharacterID)
                    PrintLoadedCharacter(mediator);
            }
            if (!ok)
                status = 1;
        }
        else if (outcome.error >= 0)
            status = 1;
        else
        {
            std::printf("error: no answer within %g s%s\n", timeout, settled ? "" : " (still waiting)");
            status = 3;
        }
    }
    // The launcher's exit order: close and wait, the engine, then the mediator.
    mediator.Logout();
    Pump(*engineP, mediator, zqplatform::GetTickCount64() + 5000);
    mediator.RemoveObserver(&observer);
    mediator.SetClientHooks(nullptr, nullptr, nullptr);
    delete engineP;
    mediator.Term();
    return status;
}

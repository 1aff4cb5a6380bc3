// zqlogin: a login through the login mediator from the command line, for the demo and manual runs.
// It pumps the engine's completed operations on its one thread as the launcher does, prints each
// event and error by name, then the world and character lists.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "libzqbase/interfacedb.h"
#include "libzqbase/outputredir.h"
#include "libzqclientlogin/izqloginmediator.h"
#include "libzqclientlogin/zqloginmediator.h"
#include "libzqclientlogin/zqloginobserver.h"
#include "libzqtcp/zqthreadperclienttcpengine.h"
#include "platform/clock/clock.h"

namespace {

const char kUsage[] =
    "usage: zqlogin --server HOSTS --port PORT --user NAME --password PASSWORD [--timeout SECONDS]\n"
    "                [--refresh]\n"
    "Logs in to the auth server (HOSTS: names or dotted addresses separated by ';') and prints each\n"
    "login event and error by name, then the world and character lists. --refresh asks for the\n"
    "world list again afterwards. Exit status 0 when authenticated, 1 with the error's name when the\n"
    "login failed, 2 for bad arguments, 3 when nothing came within the time-out (default 30 s).\n";

struct Outcome
{
    bool authenticated = false;
    int error = -1;
    bool settled = false;
};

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

// Pumps until the mediator has nothing pending and its auth link is gone, or the time runs out.
bool Pump(IZQTCPEngine& engine, IZQLoginMediator& mediator, uint64_t untilMs)
{
    while (zqplatform::GetTickCount64() < untilMs)
    {
        engine.RunCompletedOperationQueue();
        if (!mediator.IsRequestPending() && !mediator.GetAuthConnection())
            return true;
        engine.WaitForCompletedOps(100);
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

} // namespace

int main(int argc, char** argv)
{
    std::string hosts, port, user, password;
    double timeout = 30;
    bool refresh = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h")
        {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--refresh")
        {
            refresh = true;
            continue;
        }
        if (i + 1 >= argc)
        {
            std::fputs(kUsage, stderr);
            return 2;
        }
        const char* v = argv[++i];
        if (a == "--server")
            hosts = v;
        else if (a == "--port")
            port = v;
        else if (a == "--user")
            user = v;
        else if (a == "--password")
            password = v;
        else if (a == "--timeout")
            timeout = std::atof(v);
        else
        {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    const long portNumber = std::strtol(port.c_str(), nullptr, 10);
    if (hosts.empty() || user.empty() || password.empty() || portNumber < 1 || portNumber > 65535 || timeout <= 0)
    {
        std::fputs(kUsage, stderr);
        return 2;
    }
    g_AuthServerDNSNameVar.SetValue(hosts.c_str());
    g_AuthServerPortVar.SetValue(int32_t(portNumber));
    g_UsePelldockVar.SetValue(0);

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
    int status = 0;
    const ZQRESULT started = mediator.Login(&credentials);
    if (ZQ_FAILED(started))
    {
        std::printf("error: the login did not start (%s)\n", CResultNameArrayItem::GetResultName(started));
        status = 1;
    }
    else
    {
        const uint64_t until = zqplatform::GetTickCount64() + uint64_t(timeout * 1000);
        const bool settled = Pump(*engineP, mediator, until);
        if (outcome.authenticated)
        {
            PrintLists(mediator);
            if (refresh && ZQ_SUCCEEDED(mediator.RequestWorldList(true)))
            {
                outcome.settled = false;
                Pump(*engineP, mediator, zqplatform::GetTickCount64() + uint64_t(timeout * 1000));
                PrintLists(mediator);
            }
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
    delete engineP;
    mediator.Term();
    return status;
}

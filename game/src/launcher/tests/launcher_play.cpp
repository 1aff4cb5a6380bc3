// launcher.exe with a headless player in place of the main window: it logs in through the real
// login mediator and engine, makes the login's crash-report hand-off, picks the world and the
// character and chooses Play, so that a process-level run reaches the real game-client start.
// The player's choices come from player.ini in the working directory:
//   user NAME / password TEXT / world INDEX / character INDEX
// World names resolve through hosts.ini ("NAME DOTTED-ADDRESS" lines), as a hosts file would.
#include "launcher/crashreport.h"
#include "launcher/launcherapp.h"
#include "launcher/launcherseams.h"
#include "libzqclientlogin/izqloginmediator.h"
#include "libzqclientlogin/zqloginobserver.h"
#include "libzqkernel/zqversion.h"
#include "platform/sockets/zqwinsock.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

ZQ_DEFINE_APP_FILE_VERSION(1, 0, 0, 0)

namespace {

std::map<std::string, std::string> ReadPairs(const char* pathP)
{
    std::map<std::string, std::string> pairs;
    std::ifstream in(pathP);
    std::string key, value;
    while (in >> key >> value)
        pairs[key] = value;
    return pairs;
}

bool HostsFileResolver(const char* nameP, std::vector<uint32_t>& out)
{
    in_addr address{};
    if (inet_pton(AF_INET, nameP, &address) == 1)
    {
        out.push_back(address.s_addr);
        return true;
    }
    const auto hosts = ReadPairs("hosts.ini");
    const auto it = hosts.find(nameP);
    if (it == hosts.end() || inet_pton(AF_INET, it->second.c_str(), &address) != 1)
        return false;
    out.push_back(address.s_addr);
    return true;
}

} // namespace

bool RunLauncherUI(CLauncherApp* appP)
{
    auto player = ReadPairs("player.ini");
    ZQLoginCredentials credentials{};
    snprintf(credentials.UserName, sizeof credentials.UserName, "%s", player["user"].c_str());
    snprintf(credentials.Password, sizeof credentials.Password, "%s", player["password"].c_str());
    IZQLoginMediator* mediatorP = g_LauncherLoginMediatorP;
    if (mediatorP->Login(&credentials) != 0)
        return false;
    CZQEvilBlockingLoginObserver waiter(g_LauncherEngineP, 30.0f);
    const ZQRESULT result = waiter.WaitForEvent(ZQLOGINEVENT_AUTHENTICATED, false);
    printf("player: login %s\n", result == 0 ? "done" : "failed");
    fflush(stdout);
    if (result != 0)
        return false;
    CrashReport_OnLogin(mediatorP);
    appP->m_selectedWorld = atoi(player["world"].c_str());
    appP->m_selectedCharacter = atoi(player["character"].c_str());
    return true;
}

int main(int argc, char** argv)
{
    zqsock::SetHostResolver(&HostsFileResolver);
    theApp.InitInstance(argc, argv);
    return theApp.GetExitStatus();
}

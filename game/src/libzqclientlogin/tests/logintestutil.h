// What the login tests share: paths of the source tree, the demo data of the fake servers,
// credentials, the mediator, and pumping the engine as the launcher does.
#pragma once

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "libzqclientlogin/zqloginmediator.h"
#include "libzqtcp/izqtcpengine.h"
#include "peers/authserver/authserver.h"
#include "platform/clock/clock.h"
#include "platform/sockets/zqwinsock.h"

namespace logintest {

inline std::string SourcePath(const std::string& rel)
{
    const char* root = std::getenv("ZQ_SOURCE_DIR");
    return std::string(root ? root : ".") + "/" + rel;
}

// The worlds, accounts and characters of peers/authserver/demo.dat.
inline zqauthpeer::Options DemoData()
{
    zqauthpeer::Options o;
    std::string error;
    zqauthpeer::LoadDataFile(SourcePath("peers/authserver/demo.dat"), o, error);
    return o;
}

// The demo worlds' host names on the margin server's loopback addresses (the order of the data
// file), and dotted addresses as they are.
inline bool DemoHostResolver(const char* name, std::vector<uint32_t>& out)
{
    static const std::pair<const char*, const char*> s_Hosts[] = {
        {"Amberfall", "127.0.0.2"}, {"Brightwater", "127.0.0.3"}, {"Cindermoor", "127.0.0.4"}};
    in_addr a{};
    if (inet_pton(AF_INET, name, &a) == 1)
    {
        out.push_back(a.s_addr);
        return true;
    }
    for (const auto& [host, dotted] : s_Hosts)
        if (std::strcmp(host, name) == 0 && inet_pton(AF_INET, dotted, &a) == 1)
        {
            out.push_back(a.s_addr);
            return true;
        }
    return false;
}

// Puts back what a test against the fake servers changes: the host resolver and the servers'
// addresses and ports.
inline void ResetServerSettings()
{
    zqsock::SetHostResolver(nullptr);
    g_AuthServerDNSNameVar.ResetToDefault();
    g_AuthServerPortVar.ResetToDefault();
    g_MarginServerPortVar.ResetToDefault();
    g_MarginServerDNSSuffixVar.ResetToDefault();
    g_UsePelldockVar.ResetToDefault();
}

inline ZQLoginCredentials Credentials(const char* user, const char* password)
{
    ZQLoginCredentials c{};
    std::snprintf(c.UserName, sizeof c.UserName, "%s", user);
    std::snprintf(c.Password, sizeof c.Password, "%s", password);
    return c;
}

inline CZQLoginMediator& M() { return CZQLoginMediator::Instance(); }

// Runs the engine's completed operations until the condition holds (false when the time ran
// out), sleeping on the queue between pumps; with sleepMs, a slow frame loop instead.
inline bool PumpEngine(IZQTCPEngine& engine, const std::function<bool()>& done, int limitMs, int sleepMs = 0)
{
    const uint64_t until = zqplatform::GetTickCount64() + uint64_t(limitMs);
    while (zqplatform::GetTickCount64() < until)
    {
        if (sleepMs)
            usleep(useconds_t(sleepMs) * 1000);
        engine.RunCompletedOperationQueue();
        if (done())
            return true;
        if (!sleepMs)
            engine.WaitForCompletedOps(20);
    }
    return false;
}

} // namespace logintest

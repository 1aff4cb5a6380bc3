// The launcher's exit step (close the auth and margin links, wait for each close, delete the
// engine, terminate the mediator), timed on the main thread as the launcher runs it:
//   live: a margin session open on the fake margin server, which answers the close at once;
//   silent: an auth link to a server that accepts and never says anything.
// Goals: at most 100 ms against live peers, at most 5.2 s per connection against silent ones.
// Baseline in the same run: a plain POSIX client socket with a reader thread, closed and the
// thread joined. Ratio (live exit step over baseline) last.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "launcher/launcherapp.h"
#include "libzqclientlogin/zqloginmediator.h"
#include "libzqtcp/zqthreadperclienttcpengine.h"
#include "peers/authserver/authserver.h"
#include "peers/marginserver/marginserver.h"
#include "platform/sockets/zqwinsock.h"
#include "bench/common/benchargs.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::time_point since) { return std::chrono::duration<double, std::milli>(Clock::now() - since).count(); }

bool Resolver(const char* nameP, std::vector<uint32_t>& out)
{
    const char* addressP = strcmp(nameP, "Amberfall") == 0 ? "127.0.0.2" : nameP;
    in_addr address{};
    if (inet_pton(AF_INET, addressP, &address) != 1)
        return false;
    out.push_back(address.s_addr);
    return true;
}

// Accepts connections and holds them without reading or answering.
class CSilentServer
{
public:
    bool Start()
    {
        m_Fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (m_Fd < 0 || bind(m_Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_Fd, 16) != 0 ||
            getsockname(m_Fd, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            return false;
        m_Port = ntohs(a.sin_port);
        m_Thread = std::thread([this] {
            for (;;)
            {
                const int fd = accept(m_Fd, nullptr, nullptr);
                if (fd < 0)
                    return;
                m_Held.push_back(fd);
            }
        });
        return true;
    }
    ~CSilentServer()
    {
        shutdown(m_Fd, SHUT_RDWR);
        close(m_Fd);
        if (m_Thread.joinable())
            m_Thread.join();
        for (int fd : m_Held)
            close(fd);
    }
    uint16_t m_Port = 0;

private:
    int m_Fd = -1;
    std::thread m_Thread;
    std::vector<int> m_Held;
};

bool Wait(CZQThreadPerClientTCPEngine& engine, int event)
{
    CZQEvilBlockingLoginObserver waiter(&engine, 10.0f);
    return waiter.WaitForEvent(event, false) == ZQ_OK;
}

// One launcher life up to its exit: engine and mediator, a login, a margin session when asked.
// Returns the exit step's time, or a negative number when the set-up failed.
double ExitStepAfter(bool marginSession, bool silentAuth)
{
    auto* engineP = new CZQThreadPerClientTCPEngine(0);
    CZQLoginMediator& mediator = CZQLoginMediator::Instance();
    g_LauncherEngineP = engineP;
    g_LauncherLoginMediatorP = &mediator;
    if (mediator.Init(engineP) > 0)
        return -1;
    ZQLoginCredentials credentials{};
    snprintf(credentials.UserName, sizeof credentials.UserName, "player");
    snprintf(credentials.Password, sizeof credentials.Password, "secret");
    bool ready = mediator.Login(&credentials) == ZQ_OK;
    if (silentAuth)
        ready = ready && Wait(*engineP, ZQLOGINEVENT_AUTHCONNECTED);
    else
    {
        ready = ready && Wait(*engineP, ZQLOGINEVENT_AUTHENTICATED);
        if (ready && marginSession)
        {
            mediator.ConnectToWorld(0);
            ready = Wait(*engineP, ZQLOGINEVENT_MARGINSESSIONREADY);
        }
    }
    const auto start = Clock::now();
    theApp.StopNetworking();
    const double ms = Ms(start);
    return ready ? ms : -1;
}

// The baseline: a client socket whose reader thread blocks in recv, closed and the thread joined.
double BaselineClose(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return -1;
    std::thread reader([fd] {
        char buffer[256];
        while (recv(fd, buffer, sizeof buffer, 0) > 0)
        {
        }
    });
    const auto start = Clock::now();
    shutdown(fd, SHUT_RDWR);
    reader.join();
    close(fd);
    return Ms(start);
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const zqbench::CBenchArgs args(argc, argv,
        "The launcher's exit step (close the auth and margin links, wait for each close, delete the\n"
        "engine, terminate the mediator), timed on the main thread: against live fake servers (a margin\n"
        "session that the server closes at once) and against a silent server that accepts and never\n"
        "answers. Goals: at most 100 ms live, at most 5.2 s per silent connection. Baseline in the same\n"
        "run: a plain POSIX client socket with a reader thread, closed and the thread joined. The ratio\n"
        "live exit step / baseline is the last line.",
        {});
    zqauthpeer::Options data;
    std::string error;
    if (!zqauthpeer::LoadDataFile(ZQ_SOURCE_DIR "/peers/authserver/demo.dat", data, error))
    {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    zqauthpeer::CAuthServer auth(data);
    if (!auth.Start(ZQ_SOURCE_DIR "/peers/authserver/keys/root_demo_private.pem", 0, error))
    {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    zqmarginpeer::Options marginOptions;
    marginOptions.data = data;
    marginOptions.authPublicKeyPem = auth.GetServerPublicKeyPem();
    marginOptions.listeners = {{"127.0.0.2", {}}};
    zqmarginpeer::CMarginServer margin(marginOptions);
    CSilentServer silent;
    if (!margin.Start(0, error) || !silent.Start())
    {
        fprintf(stderr, "servers: %s\n", error.c_str());
        return 1;
    }
    zqsock::SetHostResolver(&Resolver);
    g_UsePelldockVar.SetValue(0);
    g_MarginServerDNSSuffixVar.SetValue("");
    g_AuthServerDNSNameVar.SetValue("127.0.0.1");
    g_MarginServerPortVar.SetValue(margin.GetPort());

    constexpr int kRounds = 15;
    std::vector<double> live, silentRuns, baseline;
    g_AuthServerPortVar.SetValue(auth.GetPort());
    for (int i = 0; i < kRounds; ++i)
    {
        const double ms = ExitStepAfter(true, false);
        if (ms < 0)
        {
            fprintf(stderr, "live round %d: the session could not be set up\n", i);
            return 1;
        }
        live.push_back(ms);
        baseline.push_back(BaselineClose(silent.m_Port));
    }
    g_AuthServerPortVar.SetValue(silent.m_Port);
    for (int i = 0; i < 3; ++i)
    {
        const double ms = ExitStepAfter(false, true);
        if (ms < 0)
        {
            fprintf(stderr, "silent round %d: the link could not be set up\n", i);
            return 1;
        }
        silentRuns.push_back(ms);
    }
    zqsock::SetHostResolver(nullptr);
    margin.Stop();
    auth.Stop();

    const double liveMax = *std::max_element(live.begin(), live.end());
    const double silentMax = *std::max_element(silentRuns.begin(), silentRuns.end());
    printf("exit step, margin session open on a live server: median %.3f ms, max %.3f ms (goal 100 ms): %s\n",
           Median(live), liveMax, liveMax <= 100 ? "met" : "MISSED");
    printf("exit step, auth link to a silent server: median %.3f ms, max %.3f ms (goal 5200 ms): %s\n",
           Median(silentRuns), silentMax, silentMax <= 5200 ? "met" : "MISSED");
    printf("baseline, POSIX socket closed and its reader joined: median %.3f ms\n", Median(baseline));
    printf("ratio (exit step / baseline): %.1f\n", Median(live) / std::max(Median(baseline), 1e-6));
    return liveMax <= 100 && silentMax <= 5200 ? 0 : 2;
}

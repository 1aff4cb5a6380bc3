// Wall time per operation on the margin side, through the mediator pumped as the launcher pumps
// it, against the fake auth and margin servers on loopback: connect to a world until the session
// is ready (TCP connect, certificate handshake with its RSA challenge, session request), and a
// character load of about 40 KB in parts on a ready session. Baselines in the same run: OpenSSL's
// full TLS 1.3 handshake (openssl s_time -new against s_server) and the same handshake fetching a
// 40 KB file (s_time -new -www against s_server -WWW). Ratios last; the goal is within 2x.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "bench/common/opensslbaseline.h"
#include "libzqclientlogin/zqloginmediator.h"
#include "libzqtcp/zqthreadperclienttcpengine.h"
#include "peers/authserver/authserver.h"
#include "peers/marginserver/marginserver.h"
#include "platform/clock/clock.h"
#include "platform/sockets/zqwinsock.h"
#include "bench/common/benchargs.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool Resolver(const char* name, std::vector<uint32_t>& out)
{
    in_addr a{};
    if (inet_pton(AF_INET, name, &a) != 1 && std::string(name) == "Amberfall")
        inet_pton(AF_INET, "127.0.0.2", &a);
    if (!a.s_addr)
        return false;
    out.push_back(a.s_addr);
    return true;
}

// The game client's part of the UDP session: values and a request taken as sent.
class StandInHook : public IZQClientMarginHook
{
public:
    int OnMarginMessage(uint16_t, CZQPacket*) override { return 0; }
    void GetUDPSessionValues(uint32_t* a, uint32_t* b) override { *a = *b = 0; }
};

class StandInTransport : public IZQClientTransport
{
public:
    int32_t OpenSession(int32_t) override { return 1; }
    void CloseSession(int32_t) override {}
    int32_t RequestSessionOn(int32_t, const CZQIPAddress&, uint32_t, uint32_t, uint32_t) override { return 0; }
    int32_t RequestSession(const CZQIPAddress&, uint32_t, uint32_t, uint32_t) override { return 0; }
    IZQClientTransportInfo* GetInfo() override { return nullptr; }
};

bool PumpUntil(CZQThreadPerClientTCPEngine& engine, const std::function<bool()>& done)
{
    const uint64_t until = zqplatform::GetTickCount64() + 15000;
    while (zqplatform::GetTickCount64() < until)
    {
        engine.RunCompletedOperationQueue();
        if (done())
            return true;
        engine.WaitForCompletedOps(20);
    }
    return false;
}

// Milliseconds of wall time per connection of openssl s_time (extra: "-www /file" or ""); -1
// when OpenSSL is not there. The server serves the files of dir.
double OpenSslMs(const fs::path& dir, const std::string& extra)
{
    zqbench::TlsFigures figures;
    return zqbench::OpenSslTime(dir, "-new " + extra, figures) ? figures.wallMs : -1;
}

} // namespace

int main(int argc, char** argv)
{
    const zqbench::CBenchArgs args(argc, argv,
        "Wall time per operation on the margin side, through the mediator pumped as the launcher pumps it,\n"
        "against the fake auth and margin servers on loopback: connect to a world until the session is\n"
        "ready (TCP connect, certificate handshake, session request), and a character load of about\n"
        "40 KB on a ready session. Baselines in the same run: OpenSSL's full TLS 1.3 handshake (openssl\n"
        "s_time -new against s_server) and the same handshake fetching a 40 KB file (s_time -new -www).\n"
        "The ratios are the last lines; the goal is within 2x.",
        {{"COUNT", nullptr, "operations of each kind (default 50)"}});
    const int count = static_cast<int>(args.Integer("COUNT", 50, 1));
    const fs::path dir = fs::temp_directory_path() / ("zqbench_margin_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::current_path(dir);

    zqauthpeer::Options data;
    std::string error;
    if (!zqauthpeer::LoadDataFile(std::string(ZQ_SOURCE_DIR) + "/peers/authserver/demo.dat", data, error))
    {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    zqauthpeer::CAuthServer auth(data);
    if (!auth.Start(std::string(ZQ_SOURCE_DIR) + "/peers/authserver/keys/root_demo_private.pem", 0, error))
    {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    zqmarginpeer::Options marginOptions;
    marginOptions.data = data;
    marginOptions.authPublicKeyPem = auth.GetServerPublicKeyPem();
    marginOptions.listeners = {{"127.0.0.2", {}}};
    marginOptions.udpReplyStatus = 0;
    zqmarginpeer::CMarginServer margin(marginOptions);
    if (!margin.Start(0, error))
    {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    zqsock::SetHostResolver(&Resolver);
    g_AuthServerDNSNameVar.SetValue("127.0.0.1");
    g_AuthServerPortVar.SetValue(auth.GetPort());
    g_MarginServerPortVar.SetValue(margin.GetPort());
    g_MarginServerDNSSuffixVar.SetValue("");
    g_UsePelldockVar.SetValue(0);

    CZQThreadPerClientTCPEngine engine(0);
    CZQLoginMediator& m = CZQLoginMediator::Instance();
    m.Init(&engine);
    ZQLoginCredentials c{};
    std::snprintf(c.UserName, sizeof c.UserName, "player");
    std::snprintf(c.Password, sizeof c.Password, "secret");
    m.Login(&c);
    if (!PumpUntil(engine, [&] { return !m.IsRequestPending() && !m.GetAuthConnection(); }) ||
        m.GetCurrentStateId() != ZQLOGINSTATE_AUTHENTICATED)
    {
        std::fprintf(stderr, "the login failed\n");
        return 1;
    }
    StandInHook hook;
    StandInHook* holder[1] = {&hook};
    StandInTransport transport;
    m.SetClientHooks(holder, &transport, nullptr);

    auto closed = [&] { return !m.HasMarginConnection(); };
    // Connect to a ready session, then close: each round a new link and handshake.
    double connectMs = 0;
    for (int i = 0; i < count; ++i)
    {
        const auto t0 = Clock::now();
        m.ConnectToWorld(0);
        if (!PumpUntil(engine, [&] { return !m.IsRequestPending(); }) || !m.IsMarginSessionReady())
        {
            std::fprintf(stderr, "connect %d failed\n", i);
            return 1;
        }
        connectMs += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        m.DisconnectMarginServer();
        PumpUntil(engine, closed);
    }
    connectMs /= count;

    // Loads on a ready session: the request, the parts, the UDP session (which closes the link).
    double loadMs = 0;
    size_t bytes = 0;
    for (int i = 0; i < count; ++i)
    {
        m.ConnectToWorld(0);
        PumpUntil(engine, [&] { return !m.IsRequestPending(); });
        ZQLoadCharacterParams params{};
        params.CharacterIndex = 0;
        const auto t0 = Clock::now();
        m.LoadCharacter(&params);
        if (!PumpUntil(engine, [&] { return m.GetCurrentStateId() == ZQLOGINSTATE_READYTOPLAY || !m.IsRequestPending(); }) ||
            m.GetCurrentStateId() != ZQLOGINSTATE_READYTOPLAY)
        {
            std::fprintf(stderr, "load %d failed\n", i);
            return 1;
        }
        loadMs += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        bytes = margin.GetObserved().characterBytesSent;
        PumpUntil(engine, closed);
    }
    loadMs /= count;

    // The same number of bytes as a file for s_server -WWW.
    {
        std::ofstream file(dir / "character.bin", std::ios::binary);
        std::string body(bytes, 'c');
        file << body;
    }
    const double tlsMs = OpenSslMs(dir, "");
    const double fetchMs = OpenSslMs(dir, "-www /character.bin");

    std::printf("connect to a ready margin session: %.3f ms\n", connectMs);
    std::printf("character load of %zu bytes on a ready session: %.3f ms\n", bytes, loadMs);
    if (tlsMs > 0)
        std::printf("openssl s_time -new (TLS 1.3 handshake): %.3f ms; ratio %.2f\n", tlsMs, connectMs / tlsMs);
    else
        std::printf("baseline: openssl s_server/s_time not available\n");
    if (fetchMs > 0)
        std::printf("openssl s_time -new -www (%zu bytes): %.3f ms; ratio %.2f\n", bytes, fetchMs, loadMs / fetchMs);

    m.Logout();
    PumpUntil(engine, [&] { return !m.GetAuthConnection() && !m.HasMarginConnection(); });
    m.SetClientHooks(nullptr, nullptr, nullptr);
    m.Term();
    margin.Stop();
    auth.Stop();
    zqsock::SetHostResolver(nullptr);
    fs::current_path("/");
    fs::remove_all(dir);
    return 0;
}

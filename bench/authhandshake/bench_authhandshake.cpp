// Times the client's side of a login (wall time and this process's CPU time per login) against
// zq_authserver running as a separate program: the auth agent's handshake, and the whole login
// through the mediator from connect to the lists, each cold (no pubkey.dat, a fresh agent) and
// warm (the key held). The baselines are OpenSSL's TLS 1.3 handshakes on loopback in the same run:
// openssl s_time -new (full) and -reuse (resumed) against openssl s_server, its wall time measured
// here around the program. Also the CPU a blocking login wait of 10 s takes while nothing arrives.
// The logins and the handshakes take turns in five rounds (which goes first alternates); the
// figures are medians and each ratio is the median of the rounds' own ratios. Ratio last.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/common/opensslbaseline.h"
#include "libzqauth/zqauthagent.h"
#include "libzqclientlogin/zqloginmediator.h"
#include "platform/clock/clock.h"
#include "platform/testing/tempfolder.h"
#include "libzqauth/zqcertconnection.h"
#include "libzqbase/consolevar.h"
#include "libzqnet/zqipaddress.h"
#include "libzqtcp/zqtcpoperation.h"
#include "libzqtcp/zqthreadperclienttcpengine.h"
#include "bench/common/benchargs.h"
#include "bench/common/loadaverage.h"
#include "bench/common/pairedrounds.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs the login server as a child process and drives two kinds of client against it from this
// process. Run lets each Link feed an auth agent from connection callbacks while the calling
// thread sleeps; RunMediator drives the process-wide mediator and pumps its engine by hand. Both
// leave averages per login in Figures. The rounds in main append one entry per round to parallel
// vectors, so equal indexes mean the same round when ratios are formed. The current directory has
// to be the scratch folder while logins run, because the key cache and the account data are named
// by relative path.
double CpuSeconds()
{
    rusage u{};
    // RUSAGE_SELF sums all threads of this process, so the engine's threads are counted, while the
    // server and the openssl programs are not, being processes of their own.
    getrusage(RUSAGE_SELF, &u);
    // The two microsecond parts may add up to more than a second, which does no harm in floating
    // point: 1 s + 0 s and 700000 us + 600000 us give 2.3.
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double UserSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) / 1e6;
}

// Serves in two roles: as a result it holds averages per login, as harness it holds a running
// total to subtract before the division. medianOf fills it by position, so the order wall, cpu,
// user must stay.
struct Figures
{
    double wallMs = 0;
    double cpuMs = 0;   // user and system
    double userMs = 0;  // user alone
};

// Makes the next login cold by removing the key cache. The removal is the benchmark's work, not
// the login's: its time is added to harness and taken off the login's figures.
void ForgetKeyCache(Figures& harness)
{
    const double cpu0 = CpuSeconds(), user0 = UserSeconds();
    const auto t0 = Clock::now();
    // The relative name resolves in the scratch folder that main made current. A file that does
    // not exist is no error for fs::remove, so the very first cold login passes here too.
    fs::remove("pubkey.dat");
    // Added rather than assigned, since one harness collects the removals of all the logins in a
    // timed loop.
    harness.wallMs += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    harness.cpuMs += (CpuSeconds() - cpu0) * 1000;
    harness.userMs += (UserSeconds() - user0) * 1000;
}

// A connection that carries one handshake. The callbacks start the agent once connected and pass
// it the packets; the first final result, or a close, wakes the thread blocked in Wait. Result and
// flag are shared between the two sides and so are touched only under the mutex.
class Link : public CZQCertClientConnection
{
public:
    Link(IZQTCPEngine* engineP, CZQAuthAgent& agent) : CZQCertClientConnection(engineP), m_Agent(agent)
    {
        SetHeaderless(true, nullptr);
    }
    bool OnOperationCompleted(CZQTCPOperation* opP) override
    {
        // The agent may start only on a connection that is up. A connect that fails starts
        // nothing, so Wait then ends through a close or its time limit, with -1 either way.
        if (opP->GetType() == OPTYPE_CONNECT && opP->GetResult() == ZQ_OK)
            m_Agent.Start("player", "secret", 1, 1, nullptr, nullptr, this, nullptr);
        else if (opP->GetType() == OPTYPE_CLOSE)
            Finish(-1);
        return CZQCertClientConnection::OnOperationCompleted(opP);
    }
    bool Dispatch(CZQPacket* packetP) override
    {
        // The base class sees each packet first, and only what it does not take reaches the agent.
        if (CZQCertClientConnection::Dispatch(packetP))
            return true;
        int r = m_Agent.HandleMessage(packetP);
        // Anything but "continue" is final, refusals included; Run tells them apart by comparing
        // with ZQAUTHAGENT_ACCEPTED.
        if (r != ZQAUTHAGENT_CONTINUE)
            Finish(r);
        return true;
    }
    int Wait()
    {
        std::unique_lock<std::mutex> g(m_Mutex);
        // The predicate covers a handshake that finished before the wait began as well as spurious
        // wakeups. After 20 s without a result the initial -1 is returned.
        m_Cv.wait_for(g, std::chrono::seconds(20), [&] { return m_Done; });
        return m_Result;
    }

private:
    void Finish(int r)
    {
        std::lock_guard<std::mutex> g(m_Mutex);
        // The first result stands. A close that follows an accepted login calls Finish(-1), which
        // must not turn the success into a failure.
        if (!m_Done)
            m_Result = r;
        m_Done = true;
        m_Cv.notify_all();
    }
    CZQAuthAgent& m_Agent;
    std::mutex m_Mutex;
    std::condition_variable m_Cv;
    bool m_Done = false;
    int m_Result = -1;
};

// Logs in `count` times; cold logins start from no key cache and a new agent.
bool Run(IZQTCPEngine* engineP, uint16_t port, int count, bool cold, Figures& out,
         std::vector<std::unique_ptr<Link>>& keep)
{
    std::unique_ptr<CZQAuthAgent> agentP = std::make_unique<CZQAuthAgent>();
    if (!cold)
    {
        // Take the key once before timing.
        keep.push_back(std::make_unique<Link>(engineP, *agentP));
        keep.back()->Connect(CZQIPAddress(htonl(INADDR_LOOPBACK), port));
        if (keep.back()->Wait() != ZQAUTHAGENT_ACCEPTED)
            return false;
    }
    Figures harness;
    // Read after the warm run's key fetch, so that login is in none of the figures.
    double cpu0 = CpuSeconds(), user0 = UserSeconds();
    auto t0 = Clock::now();
    for (int i = 0; i < count; ++i)
    {
        if (cold)
        {
            ForgetKeyCache(harness);
            // Removing the file alone would not make the login cold, as an agent that has logged
            // in before may hold the key in memory. Making the new agent counts as part of the
            // login.
            agentP = std::make_unique<CZQAuthAgent>();
        }
        keep.push_back(std::make_unique<Link>(engineP, *agentP));
        keep.back()->Connect(CZQIPAddress(htonl(INADDR_LOOPBACK), port));
        // One failed login voids the whole run: out is left as it was and main drops the round.
        if (keep.back()->Wait() != ZQAUTHAGENT_ACCEPTED)
            return false;
    }
    // For example, 8 cold logins in 41 ms, of which 1 ms went on removing the cache, give (41 - 1)
    // / 8 = 5 ms each. In a warm run harness stays zero.
    out.wallMs = (std::chrono::duration<double, std::milli>(Clock::now() - t0).count() - harness.wallMs) / count;
    // The clock readings are in seconds and harness is already in milliseconds, hence the factor
    // on the first term alone.
    out.cpuMs = ((CpuSeconds() - cpu0) * 1000 - harness.cpuMs) / count;
    out.userMs = ((UserSeconds() - user0) * 1000 - harness.userMs) / count;
    return true;
}

// Whole logins through the mediator, connect to lists; cold ones start a fresh session (Term and
// Init) without the key cache.
bool RunMediator(uint16_t port, int count, bool cold, Figures& out)
{
    // These settings are process-wide and are not put back on return.
    g_AuthServerDNSNameVar.SetValue("127.0.0.1");
    g_AuthServerPortVar.SetValue(port);
    g_UsePelldockVar.SetValue(0);
    CZQLoginMediator& mediator = CZQLoginMediator::Instance();
    // Made with 0 where the engine for Run gets 1: here this thread runs the completed operations
    // itself in pumpUntil, while Run only waits for Link's callbacks.
    std::unique_ptr<CZQThreadPerClientTCPEngine> engineP = std::make_unique<CZQThreadPerClientTCPEngine>(0);
    // Written by the observer's callback through userP and polled by pumpUntil.
    struct Seen
    {
        bool done = false;
        bool failed = false;
    } seen;
    CZQLoginObserver_PassThrough observer(
        engineP.get(),
        [](int isError, int event, int, void* userP) {
            Seen& s = *static_cast<Seen*>(userP);
            // An error sets done as well, so the wait ends at once instead of running into its
            // time limit. Events other than the authenticated one are ignored.
            if (isError)
                s.failed = s.done = true;
            else if (event == ZQLOGINEVENT_AUTHENTICATED)
                s.done = true;
        },
        &seen);
    // Drives the engine until the condition holds or 20 s have passed. Without these calls nothing
    // here would run the completed operations, and the observer would wait in vain.
    auto pumpUntil = [&](const std::function<bool()>& done) {
        const uint64_t until = zqplatform::GetTickCount64() + 20000;
        while (!done() && zqplatform::GetTickCount64() < until)
        {
            engineP->RunCompletedOperationQueue();
            // Checked again because the operations just run may have met the condition; waiting
            // for another one would then add idle time to the login.
            if (!done())
                engineP->WaitForCompletedOps(20);
        }
        // Evaluated once more, so a condition met by the last pass counts even if the deadline has
        // gone by.
        return done();
    };
    Figures harness;
    auto login = [&]() {
        // A warm run also comes through here while the mediator is not initialized, which is why
        // its first login is made before the timing starts.
        if (cold || !mediator.IsInitialized())
        {
            // Only the removal of the cache is taken off the figures; the Term and Init that
            // follow count towards a cold login.
            ForgetKeyCache(harness);
            mediator.Term();
            if (ZQ_FAILED(mediator.Init(engineP.get())))
                return false;
            mediator.AddObserver(&observer);
        }
        else
            mediator.Logout();
        // Cleared before Login, or the flag left by the previous login would end the wait at once.
        // Assigned in place, because the observer holds the address of this object.
        seen = Seen();
        ZQLoginCredentials credentials{};
        std::snprintf(credentials.UserName, sizeof credentials.UserName, "player");
        std::snprintf(credentials.Password, sizeof credentials.Password, "secret");
        if (ZQ_FAILED(mediator.Login(&credentials)))
            return false;
        // Two ways to fail: the time limit passes with done still false, or an error event sets
        // failed.
        const bool ok = pumpUntil([&] { return seen.done; }) && !seen.failed;
        // The server closes after its reply; the close is not part of the login.
        ok && pumpUntil([&] { return !mediator.GetAuthConnection(); });
        // Authentication alone decides the result; a connection that is slow to close does not
        // make the login a failure.
        return ok;
    };
    // For a cold run the short circuit skips the extra login and ok starts out true.
    bool ok = cold || login();  // warm: take the key once before timing
    // The login before timing may have added its cache removal here. Left in, that time would be
    // subtracted from a loop that never contained it.
    harness = Figures();
    const double cpu0 = CpuSeconds(), user0 = UserSeconds();
    const auto t0 = Clock::now();
    for (int i = 0; ok && i < count; ++i)
        ok = login();
    out.wallMs = (std::chrono::duration<double, std::milli>(Clock::now() - t0).count() - harness.wallMs) / count;
    out.cpuMs = ((CpuSeconds() - cpu0) * 1000 - harness.cpuMs) / count;
    out.userMs = ((UserSeconds() - user0) * 1000 - harness.userMs) / count;
    mediator.Logout();
    pumpUntil([&] { return !mediator.GetAuthConnection(); });
    // The mediator is a singleton that lives on, while observer and seen are locals of this
    // function, so the observer has to be taken out before returning.
    mediator.RemoveObserver(&observer);
    engineP.reset();
    mediator.Term();
    return ok;
}

// Share of one core that a blocking login wait uses while nothing arrives.
double BlockingWaitCpuShare(double seconds)
{
    CZQLoginMediator& mediator = CZQLoginMediator::Instance();
    std::unique_ptr<CZQThreadPerClientTCPEngine> engineP = std::make_unique<CZQThreadPerClientTCPEngine>(0);
    g_AuthServerDNSNameVar.SetValue("127.0.0.1");
    mediator.Init(engineP.get());
    CZQEvilBlockingLoginObserver waiter(engineP.get(), float(seconds));
    const double cpu0 = CpuSeconds();
    const auto t0 = Clock::now();
    // No login was started, so no authentication event is due and the wait is expected to last for
    // the time given to the observer.
    waiter.WaitForEvent(ZQLOGINEVENT_AUTHENTICATED, false);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = CpuSeconds() - cpu0;
    engineP.reset();
    mediator.Term();
    // For example, 0.2 s of processor time over 10 s gives 0.02, printed as 2%. The numerator
    // covers all threads of the process.
    return wall > 0 ? cpu / wall : 0;
}

} // namespace

int main(int argc, char** argv)
{
    const zqbench::CBenchArgs args(argc, argv,
        "The client's side of a login against zq_authserver running as a separate program: the auth\n"
        "agent's handshake and the whole login through the mediator from connect to the lists, each cold\n"
        "(no pubkey.dat, a fresh agent) and warm (the key held); wall time and this process's processor\n"
        "time per login, and the processor time a blocking login wait of 10 s takes while nothing arrives.\n"
        "Baseline in the same run: OpenSSL's TLS 1.3 handshakes on loopback (openssl s_time -new, full,\n"
        "and -reuse, resumed, against openssl s_server; its wall time measured here around the program,\n"
        "less the program's own start). The sides take turns in paired rounds, which goes first\n"
        "alternating; each ratio is the median of the rounds' own ratios. The ratio is the last line.",
        {{"--cold-logins", "N", "only N cold logins through the mediator, timed alone (for a profiler); "
                                 "no baseline"},
         {"--rounds", "N", "paired rounds (default 5)"},
         {"--quick", nullptr, "a short run that only shows the output's form: 2 cold and 4 warm logins a round, "
                              "a blocking wait of 1 s"}});
    // Stays 0 when the option is absent, which selects the paired rounds below.
    const int profileLogins = static_cast<int>(args.Integer("--cold-logins", 0, 1));
    const int kRounds = static_cast<int>(args.Integer("--rounds", 5, 1));
    const bool quick = args.Has("--quick");
    const int coldCount = quick ? 2 : 8, warmCount = quick ? 4 : 20;
    // The accounts, the key files and the certificate; removed on every way out.
    const zqtesting::CTempFolder scratch("zq_authbench");
    if (scratch.Path().empty())
        return 1;
    const fs::path dir = scratch.Path();
    // Done before the fork so the server inherits the directory and finds accounts.dat by its bare
    // name.
    fs::current_path(dir);
    {
        // The inner block closes the file, and so flushes it, before the server is started to read
        // it.
        std::ofstream data("accounts.dat");
        // The account must match the "player" and "secret" that Link and RunMediator log in with.
        data << "world 1 Amberfall 1 1 100 0 0 2\naccount player secret\ncharacter player Aldric 1001 1 1\n";
    }
    // The first pipe is the server's stdin, whose end tells it to stop; the second is its stdout,
    // from which the port is read.
    int toServer[2], fromServer[2];
    if (pipe(toServer) != 0 || pipe(fromServer) != 0)
        return 1;
    pid_t server = fork();
    if (server == 0)
    {
        dup2(toServer[0], 0);
        dup2(fromServer[1], 1);
        // The child has to drop its own copy of the write end. While it held one, its stdin would
        // never reach end of file and it would not stop when the parent closes the pipe.
        close(toServer[1]);
        close(fromServer[0]);
        std::string root = std::string(ZQ_SOURCE_DIR) + "/peers/authserver/keys/root_demo_private.pem";
        execl(ZQ_AUTHSERVER_PATH, "zq_authserver", "--root", root.c_str(), "--data", "accounts.dat",
              "--until-stdin-closes", static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit leaves out the exit handlers and the flushing of
        // stdio buffers copied from the parent.
        _exit(127);
    }
    close(toServer[0]);
    // With the parent's copy of the write end closed, a server that dies early gives end of file
    // here; otherwise the fscanf below would block forever.
    close(fromServer[1]);
    FILE* serverOut = fdopen(fromServer[0], "r");
    unsigned port = 0;
    // Blocks until the server has printed its line; "port 40123", for instance, gives 40123.
    if (!serverOut || fscanf(serverOut, "port %u", &port) != 1)
    {
        std::fprintf(stderr, "zq_authserver did not start\n");
        close(toServer[1]);
        waitpid(server, nullptr, 0);
        fs::current_path("/");
        return 1;
    }

    Figures cold, warm, loginCold, loginWarm;
    zqbench::TlsFigures tls, tlsReuse;
    bool ok;
    if (profileLogins > 0)
    {
        ok = RunMediator(uint16_t(port), profileLogins, true, loginCold);
        // Closing the pipe comes first, since it is what makes the server exit; waitpid before it
        // would wait without end.
        close(toServer[1]);
        waitpid(server, nullptr, 0);
        // Leaves the scratch folder before its owner removes it on return.
        fs::current_path("/");
        std::printf("%d cold logins via the mediator: wall %.3f ms, cpu %.3f ms each\n", profileLogins,
                    loginCold.wallMs, loginCold.cpuMs);
        return ok ? 0 : 1;
    }
    // Rounds: our logins and OpenSSL's handshakes take turns, so a change of load falls on both.
    std::vector<Figures> colds, warms, loginColds, loginWarms;
    std::vector<zqbench::TlsFigures> tlss, tlsReuses;
    // Once false it stays false and later rounds skip openssl. The TLS vectors then hold an
    // unbroken run of the first rounds, so their indexes still match those of the logins.
    bool haveTls = true;
    ok = true;
    for (int round = 0; ok && round < kRounds; ++round)
    {
        auto ours = [&] {
            Figures c, w, lc, lw;
            {
                // The engine goes before the connections it may still be dispatching to.
                std::vector<std::unique_ptr<Link>> links;
                CZQThreadPerClientTCPEngine engine(1);
                if (!Run(&engine, uint16_t(port), coldCount, true, c, links) ||
                    !Run(&engine, uint16_t(port), warmCount, false, w, links))
                    return false;
            }
            // The engine used by Run is already destroyed here, so its threads add nothing to the
            // processor time measured for the mediator.
            if (!RunMediator(uint16_t(port), coldCount, true, lc) || !RunMediator(uint16_t(port), warmCount, false, lw))
                return false;
            // Stored only after all four runs have succeeded, which keeps the four vectors the
            // same length.
            colds.push_back(c);
            warms.push_back(w);
            loginColds.push_back(lc);
            loginWarms.push_back(lw);
            return true;
        };
        auto baseline = [&] {
            zqbench::TlsFigures full, resumed;
            // Both kinds must succeed before either is stored, so the full and the resumed figures
            // stay in step.
            if (haveTls && zqbench::OpenSslTime(dir, "-new", full, 1) && zqbench::OpenSslTime(dir, "-reuse", resumed, 1))
            {
                tlss.push_back(full);
                tlsReuses.push_back(resumed);
            }
            else
                haveTls = false;
            // True even without openssl: a missing baseline must not stop the rounds, as the login
            // figures are worth printing alone.
            return true;
        };
        ok = zqbench::TakeTurns(round, ours, baseline);
    }
    close(toServer[1]);
    waitpid(server, nullptr, 0);
    if (!ok)
    {
        std::fprintf(stderr, "a login failed\n");
        return 1;
    }
    const double waitSeconds = quick ? 1.0 : 10.0;
    // The server has already been stopped; this measurement starts no login and does not need it.
    const double waitShare = BlockingWaitCpuShare(waitSeconds);
    fs::current_path("/");
    // Each column gets its own median, so the three numbers of a row may come from different
    // rounds.
    auto medianOf = [](const std::vector<Figures>& v) {
        std::vector<double> wall, cpu, user;
        for (const Figures& f : v)
        {
            wall.push_back(f.wallMs);
            cpu.push_back(f.cpuMs);
            user.push_back(f.userMs);
        }
        return Figures{zqbench::Median(wall), zqbench::Median(cpu), zqbench::Median(user)};
    };
    auto tlsMedian = [](const std::vector<zqbench::TlsFigures>& v) {
        std::vector<double> wall, cpu, user;
        for (const zqbench::TlsFigures& f : v)
        {
            wall.push_back(f.wallMs);
            cpu.push_back(f.cpuMs);
            user.push_back(f.userMs);
        }
        return zqbench::TlsFigures{zqbench::Median(wall), zqbench::Median(cpu), zqbench::Median(user)};
    };
    // Each round's ratio of one of our figures to one of OpenSSL's, and their median.
    auto paired = [&](const std::vector<Figures>& ours, const std::vector<zqbench::TlsFigures>& tls,
                      double Figures::*mine, double zqbench::TlsFigures::*theirs) {
        zqbench::CPairedRounds rounds;
        // Stops at the shorter vector, as there may be fewer baseline rounds. With rounds of 10/5,
        // 30/10 and 12/3 the ratios are 2, 3 and 4 and their median is 3, whereas dividing the
        // medians, 12/5, would give 2.4. The ratios therefore need not agree with the rows printed
        // above them.
        for (size_t i = 0; i < ours.size() && i < tls.size(); ++i)
            rounds.Add(ours[i].*mine, tls[i].*theirs);
        return rounds;
    };
    cold = medianOf(colds);
    warm = medianOf(warms);
    loginCold = medianOf(loginColds);
    loginWarm = medianOf(loginWarms);
    tls = tlsMedian(tlss);
    tlsReuse = tlsMedian(tlsReuses);

    // cpu: user and system time; user: user time alone (what s_time itself reports).
    std::printf("%-40s %10s %10s %10s\n", "handshake", "wall ms", "cpu ms", "user ms");
    auto row = [](const char* name, const Figures& f) {
        std::printf("%-40s %10.3f %10.3f %10.3f\n", name, f.wallMs, f.cpuMs, f.userMs);
    };
    row("auth login, cold (key fetched, checked)", cold);
    row("auth login, warm (key held)", warm);
    row("full login via mediator, cold", loginCold);
    row("full login via mediator, warm", loginWarm);
    // The goal is only printed; missing it does not change the exit code.
    std::printf("blocking login wait of %.0f s: %.2f%% of a core (goal: under 5%%)\n", waitSeconds, waitShare * 100);
    // Ends with success after the login figures, since every ratio below needs the baseline.
    if (!haveTls)
    {
        std::printf("baseline: openssl s_server/s_time not available\n");
        return 0;
    }
    std::printf("%-40s %10.3f %10.3f %10.3f\n", "baseline: openssl TLS 1.3 full handshake", tls.wallMs, tls.cpuMs,
                tls.userMs);
    std::printf("%-40s %10.3f %10.3f %10.3f\n", "baseline: openssl TLS 1.3 resumed", tlsReuse.wallMs, tlsReuse.cpuMs,
                tlsReuse.userMs);
    std::string baselineRuns;
    for (const zqbench::TlsFigures& f : tlss)
    {
        char buffer[64];
        // Builds a list such as "1200 in 1.050, 1180 in 1.047", with the separator left out before
        // the first entry.
        std::snprintf(buffer, sizeof buffer, "%s%ld in %.3f", baselineRuns.empty() ? "" : ", ", f.connections,
                      f.wallSeconds);
        baselineRuns += buffer;
    }
    std::printf("baseline timed from outside, each round's full handshakes in wall seconds: %s\n",
                baselineRuns.c_str());
    std::printf("load average %s; %d rounds, our logins and the handshakes taking turns; figures are medians, ratios "
                "medians of the rounds' ratios\n",
                zqbench::LoadAverage().c_str(), kRounds);
    using F = Figures;
    using T = zqbench::TlsFigures;
    std::printf("auth cold/full wall %.2f cpu %.2f; auth warm/full wall %.2f cpu %.2f\n",
                paired(colds, tlss, &F::wallMs, &T::wallMs).MedianRatio(),
                paired(colds, tlss, &F::cpuMs, &T::cpuMs).MedianRatio(),
                paired(warms, tlss, &F::wallMs, &T::wallMs).MedianRatio(),
                paired(warms, tlss, &F::cpuMs, &T::cpuMs).MedianRatio());
    // The warm login is set against the resumed handshake, both relying on something kept from
    // earlier, while the agent's warm handshake above is set against the full one.
    std::printf("login cold/full wall %.2f cpu %.2f user %.2f; login warm/resumed wall %.2f cpu %.2f\n",
                paired(loginColds, tlss, &F::wallMs, &T::wallMs).MedianRatio(),
                paired(loginColds, tlss, &F::cpuMs, &T::cpuMs).MedianRatio(),
                paired(loginColds, tlss, &F::userMs, &T::userMs).MedianRatio(),
                paired(loginWarms, tlsReuses, &F::wallMs, &T::wallMs).MedianRatio(),
                paired(loginWarms, tlsReuses, &F::cpuMs, &T::cpuMs).MedianRatio());
    // The same pairing as the first figure of the line above, kept as an object so that the
    // rounds' separate ratios can be shown beside their median.
    const zqbench::CPairedRounds last = paired(loginColds, tlss, &F::wallMs, &T::wallMs);
    std::printf("each round's cold login / full handshake, wall: %s\n", last.RatiosText().c_str());
    std::printf("ratio (cold login / TLS 1.3 full handshake, wall time, median of paired rounds): %.2f\n",
                last.MedianRatio());
    return 0;
}

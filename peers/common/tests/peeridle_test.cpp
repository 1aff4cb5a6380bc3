// The peers' programs started as a script or a service manager starts them, standard input at
// end of file: they sleep until a client, a timer of their own or a signal comes (no thread of
// theirs wakes to look at a flag or a socket), and still serve; with --until-stdin-closes they
// end when standard input does.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string Env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

// A peer program with standard input on /dev/null and its output read for "port N".
class CPeer
{
public:
    ~CPeer() { Stop(); }
    bool Start(const std::vector<std::string>& words)
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return false;
        m_pid = ::fork();
        if (m_pid == 0) {
            int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::dup2(out[1], 1);
            std::vector<char*> argv;
            for (const std::string& w : words)
                argv.push_back(const_cast<char*>(w.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        m_out = out[0];
        return m_pid > 0;
    }
    // The first line "port N", within a bound.
    int ReadPort()
    {
        std::string text;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end && text.find('\n') == std::string::npos) {
            pollfd p{m_out, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0)
                continue;
            char b[256];
            const ssize_t n = ::read(m_out, b, sizeof b);
            if (n <= 0)
                break;
            text.append(b, size_t(n));
        }
        int port = 0;
        return std::sscanf(text.c_str(), "port %d", &port) == 1 ? port : 0;
    }
    // User and system time in seconds, from /proc.
    double CpuSeconds() const
    {
        std::ifstream in("/proc/" + std::to_string(m_pid) + "/stat");
        std::string line;
        std::getline(in, line);
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string f;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> f; ++i) {
            if (i == 14)
                utime = std::strtoull(f.c_str(), nullptr, 10);
            if (i == 15)
                stime = std::strtoull(f.c_str(), nullptr, 10);
        }
        return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
    }
    // Times the program's threads were switched out, summed over every thread it has now: each
    // wake-up of a sleeping thread ends in one.
    long long ContextSwitches() const
    {
        long long total = 0;
        const std::string tasks = "/proc/" + std::to_string(m_pid) + "/task";
        DIR* dirP = ::opendir(tasks.c_str());
        if (!dirP)
            return -1;
        std::vector<long> ids;
        while (dirent* entryP = ::readdir(dirP))
            if (entryP->d_name[0] != '.')
                ids.push_back(std::strtol(entryP->d_name, nullptr, 10));
        ::closedir(dirP);
        std::sort(ids.begin(), ids.end());
#if defined(__SANITIZE_THREAD__)
        // The thread sanitizer's runtime starts a thread of its own before the program's first,
        // which wakes ten times a second; the peers are built with the same sanitizer as this test.
        if (ids.size() > 1)
            ids.erase(ids.begin() + 1);
#endif
        for (long id : ids) {
            std::ifstream in(tasks + "/" + std::to_string(id) + "/status");
            std::string line;
            while (std::getline(in, line))
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                    total += std::strtoll(line.c_str() + line.find(':') + 1, nullptr, 10);
        }
        return total;
    }
    bool IsRunning()
    {
        int status;
        return m_pid > 0 && ::waitpid(m_pid, &status, WNOHANG) == 0;
    }
    // Waits for the end within the bound; the exit status, or -1.
    int WaitExit(int seconds)
    {
        for (int i = 0; i < seconds * 20; ++i) {
            int status;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }
    void Stop()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
        if (m_out >= 0)
            ::close(m_out);
        m_out = -1;
    }
    pid_t GetPid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_out = -1;
};

bool Connects(const char* address, int port)
{
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = inet_addr(address);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// An HTTP request that gets a status line back.
bool AnswersHttp(int port)
{
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    bool ok = false;
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const std::string request = "POST /cgi-bin/crashdumpupload.py HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
        if (::send(s, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
            pollfd p{s, POLLIN, 0};
            char b[16] = {};
            ok = ::poll(&p, 1, 20000) > 0 && ::recv(s, b, 8, 0) == 8 && std::string(b, 5) == "HTTP/";
        }
    }
    ::close(s);
    return ok;
}

struct SPeerCase
{
    const char* m_name;
    std::vector<std::string> m_words;
    const char* m_serveAddress; // where a client connects (the margin server's first world)
    enum { TCP, HTTP, NONE } m_serve; // NONE: its own test logs in over UDP
};

class PeerIdleTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = fs::temp_directory_path() / ("zqpeeridle_" + std::to_string(::getpid()));
        fs::create_directories(m_dir);
        const std::string bin = Env("ZQ_BINARY_DIR") + "/peers/";
        const std::string src = Env("ZQ_SOURCE_DIR") + "/peers/authserver/";
        const std::string key = (m_dir / "auth_public.pem").string();
        const std::vector<std::string> auth = {bin + "authserver/zq_authserver", "--root",
                                               src + "keys/root_demo_private.pem", "--data", src + "demo.dat",
                                               "--public-key-out", key};
        m_cases = {
            {"zq_authserver", auth, "127.0.0.1", SPeerCase::TCP},
            {"zq_marginserver",
             {bin + "marginserver/zq_marginserver", "--data", src + "demo.dat", "--auth-key", key},
             "127.0.0.2",
             SPeerCase::TCP},
            {"zq_crashserver", {bin + "crashserver/zq_crashserver"}, "127.0.0.1", SPeerCase::HTTP},
            // Its login over the reliable-UDP transport, after the same rest, is
            // OperatorServerProgram.ServesALoginOverLoopback.
            {"zq_operatorserver", {bin + "operatorserver/zq_operatorserver", "--account", "alice", "secret"},
             "127.0.0.1",
             SPeerCase::NONE},
        };
        // The margin server needs the auth server's public key.
        CPeer keyMaker;
        ASSERT_TRUE(keyMaker.Start(auth));
        ASSERT_GT(keyMaker.ReadPort(), 0);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    fs::path m_dir;
    std::vector<SPeerCase> m_cases;
};

} // namespace

TEST_F(PeerIdleTest, WithStandardInputAtEndTheySleepAndStillServe)
{
    std::vector<std::unique_ptr<CPeer>> peers;
    std::vector<int> ports;
    for (const SPeerCase& c : m_cases) {
        SCOPED_TRACE(c.m_name);
        peers.push_back(std::make_unique<CPeer>());
        ASSERT_TRUE(peers.back()->Start(c.m_words));
        ports.push_back(peers.back()->ReadPort());
        ASSERT_GT(ports.back(), 0);
    }
    std::vector<double> before;
    std::vector<long long> switchesBefore;
    for (auto& p : peers) {
        before.push_back(p->CpuSeconds());
        switchesBefore.push_back(p->ContextSwitches());
    }
    // The idle time is what is measured: a peer that polls an ended input would take all of it,
    // and one that wakes every few milliseconds to look at a flag or a socket shows in its
    // threads' switches (a time-out of 100 ms is 10 a second per thread). A peer at rest wakes
    // for nothing; a few switches are left for a loaded machine's odd one.
    const double idleSeconds = 3;
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
    const double slept = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (size_t i = 0; i < peers.size(); ++i) {
        SCOPED_TRACE(m_cases[i].m_name);
        EXPECT_TRUE(peers[i]->IsRunning());
        EXPECT_LT(peers[i]->CpuSeconds() - before[i], 0.1);
        const double wakeUpsPerSecond = double(peers[i]->ContextSwitches() - switchesBefore[i]) / slept;
        EXPECT_LT(wakeUpsPerSecond, 5.0) << "wake-ups a second at rest";
        if (m_cases[i].m_serve == SPeerCase::HTTP) {
            EXPECT_TRUE(AnswersHttp(ports[i]));
        } else if (m_cases[i].m_serve == SPeerCase::TCP) {
            EXPECT_TRUE(Connects(m_cases[i].m_serveAddress, ports[i]));
        }
        ::kill(peers[i]->GetPid(), SIGTERM);
        EXPECT_EQ(peers[i]->WaitExit(20), 0);
    }
}

TEST_F(PeerIdleTest, UntilStdinClosesTheyEndWithIt)
{
    for (SPeerCase c : m_cases) {
        SCOPED_TRACE(c.m_name);
        c.m_words.push_back("--until-stdin-closes");
        CPeer peer;
        ASSERT_TRUE(peer.Start(c.m_words));
        EXPECT_EQ(peer.WaitExit(20), 0);
    }
}

// The OpenSSL TLS 1.3 baseline of the network benchmarks: openssl s_server on a free loopback
// port and openssl s_time against it, with wall and client CPU time per connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace zqbench {

// A command's standard output.
inline std::string Capture(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, p))
        out += buffer;
    pclose(p);
    return out;
}

// A loopback port nothing listens on (bound once, then released).
inline uint16_t FreeLoopbackPort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

struct TlsFigures
{
    double wallMs = -1;  // per connection
    double cpuMs = -1;   // s_time's processor time per connection, user and system
    double userMs = -1;  // its user time alone, as s_time itself reports it
    long connections = 0;     // the connections s_time made
    double wallSeconds = -1;  // the run's wall time, measured here, less the program's own start
};

// User and system time of this process's children that have ended and been waited for.
inline double ChildrenCpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The wall time of one start and end of the openssl program doing nothing to speak of: taken off
// s_time's run, which is timed from outside.
inline double OpenSslStartSeconds()
{
    const auto start = std::chrono::steady_clock::now();
    if (std::system("openssl version >/dev/null 2>&1") != 0)
        return 0;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs s_time with the given arguments ("-new", "-reuse", "-new -www /file") for `seconds`
// against s_server (-tls1_3, serving the files of dir with -WWW). False when OpenSSL is missing or
// its output cannot be read. A self-signed RSA-2048 certificate is made in dir once.
inline bool OpenSslTime(const std::filesystem::path& dir, const std::string& sTimeArgs, TlsFigures& out,
                        int seconds = 3)
{
    const std::string key = (dir / "tls.key").string(), cert = (dir / "tls.crt").string();
    if (!std::filesystem::exists(cert) &&
        std::system(("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + key + " -out " + cert +
                     " -days 1 -subj /CN=localhost >/dev/null 2>&1")
                        .c_str()) != 0)
        return false;
    const uint16_t port = FreeLoopbackPort();
    const pid_t server = fork();
    if (server == 0)
    {
        if (chdir(dir.c_str()) != 0)
            _exit(127);
        if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr) ||
            !freopen("/dev/null", "r", stdin))
            _exit(127);
        const std::string accept = "127.0.0.1:" + std::to_string(port);
        execlp("openssl", "openssl", "s_server", "-tls1_3", "-WWW", "-key", key.c_str(), "-cert", cert.c_str(),
               "-accept", accept.c_str(), "-naccept", "100000", "-quiet", static_cast<char*>(nullptr));
        _exit(127);
    }
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i)
    {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (!up)
            usleep(50000);
    }
    std::string text;
    // s_time's own figure counts user time only; the kernel's work for its connections is taken
    // from its rusage once it has been waited for, so both sides are measured alike.
    // Its wall time is taken here too: s_time prints its "real seconds" as a whole number (2 for a
    // run of 1.3 s), which would overstate the baseline's time per connection.
    double childCpu = 0, wall = 0;
    if (up)
    {
        const double startup = OpenSslStartSeconds();
        const double before = ChildrenCpuSeconds();
        const auto start = std::chrono::steady_clock::now();
        text = Capture("openssl s_time -connect 127.0.0.1:" + std::to_string(port) + " " + sTimeArgs +
                       " -time " + std::to_string(seconds) + " 2>&1");
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() - startup;
        childCpu = ChildrenCpuSeconds() - before;
    }
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    // "N connections in U.UUs; C connections/user sec, ..." and "N connections in R real seconds, ..."
    // (the count of connections alone is taken from the second).
    const size_t userAt = text.find("connections/user sec");
    const size_t realAt = text.find("real seconds");
    if (userAt == std::string::npos || realAt == std::string::npos)
        return false;
    auto lineOf = [&](size_t at) {
        const size_t start = text.rfind('\n', at);
        return text.c_str() + (start == std::string::npos ? 0 : start + 1);
    };
    long n1 = 0, n2 = 0;
    double user = 0, perUser = 0, real = 0;
    if (sscanf(lineOf(userAt), "%ld connections in %lfs; %lf connections/user sec", &n1, &user, &perUser) != 3 ||
        sscanf(lineOf(realAt), "%ld connections in %lf real seconds", &n2, &real) != 2 || n1 <= 0 || n2 <= 0)
        return false;
    out.userMs = user * 1000 / double(n1);
    out.cpuMs = childCpu * 1000 / double(n1);
    if (wall <= 0)
        return false;
    out.connections = n2;
    out.wallSeconds = wall;
    out.wallMs = wall * 1000 / double(n2);
    return true;
}

} // namespace zqbench

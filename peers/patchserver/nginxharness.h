// Serves a published tree with nginx for a test: writes a configuration for a free 127.0.0.1
// port into a private directory, runs nginx in the foreground as a child process, waits until
// the port answers, and stops it (also from the destructor). Header-only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace zqpeers {

class CNginxServer {
public:
    static constexpr const char* kNginx = "/usr/sbin/nginx";

    CNginxServer() = default;
    ~CNginxServer() { Stop(); }
    CNginxServer(const CNginxServer&) = delete;
    CNginxServer& operator=(const CNginxServer&) = delete;

    static bool Available() { return ::access(kNginx, X_OK) == 0; }

    // Serves root (an existing directory). workDir receives the configuration and logs.
    bool Start(const std::string& root, const std::string& workDir) {
        namespace fs = std::filesystem;
        std::error_code ec;
        fs::create_directories(workDir + "/tmp", ec);
        // A port is picked by the system and released for nginx; another process could take it
        // in between, so a failed start is tried again on a fresh port.
        for (int attempt = 0; attempt < 5; ++attempt) {
            m_port = FreePort();
            if (m_port <= 0) return false;
            std::string conf = workDir + "/nginx.conf";
            {
                std::ofstream out(conf, std::ios::trunc);
                out << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                    << "pid " << workDir << "/nginx.pid;\n"
                    << "error_log " << workDir << "/error.log warn;\n"
                    << "events { worker_connections 256; }\n"
                    << "http {\n"
                    << "  access_log " << workDir << "/access.log;\n"
                    << "  client_body_temp_path " << workDir << "/tmp/body;\n"
                    << "  proxy_temp_path " << workDir << "/tmp/proxy;\n"
                    << "  fastcgi_temp_path " << workDir << "/tmp/fastcgi;\n"
                    << "  uwsgi_temp_path " << workDir << "/tmp/uwsgi;\n"
                    << "  scgi_temp_path " << workDir << "/tmp/scgi;\n"
                    << "  default_type application/octet-stream;\n"
                    << "  sendfile on;\n  tcp_nopush on;\n  keepalive_timeout 5;\n"
                    << "  server {\n    listen 127.0.0.1:" << m_port << ";\n"
                    << "    root " << root << ";\n"
                    << "    location / { }\n  }\n}\n";
                if (!out) return false;
            }
            m_pid = ::fork();
            if (m_pid < 0) return false;
            if (m_pid == 0) {
                std::string log = workDir + "/stderr.log";
                std::FILE* f = std::freopen(log.c_str(), "w", stderr);
                (void)f;
                ::execl(kNginx, kNginx, "-p", workDir.c_str(), "-c", conf.c_str(), "-e",
                        (workDir + "/error.log").c_str(), static_cast<char*>(nullptr));
                ::_exit(127);
            }
            if (WaitForPort()) return true;
            Stop();
        }
        return false;
    }

    void Stop() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        // nginx ends at once on SIGTERM; after ten seconds it is killed.
        for (int i = 0; i < 1000; ++i) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

    int Port() const { return m_port; }
    std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/"; }

private:
    static int FreePort() {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return -1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        int port = -1;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        ::close(fd);
        return port;
    }

    bool WaitForPort() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;   // nginx ended: the port was taken or the configuration refused
                return false;
            }
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(m_port));
            bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
            ::close(fd);
            if (up) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    pid_t m_pid = -1;
    int m_port = 0;
};

} // namespace zqpeers

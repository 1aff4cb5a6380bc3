// A small HTTP server for what a well-behaved patch server will not do:
// ignore ranges, answer 206 from byte 0, omit Content-Length, cut a body
// short, stall, drip (body or headers), flip a byte, refuse a range, hang up before answering,
// send without end, redirect anywhere; or serve a
// directory with a fault picked per request. Header-only so any
// test can embed it; it listens on 127.0.0.1 at a port the system picks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zqpeers {

// A loopback port that nothing listens on at the moment it is returned, for refused connections.
inline int UnusedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A body of n bytes that repeats no short period, so a misplaced range shows in a comparison.
inline std::string PatternBody(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

enum class EFaultKind {
  Normal,           // 200, or 206 with the asked range, or 416 past the end
  IgnoreRange,      // always 200 with the whole body
  PartialFromZero,  // always 206 carrying the body from byte 0
  WrongRange,       // 206 whose Content-Range starts one byte later than asked
  NoLength,         // 200 without Content-Length, body ends when the connection closes
  Truncate,         // Content-Length of the whole body, but only m_cutAt bytes sent
  Stall,            // headers and m_cutAt bytes, then silence until the server stops
  Status,           // m_status with a short text body (404, 416, 500...)
  HangUp,           // reads the request and closes without a reply
  Silent,           // reads the request and answers nothing until the server stops
  Drip,             // the whole body, m_rate bytes a second, until done or the server stops
  FlipByte,         // the whole body with the byte at m_cutAt changed
  Endless,          // Content-Length m_cutAt (none when 0), then the body repeated without end
  DripHeaders,      // the status line and headers of a normal answer, m_rate bytes a second
  Redirect,         // m_status with "Location: " m_body
};

struct CFaultRoute {
  EFaultKind m_kind = EFaultKind::Normal;
  std::string m_body;
  int m_status = 200;
  size_t m_cutAt = 0;
  size_t m_rate = 0;
};

// What the server saw of one request.
struct CFaultRequest {
  std::string m_path;           // without the query
  std::string m_target;         // as sent, query included
  std::string m_range;          // value of Range, empty when absent
  std::string m_acceptEncoding;
  std::string m_userAgent;
  std::string m_cacheControl;
  std::string m_pragma;
};

class CFaultServer {
public:
  CFaultServer() = default;
  ~CFaultServer() { Stop(); }
  CFaultServer(const CFaultServer&) = delete;
  CFaultServer& operator=(const CFaultServer&) = delete;

  void AddRoute(const std::string& path, const CFaultRoute& route) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_routes[path] = route;
  }

  bool Start() {
    m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
    if (m_listen < 0) return false;
    int one = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(m_listen, 64) != 0) {
      ::close(m_listen);
      m_listen = -1;
      return false;
    }
    socklen_t len = sizeof(addr);
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    m_stopping = false;
    m_acceptThread = std::thread([this] { AcceptLoop(); });
    return true;
  }

  void Stop() {
    if (m_listen < 0 && !m_acceptThread.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_stopping = true;
    }
    m_stopCv.notify_all();
    if (m_acceptThread.joinable()) m_acceptThread.join();
    if (m_listen >= 0) {
      ::close(m_listen);
      m_listen = -1;
    }
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      threads.swap(m_connThreads);
    }
    for (auto& t : threads) t.join();
  }

  // Serves the files under root for paths without a route, each answer shaped by chooser (called
  // on the connection's thread; it must be thread-safe).
  void SetFileRoot(const std::string& root, std::function<CFaultRoute(const std::string& path)> chooser) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_root = root;
    m_chooser = std::move(chooser);
  }

  int Port() const { return m_port; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + path;
  }

  std::vector<CFaultRequest> Requests() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_requests;
  }
  size_t RequestCount(const std::string& path) const {
    std::lock_guard<std::mutex> lock(m_lock);
    size_t n = 0;
    for (const auto& r : m_requests) n += r.m_path == path;
    return n;
  }

private:
  void AcceptLoop() {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_stopping) return;
      }
      pollfd p{m_listen, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(m_listen, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(m_lock);
      m_connThreads.emplace_back([this, fd] { Serve(fd); });
    }
  }

  static bool ReadAll(const std::string& path, std::string& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    char buf[65536];
    size_t n;
    out.clear();
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return true;
  }

  static bool SendAll(int fd, const char* data, size_t len) {
    while (len > 0) {
      ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      len -= static_cast<size_t>(n);
    }
    return true;
  }

  static std::string HeaderValue(const std::string& head, const char* name) {
    size_t p = 0;
    size_t nlen = std::strlen(name);
    while ((p = head.find("\r\n", p)) != std::string::npos) {
      p += 2;
      if (head.size() - p > nlen && strncasecmp(head.c_str() + p, name, nlen) == 0 && head[p + nlen] == ':') {
        size_t b = p + nlen + 1;
        while (b < head.size() && head[b] == ' ') ++b;
        size_t e = head.find("\r\n", b);
        return head.substr(b, e - b);
      }
    }
    return "";
  }

  // "bytes=a-b" or "bytes=a-"; false when absent or malformed.
  static bool ParseRange(const std::string& v, uint64_t& first, int64_t& last) {
    if (v.compare(0, 6, "bytes=") != 0) return false;
    size_t dash = v.find('-', 6);
    if (dash == std::string::npos || dash == 6) return false;
    first = std::stoull(v.substr(6, dash - 6));
    last = dash + 1 < v.size() ? static_cast<int64_t>(std::stoull(v.substr(dash + 1))) : -1;
    return true;
  }

  void Serve(int fd) {
    std::string head;
    char buf[4096];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (head.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    CFaultRequest req;
    size_t sp1 = head.find(' ');
    size_t sp2 = sp1 == std::string::npos ? std::string::npos : head.find(' ', sp1 + 1);
    if (sp2 == std::string::npos) {
      ::close(fd);
      return;
    }
    req.m_target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    req.m_path = req.m_target.substr(0, req.m_target.find('?'));
    req.m_range = HeaderValue(head, "Range");
    req.m_acceptEncoding = HeaderValue(head, "Accept-Encoding");
    req.m_userAgent = HeaderValue(head, "User-Agent");
    req.m_cacheControl = HeaderValue(head, "Cache-Control");
    req.m_pragma = HeaderValue(head, "Pragma");
    CFaultRoute route;
    bool found = false;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      m_requests.push_back(req);
      auto it = m_routes.find(req.m_path);
      if (it != m_routes.end()) {
        route = it->second;
        found = true;
      }
    }
    if (!found && m_chooser) {
      // A served tree: the file under the root, with whatever fault the chooser picks for it.
      std::string bytes;
      std::string rel;
      for (size_t i = 1; i < req.m_path.size(); ++i) {
        if (req.m_path[i] == '%' && i + 2 < req.m_path.size() && std::isxdigit(static_cast<unsigned char>(req.m_path[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(req.m_path[i + 2]))) {
          rel += static_cast<char>(std::stoi(req.m_path.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          rel += req.m_path[i];
        }
      }
      if (rel.find("..") == std::string::npos && ReadAll(m_root + "/" + rel, bytes)) {
        route = m_chooser(req.m_path);
        route.m_body = bytes;
        found = true;
      }
    }
    if (!found) {
      route.m_kind = EFaultKind::Status;
      route.m_status = 404;
    }
    Respond(fd, req, route);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }

  void Respond(int fd, const CFaultRequest& req, const CFaultRoute& route) {
    const std::string& body = route.m_body;
    uint64_t first = 0;
    int64_t last = -1;
    bool ranged = ParseRange(req.m_range, first, last);
    std::string hdr;
    switch (route.m_kind) {
      case EFaultKind::HangUp:
        return;
      case EFaultKind::Silent: {
        std::unique_lock<std::mutex> lock(m_lock);
        m_stopCv.wait_for(lock, std::chrono::seconds(120), [this] { return m_stopping; });
        return;
      }
      case EFaultKind::Status: {
        std::string text = std::to_string(route.m_status) + " fault\n";
        hdr = "HTTP/1.1 " + std::to_string(route.m_status) + " Fault\r\nContent-Length: " +
              std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
        SendAll(fd, hdr.data(), hdr.size());
        return;
      }
      case EFaultKind::NoLength:
        hdr = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
        SendAll(fd, hdr.data(), hdr.size()) && SendAll(fd, body.data(), body.size());
        return;
      case EFaultKind::IgnoreRange:
        hdr = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        SendAll(fd, hdr.data(), hdr.size()) && SendAll(fd, body.data(), body.size());
        return;
      case EFaultKind::PartialFromZero:
        hdr = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-" + std::to_string(body.size() - 1) + "/" +
              std::to_string(body.size()) + "\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\nConnection: close\r\n\r\n";
        SendAll(fd, hdr.data(), hdr.size()) && SendAll(fd, body.data(), body.size());
        return;
      case EFaultKind::Truncate:
      case EFaultKind::Stall: {
        size_t cut = std::min(route.m_cutAt, body.size());
        hdr = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        if (!SendAll(fd, hdr.data(), hdr.size()) || !SendAll(fd, body.data(), cut)) return;
        if (route.m_kind == EFaultKind::Stall) {
          // Silent until the test ends, with an upper bound of its own.
          std::unique_lock<std::mutex> lock(m_lock);
          m_stopCv.wait_for(lock, std::chrono::seconds(120), [this] { return m_stopping; });
        }
        return;
      }
      case EFaultKind::Drip: {
        hdr = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        if (!SendAll(fd, hdr.data(), hdr.size())) return;
        size_t step = std::max<size_t>(1, route.m_rate / 10);
        for (size_t at = 0; at < body.size(); at += step) {
          if (!SendAll(fd, body.data() + at, std::min(step, body.size() - at))) return;
          std::unique_lock<std::mutex> lock(m_lock);
          if (m_stopCv.wait_for(lock, std::chrono::milliseconds(100), [this] { return m_stopping; })) return;
        }
        return;
      }
      case EFaultKind::FlipByte: {
        std::string flipped = body;
        if (!flipped.empty()) flipped[route.m_cutAt % flipped.size()] ^= 0x20;
        hdr = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        SendAll(fd, hdr.data(), hdr.size()) && SendAll(fd, flipped.data(), flipped.size());
        return;
      }
      case EFaultKind::Endless: {
        hdr = "HTTP/1.1 200 OK\r\n" + (route.m_cutAt ? "Content-Length: " + std::to_string(route.m_cutAt) + "\r\n" : "") +
              "Connection: close\r\n\r\n";
        std::string chunk = body.empty() ? PatternBody(65536) : body;
        if (!SendAll(fd, hdr.data(), hdr.size())) return;
        // Until the client leaves or the test ends (a client that stops reading included), with a
        // bound of its own.
        timeval wait{0, 200000};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
        for (int i = 0; i < 10000000; ++i) {
          ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
          if (n <= 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
          std::lock_guard<std::mutex> lock(m_lock);
          if (m_stopping) return;
        }
        return;
      }
      case EFaultKind::DripHeaders: {
        hdr = "HTTP/1.1 200 OK\r\nServer: drip\r\nX-Padding: " + std::string(200, 'p') + "\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        size_t step = std::max<size_t>(1, route.m_rate);
        for (size_t at = 0; at < hdr.size(); at += step) {
          if (!SendAll(fd, hdr.data() + at, std::min(step, hdr.size() - at))) return;
          std::unique_lock<std::mutex> lock(m_lock);
          if (m_stopCv.wait_for(lock, std::chrono::seconds(1), [this] { return m_stopping; })) return;
        }
        SendAll(fd, body.data(), body.size());
        return;
      }
      case EFaultKind::Redirect:
        hdr = "HTTP/1.1 " + std::to_string(route.m_status) + " Moved\r\nLocation: " + body +
              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        SendAll(fd, hdr.data(), hdr.size());
        return;
      case EFaultKind::Normal:
      case EFaultKind::WrongRange:
        break;
    }
    if (!ranged) {
      hdr = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
      SendAll(fd, hdr.data(), hdr.size()) && SendAll(fd, body.data(), body.size());
      return;
    }
    if (first >= body.size()) {
      hdr = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(body.size()) +
            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      SendAll(fd, hdr.data(), hdr.size());
      return;
    }
    uint64_t end = (last < 0 || static_cast<uint64_t>(last) >= body.size()) ? body.size() - 1 : static_cast<uint64_t>(last);
    uint64_t shownFirst = route.m_kind == EFaultKind::WrongRange ? first + 1 : first;
    std::string part = body.substr(first, end - first + 1);
    hdr = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(shownFirst) + "-" +
          std::to_string(end) + "/" + std::to_string(body.size()) + "\r\nContent-Length: " +
          std::to_string(part.size()) + "\r\nConnection: close\r\n\r\n";
    SendAll(fd, hdr.data(), hdr.size()) && SendAll(fd, part.data(), part.size());
  }

  mutable std::mutex m_lock;
  std::condition_variable m_stopCv;
  bool m_stopping = false;
  int m_listen = -1;
  int m_port = 0;
  std::thread m_acceptThread;
  std::vector<std::thread> m_connThreads;
  std::map<std::string, CFaultRoute> m_routes;
  std::string m_root;
  std::function<CFaultRoute(const std::string&)> m_chooser;
  std::vector<CFaultRequest> m_requests;
};

} // namespace zqpeers

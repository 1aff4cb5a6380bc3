// Test helpers: a loopback peer written with plain POSIX sockets, independent of the engine, and a
// recorder of what the engine dispatches to a connection.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "libzqbase/logcapture.h"

namespace loopback {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
constexpr std::chrono::milliseconds kLimit{20000};

inline uint32_t LoopbackAddress() { return htonl(INADDR_LOOPBACK); }

inline sockaddr_in LoopbackSockAddr(uint16_t port = 0)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// Binds a socket to 127.0.0.1 at a port the system chooses; the port.
inline uint16_t BindLoopback(int fd)
{
    sockaddr_in a = LoopbackSockAddr();
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A listening socket on 127.0.0.1 at a port the system chose (0 when it could not listen). Kept
// from child processes the code under test may start.
class Listener
{
public:
    Listener()
    {
        m_Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        m_Port = BindLoopback(m_Fd);
        if (::listen(m_Fd, 16) != 0)
            m_Port = 0;
    }
    ~Listener() { ::close(m_Fd); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    uint16_t Port() const { return m_Port; }
    // Small receive buffers for the sockets accepted from here on, set before their handshake so
    // the window they announce matches.
    void SetReceiveBuffer(int bytes) { ::setsockopt(m_Fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)); }
    // A connected socket, or -1 when none came in time.
    int Accept(std::chrono::milliseconds limit = kLimit)
    {
        pollfd p{m_Fd, POLLIN, 0};
        if (::poll(&p, 1, int(limit.count())) != 1)
            return -1;
        return ::accept(m_Fd, nullptr, nullptr);
    }

private:
    int m_Fd = -1;
    uint16_t m_Port = 0;
};

// A port nothing listens on (bound once, then released), or 0.
inline uint16_t UnusedPort()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const uint16_t port = BindLoopback(fd);
    ::close(fd);
    return port;
}

inline int ConnectTo(uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = LoopbackSockAddr(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool SendAll(int fd, const void* dataP, size_t n)
{
    const uint8_t* p = static_cast<const uint8_t*>(dataP);
    while (n > 0) {
        ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0)
            return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}
inline bool SendAll(int fd, const Bytes& b) { return SendAll(fd, b.data(), b.size()); }

// Exactly n bytes, or fewer when the stream ended or the time ran out.
inline Bytes RecvExactly(int fd, size_t n, std::chrono::milliseconds limit = kLimit)
{
    Bytes out;
    const auto until = Clock::now() + limit;
    uint8_t buf[65536];
    while (out.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, int(left)) != 1)
            break;
        ssize_t k = ::recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
        if (k <= 0)
            break;
        out.insert(out.end(), buf, buf + k);
    }
    return out;
}

// Everything up to the end of the stream; *endedP says whether the end (or a reset) came in time.
inline Bytes RecvToEnd(int fd, bool* endedP, std::chrono::milliseconds limit = kLimit)
{
    Bytes out;
    *endedP = false;
    const auto until = Clock::now() + limit;
    uint8_t buf[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, int(left)) != 1)
            return out;
        ssize_t k = ::recv(fd, buf, sizeof(buf), 0);
        if (k <= 0) {
            *endedP = true;
            return out;
        }
        out.insert(out.end(), buf, buf + k);
    }
}

// Closes with a reset instead of an orderly end.
inline void ResetAndClose(int fd)
{
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    ::close(fd);
}

// A frame as the length-prefix format writes it.
inline Bytes Frame(const Bytes& payload)
{
    Bytes f;
    const size_t n = payload.size();
    if (n <= 127) {
        f.push_back(uint8_t(n));
    } else {
        f.push_back(uint8_t(0x80 | (n >> 8)));
        f.push_back(uint8_t(n & 0xFF));
    }
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// Every log line of a test is captured (and none printed). Engine threads log from their start,
// so the level is set before they exist and reset after they are gone.
class CapturedLog
{
public:
    CapturedLog() { g_VerboseVar.SetValue(7); }
    ~CapturedLog() { g_VerboseVar.SetValue(0); }
    CZQLogCapture m_Log;
};

// What a connection was told, in order, with a wait for a condition on it.
class Recorder
{
public:
    struct Event
    {
        int32_t m_Type;
        int32_t m_Result;
    };

    // Notified under the lock: a waiter that wakes may destroy the recorder at once.
    void Add(int32_t type, int32_t result)
    {
        std::lock_guard<std::mutex> g(m_Mutex);
        m_Events.push_back(Event{type, result});
        m_Cv.notify_all();
    }
    void AddBytes(const uint8_t* p, size_t n)
    {
        std::lock_guard<std::mutex> g(m_Mutex);
        m_Bytes.insert(m_Bytes.end(), p, p + n);
        m_Cv.notify_all();
    }
    template <class Pred>
    bool WaitFor(Pred pred, std::chrono::milliseconds limit = kLimit)
    {
        std::unique_lock<std::mutex> g(m_Mutex);
        return m_Cv.wait_for(g, limit, [&] { return pred(m_Events, m_Bytes); });
    }
    bool WaitForCount(int32_t type, size_t count, std::chrono::milliseconds limit = kLimit)
    {
        return WaitFor([&](const std::vector<Event>& e, const Bytes&) { return CountOf(e, type) >= count; }, limit);
    }
    size_t Count(int32_t type)
    {
        std::lock_guard<std::mutex> g(m_Mutex);
        return CountOf(m_Events, type);
    }
    std::vector<Event> Events()
    {
        std::lock_guard<std::mutex> g(m_Mutex);
        return m_Events;
    }
    Bytes TakeBytes()
    {
        std::lock_guard<std::mutex> g(m_Mutex);
        return m_Bytes;
    }
    static size_t CountOf(const std::vector<Event>& e, int32_t type)
    {
        size_t n = 0;
        for (const Event& ev : e)
            n += ev.m_Type == type;
        return n;
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Cv;
    std::vector<Event> m_Events;
    Bytes m_Bytes;
};

} // namespace loopback

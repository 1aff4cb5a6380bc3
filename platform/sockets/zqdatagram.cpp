/*
 * Provides UDP sockets on Linux with the receive behaviour of Windows. CreateDatagramSocket asks
 * the installed factory; the default one opens a non-blocking descriptor with error queueing
 * requested and hands it to a CZQUdpSocket, which owns it. A receive looks at the error queue
 * before the data, so a port-unreachable answer comes out as WSAECONNRESET with the address it
 * concerns. When a notify function is set, a watcher thread and RecvFrom take turns through
 * m_Armed: the watcher clears it before calling the owner, and the next RecvFrom sets it again.
 */
#include "platform/sockets/zqdatagram.h"

#include "platform/sockets/zqwinsock.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/eventfd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <thread>

namespace zqsock {

namespace {

// Closes its descriptor on destruction. m_Armed and m_Stopping are guarded by m_WatchLock while
// the watcher runs; m_Notify and m_WakeFd are changed only while no watcher exists, which is why
// the thread may read them without the lock.
class CZQUdpSocket : public IZQDatagramSocket
{
public:
    explicit CZQUdpSocket(int fd) : m_Fd(fd) {}
    ~CZQUdpSocket() override
    {
        // The watcher polls m_Fd, so it has to be joined before the close; otherwise it could end
        // up polling a descriptor number that has been given out again.
        StopWatcher();
        ::close(m_Fd);
    }

    bool SetReadableNotify(std::function<void()> notify) override
    {
        // Joining the old watcher first means that the callback is never replaced while it runs.
        // Do not call this from inside notify, because a thread cannot join itself.
        StopWatcher();
        if (!notify)
            return true;
        m_WakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (m_WakeFd < 0)
            return false;
        m_Notify = std::move(notify);
        // No thread runs yet, so the flags need no lock. Starting armed gives a notice for data
        // that was already waiting.
        m_Stopping = false;
        m_Armed = true;
        m_Watcher = std::thread([this] { Watch(); });
        return true;
    }

    int Bind(uint32_t ip, uint16_t port) override
    {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = ip;
        in.sin_port = htons(port);
        if (::bind(m_Fd, reinterpret_cast<const sockaddr*>(&in), sizeof(in)) != 0)
            return ErrnoToWSAError(errno);
        return 0;
    }

    void SetBufferSizes(int sendBytes, int receiveBytes) override
    {
        ::setsockopt(m_Fd, SOL_SOCKET, SO_SNDBUF, &sendBytes, sizeof(sendBytes));
        ::setsockopt(m_Fd, SOL_SOCKET, SO_RCVBUF, &receiveBytes, sizeof(receiveBytes));
    }

    int GetTimeToLive() override
    {
        int ttl = 0;
        socklen_t len = sizeof(ttl);
        if (::getsockopt(m_Fd, IPPROTO_IP, IP_TTL, &ttl, &len) != 0)
            return -1;
        return ttl;
    }

    bool SetTimeToLive(int ttl) override
    {
        return ::setsockopt(m_Fd, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl)) == 0;
    }

    int SendTo(const void* data, int length, uint32_t ip, uint16_t port, int* errorP) override
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = ip;
        to.sin_port = htons(port);
        ssize_t n = -1;
        // The failed send takes the pending refusal off the socket, so the second round can go
        // out. A second refusal in a row ends the loop and is returned as an error.
        for (int round = 0; round < 2; ++round) {
            do {
                n = ::sendto(m_Fd, data, size_t(length), MSG_NOSIGNAL | MSG_DONTWAIT,
                             reinterpret_cast<const sockaddr*>(&to), sizeof(to));
            } while (n < 0 && errno == EINTR);
            // A refusal queued by an earlier send may surface here on Linux; Windows keeps it for
            // the next receive, which still finds it on the error queue. Send once more.
            if (n >= 0 || errno != ECONNREFUSED)
                break;
        }
        if (n < 0) {
            *errorP = ErrnoToWSAError(errno);
            return -1;
        }
        return int(n);
    }

    int RecvFrom(void* buffer, int capacity, uint32_t* ipP, uint16_t* portP, int* errorP) override
    {
        // Read first and arm afterwards: armed earlier, the watcher could give a notice for the
        // very datagram this call is about to take.
        const int n = Receive(buffer, capacity, ipP, portP, errorP);
        // The owner has looked: what is still waiting, or comes next, is worth a new notice.
        if (m_Watcher.joinable()) {
            {
                // The flag changes under the lock so that the watcher cannot test it, miss the
                // change and then sleep through the notify.
                std::lock_guard<std::mutex> guard(m_WatchLock);
                m_Armed = true;
            }
            m_WatchChanged.notify_one();
        }
        return n;
    }

    int Receive(void* buffer, int capacity, uint32_t* ipP, uint16_t* portP, int* errorP)
    {
        // Two rounds: a data read that trips over a pending error looks at the error queue again.
        for (int round = 0; round < 2; ++round) {
            // The queue comes first because its entry names the destination; the error from a
            // plain receive carries no address.
            if (ReadErrorQueue(ipP, portP)) {
                *errorP = WSAECONNRESET;
                return -1;
            }
            sockaddr_in from{};
            iovec iov{buffer, size_t(capacity)};
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof(from);
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            ssize_t n;
            do {
                // MSG_TRUNC makes the call return the datagram's full length. A 1500-byte datagram
                // read into 512 bytes returns 1500, is reported as WSAEMSGSIZE, and its remainder
                // is gone.
                n = ::recvmsg(m_Fd, &msg, MSG_DONTWAIT | MSG_TRUNC);
            } while (n < 0 && errno == EINTR);
            if (n < 0) {
                // This read has cleared the pending error, so go round and fetch its details from
                // the queue. If the second round ends here too, the caller gets WSAEWOULDBLOCK.
                if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH)
                    continue;
                *errorP = ErrnoToWSAError(errno);
                return -1;
            }
            *ipP = from.sin_addr.s_addr;
            *portP = ntohs(from.sin_port);
            if ((msg.msg_flags & MSG_TRUNC) != 0 || n > capacity) {
                *errorP = WSAEMSGSIZE;
                return -1;
            }
            return int(n);
        }
        *errorP = WSAEWOULDBLOCK;
        return -1;
    }

    bool WaitReadable(int timeoutMs) override
    {
        // POLLERR is always reported, so a queued port-unreachable notice wakes us as well.
        pollfd fd{m_Fd, POLLIN, 0};
        int n;
        do {
            // A negative timeout becomes 0, since poll would take it as waiting for ever.
            n = ::poll(&fd, 1, std::max(timeoutMs, 0));
        } while (n < 0 && errno == EINTR);
        return n > 0;
    }

    bool GetLocalAddress(uint32_t* ipP, uint16_t* portP) override
    {
        sockaddr_in in{};
        socklen_t len = sizeof(in);
        // Port 0 means that the socket has not been bound yet, by a call or by a first send.
        if (::getsockname(m_Fd, reinterpret_cast<sockaddr*>(&in), &len) != 0 || in.sin_port == 0)
            return false;
        *ipP = in.sin_addr.s_addr;
        *portP = ntohs(in.sin_port);
        return true;
    }

private:
    // The watcher: while armed, sleeps on the socket (and the stop event); a readable socket
    // disarms it and calls the owner's notify.
    void Watch()
    {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(m_WatchLock);
                m_WatchChanged.wait(lock, [this] { return m_Armed || m_Stopping; });
                if (m_Stopping)
                    return;
            }
            // POLLERR is always reported: a port-unreachable notice is news too.
            pollfd fds[2] = {{m_Fd, POLLIN, 0}, {m_WakeFd, POLLIN, 0}};
            const int n = ::poll(fds, 2, -1);
            // After EINTR both revents still hold the 0 they were set up with, so the two tests
            // below fail and the loop starts over.
            if (n < 0 && errno != EINTR)
                return;
            if (fds[1].revents != 0)
                return;
            if (n > 0 && fds[0].revents != 0) {
                {
                    std::lock_guard<std::mutex> guard(m_WatchLock);
                    // Disarm before the call: a RecvFrom made in answer to the notice arms again,
                    // and clearing the flag afterwards would wipe that out.
                    m_Armed = false;
                }
                // The lock is released here, so notify may itself call RecvFrom, which takes the
                // same lock.
                m_Notify();
            }
        }
    }

    // The watcher may be asleep in either of two places, so both are woken: the condition variable
    // by notify_one, the poll by a write to the event descriptor. That descriptor is closed only
    // after the join, when the thread can no longer use it.
    void StopWatcher()
    {
        if (!m_Watcher.joinable())
            return;
        {
            std::lock_guard<std::mutex> guard(m_WatchLock);
            m_Stopping = true;
        }
        m_WatchChanged.notify_one();
        const uint64_t one = 1;
        (void)!::write(m_WakeFd, &one, sizeof one);
        m_Watcher.join();
        ::close(m_WakeFd);
        m_WakeFd = -1;
        m_Notify = nullptr;
    }

    // True when a port-unreachable notice was waiting; other queued errors are consumed silently.
    bool ReadErrorQueue(uint32_t* ipP, uint16_t* portP)
    {
        // The bound keeps a long run of other errors from holding the caller here.
        for (int i = 0; i < 64; ++i) {
            sockaddr_in dest{};
            // The queue also returns the payload that was sent; one byte is enough because its
            // content is not used.
            uint8_t scratch[1];
            iovec iov{scratch, sizeof(scratch)};
            alignas(cmsghdr) uint8_t control[256];
            msghdr msg{};
            msg.msg_name = &dest;
            msg.msg_namelen = sizeof(dest);
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof(control);
            if (::recvmsg(m_Fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0)
                return false;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR)
                    continue;
                sock_extended_err ee;
                std::memcpy(&ee, CMSG_DATA(c), sizeof(ee));
                // Only a refusal that came back by ICMP counts. The destination is in msg_name,
                // which for the error queue holds the address the original datagram was sent to.
                if (ee.ee_origin == SO_EE_ORIGIN_ICMP && ee.ee_errno == ECONNREFUSED) {
                    *ipP = dest.sin_addr.s_addr;
                    *portP = ntohs(dest.sin_port);
                    return true;
                }
            }
        }
        return false;
    }

    int m_Fd;
    int m_WakeFd = -1;
    std::function<void()> m_Notify;
    std::thread m_Watcher;
    std::mutex m_WatchLock;
    std::condition_variable m_WatchChanged;
    bool m_Armed = false;
    bool m_Stopping = false;
};

class CZQSystemDatagramFactory : public IZQDatagramFactory
{
public:
    std::unique_ptr<IZQDatagramSocket> Create(int* errorP) override
    {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            *errorP = ErrnoToWSAError(errno);
            return nullptr;
        }
        // Port-unreachable answers arrive on the error queue, with the destination they were for.
        int on = 1;
        ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof(on));
        return std::make_unique<CZQUdpSocket>(fd);
    }
};

CZQSystemDatagramFactory s_SystemFactory;
// Never null, because SetDatagramFactory stores the system factory in place of a null;
// CreateDatagramSocket can therefore call through it unchecked.
std::atomic<IZQDatagramFactory*> s_FactoryP{&s_SystemFactory};

} // namespace

IZQDatagramFactory* SetDatagramFactory(IZQDatagramFactory* factoryP)
{
    // The pointer is not owned: an installed factory has to outlive its installation. Passing the
    // returned value back restores the earlier state, also when it is null.
    IZQDatagramFactory* previousP = s_FactoryP.exchange(factoryP ? factoryP : &s_SystemFactory);
    return previousP == &s_SystemFactory ? nullptr : previousP;
}

std::unique_ptr<IZQDatagramSocket> CreateDatagramSocket(int* errorP)
{
    *errorP = 0;
    return s_FactoryP.load()->Create(errorP);
}

} // namespace zqsock

// The stop flag of a peer's threads: once raised it stays raised, and a thread asleep in Poll
// wakes for it at once. The threads then sleep with no time-out until a client, a timer of their
// own or the stop comes, instead of looking at a plain flag every few milliseconds.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <vector>

namespace zqpeer {

class CStopFlag
{
public:
    CStopFlag() : m_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~CStopFlag()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    CStopFlag(const CStopFlag&) = delete;
    CStopFlag& operator=(const CStopFlag&) = delete;

    // Raises the flag; the descriptor stays readable from now on (it is never read).
    void Raise()
    {
        m_raised = true;
        const uint64_t one = 1;
        if (m_fd >= 0)
            (void)!::write(m_fd, &one, sizeof one);
    }
    bool IsRaised() const { return m_raised.load(); }

    // poll(2) over fds and the flag, at most timeoutMs (negative: no limit), an interruption by a
    // signal continuing the wait. The count of fds with events (their revents set), 0 when the
    // time ran out, -1 when the flag is raised or poll fails.
    int Poll(pollfd* fds, size_t count, int timeoutMs) const
    {
        std::vector<pollfd> all(fds, fds + count);
        // Without a descriptor the flag is looked at every 50 ms, as a plain flag would be.
        const bool watch = m_fd >= 0;
        if (watch)
            all.push_back({m_fd, POLLIN, 0});
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
        for (;;) {
            if (IsRaised())
                return -1;
            int wait = timeoutMs;
            if (timeoutMs >= 0) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
                wait = left.count() > 0 ? int(left.count()) : 0;
            }
            if (!watch && (wait < 0 || wait > 50))
                wait = 50;
            const int n = ::poll(all.data(), all.size(), wait);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 || IsRaised())
                return -1;
            if (n == 0 && !watch && (timeoutMs < 0 || std::chrono::steady_clock::now() < end))
                continue;
            for (size_t i = 0; i < count; ++i)
                fds[i].revents = all[i].revents;
            return n;
        }
    }

    // Sleeps ms unless the flag is raised meanwhile; false when it is.
    bool Pause(int ms) const { return Poll(nullptr, 0, ms) == 0; }

private:
    std::atomic<bool> m_raised{false};
    int m_fd;
};

} // namespace zqpeer

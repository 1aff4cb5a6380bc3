// Runs a piece of a test in a forked child, for code that may hang (an open that waits on a FIFO)
// or must run alone (a crash handler). The child's body returns its report as text, which comes
// back through a pipe; a child that has not finished by the deadline is killed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>

namespace zqtesting {

// True when the child ran body and ended within timeoutMs; report holds what body returned (as
// far as it came). False when the child could not be started or was killed for taking too long.
// The pipe is close-on-exec, so a child another thread starts meanwhile holds no end of it.
inline bool RunInChild(const std::function<std::string()>& body, int timeoutMs, std::string& report)
{
    report.clear();
    int told[2];
    if (::pipe2(told, O_CLOEXEC) != 0)
        return false;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(told[0]);
        ::close(told[1]);
        return false;
    }
    if (child == 0) {
        ::close(told[0]);
        const std::string text = body();
        for (size_t at = 0; at < text.size();) {
            const ssize_t wrote = ::write(told[1], text.data() + at, text.size() - at);
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote <= 0)
                break;
            at += static_cast<size_t>(wrote);
        }
        ::_exit(0);
    }
    ::close(told[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool stuck = false;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            stuck = true;
            break;
        }
        struct pollfd ready = {told[0], POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0) {
            stuck = true;
            break;
        }
        char buffer[4096];
        const ssize_t got = ::read(told[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        report.append(buffer, static_cast<size_t>(got));
    }
    ::close(told[0]);
    if (stuck)
        ::kill(child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return !stuck;
}

} // namespace zqtesting

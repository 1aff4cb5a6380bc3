// How a peer program waits for its end: asleep until SIGINT or SIGTERM comes or, only when asked
// (--until-stdin-closes), standard input ends. A peer started with its input at end of file (from
// /dev/null, in the background of a script, under a service manager) then costs nothing at rest.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace zqpeer {

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it starts afterwards, so
// that WaitForStop receives them; call it first thing in main, before any thread is started.
inline void BlockStopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Sleeps until SIGINT or SIGTERM arrives or, with untilStdinCloses, standard input reaches its end
// (what it reads meanwhile is dropped).
inline void WaitForStop(bool untilStdinCloses)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    const int signals = signalfd(-1, &set, SFD_CLOEXEC);
    for (;;) {
        pollfd p[2] = {{signals, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        const int n = poll(p, untilStdinCloses ? 2 : 1, -1);
        if (n < 0 && errno == EINTR)
            continue;
        // Without a signal descriptor there is nothing to sleep on but the input.
        if (n < 0 || (p[0].revents & POLLIN))
            break;
        if (untilStdinCloses && p[1].revents) {
            char buffer[256];
            if (read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
                break;
        }
    }
    if (signals >= 0)
        close(signals);
}

} // namespace zqpeer

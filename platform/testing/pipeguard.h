// For tests of readers that must refuse what is not a regular file: runs a call on a thread of its
// own and, when it has not returned in time, opens the named pipes from the other side, so that a
// call stuck in opening one goes on and the test fails instead of hanging.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

template <class Fn>
bool ZQFinishesWithin(Fn fn, const std::vector<std::string>& pipes, int seconds = 20)
{
    std::future<void> done = std::async(std::launch::async, fn);
    if (done.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready)
        return true;
    // Opened for reading and writing, a pipe counts as both ends: whichever end the call waits
    // for has appeared, and on closing it the call reads an end of file.
    for (int attempt = 0; attempt < 100; ++attempt) {
        for (const std::string& pipe : pipes) {
            int fd = open(pipe.c_str(), O_RDWR | O_NONBLOCK);
            if (fd >= 0)
                close(fd);
        }
        if (done.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready)
            break;
    }
    done.wait();
    return false;
}

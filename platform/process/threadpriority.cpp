#include "platform/process/threadpriority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zqplat {

namespace {

// On Linux the nice value belongs to each thread; PRIO_PROCESS with a thread id names that thread.
id_t CurrentThreadId()
{
    return static_cast<id_t>(syscall(SYS_gettid));
}

} // namespace

int GetCurrentThreadNice()
{
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, CurrentThreadId());
    return (nice == -1 && errno != 0) ? 0 : nice;
}

bool LowerCurrentThreadPriority(int steps)
{
    if (steps <= 0)
        return true;
    int nice = std::min(GetCurrentThreadNice() + steps, 19);
    return setpriority(PRIO_PROCESS, CurrentThreadId(), nice) == 0;
}

} // namespace zqplat

#include "mendrel/mendrelrunstate.h"

#include "mendrel/mendrellog.h"
#include "platform/files/zqfiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
std::atomic<bool> s_aborted{false};
std::atomic<int> s_abortReason{1};
std::atomic<int> s_busyKind{MENDRELRUN_NONE};
} // namespace

void MendrelClearAbort()
{
    s_abortReason.store(1);
    s_aborted.store(false);
}

void MendrelSetAbort(int reason)
{
    s_abortReason.store(reason);
    s_aborted.store(true);
}

bool MendrelIsAborted() { return s_aborted.load(); }
int MendrelAbortReason() { return s_abortReason.load(); }
const std::atomic<bool>& MendrelAbortFlag() { return s_aborted; }
int MendrelBusyKind() { return s_busyKind.load(); }

CMendrelBusyMark::CMendrelBusyMark(int runKind)
{
    int idle = MENDRELRUN_NONE;
    m_acquired = s_busyKind.compare_exchange_strong(idle, runKind);
}

CMendrelBusyMark::~CMendrelBusyMark()
{
    if (m_acquired)
        s_busyKind.store(MENDRELRUN_NONE);
}

CMendrelDirLock::EAcquire CMendrelDirLock::Acquire(const std::string& dir)
{
    Release();
    std::string path = ZQNativePath(dir + MENDREL_LOCKFILE_NAME);
    // The holder removes the file before it lets go, so a lock taken on a file that is no longer
    // the one under that name protects nothing: take it again on the new file.
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) {
            MendrelLog("Error: Unable to open lock file %s (%s)", path.c_str(), std::strerror(errno));
            return FAILED;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int e = errno;
            ::close(fd);
            if (e == EWOULDBLOCK) {
                MendrelLog("Another process is patching this directory (lock file %s)", path.c_str());
                return HELD_ELSEWHERE;
            }
            MendrelLog("Error: Unable to lock %s (%s)", path.c_str(), std::strerror(e));
            return FAILED;
        }
        struct stat held, named;
        if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
            held.st_dev == named.st_dev) {
            m_fd = fd;
            m_path = path;
            return ACQUIRED;
        }
        ::close(fd);
    }
    MendrelLog("Error: Unable to lock %s (it keeps being replaced)", path.c_str());
    return FAILED;
}

void CMendrelDirLock::Release()
{
    if (m_fd < 0)
        return;
    ::unlink(m_path.c_str());
    ::close(m_fd);
    m_fd = -1;
    m_path.clear();
}

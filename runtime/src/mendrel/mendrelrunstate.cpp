/*
 * Holds the abort flag, its reason and the busy mark as process-wide atomics, and takes the lock
 * file that keeps other processes out of a target directory. The busy mark admits one run by an
 * atomic exchange, while the abort flag can be set on one thread and polled on another. The
 * directory lock opens its file relative to a private copy of the caller's descriptor, locks it,
 * then confirms that the name still leads to the locked file.
 */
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
    // The reason goes in before the flag, so a thread that sees the flag set by this call does not
    // read the reason left from before it.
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
    // Succeeds just when the mark is idle; on failure the exchange writes the running kind into
    // the local, and the shared mark stays as it was.
    m_acquired = s_busyKind.compare_exchange_strong(idle, runKind);
}

CMendrelBusyMark::~CMendrelBusyMark()
{
    // A refused mark must not reset the kind that another run set.
    if (m_acquired)
        s_busyKind.store(MENDRELRUN_NONE);
}

CMendrelDirLock::EAcquire CMendrelDirLock::Acquire(int dirFd, const std::string& shown)
{
    Release();
    const std::string path = shown + (shown.empty() || shown.back() == '/' ? "" : "/") + MENDREL_LOCKFILE_NAME;
    // The duplicate stays usable after the caller closes its own descriptor; Release needs it to
    // unlink the file.
    int dir = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (dir < 0) {
        MendrelLog("Error: Unable to hold directory %s (%s)", shown.c_str(), std::strerror(errno));
        return FAILED;
    }
    auto fail = [&](EAcquire r) {
        ::close(dir);
        return r;
    };
    // What stands under the name and is no lock file of ours (a link, FIFO, socket, device) goes.
    auto replace = [&](const struct stat& st) {
        MendrelLog("Replacing what stands under the lock file's name (mode %o): %s", static_cast<unsigned>(st.st_mode),
                   path.c_str());
        // A name that is already gone is as good as removed, since the retry creates it.
        return ::unlinkat(dir, MENDREL_LOCKFILE_NAME, 0) == 0 || errno == ENOENT;
    };
    // The holder removes the file before it lets go, so a lock taken on a file that is no longer
    // the one under that name protects nothing: take it again on the new file.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // O_NONBLOCK keeps the open from waiting on a FIFO's other end. Without O_EXCL, an empty
        // file left by a killed run is simply reused.
        int fd = ::openat(dir, MENDREL_LOCKFILE_NAME, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                          0644);
        struct stat st;
        if (fd < 0) {
            int e = errno;
            bool there = ::fstatat(dir, MENDREL_LOCKFILE_NAME, &st, AT_SYMLINK_NOFOLLOW) == 0;
            if (there && S_ISDIR(st.st_mode)) {
                MendrelLog("Error: A folder stands under the lock file's name; remove it: %s", path.c_str());
                return fail(FAILED);
            }
            if (there && !S_ISREG(st.st_mode) && replace(st))
                continue;
            MendrelLog("Error: Unable to open lock file %s (%s)", path.c_str(), std::strerror(e));
            return fail(ZQFileErrorFromErrno(e) == ZQFILEERR_DISKFULL ? DISK_FULL : FAILED);
        }
        if (::fstat(fd, &st) != 0) {
            MendrelLog("Error: Unable to open lock file %s (%s)", path.c_str(), std::strerror(errno));
            ::close(fd);
            return fail(FAILED);
        }
        if (!S_ISREG(st.st_mode)) {
            ::close(fd);
            if (replace(st))
                continue;
            MendrelLog("Error: Unable to open lock file %s (%s)", path.c_str(), std::strerror(errno));
            return fail(FAILED);
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int e = errno;
            ::close(fd);
            if (e == EWOULDBLOCK) {
                MendrelLog("Another process is patching this directory (lock file %s)", path.c_str());
                return fail(HELD_ELSEWHERE);
            }
            MendrelLog("Error: Unable to lock %s (%s)", path.c_str(), std::strerror(e));
            return fail(FAILED);
        }
        struct stat held, named;
        // Example: we open inode 10 while its holder unlinks it and lets go, so our lock succeeds;
        // another process has meanwhile created inode 11 and locked that. 10 differs from 11, so
        // we close and try again.
        if (::fstat(fd, &held) == 0 && ::fstatat(dir, MENDREL_LOCKFILE_NAME, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
            m_fd = fd;
            m_dirFd = dir;
            return ACQUIRED;
        }
        ::close(fd);
    }
    MendrelLog("Error: Unable to lock %s (it keeps being replaced)", path.c_str());
    return fail(FAILED);
}

void CMendrelDirLock::Release()
{
    if (m_fd < 0)
        return;
    // Only the file held goes, from the directory it was made in.
    struct stat held, named;
    if (::fstat(m_fd, &held) == 0 && ::fstatat(m_dirFd, MENDREL_LOCKFILE_NAME, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_ino == named.st_ino && held.st_dev == named.st_dev)
        ::unlinkat(m_dirFd, MENDREL_LOCKFILE_NAME, 0);
    ::close(m_fd);
    ::close(m_dirFd);
    // Makes a second call, or the destructor after it, do nothing.
    m_fd = -1;
    m_dirFd = -1;
}

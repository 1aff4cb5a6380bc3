// Process-wide run state shared by the runs, the download worker and the notifications:
// the abort flag with its reason, and the busy mark that lets one run in at a time.
#pragma once

#include <atomic>
#include <string>

enum EMendrelRunKind : int {
    MENDRELRUN_NONE = 0,
    MENDRELRUN_PATCH = 1,      // check and patch runs
    MENDRELRUN_RECOVERY = 2,
};

// Clears the abort flag, reason 1 (no abort).
void MendrelClearAbort();
// Sets the abort flag with its reason (a negative EMendrelResult); a later call replaces the reason.
void MendrelSetAbort(int reason);
bool MendrelIsAborted();
int MendrelAbortReason();
// The flag itself, for loops that poll it as their cancel flag.
const std::atomic<bool>& MendrelAbortFlag();

// The run kind currently marked busy (MENDRELRUN_NONE when idle).
int MendrelBusyKind();

// Marks the library busy with a run kind for its lifetime. When another run holds the mark,
// Acquired() is false and nothing changes (the run returns -3 at once).
class CMendrelBusyMark {
public:
    explicit CMendrelBusyMark(int runKind);
    ~CMendrelBusyMark();
    CMendrelBusyMark(const CMendrelBusyMark&) = delete;
    CMendrelBusyMark& operator=(const CMendrelBusyMark&) = delete;
    bool Acquired() const { return m_acquired; }

private:
    bool m_acquired;
};

// The lock file every run takes in its target directory, so two processes never patch one
// directory at once: an advisory lock that the kernel drops when its process dies, so a killed
// run leaves no lock behind, only (at most) the empty file. The file is made, held and removed
// through the directory's descriptor, never by a path that may lead elsewhere by then. Released
// by Release() or the destructor, which removes the file while still holding the lock.
constexpr char MENDREL_LOCKFILE_NAME[] = "_mendrel.lock";

class CMendrelDirLock {
public:
    CMendrelDirLock() = default;
    ~CMendrelDirLock() { Release(); }
    CMendrelDirLock(const CMendrelDirLock&) = delete;
    CMendrelDirLock& operator=(const CMendrelDirLock&) = delete;

    enum EAcquire { ACQUIRED, HELD_ELSEWHERE, FAILED, DISK_FULL };
    // dirFd: the directory (the lock keeps its own copy of the descriptor); shown: its path, for
    // messages. A link, FIFO, socket or device under the lock file's name is replaced; a folder
    // there fails with a logged error.
    EAcquire Acquire(int dirFd, const std::string& shown);
    void Release();

private:
    int m_dirFd = -1;
    int m_fd = -1;
};

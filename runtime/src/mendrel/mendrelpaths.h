// Every file action of the library under a run's target directory goes through here. A run holds
// a descriptor of its target directory; a path under it is walked one component at a time with
// openat(O_NOFOLLOW | O_DIRECTORY) and the action is made relative to its parent's descriptor
// (openat with O_NOFOLLOW, renameat, unlinkat, mkdirat, linkat), so each action is judged against
// the tree as it is when the action runs: no earlier check can go stale. A link on the way is
// refused, never followed; a link, FIFO, socket or device as the last component is never opened
// or written through (it is read as no file, and a write or a move onto it replaces it). A file
// written new is always created new; a file resumed or appended to is taken only when it is a
// regular file with one link, else it is started afresh (see MendrelFileOpen). Paths outside the
// target directory, or made while no run holds one, are the caller's own: they take the plain
// calls, as given (a link there is followed).
//
// Failures set a per-thread last error in the codes of platform/files (ZQFILEERR_*), plus
// MENDRELFILEERR_LINK when a link, or a name that leaves the tree, stands on the way.
#pragma once

#include "mendrel/mendrel.h"
#include "platform/files/zqfiles.h"

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <zlib.h>

// "The name of the file cannot be resolved by the system."
constexpr int MENDRELFILEERR_LINK = 1921;

// Holds the target directory of a run for its lifetime; the library runs one run at a time.
class CMendrelTreeScope {
public:
    explicit CMendrelTreeScope(const std::string& targetDir);
    ~CMendrelTreeScope();
    CMendrelTreeScope(const CMendrelTreeScope&) = delete;
    CMendrelTreeScope& operator=(const CMendrelTreeScope&) = delete;
    bool IsOpen() const { return m_open; }
    // The target directory's descriptor while the scope holds it (-1 otherwise); not to be closed.
    int Fd() const;

private:
    bool m_open = false;
};

// Whether an action of the current run was refused for a link on the way.
bool MendrelLinkRefused();

int MendrelFileLastError();
// What a failed create (a file or folder) of this thread reads as: a full disk, of bytes or of
// inodes (ENOSPC at create), is -13 like a full disk on write; anything else is `otherwise`.
EMendrelResult MendrelCreateFailure(EMendrelResult otherwise = MENDRELRESULT_FILECREATE);
// The same for a failed write, flush or close given its errno: a full disk or a spent quota is -13,
// as the file layer maps them at create; anything else is `otherwise`.
EMendrelResult MendrelWriteFailure(int err, EMendrelResult otherwise = MENDRELRESULT_FILEWRITE);
const char* MendrelFileErrorText(int error);

// fopen's modes ("rb", "wb", "r+b", "w+b", "r", "w"); errno is set on failure. Under the target:
// regular files only, opened without blocking and without following a link. A "w" mode makes a
// new file: whatever stood under the name (a file and any other names it has, a link, a FIFO, a
// device) is removed first, never written through; a folder there is refused and logged. "r+" (a
// resume) takes only a regular file with one link; anything else reads as no file (ENOENT), so the
// caller starts afresh. A read finds no file where a link, FIFO, socket or device stands.
// Outside the target the path is opened as given.
FILE* MendrelFileOpen(const std::string& path, const char* mode);
// The same as a descriptor (flags as open's; O_CREAT | O_TRUNC makes a new file, O_CREAT alone
// takes a regular file with one link or replaces what stands there). Under the target O_NOFOLLOW
// and O_CLOEXEC are added; outside it O_CLOEXEC alone (the caller's own path, followed as given).
int MendrelFileOpenFd(const std::string& path, int flags, mode_t mode);
// Makes a file new ("w" modes), making its folder when the first open fails. On failure, failure
// is what the create reads as: a folder that could not be made for want of space is why the file
// could not be, though the second open sets the last error anew.
FILE* MendrelFileOpenMakingFolder(const std::string& path, const char* mode, EMendrelResult& failure);
gzFile MendrelGzOpen(const std::string& path, const char* mode);

// As the platform/files calls, but under the target judged component by component; a link as the
// last component counts as no file.
bool MendrelGetFileInfo(const std::string& path, CZQFileInfo& info);
// Whether two paths under the target name one file (a disk that ignores case gives two spellings
// of a name the one file); false when either is missing or outside the target.
bool MendrelSameFile(const std::string& a, const std::string& b);
bool MendrelFileExists(const std::string& path);   // a regular file (or a directory) is there
bool MendrelIsDirectory(const std::string& path);
bool MendrelGetFileSize(const std::string& path, uint64_t& size);
bool MendrelCanReadWrite(const std::string& path);
bool MendrelCreateDirectory(const std::string& path);
// Removes an empty directory; a link of that name is left alone.
bool MendrelRemoveDirectory(const std::string& path);
// Deletes a file, or a link as a link; a read-only file or a directory fails (access denied).
bool MendrelDeleteFile(const std::string& path);
// Renames a regular file; a source that is a link or a directory is refused. replace: an existing
// target file (or link) is replaced in the one rename, else it fails with "exists". makeDirs:
// missing directories of the target are made.
bool MendrelRenameFile(const std::string& from, const std::string& to, bool replace, bool makeDirs);
// Copies a regular file (the copy keeps the source's modification time); the target is created new.
bool MendrelCopyFile(const std::string& from, const std::string& to);
// A hard link of a regular file. Both paths under the target, or both outside it; a link from one
// to the other is refused (MENDRELFILEERR_LINK).
bool MendrelHardLink(const std::string& from, const std::string& to);
// Makes the entries of the folder that holds path durable (the folder reached as path's parent is).
bool MendrelSyncDirectoryOf(const std::string& path);
bool MendrelSetMode(const std::string& path, mode_t mode);
bool MendrelSetFileTimes(const std::string& path, time_t accessTime, time_t modifyTime);
bool MendrelListDirectory(const std::string& path, std::vector<CZQDirEntry>& entries);
// Creates a new, empty file named prefix + six characters in dir (which ends in a separator).
bool MendrelMakeUniqueFile(const std::string& dir, const char* prefix, std::string& out);
// Removes a directory with its contents, never following a link (a link is removed as a link);
// returns the number of entries that could not be removed.
long MendrelRemoveTree(const std::string& dir);
// A directory of the target opened for an outside library that takes paths: its descriptor's
// /proc path, so the library works in the folder judged here whatever its name leads to later.
class CMendrelDirHandle {
public:
    CMendrelDirHandle() = default;
    ~CMendrelDirHandle();
    CMendrelDirHandle(const CMendrelDirHandle&) = delete;
    CMendrelDirHandle& operator=(const CMendrelDirHandle&) = delete;
    // False with the last error set when the directory cannot be reached without a link.
    bool Open(const std::string& dir);
    // The path to hand on (the directory's own path when it lies outside the target).
    const std::string& Path() const { return m_path; }

private:
    int m_fd = -1;
    std::string m_path;
};

// Creates a file of the caller's choosing ("w" modes) new, never through a link or another name:
// what stands under that name (but a folder) is replaced by the new file. For the diagnostics log, which lies in the
// working folder, the game folder, whether or not a run holds it.
FILE* MendrelCreateFileNoFollow(const std::string& path, const char* mode);

// True when path names a symbolic link (the link itself, not what it names).
bool MendrelIsLink(const std::string& path);

// Makes one of the run's working folders (downloads, undo copies). An existing link of that name
// is refused, not followed: the folder's files are written and later removed wholesale.
bool MendrelMakeRunDirectory(const std::string& path);

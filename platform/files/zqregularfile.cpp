#include "platform/files/zqregularfile.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The folder a relative path's last name lies in, walked one folder at a time without following a
// link (a planted link to a folder elsewhere is refused like a linked file). An absolute path is
// taken as given up to its last name. Sets last to that name; -1 when a folder is refused.
// With a folder the caller names, absolute or relative to the working folder, a path below it is
// walked the same way from that folder, which is taken as it stands; a ".." on the way is refused
// (EXDEV), for it leaves it. Folder and path are compared without "./" in front and "/" behind,
// which name the same place.
int OpenParentFolderWalk(const char* pathP, std::string& last, const char* folderP)
{
    auto plain = [](std::string text) {
        while (text.compare(0, 2, "./") == 0)
            text.erase(0, 2);
        while (text.size() > 1 && text.back() == '/')
            text.pop_back();
        return text;
    };
    std::string path = pathP;
    while (path.compare(0, 2, "./") == 0)
        path.erase(0, 2);
    const size_t slash = path.find_last_of('/');
    last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (slash == std::string::npos)
        return open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::string folder = folderP ? plain(folderP) : "";
    if (folder == ".")
        folder.clear();
    const bool below = !folder.empty() && path.size() > folder.size() &&
                       path.compare(0, folder.size(), folder) == 0 &&
                       (folder == "/" || path[folder.size()] == '/');
    if (path[0] == '/' && !below)
        return open(slash == 0 ? "/" : path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    int dirFd = open(below ? folder.c_str() : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    size_t start = below ? folder.size() : 0;
    while (dirFd >= 0 && start < slash) {
        size_t end = path.find('/', start);
        const std::string name = path.substr(start, end - start);
        start = end + 1;
        if (name.empty() || name == ".")
            continue;
        if (below && name == "..") {
            // It would leave the folder the walk was asked to stay below.
            close(dirFd);
            errno = EXDEV;
            return -1;
        }
        int nextFd = openat(dirFd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(dirFd);
        dirFd = nextFd;
    }
    return dirFd;
}

// OpenParentFolderWalk, and *refusedP set when a folder on the way is a link (or no folder) or a
// ".." below a named folder; one that is missing leaves it as it is.
int OpenParentFolder(const char* pathP, std::string& last, const char* folderP, bool* refusedP)
{
    const int dirFd = OpenParentFolderWalk(pathP, last, folderP);
    if (dirFd < 0 && refusedP && (errno == ELOOP || errno == ENOTDIR || errno == EXDEV))
        *refusedP = true;
    return dirFd;
}

} // namespace

FILE* OpenRegularFile(const char* pathP, const char* modeP, bool* notRegularP)
{
    return OpenRegularFileBelow(nullptr, pathP, modeP, notRegularP);
}

FILE* OpenRegularFileBelow(const char* folderP, const char* pathP, const char* modeP, bool* notRegularP)
{
    if (notRegularP)
        *notRegularP = false;
    if (!pathP || !modeP || !*pathP)
        return nullptr;
    const bool update = std::strchr(modeP, '+') != nullptr;
    const bool exclusive = std::strchr(modeP, 'x') != nullptr;
    int access = update ? O_RDWR : O_WRONLY;
    const char kind = modeP[0];
    switch (kind) {
    case 'r': access = update ? O_RDWR : O_RDONLY; break;
    case 'w': break;
    case 'a': access |= O_APPEND; break;
    default: return nullptr;
    }
    // "r+" and "a" go on with what is there, so that must be ours alone; "r" only reads it.
    const bool resume = (kind == 'r' && update) || kind == 'a';

    std::string last;
    const int dirFd = OpenParentFolder(pathP, last, folderP, notRegularP);
    if (dirFd < 0)
        return nullptr;
    auto refuse = [&](int error) -> FILE* {
        close(dirFd);
        if (notRegularP)
            *notRegularP = true;
        errno = error;
        return nullptr;
    };
    int fd = -1;
    // Each try judges the name as it stands; one changed meanwhile makes the make-new step fail
    // (O_EXCL) and the name is judged again. A few tries, then it is given up.
    for (int attempt = 0; fd < 0 && attempt < 4; ++attempt) {
        // Looked at before it is opened: opening a pipe waits for its other end, and opening a
        // device may do something of its own. A link is not followed, wherever it points.
        struct stat info;
        const bool exists = fstatat(dirFd, last.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
        if (exists && !ZQRuleMayRead(info))
            return refuse(S_ISDIR(info.st_mode) ? EISDIR : ELOOP);
        if (exists && kind == 'r' && resume && !ZQRuleMayResume(info))
            return refuse(EMLINK);
        const bool makeNew = kind == 'w' || (kind == 'a' && (!exists || !ZQRuleMayResume(info)));
        if (kind == 'r' || !makeNew) {
            // Without waiting, in case the name was replaced by a pipe meanwhile.
            fd = openat(dirFd, last.c_str(), access | kZQRuleOpenFlags);
            if (fd < 0 && errno == ENOENT && kind == 'a')
                continue;
            if (fd < 0)
                break;
            if (fstat(fd, &info) != 0 || !(resume ? ZQRuleMayResume(info) : ZQRuleMayRead(info))) {
                close(fd);
                return refuse(ELOOP);
            }
            break;
        }
        if (exists && exclusive) {
            errno = EEXIST;
            break;
        }
        // A read-only file is not replaced (as it is not deleted), and one restricted to its owner
        // stays restricted: the new file takes the old one's permissions.
        if (exists && (info.st_mode & S_IWUSR) == 0) {
            errno = EACCES;
            break;
        }
        const mode_t permissions = exists ? (info.st_mode & 0777) : 0666;
        // Made new: the old name goes first, so a file that has other names keeps its content.
        if (exists && unlinkat(dirFd, last.c_str(), 0) != 0 && errno != ENOENT)
            break;
        fd = openat(dirFd, last.c_str(), access | O_CREAT | O_EXCL | kZQRuleOpenFlags, permissions);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    const int openErrno = errno;
    close(dirFd);
    if (fd < 0) {
        if (notRegularP && openErrno == ELOOP)
            *notRegularP = true;
        errno = openErrno;
        return nullptr;
    }
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    FILE* fileP = fdopen(fd, modeP);
    if (!fileP)
        close(fd);
    return fileP;
}

namespace {

// Makes a fresh name of our own beside last in dirFd (made new: nothing that stood there is opened),
// has fill write the file's content and sets temporary to it. False with errno set, and nothing
// left, on failure.
bool WriteTemporaryBeside(int dirFd, const std::string& last, const std::function<bool(int)>& fill,
                          std::string& temporary)
{
    static std::atomic<unsigned> s_Counter{0};
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        // The pid spread over every bit, so two processes never start from the same names.
        const unsigned salt =
            static_cast<unsigned>(getpid()) * 2654435761u ^ static_cast<unsigned>(time(nullptr)) ^ s_Counter++;
        char suffix[24];
        snprintf(suffix, sizeof suffix, ".%08x", salt);
        temporary = last + suffix;
        fd = openat(dirFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return false;
    // Whatever the umask; fill may set permissions of its own.
    bool ok = fchmod(fd, 0644) == 0 && fill(fd);
    // On the disk before it is renamed into place: a crash leaves the old file or the new, never half.
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok) {
        const int failErrno = errno;
        unlinkat(dirFd, temporary.c_str(), 0);
        errno = failErrno;
    }
    return ok;
}

bool WriteBytes(int fd, const void* dataP, size_t size)
{
    const char* bytesP = static_cast<const char*>(dataP);
    for (size_t done = 0; done < size;) {
        const ssize_t n = write(fd, bytesP + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The folder of path's last name for a write, or -1 (refusedP as OpenParentFolder sets it).
int OpenFolderForWrite(const char* folderP, const char* pathP, std::string& last, bool* refusedP)
{
    if (refusedP)
        *refusedP = false;
    if (!pathP || !*pathP)
        return -1;
    const int dirFd = OpenParentFolder(pathP, last, folderP, refusedP);
    if (dirFd >= 0 && (last.empty() || last == "." || last == "..")) {
        close(dirFd);
        return -1;
    }
    return dirFd;
}

// The new file under a fresh name, then renamed over last (or, with keep, linked to it so an older
// regular file is kept). A read-only regular file under the name is refused when refuseReadOnly.
bool WriteNew(const char* folderP, const char* pathP, const std::function<bool(int)>& fill, bool keep,
              bool refuseReadOnly, bool* refusedP, bool* keptP)
{
    if (keptP)
        *keptP = false;
    std::string last, temporary;
    const int dirFd = OpenFolderForWrite(folderP, pathP, last, refusedP);
    if (dirFd < 0)
        return false;
    struct stat info;
    if (refuseReadOnly && fstatat(dirFd, last.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
        (info.st_mode & S_IWUSR) == 0) {
        close(dirFd);
        errno = EACCES;
        return false;
    }
    bool ok = WriteTemporaryBeside(dirFd, last, fill, temporary);
    if (!ok) {
        const int failErrno = errno;
        close(dirFd);
        errno = failErrno;
        return false;
    }
    // Renamed through the folder's descriptor: the name is replaced whatever it is, never written
    // through. With keep it is linked first, for link() never replaces.
    bool renamed = false;
    if (!keep) {
        ok = renamed = renameat(dirFd, temporary.c_str(), dirFd, last.c_str()) == 0;
    } else if (linkat(dirFd, temporary.c_str(), dirFd, last.c_str(), 0) != 0) {
        if (errno != EEXIST) {
            ok = false;
        } else if (fstatat(dirFd, last.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) {
            if (keptP)
                *keptP = true;
            errno = EEXIST;
            ok = false;
        } else {
            // A name that holds no regular file is replaced.
            ok = renamed = renameat(dirFd, temporary.c_str(), dirFd, last.c_str()) == 0;
        }
    }
    const int failErrno = errno;
    // After a link or a failure the fresh name is still ours to remove.
    if (!renamed)
        unlinkat(dirFd, temporary.c_str(), 0);
    close(dirFd);
    errno = failErrno;
    return ok;
}

} // namespace

bool WriteNewRegularFile(const char* folderP, const char* pathP, const void* dataP, size_t size, bool* refusedP)
{
    if (refusedP)
        *refusedP = false;
    if (!dataP && size)
        return false;
    return WriteNew(folderP, pathP, [&](int fd) { return WriteBytes(fd, dataP, size); }, false, false, refusedP,
                    nullptr);
}

bool WriteNewRegularFileKeeping(const char* folderP, const char* pathP, const void* dataP, size_t size, bool* refusedP,
                                bool* keptP)
{
    if (keptP)
        *keptP = false;
    if (refusedP)
        *refusedP = false;
    if (!dataP && size)
        return false;
    return WriteNew(folderP, pathP, [&](int fd) { return WriteBytes(fd, dataP, size); }, true, false, refusedP,
                    keptP);
}

bool WriteNewRegularFileWith(const char* folderP, const char* pathP, const std::function<bool(int)>& fill,
                             bool keep, bool* refusedP, bool* keptP)
{
    return WriteNew(folderP, pathP, fill, keep, true, refusedP, keptP);
}

int CreateUnnamedFile(const char* folderP)
{
    const char* folder = folderP && *folderP ? folderP : ".";
    int fd = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return fd;
    const int dirFd = open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return -1;
    static std::atomic<unsigned> s_Counter{0};
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        char name[40];
        snprintf(name, sizeof name, ".unnamed.%08x",
                 static_cast<unsigned>(getpid()) * 2654435761u ^ static_cast<unsigned>(time(nullptr)) ^ s_Counter++);
        fd = openat(dirFd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd >= 0) {
            // Removed only while the name is still the file just made; one that was replaced
            // meanwhile would leave ours with a name, so it is given up and another made.
            struct stat mine, named;
            if (fstat(fd, &mine) == 0 && fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                mine.st_dev == named.st_dev && mine.st_ino == named.st_ino && unlinkat(dirFd, name, 0) == 0)
                break;
            close(fd);
            fd = -1;
            errno = EEXIST;
        } else if (errno != EEXIST) {
            break;
        }
    }
    const int failErrno = errno;
    close(dirFd);
    errno = failErrno;
    return fd;
}

bool DeleteRegularFileBelow(const char* folderP, const char* pathP, bool* refusedP)
{
    if (refusedP)
        *refusedP = false;
    if (!pathP || !*pathP)
        return false;
    std::string last;
    const int dirFd = OpenParentFolder(pathP, last, folderP, refusedP);
    if (dirFd < 0)
        return false;
    struct stat info;
    bool ok = fstatat(dirFd, last.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    if (ok && !S_ISREG(info.st_mode)) {
        if (refusedP)
            *refusedP = true;
        errno = EISDIR;
        ok = false;
    }
    ok = ok && unlinkat(dirFd, last.c_str(), 0) == 0;
    const int failErrno = errno;
    close(dirFd);
    errno = failErrno;
    return ok;
}


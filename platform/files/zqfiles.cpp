/*
 * Gives callers Windows-style file operations on top of POSIX calls. A path has its backslashes
 * turned into slashes, the system call runs, and the outcome is stored per thread as a
 * Windows-like code together with the raw errno. Callers must therefore ask for the error on the
 * same thread, before the next operation overwrites it. Opening and copying go through the
 * regular-file helpers, which decide what may stand under a name. The folder functions at the end
 * that work with descriptors stay outside this scheme: they leave the stored error alone and
 * report through errno or their return value.
 */
#include "platform/files/zqfiles.h"
#include "platform/files/zqregularfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace {

// Both values describe the same outcome and are set together by Fail and Succeed, so a success
// also clears an older error.
thread_local int t_lastError = ZQFILEERR_NONE;
thread_local int t_lastErrno = 0;

// Returns false so that a bool function can record the error and leave in one statement.
bool Fail(int error, int err)
{
    t_lastError = error;
    t_lastErrno = err;
    return false;
}

// Must directly follow the failed call, as anything in between may change errno. ENOENT always
// becomes file not found here; callers that need to tell a missing folder apart use NotFoundKind.
bool FailErrno()
{
    int err = errno;
    return Fail(ZQFileErrorFromErrno(err), err);
}

bool Succeed()
{
    t_lastError = ZQFILEERR_NONE;
    t_lastErrno = 0;
    return true;
}

// The directory part of a native path ("." when there is none).
std::string ParentOf(const std::string& native)
{
    // Trailing slashes go first so that they do not count as an empty last name: "/a/b/" gives
    // "/a", "/f" gives "/" and "f" gives ".".
    std::string p = native;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    size_t slash = p.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return p.substr(0, slash);
}

// ENOENT from a call naming an entry: the entry itself or a directory on the way?
int NotFoundKind(const std::string& native)
{
    // This stat can overwrite errno, so callers save their own value before asking. A parent that
    // exists but is not a folder also counts as a missing path.
    struct stat st;
    if (stat(ParentOf(native).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return ZQFILEERR_FILENOTFOUND;
    return ZQFILEERR_PATHNOTFOUND;
}

} // namespace

// Several errno values share one code, so the mapping cannot be reversed; ZQFileLastErrno keeps
// the exact cause.
int ZQFileErrorFromErrno(int err)
{
    switch (err) {
    case 0: return ZQFILEERR_NONE;
    case ENOENT: return ZQFILEERR_FILENOTFOUND;
    case ENOTDIR: return ZQFILEERR_PATHNOTFOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
    case EBUSY: return ZQFILEERR_ACCESSDENIED;
    case ENOSPC:
    case EDQUOT: return ZQFILEERR_DISKFULL;
    case EEXIST: return ZQFILEERR_ALREADYEXISTS;
    case ENOTEMPTY: return ZQFILEERR_DIRNOTEMPTY;
    case EXDEV: return ZQFILEERR_NOTSAMEDEVICE;
    default: return ZQFILEERR_OTHER;
    }
}

int ZQFileLastError() { return t_lastError; }
int ZQFileLastErrno() { return t_lastErrno; }

const char* ZQFileErrorText(int error)
{
    switch (error) {
    case ZQFILEERR_NONE: return "The operation completed successfully.";
    case ZQFILEERR_FILENOTFOUND: return "The system cannot find the file specified.";
    case ZQFILEERR_PATHNOTFOUND: return "The system cannot find the path specified.";
    case ZQFILEERR_ACCESSDENIED: return "Access is denied.";
    case ZQFILEERR_DISKFULL: return "There is not enough space on the disk.";
    case ZQFILEERR_ALREADYEXISTS: return "Cannot create a file when that file already exists.";
    case ZQFILEERR_DIRNOTEMPTY: return "The directory is not empty.";
    case ZQFILEERR_NOTSAMEDEVICE: return "The system cannot move the file to a different disk drive.";
    default: return "A device attached to the system is not functioning.";
    }
}

// Only separators change; "." and ".." stay, and a backslash can never be part of a file name
// passed through here.
std::string ZQNativePath(const std::string& path)
{
    std::string out = path;
    for (char& c : out)
        if (c == '\\')
            c = '/';
    return out;
}

FILE* ZQFileOpen(const std::string& path, const char* mode)
{
    std::string native = ZQNativePath(path);
    // Under the one file rule (zqregularfile.h): no link followed, no FIFO waited on, a write made
    // new and never through a second name; what the rule refuses reads as access denied.
    bool refused = false;
    FILE* f = OpenRegularFile(native.c_str(), mode, &refused);
    if (!f) {
        int err = errno;
        if (refused)
            Fail(ZQFILEERR_ACCESSDENIED, err);
        else
            Fail(err == ENOENT ? NotFoundKind(native) : ZQFileErrorFromErrno(err), err);
        // NotFoundKind may have changed errno, so the value of the failed open is put back for
        // callers that read it directly.
        errno = err;
        return nullptr;
    }
    Succeed();
    return f;
}

CZQFileInfo ZQFileInfoFromStat(const struct stat& st)
{
    CZQFileInfo info;
    info.m_exists = true;
    info.m_isDirectory = S_ISDIR(st.st_mode);
    // Looks at the owner's write bit alone, whoever runs the program: 0444 is read-only, 0644 is
    // not.
    info.m_readOnly = (st.st_mode & S_IWUSR) == 0;
    info.m_size = static_cast<uint64_t>(st.st_size);
    info.m_modifyTime = st.st_mtime;
    info.m_accessTime = st.st_atime;
    return info;
}

bool ZQGetFileInfo(const std::string& path, CZQFileInfo& info)
{
    // Reset first, so after a failure the caller holds default values and not those of an earlier
    // file. The stat below follows links, so a dangling link counts as missing.
    info = CZQFileInfo();
    std::string native = ZQNativePath(path);
    struct stat st;
    if (stat(native.c_str(), &st) != 0) {
        int err = errno;
        return Fail(err == ENOENT ? NotFoundKind(native) : ZQFileErrorFromErrno(err), err);
    }
    info = ZQFileInfoFromStat(st);
    return Succeed();
}

// True for folders as well. False can also mean that the path could not be examined; the stored
// error tells which.
bool ZQFileExists(const std::string& path)
{
    CZQFileInfo info;
    return ZQGetFileInfo(path, info);
}

// When something other than a folder is there, the result is false but the stored error is none,
// because the lookup itself succeeded.
bool ZQIsDirectory(const std::string& path)
{
    CZQFileInfo info;
    return ZQGetFileInfo(path, info) && info.m_isDirectory;
}

bool ZQGetFileSize(const std::string& path, uint64_t& size)
{
    CZQFileInfo info;
    size = 0;
    if (!ZQGetFileInfo(path, info))
        return false;
    size = info.m_size;
    return true;
}

bool ZQCreateDirectory(const std::string& path)
{
    std::string native = ZQNativePath(path);
    if (mkdir(native.c_str(), 0777) != 0) {
        int err = errno;
        // The entry itself is what mkdir creates, so ENOENT can only concern a folder on the way
        // and needs no NotFoundKind.
        if (err == ENOENT)
            return Fail(ZQFILEERR_PATHNOTFOUND, err);
        return Fail(ZQFileErrorFromErrno(err), err);
    }
    return Succeed();
}

bool ZQRemoveDirectory(const std::string& path)
{
    if (rmdir(ZQNativePath(path).c_str()) != 0)
        return FailErrno();
    return Succeed();
}

bool ZQDeleteFile(const std::string& path)
{
    std::string native = ZQNativePath(path);
    struct stat st;
    // Looks at the name itself, so a link is removed as a link, even when it dangles or points to
    // a folder.
    if (lstat(native.c_str(), &st) != 0) {
        int err = errno;
        return Fail(err == ENOENT ? NotFoundKind(native) : ZQFileErrorFromErrno(err), err);
    }
    if (S_ISDIR(st.st_mode))
        return Fail(ZQFILEERR_ACCESSDENIED, EISDIR);
    // unlink asks for write permission on the folder, not on the file, so without this check a
    // read-only file would be deleted. A link's own mode says nothing about that and is skipped.
    if (!S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0)
        return Fail(ZQFILEERR_ACCESSDENIED, EACCES);
    if (unlink(native.c_str()) != 0)
        return FailErrno();
    return Succeed();
}

bool ZQMoveFile(const std::string& from, const std::string& to)
{
    std::string src = ZQNativePath(from);
    std::string dst = ZQNativePath(to);
    struct stat st;
    // Checking the source first settles what a later ENOENT means: the source was there, so the
    // target's folder is missing.
    if (lstat(src.c_str(), &st) != 0) {
        int err = errno;
        return Fail(err == ENOENT ? NotFoundKind(src) : ZQFileErrorFromErrno(err), err);
    }
    // A move never replaces an existing target.
    if (renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0)
        return Succeed();
    int err = errno;
    // EINVAL also comes from moving a folder into itself; the plain rename then fails the same way
    // and its errno is reported.
    if (err == EINVAL || err == ENOSYS) {
        // File systems without no-replace renames: check, then rename.
        if (lstat(dst.c_str(), &st) == 0)
            return Fail(ZQFILEERR_ALREADYEXISTS, EEXIST);
        if (rename(src.c_str(), dst.c_str()) == 0)
            return Succeed();
        err = errno;
    }
    if (err == ENOENT)
        return Fail(ZQFILEERR_PATHNOTFOUND, err);
    return Fail(ZQFileErrorFromErrno(err), err);
}

bool ZQCopyFile(const std::string& from, const std::string& to, bool failIfExists)
{
    std::string src = ZQNativePath(from);
    std::string dst = ZQNativePath(to);
    // Both ends under the one file rule: the source read only as a regular file reached without a
    // link (a FIFO is not waited on), the copy made new (never written through a second name).
    bool refused = false;
    FILE* inP = OpenRegularFile(src.c_str(), "rb", &refused);
    if (!inP) {
        int err = errno;
        if (refused)
            return Fail(ZQFILEERR_ACCESSDENIED, err);
        return Fail(err == ENOENT ? NotFoundKind(src) : ZQFileErrorFromErrno(err), err);
    }
    // The stream still owns this descriptor, so it is closed only through fclose. Nothing is read
    // through the stream, so no bytes wait in its buffer.
    const int in = fileno(inP);
    struct stat st;
    // Asks the open descriptor, not the name, so mode and times belong to the very file whose
    // bytes are copied.
    if (fstat(in, &st) != 0) {
        int err = errno;
        fclose(inP);
        return Fail(ZQFileErrorFromErrno(err), err);
    }
    // The copy is made under a fresh name beside the target and renamed into place, so a half-made
    // copy is never seen under the target's name, and a failed one leaves nothing.
    auto fill = [&](int out) {
        // Sets the source's permission bits regardless of the umask; the mask 0777 drops
        // set-user-ID, set-group-ID and sticky bits.
        fchmod(out, st.st_mode & 0777);
        char buf[65536];
        for (;;) {
            ssize_t n = read(in, buf, sizeof buf);
            if (n == 0)
                break;
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return false;
            // write may take less than asked. If it takes 40000 of 65536 bytes, the next round
            // writes the remaining 25536 from buf + 40000. A result of 0 counts as failure, so the
            // loop cannot spin.
            for (ssize_t off = 0; off < n;) {
                ssize_t w = write(out, buf + off, static_cast<size_t>(n - off));
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0)
                    return false;
                off += w;
            }
        }
        // Like a Windows copy, the copy keeps the source's modification time.
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        // Has to come after the last write, which would set the modification time to now.
        futimens(out, times);
        return true;
    };
    bool kept = false;
    const bool copied = WriteNewRegularFileWith(nullptr, dst.c_str(), fill, failIfExists, &refused, &kept);
    // Saved before fclose, which may change errno.
    const int err = errno;
    fclose(inP);
    if (copied)
        return Succeed();
    if (kept)
        return Fail(ZQFILEERR_ALREADYEXISTS, EEXIST);
    if (refused)
        return Fail(ZQFILEERR_ACCESSDENIED, err);
    // The source is already open at this point, so ENOENT means the target's folder is missing.
    return Fail(err == ENOENT ? ZQFILEERR_PATHNOTFOUND : ZQFileErrorFromErrno(err), err);
}

bool ZQSetReadOnly(const std::string& path, bool readOnly)
{
    std::string native = ZQNativePath(path);
    struct stat st;
    if (stat(native.c_str(), &st) != 0)
        return FailErrno();
    mode_t mode = st.st_mode & 07777;
    // Setting clears the write bit for everyone, clearing gives it back to the owner only: 0664
    // becomes 0444 and then 0644, not 0664 again.
    mode = readOnly ? (mode & ~mode_t(0222)) : (mode | S_IWUSR);
    if (chmod(native.c_str(), mode) != 0)
        return FailErrno();
    return Succeed();
}

bool ZQSetFileTimes(const std::string& path, time_t accessTime, time_t modifyTime)
{
    struct timespec times[2];
    times[0].tv_sec = accessTime;
    times[0].tv_nsec = 0;
    times[1].tv_sec = modifyTime;
    times[1].tv_nsec = 0;
    if (utimensat(AT_FDCWD, ZQNativePath(path).c_str(), times, 0) != 0)
        return FailErrno();
    return Succeed();
}

bool ZQCanReadWrite(const std::string& path)
{
    std::string native = ZQNativePath(path);
    struct stat st;
    if (stat(native.c_str(), &st) != 0)
        return FailErrno();
    // Tested before access, which grants root writing even on a 0444 file; this way a read-only
    // file is refused for every user.
    if ((st.st_mode & S_IWUSR) == 0)
        return Fail(ZQFILEERR_ACCESSDENIED, EACCES);
    if (access(native.c_str(), R_OK | W_OK) != 0)
        return FailErrno();
    return Succeed();
}

// Works on the text alone: nothing has to exist, and ".." drops the part before it even where that
// part is a link. The stored error is not touched.
std::string ZQFullPath(const std::string& path)
{
    std::string native = ZQNativePath(path);
    std::string base;
    if (native.empty() || native[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd))
            base = cwd;
        base += '/';
    }
    std::string all = base + native;
    bool trailing = !all.empty() && all.back() == '/';
    std::vector<std::string> parts;
    size_t i = 0;
    // The bound includes the end so that the last part is handled too; a path ending in a slash
    // yields an empty last part, which is skipped. Then i becomes size + 1 and the loop stops.
    while (i <= all.size()) {
        size_t j = all.find('/', i);
        if (j == std::string::npos)
            j = all.size();
        std::string part = all.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out;
    for (const std::string& p : parts)
        out += "/" + p;
    // An empty result is the root itself. Otherwise the slash is added only when the input ended
    // in one.
    if (out.empty() || trailing)
        out += "/";
    return out;
}

bool ZQListDirectory(const std::string& path, std::vector<CZQDirEntry>& entries)
{
    entries.clear();
    std::string native = ZQNativePath(path);
    while (native.size() > 1 && native.back() == '/')
        native.pop_back();
    DIR* d = opendir(native.c_str());
    if (!d) {
        int err = errno;
        // The missing name is the folder to be listed, so it is reported as a path.
        return Fail(err == ENOENT ? ZQFILEERR_PATHNOTFOUND : ZQFileErrorFromErrno(err), err);
    }
    while (struct dirent* e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        CZQDirEntry entry;
        entry.m_name = e->d_name;
        if (e->d_type == DT_DIR) {
            entry.m_isDirectory = true;
        } else if (e->d_type == DT_UNKNOWN) {
            // Some file systems do not fill in d_type. lstat keeps the answer the same as for the
            // others: a link to a folder is not a folder.
            struct stat st;
            entry.m_isDirectory = lstat((native + "/" + entry.m_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        entries.push_back(entry);
    }
    closedir(d);
    return Succeed();
}

// Returns a descriptor the caller must close, or -1 with errno set. A link as the last part of the
// path is followed here, unlike in ZQOpenFolderAt.
int ZQOpenFolder(const std::string& path)
{
    return open(ZQNativePath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int ZQOpenFolderAt(int dirFd, const char* nameP)
{
    return openat(dirFd, nameP, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Goes on after a failure to remove as much as it can, and returns the first errno met, or 0. One
// descriptor per level stays open while it descends.
int ZQDeleteTreeAt(int dirFd, const char* nameP)
{
    int fd = ZQOpenFolderAt(dirFd, nameP);
    if (fd < 0)
        return errno;
    // On success the stream takes over fd, which stays usable for the calls below until closedir
    // closes it; only the failure path closes it directly.
    DIR* dirP = fdopendir(fd);
    if (!dirP) {
        int error = errno;
        close(fd);
        return error;
    }
    int error = 0;
    // The names are collected before anything is deleted, because removing entries while readdir
    // walks the folder can affect what it returns.
    std::vector<std::string> names;
    while (struct dirent* entryP = readdir(dirP))
        if (std::strcmp(entryP->d_name, ".") != 0 && std::strcmp(entryP->d_name, "..") != 0)
            names.emplace_back(entryP->d_name);
    for (const std::string& name : names) {
        struct stat st;
        // Without following links, a link to a folder is unlinked as an entry and the folder it
        // points to is not entered. An entry that has vanished meanwhile counts as deleted.
        if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT && !error)
                error = errno;
            continue;
        }
        int result = S_ISDIR(st.st_mode) ? ZQDeleteTreeAt(fd, name.c_str())
                                         : (unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno);
        if (result && !error)
            error = result;
    }
    closedir(dirP);
    // Tried only when everything inside went, so the first error is not hidden behind ENOTEMPTY.
    if (!error && unlinkat(dirFd, nameP, AT_REMOVEDIR) != 0)
        error = errno;
    return error;
}

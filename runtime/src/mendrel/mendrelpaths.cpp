/*
 * Does file work under a held target directory without following links below it. CMendrelTreeScope
 * opens the target and stores its descriptor and text; Walk turns a path into a parent descriptor
 * and a last name, and the public calls act on that pair. Paths outside the target, or all paths
 * when none is held, go to the plain file layer or are opened through their folder as given.
 * Failures are kept in a per-thread error value, mostly with errno beside it. The scope must
 * outlive the calls that borrow its descriptor.
 */
#include "mendrel/mendrelpaths.h"

#include "mendrel/mendrellog.h"
#include "platform/files/zqregularfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>

namespace {

// Guards the root descriptor and its text, which belong together. Walk copies both and releases
// the lock before it touches the file system, so the lock does not keep the descriptor open during
// a call.
std::mutex s_rootLock;
int s_rootFd = -1;
std::string s_rootText;   // native form, ending in '/'
// Atomic because RefuseLink sets it from whatever thread meets the link, without s_rootLock. It
// stays set after the scope ends and is cleared when the next one takes hold.
std::atomic<bool> s_linkRefused{false};

// One value per thread, so a failure on one thread cannot replace the code another is about to
// read.
thread_local int t_lastError = ZQFILEERR_NONE;

// As the file layer has it, but a link met on the way is a link.
int MapErrno(int err)
{
    return err == ELOOP ? MENDRELFILEERR_LINK : ZQFileErrorFromErrno(err);
}

bool Fail(int error, int err)
{
    // The errno value comes in as an argument because a close, a stat or a log call between the
    // failure and this point may have changed it. The constant false lets callers write the
    // failure as their return statement.
    t_lastError = error;
    errno = err;
    return false;
}

bool Succeed()
{
    t_lastError = ZQFILEERR_NONE;
    return true;
}

// The result of a plain platform/files call, its last error kept as ours.
bool Plain(bool ok)
{
    t_lastError = ok ? ZQFILEERR_NONE : ZQFileLastError();
    return ok;
}

// A descriptor closed when it goes out of scope (the root's is borrowed, never closed).
struct CFd {
    int m_fd = -1;
    bool m_owned = false;
    CFd() = default;
    CFd(int fd, bool owned) : m_fd(fd), m_owned(owned) {}
    // The source gives up its descriptor; otherwise both destructors would close the same number,
    // which might belong to another file by then.
    CFd(CFd&& o) noexcept : m_fd(o.m_fd), m_owned(o.m_owned) { o.m_fd = -1; }
    CFd& operator=(CFd&& o) noexcept
    {
        // Closes the descriptor held so far. Walk relies on this to release each upper level once
        // the next one is open.
        Reset();
        m_fd = o.m_fd;
        m_owned = o.m_owned;
        o.m_fd = -1;
        return *this;
    }
    ~CFd() { Reset(); }
    void Reset()
    {
        if (m_fd >= 0 && m_owned)
            ::close(m_fd);
        m_fd = -1;
    }
    int Get() const { return m_fd; }
};

// A path under the held target: the parent's descriptor and the last component.
struct CTreePath {
    bool m_inTree = false;    // false: the path is outside the target (or no run holds one)
    CFd m_parent;
    std::string m_name;       // empty for the target directory itself
    std::string m_native;     // the whole path, for messages and plain calls
};

void RefuseLink(const std::string& native, const std::string& component)
{
    // Sets the flag and logs, but leaves the last error alone, so callers follow it with Fail.
    s_linkRefused.store(true);
    MendrelLog("Error: A link (or a name leaving the target directory) is on the way and is not followed: \"%s\" in %s",
               component.c_str(), native.c_str());
}

// Splits the part of native under the root into components; false for "..".
bool Components(const std::string& rel, std::vector<std::string>& out)
{
    // Empty parts and "." drop out: "a//./b" gives a and b. A ".." refuses the whole path instead
    // of being folded away, because "a/.." is not the starting directory when a is a link.
    out.clear();
    size_t i = 0;
    while (i <= rel.size()) {
        size_t j = rel.find('/', i);
        if (j == std::string::npos)
            j = rel.size();
        std::string part = rel.substr(i, j - i);
        if (part == "..")
            return false;
        if (!part.empty() && part != ".")
            out.push_back(part);
        i = j + 1;
    }
    return true;
}

// Opens one directory level below dirFd without following a link; with create, a missing level is
// made, and with replaceFile a plain file in its place is replaced.
int OpenLevel(int dirFd, const std::string& name, const std::string& native, bool create, bool replaceFile)
{
    // Making or replacing a level does not open it; the next pass does. More than two passes are
    // needed when something else changes the name in between, and the limit keeps that from going
    // on for ever.
    for (int attempt = 0; attempt < 4; ++attempt) {
        int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0)
            return fd;
        // Saved before fstatat, which may overwrite errno. The stat then tells a link, a plain
        // file and a missing name apart, which the open's error alone does not do reliably.
        int err = errno;
        struct stat st;
        bool there = ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (there && S_ISLNK(st.st_mode)) {
            RefuseLink(native, name);
            Fail(MENDRELFILEERR_LINK, ELOOP);
            return -1;
        }
        if (!there && err == ENOENT && create) {
            // EEXIST means the level appeared since the failed open. That is no failure: the next
            // pass opens and judges whatever is there.
            if (::mkdirat(dirFd, name.c_str(), 0777) != 0 && errno != EEXIST) {
                Fail(MapErrno(errno), errno);
                return -1;
            }
            continue;
        }
        if (there && !S_ISDIR(st.st_mode)) {
            // Only a regular file gives way to a folder. A FIFO, socket or device stays and the
            // walk fails with ENOTDIR.
            if (create && replaceFile && S_ISREG(st.st_mode)) {
                if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
                    Fail(MapErrno(errno), errno);
                    return -1;
                }
                continue;
            }
            Fail(ZQFILEERR_PATHNOTFOUND, ENOTDIR);
            return -1;
        }
        // A missing level is reported as a path not found, which callers can tell from a missing
        // last name.
        Fail(err == ENOENT ? ZQFILEERR_PATHNOTFOUND : MapErrno(err), err);
        return -1;
    }
    Fail(ZQFILEERR_OTHER, EAGAIN);
    return -1;
}

// Resolves path: outside the target m_inTree stays false (and true is returned); under it the
// parent directory is walked. False with the last error set when the walk fails.
bool Walk(const std::string& path, CTreePath& out, bool createParents = false, bool replaceFile = false)
{
    out.m_native = ZQNativePath(path);
    std::string root;
    int rootFd;
    {
        std::lock_guard<std::mutex> lock(s_rootLock);
        root = s_rootText;
        rootFd = s_rootFd;
    }
    std::string n = out.m_native;
    // True here means "not ours", not "resolved": m_parent is unset, so callers must look at
    // m_inTree before they use it.
    if (rootFd < 0)
        return true;
    // The target directory itself, with or without its separator.
    if (n + "/" == root || n == root) {
        out.m_inTree = true;
        // The held descriptor is lent, not owned, so the end of this CTreePath does not close the
        // target. The name stays empty, which is what IsRoot tests.
        out.m_parent = CFd(rootFd, false);
        return true;
    }
    // The separator at the end of root keeps the prefix test to whole names: with "/data/app/"
    // held, "/data/app2/x" is outside although it begins with the same letters.
    if (n.size() <= root.size() || n.compare(0, root.size(), root) != 0)
        return true;
    out.m_inTree = true;
    std::vector<std::string> parts;
    if (!Components(n.substr(root.size()), parts)) {
        RefuseLink(n, "..");
        return Fail(MENDRELFILEERR_LINK, ELOOP);
    }
    // Nothing but dots and separators was left, as in "/data/app/./", so the path is the target
    // itself.
    if (parts.empty()) {
        out.m_parent = CFd(rootFd, false);
        return true;
    }
    CFd dir(rootFd, false);
    // Stops one short of the end. For "a/b/c" it opens a, then b below a, and leaves c unopened as
    // m_name, so each caller decides how to treat the last name.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        int next = OpenLevel(dir.Get(), parts[i], n, createParents, replaceFile);
        if (next < 0)
            return false;
        // The assignment closes the level above, unless that was the lent root, so a deep path
        // keeps one descriptor open and not one for each level.
        dir = CFd(next, true);
    }
    out.m_parent = std::move(dir);
    out.m_name = parts.back();
    return true;
}

bool IsRoot(const CTreePath& p) { return p.m_inTree && p.m_name.empty(); }

const char* KindOf(const struct stat& st)
{
    // The words are chosen to fit after "Replacing" and before "stands under the name" in the log
    // lines. The link count is looked at for regular files only.
    if (S_ISLNK(st.st_mode))
        return "a link";
    if (S_ISFIFO(st.st_mode))
        return "a FIFO";
    if (S_ISSOCK(st.st_mode))
        return "a socket";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return "a device";
    if (S_ISREG(st.st_mode) && st.st_nlink > 1)
        return "a file with other names (hard links)";
    return "a file";
}

bool RefuseFolder(const CTreePath& p)
{
    MendrelLog("Error: A folder stands where the library writes a file; remove it: %s", p.m_native.c_str());
    return Fail(ZQFILEERR_ACCESSDENIED, EISDIR);
}

// Removes what stands under the name of a file about to be made new: a file (whatever other names
// it has) or a link goes as itself, and under the target (a name the library owns) so does a FIFO,
// a socket or a device; a folder, or a read-only file, is refused. Elsewhere (a path of the
// caller's choosing, such as /dev/null) a FIFO, socket or device is refused and left alone. True
// when the name is free (also when it was already).
bool ClearName(const CTreePath& p, bool ownName)
{
    struct stat st;
    if (::fstatat(p.m_parent.Get(), p.m_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? true : Fail(MapErrno(errno), errno);
    if (S_ISDIR(st.st_mode))
        return RefuseFolder(p);
    if (!ownName && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        return Fail(ZQFILEERR_ACCESSDENIED, EACCES);
    // Tested by hand because unlink asks for write permission on the directory, not on the file,
    // and would remove a read-only file.
    if (S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0)
        return Fail(ZQFILEERR_ACCESSDENIED, EACCES);
    // An ordinary file with one name is replaced without a word; only the unusual cases are
    // logged.
    if (!S_ISREG(st.st_mode) || st.st_nlink > 1)
        MendrelLog("Replacing %s under the name of the library's file: %s", KindOf(st), p.m_native.c_str());
    // ENOENT means the name went away since the stat, which is the state wanted here.
    if (::unlinkat(p.m_parent.Get(), p.m_name.c_str(), 0) != 0 && errno != ENOENT)
        return Fail(MapErrno(errno), errno);
    return true;
}

// Opens the last component of a walked path as a regular file; the name is judged as it is opened.
// A file written new (O_CREAT with O_TRUNC) is always a new file, created with O_EXCL once what
// stood under its name is gone (ClearName), so nothing is written through a name that exists: not
// another name of an outside file, nor a link, FIFO or device. A file opened for writing without
// truncation (a resume, an append) is taken only when it is a regular file with one link; anything
// else counts as no file, and with O_CREAT is replaced by a new one. A read takes a regular file
// only: a link, FIFO, socket or device reads as no file. A folder is never opened.
int OpenAt(const CTreePath& p, int flags, mode_t mode, bool ownName = true)
{
    // The one file rule (platform/files/zqregularfile.h), walked from the target's descriptor.
    const int fixed = kZQRuleOpenFlags;
    // These four steer the loop. Mode "w" is both madeNew and replaceable, "a" is replaceable
    // only, and a read or "r+" is neither. A caller's own O_EXCL is neither as well, because it
    // wants a taken name to fail.
    const bool writing = (flags & O_ACCMODE) != O_RDONLY;
    const bool exclusive = (flags & O_CREAT) && (flags & O_EXCL);
    const bool madeNew = (flags & O_CREAT) && (flags & O_TRUNC) && !exclusive;
    const bool replaceable = (flags & O_CREAT) && !exclusive;
    const int parent = p.m_parent.Get();
    for (int attempt = 0; attempt < 8; ++attempt) {
        // O_TRUNC can go because O_EXCL lets the open succeed only on a file it has just created,
        // which is empty.
        int fd = madeNew ? ::openat(parent, p.m_name.c_str(), (flags & ~O_TRUNC) | O_EXCL | fixed, mode)
                         : ::openat(parent, p.m_name.c_str(), flags | fixed, mode);
        if (fd < 0) {
            int err = errno;
            struct stat st;
            bool there = ::fstatat(parent, p.m_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            if (madeNew && err == EEXIST) {
                // ClearName has set the error when it refuses. When it succeeds the name is free
                // and the next pass creates the file.
                if (!ClearName(p, ownName))
                    return -1;
                continue;
            }
            if (there && S_ISDIR(st.st_mode)) {
                if (writing)
                    RefuseFolder(p);
                else
                    Fail(ZQFILEERR_ACCESSDENIED, EISDIR);
                return -1;
            }
            if (there && !S_ISREG(st.st_mode)) {
                // A link, FIFO, socket or device is no file of ours.
                if (replaceable) {
                    if (!ClearName(p, ownName))
                        return -1;
                    continue;
                }
                Fail(ZQFILEERR_FILENOTFOUND, ENOENT);
                return -1;
            }
            Fail(MapErrno(err), err);
            return -1;
        }
        struct stat st;
        // The opened descriptor is examined, not the name, so a name exchanged after the open
        // cannot change what is judged here.
        if (::fstat(fd, &st) != 0) {
            int err = errno;
            ::close(fd);
            Fail(MapErrno(err), err);
            return -1;
        }
        if (S_ISDIR(st.st_mode)) {
            ::close(fd);
            if (writing)
                RefuseFolder(p);
            else
                Fail(ZQFILEERR_ACCESSDENIED, EISDIR);
            return -1;
        }
        // Not a regular file, or (to be written on) one that shares its content with other names.
        if (!(writing ? ZQRuleMayResume(st) : ZQRuleMayRead(st))) {
            ::close(fd);
            // An append to a file with two names ends here: this name is removed, the next pass
            // creates an empty file, and the content stays under the other name.
            if (replaceable) {
                if (!ClearName(p, ownName))
                    return -1;
                continue;
            }
            if (writing)
                MendrelLog("Not resumed: %s stands under the name of the library's file: %s", KindOf(st),
                           p.m_native.c_str());
            Fail(ZQFILEERR_FILENOTFOUND, ENOENT);
            return -1;
        }
        // By now the file is known to be regular, so non-blocking mode is taken off and callers
        // get a descriptor with ordinary blocking reads and writes.
        if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
            int err = errno;
            ::close(fd);
            Fail(MapErrno(err), err);
            return -1;
        }
        Succeed();
        return fd;
    }
    // Eight passes found the name taken again each time, so the open gives up with a temporary
    // error.
    Fail(ZQFILEERR_OTHER, EAGAIN);
    return -1;
}

int ModeFlags(const char* mode)
{
    // Only the first letter and a "+" count; other letters such as "b" are ignored. "r+b" gives
    // O_RDWR without O_CREAT, so the file must exist, while "wb" gives O_WRONLY, O_CREAT and
    // O_TRUNC, which OpenAt turns into a new file.
    bool update = std::strchr(mode, '+') != nullptr;
    switch (mode[0]) {
    case 'r': return update ? O_RDWR : O_RDONLY;
    case 'w': return (update ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    case 'a': return (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    default: return -1;
    }
}

bool Lstat(const CTreePath& p, struct stat& st)
{
    // The target has no name below its parent descriptor, so the descriptor itself is examined.
    // For other paths a link is described as a link, not as what it points to.
    if (IsRoot(p))
        return ::fstat(p.m_parent.Get(), &st) == 0 ? Succeed() : Fail(MapErrno(errno), errno);
    if (::fstatat(p.m_parent.Get(), p.m_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail(MapErrno(errno), errno);
    return Succeed();
}

long RemoveTreeAt(int parentFd, const std::string& name, const std::string& shown)
{
    // Deletes depth first and goes on after a failure, returning how many steps failed. Each level
    // is opened below its parent's descriptor without following a link, so the work stays inside
    // the tree even if a folder is exchanged for a link meanwhile.
    int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        struct stat st;
        if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
            // A link (or a file) under a directory's name goes as itself.
            if (::unlinkat(parentFd, name.c_str(), 0) == 0)
                return 0;
        } else if (errno == ENOENT) {
            // What is already gone counts as removed.
            return 0;
        }
        MendrelLog("Warning: Unable to delete: %s (error: %s)", shown.c_str(), std::strerror(errno));
        return 1;
    }
    long failures = 0;
    if (DIR* d = ::fdopendir(fd)) {
        // The names are collected before the first delete, because removing entries while readdir
        // is still going may change what it returns. fdopendir has taken over fd, so closedir
        // closes it after the loop.
        std::vector<std::pair<std::string, bool>> entries;
        while (struct dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
                continue;
            struct stat st;
            bool dir = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
            entries.emplace_back(e->d_name, dir);
        }
        for (const auto& [entry, dir] : entries) {
            // The joined path with its backslash is for messages; the deletes use fd and the bare
            // entry name.
            std::string path = shown + "\\" + entry;
            struct stat st;
            // A read-only file stays, as a Windows delete leaves it.
            bool readOnly = !dir && ::fstatat(fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                            S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0;
            if (dir) {
                MendrelLogVerbose("RemoveDirectory: %s", path.c_str());
                failures += RemoveTreeAt(fd, entry, path);
            } else if (readOnly || ::unlinkat(fd, entry.c_str(), 0) != 0) {
                MendrelLog("Warning: Unable to delete file: %s", path.c_str());
                ++failures;
            }
        }
        ::closedir(d);
    } else {
        ::close(fd);
        ++failures;
    }
    // Fails when an entry stayed behind, so one kept file counts again for each folder above it. A
    // read-only file in a/b gives 3 when a is removed: the file, b and a.
    if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0) {
        MendrelLog("Warning!  Unable to delete directory: %s (error: %s)", shown.c_str(), std::strerror(errno));
        ++failures;
    }
    return failures;
}

std::string WithoutTrailingSeparators(std::string p)
{
    // The size test keeps a lone "/" from becoming empty. "/data/x//" becomes "/data/x".
    while (p.size() > 1 && (p.back() == '/' || p.back() == '\\'))
        p.pop_back();
    return p;
}

} // namespace

CMendrelTreeScope::CMendrelTreeScope(const std::string& targetDir)
{
    if (targetDir.empty())
        return;
    std::string native = WithoutTrailingSeparators(ZQNativePath(targetDir));
    // The target directory itself is the caller's choice: its own path is followed as given.
    int fd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        MendrelLog("Error: Unable to open target directory %s (%s)", native.c_str(), std::strerror(errno));
        return;
    }
    std::lock_guard<std::mutex> lock(s_rootLock);
    // One target is held at a time. A second scope closes its own descriptor and leaves m_open
    // alone, so its destructor does not end the first one's hold.
    if (s_rootFd >= 0) {
        ::close(fd);
        return;
    }
    s_rootFd = fd;
    // Walk compares against text that ends in exactly one separator, so "/" must not become "//".
    s_rootText = native == "/" ? native : native + "/";
    s_linkRefused.store(false);
    m_open = true;
}

CMendrelTreeScope::~CMendrelTreeScope()
{
    if (!m_open)
        return;
    // No walked path may still be in use at this point: Walk lends the descriptor number out
    // without holding the lock, and once closed the number can be given to another file.
    std::lock_guard<std::mutex> lock(s_rootLock);
    ::close(s_rootFd);
    s_rootFd = -1;
    s_rootText.clear();
}

int CMendrelTreeScope::Fd() const
{
    if (!m_open)
        return -1;
    std::lock_guard<std::mutex> lock(s_rootLock);
    return s_rootFd;
}

bool MendrelLinkRefused() { return s_linkRefused.load(); }

int MendrelFileLastError() { return t_lastError; }

EMendrelResult MendrelCreateFailure(EMendrelResult otherwise)
{
    // Reads this thread's last error, so it has to be called before another file call replaces it.
    return t_lastError == ZQFILEERR_DISKFULL ? MENDRELRESULT_DISKFULL : otherwise;
}

FILE* MendrelFileOpenMakingFolder(const std::string& path, const char* mode, EMendrelResult& failure)
{
    failure = MENDRELRESULT_OK;
    // The folder is made only after a first open fails, so the usual case costs one open.
    FILE* f = MendrelFileOpen(path, mode);
    if (f)
        return f;
    MendrelLogVerbose("%s create failure (%s).  Attempting to make directory...", path.c_str(), std::strerror(errno));
    const std::string dir = Mendrel_GetDirectoryFromPath(path.c_str());
    // Turned into a result at once, because the second open overwrites the last error.
    const EMendrelResult dirFailure =
        dir.empty() || Mendrel_MakeDirectory(dir, false) ? MENDRELRESULT_OK : MendrelCreateFailure();
    f = MendrelFileOpen(path, mode);
    // A disk that filled up while making the folder takes precedence; the second open would only
    // say that the path is missing.
    if (!f)
        failure = dirFailure == MENDRELRESULT_DISKFULL ? dirFailure : MendrelCreateFailure();
    return f;
}

EMendrelResult MendrelWriteFailure(int err, EMendrelResult otherwise)
{
    // Works from the errno the caller passes, since stream and descriptor writes do not set this
    // thread's last error.
    return ZQFileErrorFromErrno(err) == ZQFILEERR_DISKFULL ? MENDRELRESULT_DISKFULL : otherwise;
}

const char* MendrelFileErrorText(int error)
{
    if (error == MENDRELFILEERR_LINK)
        return "The name of the file cannot be resolved by the system.";
    return ZQFileErrorText(error);
}

// The caller's own path outside the target: its folder opened as given, its last name then judged
// by OpenAt under the same rule as a name in the target (never followed, never waited on, written
// new), except that a FIFO or device there is refused and left, not replaced.
static int OpenOutside(CTreePath& p, int flags, mode_t mode)
{
    const size_t slash = p.m_native.find_last_of('/');
    // "x" gives folder "." and name "x", "/x" gives "/" and "x", and "/tmp/a" gives "/tmp" and
    // "a".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : p.m_native.substr(0, slash);
    p.m_name = slash == std::string::npos ? p.m_native : p.m_native.substr(slash + 1);
    // A path that ends in a separator or in a dot name means a folder, so there is no file name to
    // open.
    if (p.m_name.empty() || p.m_name == "." || p.m_name == "..") {
        Fail(ZQFILEERR_ACCESSDENIED, EISDIR);
        return -1;
    }
    // O_PATH is enough for a descriptor that serves as a base for the later calls, and it needs no
    // read permission on the folder.
    const int dirFd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        Fail(MapErrno(errno), errno);
        return -1;
    }
    p.m_parent = CFd(dirFd, true);
    return OpenAt(p, flags, mode, false);
}

int MendrelFileOpenFd(const std::string& path, int flags, mode_t mode)
{
    CTreePath p;
    if (!Walk(path, p))
        return -1;
    if (!p.m_inTree)
        return OpenOutside(p, flags, mode);
    if (IsRoot(p)) {
        Fail(ZQFILEERR_ACCESSDENIED, EISDIR);
        return -1;
    }
    return OpenAt(p, flags, mode);
}

FILE* MendrelFileOpen(const std::string& path, const char* mode)
{
    // A null mode and an unknown first letter both end as -1, before the path is looked at.
    int flags = mode ? ModeFlags(mode) : -1;
    if (flags < 0) {
        Fail(ZQFILEERR_OTHER, EINVAL);
        return nullptr;
    }
    CTreePath p;
    if (!Walk(path, p))
        return nullptr;
    int fd = -1;
    if (!p.m_inTree) {
        fd = OpenOutside(p, flags, 0666);
    } else if (IsRoot(p)) {
        Fail(ZQFILEERR_ACCESSDENIED, EISDIR);
        return nullptr;
    } else {
        fd = OpenAt(p, flags, 0666);
    }
    if (fd < 0)
        return nullptr;
    // On success the stream owns the descriptor and fclose closes it. On failure it is still ours,
    // so it is closed below after errno is saved.
    FILE* f = ::fdopen(fd, mode);
    if (!f) {
        int err = errno;
        ::close(fd);
        Fail(MapErrno(err), err);
    }
    return f;
}

gzFile MendrelGzOpen(const std::string& path, const char* mode)
{
    int flags = mode ? ModeFlags(mode) : -1;
    if (flags < 0)
        return nullptr;
    int fd = MendrelFileOpenFd(path, flags, 0666);
    if (fd < 0)
        return nullptr;
    // The whole mode goes on to zlib, which may find more in it than ModeFlags used, such as a
    // compression level.
    gzFile gz = gzdopen(fd, mode);
    if (!gz) {
        int err = errno;
        ::close(fd);
        // gzdopen can fail without setting errno, so a zero is replaced to keep the caller from
        // seeing a failure with no reason.
        errno = err ? err : ENOMEM;
    }
    return gz;
}

bool MendrelGetFileInfo(const std::string& path, CZQFileInfo& info)
{
    // Reset first, so a failed call does not leave the details of an earlier file behind.
    info = CZQFileInfo();
    CTreePath p;
    if (!Walk(path, p))
        return false;
    if (!p.m_inTree)
        return Plain(ZQGetFileInfo(path, info));
    struct stat st;
    if (!Lstat(p, st))
        return false;
    // A link reads as no file, as it does in OpenAt, so a file reported here is not one the open
    // would refuse for being a link.
    if (S_ISLNK(st.st_mode))
        return Fail(ZQFILEERR_FILENOTFOUND, ENOENT);
    info = ZQFileInfoFromStat(st);
    return Succeed();
}

bool MendrelSameFile(const std::string& a, const std::string& b)
{
    struct stat sa, sb;
    CTreePath pa, pb;
    // Both paths must lie in the target and exist; any failure answers false, so false does not
    // prove that two files differ.
    if (!Walk(a, pa) || !Walk(b, pb) || !pa.m_inTree || !pb.m_inTree || !Lstat(pa, sa) || !Lstat(pb, sb))
        return false;
    // Device and inode together identify a file, so two hard links to one file compare as the
    // same. An inode number alone can occur on two file systems.
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool MendrelFileExists(const std::string& path)
{
    CZQFileInfo info;
    return MendrelGetFileInfo(path, info);
}

bool MendrelIsDirectory(const std::string& path)
{
    CZQFileInfo info;
    return MendrelGetFileInfo(path, info) && info.m_isDirectory;
}

bool MendrelGetFileSize(const std::string& path, uint64_t& size)
{
    CZQFileInfo info;
    size = 0;
    if (!MendrelGetFileInfo(path, info))
        return false;
    size = info.m_size;
    return true;
}

bool MendrelCanReadWrite(const std::string& path)
{
    CTreePath p;
    if (!Walk(path, p))
        return false;
    if (!p.m_inTree)
        return Plain(ZQCanReadWrite(path));
    struct stat st;
    if (!Lstat(p, st))
        return false;
    // The owner's write bit is tested separately because a process running as root passes
    // faccessat whatever the bits say.
    if (S_ISLNK(st.st_mode) || (st.st_mode & S_IWUSR) == 0)
        return Fail(ZQFILEERR_ACCESSDENIED, EACCES);
    int fd = IsRoot(p) ? -1 : p.m_parent.Get();
    if (fd >= 0 && ::faccessat(fd, p.m_name.c_str(), R_OK | W_OK, 0) != 0)
        return Fail(MapErrno(errno), errno);
    return Succeed();
}

bool MendrelCreateDirectory(const std::string& path)
{
    CTreePath p;
    if (!Walk(path, p))
        return false;
    if (!p.m_inTree)
        return Plain(ZQCreateDirectory(path));
    if (IsRoot(p))
        return Fail(ZQFILEERR_ALREADYEXISTS, EEXIST);
    // Makes one level only. ENOENT here means the parent has gone, so it is reported as a missing
    // path.
    if (::mkdirat(p.m_parent.Get(), p.m_name.c_str(), 0777) != 0)
        return Fail(errno == ENOENT ? ZQFILEERR_PATHNOTFOUND : MapErrno(errno), errno);
    return Succeed();
}

bool MendrelRemoveDirectory(const std::string& path)
{
    CTreePath p;
    if (!Walk(WithoutTrailingSeparators(path), p))
        return false;
    if (!p.m_inTree)
        return Plain(ZQRemoveDirectory(path));
    if (IsRoot(p))
        return Fail(ZQFILEERR_ACCESSDENIED, EBUSY);
    // AT_REMOVEDIR takes an empty directory and nothing else: a filled one, a file or a link makes
    // the call fail.
    if (::unlinkat(p.m_parent.Get(), p.m_name.c_str(), AT_REMOVEDIR) != 0)
        return Fail(MapErrno(errno), errno);
    return Succeed();
}

bool MendrelDeleteFile(const std::string& path)
{
    CTreePath p;
    if (!Walk(path, p))
        return false;
    if (!p.m_inTree)
        return Plain(ZQDeleteFile(path));
    if (IsRoot(p))
        return Fail(ZQFILEERR_ACCESSDENIED, EISDIR);
    struct stat st;
    if (!Lstat(p, st))
        return false;
    if (S_ISDIR(st.st_mode))
        return Fail(ZQFILEERR_ACCESSDENIED, EISDIR);
    // A link may go, since only the link itself is removed. A read-only file is refused by hand
    // because unlink would not look at its mode.
    if (!S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0)
        return Fail(ZQFILEERR_ACCESSDENIED, EACCES);
    if (::unlinkat(p.m_parent.Get(), p.m_name.c_str(), 0) != 0)
        return Fail(MapErrno(errno), errno);
    return Succeed();
}

bool MendrelRenameFile(const std::string& from, const std::string& to, bool replace, bool makeDirs)
{
    CTreePath src, dst;
    if (!Walk(from, src))
        return false;
    if (!src.m_inTree) {
        // Outside the target: the plain calls, as before.
        for (int attempt = 0;; ++attempt) {
            bool ok;
            if (!replace) {
                ok = Plain(ZQMoveFile(from, to));
            } else {
                ok = std::rename(ZQNativePath(from).c_str(), ZQNativePath(to).c_str()) == 0 ? Succeed()
                                                                                             : Fail(MapErrno(errno), errno);
            }
            int err = t_lastError, sysErr = errno;
            // A replacing move judges by errno, while the plain move judges by the file layer's
            // codes, where a missing folder may show as any of three.
            bool missingDir = replace ? sysErr == ENOENT
                                      : (err == ZQFILEERR_FILENOTFOUND || err == ZQFILEERR_PATHNOTFOUND ||
                                         err == ZQFILEERR_ACCESSDENIED);
            // At most two passes: the first may fail for want of a folder, which is then made, and
            // the second returns its result whatever it is.
            if (ok || attempt > 0 || !makeDirs || !missingDir)
                return ok;
            std::string dir = Mendrel_GetDirectoryFromPath(to.c_str());
            if (!dir.empty())
                Mendrel_MakeDirectory(dir, false);
            t_lastError = err;
            errno = sysErr;
        }
    }
    if (IsRoot(src))
        return Fail(ZQFILEERR_ACCESSDENIED, EBUSY);
    struct stat st;
    if (!Lstat(src, st))
        return false;
    // A link is refused here although MendrelDeleteFile removes one: moving it would put a link
    // under a name where a file is expected.
    if (S_ISLNK(st.st_mode)) {
        RefuseLink(src.m_native, src.m_name);
        return Fail(MENDRELFILEERR_LINK, ELOOP);
    }
    if (!S_ISREG(st.st_mode))
        return Fail(ZQFILEERR_ACCESSDENIED, EISDIR);
    // The destination is walked after the source has passed its tests, so no folders are made for
    // a move that cannot happen.
    if (!Walk(to, dst, makeDirs, false))
        return false;
    if (!dst.m_inTree || IsRoot(dst)) {
        MendrelLog("Error: Move leaves the target directory: %s to %s", src.m_native.c_str(), dst.m_native.c_str());
        return Fail(MENDRELFILEERR_LINK, EXDEV);
    }
    // With RENAME_NOREPLACE the kernel checks for an existing name and renames in one step.
    int flags = replace ? 0 : RENAME_NOREPLACE;
    if (::renameat2(src.m_parent.Get(), src.m_name.c_str(), dst.m_parent.Get(), dst.m_name.c_str(), flags) == 0)
        return Succeed();
    int err = errno;
    // EINVAL or ENOSYS can mean that the file system or kernel does not know the flag. The name is
    // then looked up first and a plain rename follows.
    if (!replace && (err == EINVAL || err == ENOSYS)) {
        struct stat there;
        if (::fstatat(dst.m_parent.Get(), dst.m_name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0)
            return Fail(ZQFILEERR_ALREADYEXISTS, EEXIST);
        if (::renameat(src.m_parent.Get(), src.m_name.c_str(), dst.m_parent.Get(), dst.m_name.c_str()) == 0)
            return Succeed();
        err = errno;
    }
    // A file renamed onto a folder: said as every write under a folder is.
    if (err == EISDIR)
        return RefuseFolder(dst);
    return Fail(err == ENOENT ? ZQFILEERR_PATHNOTFOUND : MapErrno(err), err);
}

bool MendrelCopyFile(const std::string& from, const std::string& to)
{
    // The source is opened before the destination, so a missing source leaves an existing
    // destination as it was.
    int in = MendrelFileOpenFd(from, O_RDONLY, 0);
    if (in < 0)
        return false;
    struct stat st;
    if (::fstat(in, &st) != 0) {
        ::close(in);
        return Fail(MapErrno(errno), errno);
    }
    // Only the nine permission bits are passed on, without set-user-ID and the like, and the
    // process umask still applies to them. O_CREAT with O_TRUNC makes OpenAt create a new file
    // here.
    int out = MendrelFileOpenFd(to, O_WRONLY | O_CREAT | O_TRUNC, st.st_mode & 0777);
    if (out < 0) {
        int e = t_lastError, err = errno;
        ::close(in);
        return Fail(e, err);
    }
    // Drops a partial copy. The error comes in by value because the closes and the delete change
    // errno and the last error before Fail sets them again.
    auto abandon = [&](int err) {
        ::close(in);
        ::close(out);
        MendrelDeleteFile(to);
        return Fail(MapErrno(err), err);
    };
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return abandon(errno);
        }
        // A write may take less than it was given. If 40,000 of 65,536 bytes go out, the next one
        // starts at 40,000 with 25,536 left.
        for (ssize_t off = 0; off < n;) {
            ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                return abandon(errno);
            }
            off += w;
        }
    }
    ::close(in);
    // Set after the last write, because a write would move the modification time forward again.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out, times);
    // Some file systems report a write error only at close, so its result is part of the answer.
    if (::close(out) != 0)
        return Fail(MapErrno(errno), errno);
    return Succeed();
}

bool MendrelHardLink(const std::string& from, const std::string& to)
{
    CTreePath src, dst;
    if (!Walk(from, src) || !Walk(to, dst))
        return false;
    if (!src.m_inTree && !dst.m_inTree) {
        // Both outside the target (or no run holds one): the caller's own paths.
        if (::linkat(AT_FDCWD, src.m_native.c_str(), AT_FDCWD, dst.m_native.c_str(), 0) == 0)
            return Succeed();
        return Fail(MapErrno(errno), errno);
    }
    // A hard link shares its content, so a link between the target and the outside would let a
    // write on one side change the other.
    if (src.m_inTree != dst.m_inTree) {
        MendrelLog("Error: Link leaves the target directory: %s to %s", src.m_native.c_str(), dst.m_native.c_str());
        return Fail(MENDRELFILEERR_LINK, EXDEV);
    }
    if (IsRoot(src) || IsRoot(dst))
        return Fail(ZQFILEERR_ACCESSDENIED, EISDIR);
    struct stat st;
    if (!Lstat(src, st))
        return false;
    if (!S_ISREG(st.st_mode))
        return Fail(ZQFILEERR_ACCESSDENIED, EACCES);
    if (::linkat(src.m_parent.Get(), src.m_name.c_str(), dst.m_parent.Get(), dst.m_name.c_str(), 0) != 0)
        return Fail(MapErrno(errno), errno);
    return Succeed();
}

bool MendrelSyncDirectoryOf(const std::string& path)
{
    CTreePath p;
    if (!Walk(path, p))
        return false;
    // Syncing the parent directory makes a create, rename or delete of the name durable; the
    // file's own data needs its own sync. For the target itself, its own descriptor is synced.
    if (p.m_inTree)
        return ::fsync(p.m_parent.Get()) == 0 ? Succeed() : Fail(MapErrno(errno), errno);
    size_t slash = p.m_native.find_last_of('/');
    // Keeps the separator, so that "/x" gives "/" and not an empty name.
    std::string dir = slash == std::string::npos ? std::string(".") : p.m_native.substr(0, slash + 1);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return Fail(MapErrno(errno), errno);
    bool ok = ::fsync(fd) == 0;
    int err = errno;
    ::close(fd);
    return ok ? Succeed() : Fail(MapErrno(err), err);
}

bool MendrelSetMode(const std::string& path, mode_t mode)
{
    // A read-only descriptor is enough for fchmod, which asks for ownership and not write access.
    // Going through the common open also means a link's target is not changed, and a folder is
    // refused.
    int fd = MendrelFileOpenFd(path, O_RDONLY, 0);
    if (fd < 0)
        return false;
    bool ok = ::fchmod(fd, mode) == 0;
    int err = errno;
    ::close(fd);
    return ok ? Succeed() : Fail(MapErrno(err), err);
}

bool MendrelSetFileTimes(const std::string& path, time_t accessTime, time_t modifyTime)
{
    int fd = MendrelFileOpenFd(path, O_RDONLY, 0);
    if (fd < 0)
        return false;
    struct timespec times[2];
    // Whole seconds only; the fraction is set to zero for both times.
    times[0].tv_sec = accessTime;
    times[0].tv_nsec = 0;
    times[1].tv_sec = modifyTime;
    times[1].tv_nsec = 0;
    bool ok = ::futimens(fd, times) == 0;
    int err = errno;
    ::close(fd);
    return ok ? Succeed() : Fail(MapErrno(err), err);
}

bool MendrelListDirectory(const std::string& path, std::vector<CZQDirEntry>& entries)
{
    entries.clear();
    CTreePath p;
    if (!Walk(WithoutTrailingSeparators(path), p))
        return false;
    if (!p.m_inTree)
        return Plain(ZQListDirectory(path, entries));
    // closedir closes the descriptor it is given, so the target's must be duplicated or the
    // listing would end the scope's hold on it.
    int fd = IsRoot(p) ? ::dup(p.m_parent.Get())
                       : ::openat(p.m_parent.Get(), p.m_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return Fail(errno == ENOENT ? ZQFILEERR_PATHNOTFOUND : MapErrno(errno), errno);
    DIR* d = ::fdopendir(fd);
    if (!d) {
        int err = errno;
        ::close(fd);
        return Fail(MapErrno(err), err);
    }
    // A duplicate shares its read position with the original, so without this a second listing of
    // the target would begin where the first ended.
    if (IsRoot(p))
        ::rewinddir(d);
    while (struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        CZQDirEntry entry;
        entry.m_name = e->d_name;
        struct stat st;
        entry.m_isDirectory = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        entries.push_back(entry);
    }
    ::closedir(d);
    return Succeed();
}

bool MendrelMakeUniqueFile(const std::string& dir, const char* prefix, std::string& out)
{
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix;
        // Six places of 62 characters each; the size is reduced by one to leave out the closing
        // zero of the string.
        for (int i = 0; i < 6; ++i)
            name += kChars[rng() % (sizeof kChars - 1)];
        // O_EXCL both tests and claims the name, so two callers cannot get the same one. dir is
        // joined as it stands and therefore has to end in a separator.
        int fd = MendrelFileOpenFd(dir + name, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) {
            ::close(fd);
            out = dir + name;
            return true;
        }
        // Only a taken name is worth another try; a missing folder or a full disk would fail the
        // same way each time.
        if (t_lastError != ZQFILEERR_ALREADYEXISTS)
            return false;
    }
    return false;
}

long MendrelRemoveTree(const std::string& dirIn)
{
    std::string dir = WithoutTrailingSeparators(dirIn);
    CTreePath p;
    if (!Walk(dir, p))
        return 1;
    if (p.m_inTree) {
        // The target directory itself is not removed; the refusal counts as one failure.
        if (IsRoot(p))
            return 1;
        return RemoveTreeAt(p.m_parent.Get(), p.m_name, dir);
    }
    // Outside the target: opened the same way from its parent.
    std::string native = p.m_native;
    size_t slash = native.find_last_of('/');
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : native.substr(0, slash);
    // The parent is opened as the caller gave it, links included. From the tree's own name
    // downward RemoveTreeAt follows none.
    int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return 1;
    long failures = RemoveTreeAt(fd, slash == std::string::npos ? native : native.substr(slash + 1), dir);
    ::close(fd);
    return failures;
}

CMendrelDirHandle::~CMendrelDirHandle()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool CMendrelDirHandle::Open(const std::string& dirIn)
{
    std::string dir = WithoutTrailingSeparators(dirIn);
    CTreePath p;
    if (!Walk(dir, p))
        return false;
    if (!p.m_inTree) {
        // Outside the target the path is stored without being opened, so success here does not
        // show that the directory exists.
        m_path = ZQNativePath(dir);
        return Succeed();
    }
    // The handle gets a descriptor of its own, even for the target, because its destructor closes
    // it and the scope's must stay open.
    int fd = IsRoot(p) ? ::dup(p.m_parent.Get()) : OpenLevel(p.m_parent.Get(), p.m_name, p.m_native, false, false);
    if (fd < 0)
        return false;
    m_fd = fd;
    // Through /proc a path such as "/proc/self/fd/7" leads to the open directory even if its name
    // has changed since. It is good only as long as this handle keeps the descriptor.
    m_path = "/proc/self/fd/" + std::to_string(fd);
    return Succeed();
}

FILE* MendrelCreateFileNoFollow(const std::string& path, const char* mode)
{
    int flags = mode ? ModeFlags(mode) : -1;
    // Only "w" and "a" modes create a file, so "r" and "r+" are refused as invalid.
    if (flags < 0 || !(flags & O_CREAT)) {
        Fail(ZQFILEERR_OTHER, EINVAL);
        return nullptr;
    }
    CTreePath p;
    p.m_native = ZQNativePath(path);
    // AT_FDCWD is negative, so CFd does not try to close it. The whole path serves as the name:
    // folders on the way are followed as given, and the file rule applies to the last component.
    p.m_parent = CFd(AT_FDCWD, false);
    p.m_name = p.m_native;
    int fd = OpenAt(p, flags, 0666, false);
    if (fd < 0)
        return nullptr;
    FILE* f = ::fdopen(fd, mode);
    if (!f) {
        int err = errno;
        ::close(fd);
        Fail(MapErrno(err), err);
    }
    return f;
}

bool MendrelIsLink(const std::string& path)
{
    struct stat st;
    // A path that cannot be examined, such as a missing one, answers false like one that is no
    // link. The last error is left alone.
    return ::lstat(ZQNativePath(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool MendrelMakeRunDirectory(const std::string& pathIn)
{
    // The separators must go before the link test: lstat on "dir/" follows a link named dir and
    // would describe the directory behind it.
    std::string path = WithoutTrailingSeparators(pathIn);
    if (MendrelIsLink(path)) {
        MendrelLog("Error: Working directory is a link, not a directory: %s", path.c_str());
        return false;
    }
    return Mendrel_MakeDirectory(path, false);
}

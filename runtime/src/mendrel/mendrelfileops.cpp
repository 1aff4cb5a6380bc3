// File operations of the library: directory part of a path, directory creation, backup
// names, moves, tree removal and wildcard matching.
#include "mendrel/mendrel.h"
#include "mendrel/mendrellog.h"
#include "mendrel/mendrelpaths.h"
#include "platform/files/zqfiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

const char* Str(const char* s) { return s ? s : ""; }

// The path without one trailing separator and without its last component ("" when the
// remainder holds no separator).
std::string ParentDirectory(const std::string& path)
{
    std::string p = path;
    if (!p.empty() && IsSeparator(p.back()))
        p.pop_back();
    size_t sep = p.find_last_of("\\/");
    if (sep == std::string::npos)
        return std::string();
    return p.substr(0, sep);
}

bool MakeDirectoryLevel(const std::string& path, bool replaceFile)
{
    MendrelLogVerbose("MakeDirectory: %s", path.c_str());
    bool parentMade = false;
    for (;;) {
        if (ZQCreateDirectory(path))
            return true;
        int err = ZQFileLastError();
        CZQFileInfo info;
        // Something of that name exists: made only when it is a directory.
        if (err == ZQFILEERR_ALREADYEXISTS) {
            if (ZQGetFileInfo(path, info) && info.m_isDirectory)
                return true;
        }
        if (err == ZQFILEERR_ALREADYEXISTS || err == ZQFILEERR_ACCESSDENIED) {
            if (!ZQGetFileInfo(path, info)) {
                MendrelLog("Error: Directory access failed (security?): %s (error: %d)", path.c_str(), err);
                return false;
            }
            if (info.m_isDirectory) {
                MendrelLog("Error: Unable to access directory: %s (error: %d)", path.c_str(), err);
                return false;
            }
            if (replaceFile) {
                if (ZQDeleteFile(path) && ZQCreateDirectory(path))
                    return true;
                MendrelLog("Error: Unable to create directory: %s (error: %d)", path.c_str(), ZQFileLastError());
                return false;
            }
            MendrelLog("Error: Unable to create directory (file with same name exists): %s (error: %d)",
                       path.c_str(), err);
            return false;
        }
        if (err != ZQFILEERR_PATHNOTFOUND || parentMade) {
            MendrelLog("Error: Unable to create subdirectory: %s (error: %d)", path.c_str(), err);
            return false;
        }
        std::string parent = ParentDirectory(path);
        if (parent.empty() || parent.find_first_of("\\/") == std::string::npos) {
            MendrelLog("Error: Unable to create subdirectory: %s (error: %d)", path.c_str(), err);
            return false;
        }
        // A plain file standing where a parent directory must be is replaced.
        if (!MakeDirectoryLevel(parent, true))
            return false;
        parentMade = true;
    }
}

long RemoveTree(const std::string& dirIn)
{
    std::string dir = dirIn;
    while (dir.size() > 1 && IsSeparator(dir.back()))
        dir.pop_back();
    // A link is removed as a link: what it names is not part of the tree.
    if (MendrelIsLink(dir)) {
        if (::unlink(ZQNativePath(dir).c_str()) == 0)
            return 0;
        MendrelLog("Warning: Unable to delete link: %s (error: %s)", dir.c_str(), std::strerror(errno));
        return 1;
    }
    dir += '\\';
    long failures = 0;
    std::vector<CZQDirEntry> entries;
    ZQListDirectory(dir, entries);
    for (const CZQDirEntry& e : entries) {
        std::string path = dir + e.m_name;
        if (e.m_isDirectory) {
            MendrelLogVerbose("RemoveDirectory: %s", path.c_str());
            failures += RemoveTree(path);
        } else if (!ZQDeleteFile(path)) {
            MendrelLog("Warning: Unable to delete file: %s", path.c_str());
            ++failures;
        }
    }
    if (!ZQRemoveDirectory(dir)) {
        MendrelLog("Warning!  Unable to delete directory: %s (error: %s)", dir.c_str(),
                   ZQFileErrorText(ZQFileLastError()));
        ++failures;
    }
    return failures;
}

// One pattern element against one character; advances p past the element. A set is
// "[...]" of lower-case characters and ranges; the name's character is lowered first.
bool MatchElement(const unsigned char*& p, unsigned char c)
{
    if (*p == '?') {
        ++p;
        return true;
    }
    if (*p == '[') {
        const unsigned char* q = p + 1;
        unsigned char lc = static_cast<unsigned char>(tolower(c));
        bool matched = false;
        while (*q && *q != ']') {
            if (q[1] == '-' && q[2] && q[2] != ']') {
                if (lc >= q[0] && lc <= q[2])
                    matched = true;
                q += 3;
            } else {
                if (lc == *q)
                    matched = true;
                ++q;
            }
        }
        if (*q != ']')
            return false; // an unterminated set never matches
        p = q + 1;
        return matched;
    }
    bool same = tolower(*p) == tolower(c);
    ++p;
    return same;
}

// Moves from over to in one rename, so to is never removed before its replacement is known to
// exist: a missing source leaves to as it is (-15). Missing directories of to are made.
EMendrelResult ReplaceByRename(const char* from, const char* to)
{
    CZQFileInfo info;
    if (!ZQGetFileInfo(from, info)) {
        MendrelLog("Error: Unable to move %s to target %s (error=%s)", from, to, ZQFileErrorText(ZQFileLastError()));
        return MENDRELRESULT_FILEMISSING;
    }
    // A target that could not be removed (a directory, a read-only file) is not replaced either.
    CZQFileInfo target;
    if (ZQGetFileInfo(to, target) && (target.m_isDirectory || target.m_readOnly)) {
        MendrelLog("Error: Unable to remove target file for move %s (error=%s)", to,
                   ZQFileErrorText(ZQFILEERR_ACCESSDENIED));
        return MENDRELRESULT_FILEREMOVE;
    }
    std::string nativeTo = ZQNativePath(to);
    if (std::rename(ZQNativePath(from).c_str(), nativeTo.c_str()) == 0)
        return MENDRELRESULT_OK;
    int err = errno;
    if (err == ENOENT) {
        std::string dir = Mendrel_GetDirectoryFromPath(to);
        if (!dir.empty())
            MakeDirectoryLevel(dir, false);
        if (std::rename(ZQNativePath(from).c_str(), nativeTo.c_str()) == 0)
            return MENDRELRESULT_OK;
        err = errno;
    }
    MendrelLog("Error: Unable to move %s to target %s (error=%s)", from, to, std::strerror(err));
    if (err == EISDIR || err == ENOTEMPTY || err == EEXIST)
        return MENDRELRESULT_FILEREMOVE;
    return err == ENOENT ? MENDRELRESULT_FILEMISSING : MENDRELRESULT_FILEMOVE;
}

// The real path of the longest existing leading part of path, with the rest appended as written;
// "" when it cannot be told (a ".." or a dangling link among the missing parts).
std::string ResolveExisting(const std::string& path)
{
    std::string head = ZQNativePath(path);
    while (head.size() > 1 && head.back() == '/')
        head.pop_back();
    std::string tail;
    for (;;) {
        if (head.empty())
            head = ".";
        if (char* real = ::realpath(head.c_str(), nullptr)) {
            std::string out = real;
            ::free(real);
            if (!tail.empty())
                out += (out == "/" ? "" : "/") + tail;
            return out;
        }
        struct stat st;
        if (head == "." || head == "/" || ::lstat(head.c_str(), &st) == 0)
            return std::string();
        size_t slash = head.find_last_of('/');
        std::string part = slash == std::string::npos ? head : head.substr(slash + 1);
        if (part == "..")
            return std::string();
        if (!part.empty() && part != ".")
            tail = tail.empty() ? part : part + "/" + tail;
        head = slash == std::string::npos ? "." : slash == 0 ? "/" : head.substr(0, slash);
    }
}

} // namespace

bool MendrelIsLink(const std::string& path)
{
    struct stat st;
    return ::lstat(ZQNativePath(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool MendrelParentResolvesInside(const std::string& dir, const std::string& path)
{
    std::string root = ResolveExisting(dir);
    std::string parent = ResolveExisting(ParentDirectory(path));
    if (root.empty() || parent.empty())
        return false;
    if (parent == root)
        return true;
    if (root != "/")
        root += '/';
    return parent.size() > root.size() && parent.compare(0, root.size(), root) == 0;
}

bool MendrelMakeRunDirectory(const std::string& pathIn)
{
    std::string path = pathIn;
    while (path.size() > 1 && IsSeparator(path.back()))
        path.pop_back();
    if (MendrelIsLink(path)) {
        MendrelLog("Error: Working directory is a link, not a directory: %s", path.c_str());
        return false;
    }
    return Mendrel_MakeDirectory(path, false);
}

MENDREL_EXPORT std::string Mendrel_GetDirectoryFromPath(const char* path)
{
    std::string p = Str(path);
    std::string drive;
    if (p.size() >= 2 && p[1] == ':') {
        drive = p.substr(0, 2);
        p = p.substr(2);
    }
    size_t sep = p.find_last_of("\\/");
    if (sep == std::string::npos)
        return drive;
    return drive + p.substr(0, sep + 1);
}

MENDREL_EXPORT bool Mendrel_MakeDirectory(const std::string& path, bool replaceFile)
{
    if (path.empty())
        return false;
    return MakeDirectoryLevel(path, replaceFile);
}

MENDREL_EXPORT std::string Mendrel_MakeBackupFilename(const char* path, const char* extension)
{
    const char* ext = Str(extension);
    if (*ext == '.')
        ++ext;
    std::string base = Str(path);
    // Only a '.' in the file name part starts an extension; one in a directory name does not.
    size_t dot = base.rfind('.');
    size_t sep = base.find_last_of("\\/");
    if (dot != std::string::npos && (sep == std::string::npos || dot > sep))
        base.erase(dot);
    std::string suffix = std::string(".") + ext;
    constexpr size_t kMax = 259;
    if (base.size() + suffix.size() > kMax) {
        if (suffix.size() >= kMax)
            return suffix.substr(0, kMax);
        base.resize(kMax - suffix.size());
    }
    return base + suffix;
}

MENDREL_EXPORT EMendrelResult Mendrel_Move(const char* from, const char* to, bool deleteTargetFirst)
{
    MendrelLogExtended("Mendrel_Move (del=%d) \"%s\" to \"%s\"", deleteTargetFirst ? 1 : 0, Str(from), Str(to));
    if (deleteTargetFirst)
        return ReplaceByRename(Str(from), Str(to));
    if (ZQMoveFile(Str(from), Str(to)))
        return MENDRELRESULT_OK;
    int err = ZQFileLastError();
    if (err == ZQFILEERR_FILENOTFOUND || err == ZQFILEERR_PATHNOTFOUND || err == ZQFILEERR_ACCESSDENIED) {
        std::string dir = Mendrel_GetDirectoryFromPath(to);
        if (!dir.empty())
            MakeDirectoryLevel(dir, false);
        if (ZQMoveFile(Str(from), Str(to)))
            return MENDRELRESULT_OK;
        err = ZQFileLastError();
    }
    MendrelLog("Error: Unable to move %s to target %s (error=%s)", Str(from), Str(to), ZQFileErrorText(err));
    return err == ZQFILEERR_FILENOTFOUND ? MENDRELRESULT_FILEMISSING : MENDRELRESULT_FILEMOVE;
}

MENDREL_EXPORT long Mendrel_RemoveDirectory(const std::string& dir)
{
    MendrelLogVerbose("RemoveDirectory: %s", dir.c_str());
    if (dir.empty()) {
        MendrelLogVerbose("RemoveDirectory: Will not remove root directory (safety)");
        return 1;
    }
    return RemoveTree(dir);
}

MENDREL_EXPORT bool Mendrel_MatchPattern(const unsigned char* name, const unsigned char* pattern)
{
    if (!name || !pattern)
        return false;
    // Greedy match with one backtrack point for the last '*': linear in practice, never
    // exponential in the number of stars.
    const unsigned char* n = name;
    const unsigned char* p = pattern;
    const unsigned char* starP = nullptr;
    const unsigned char* starN = nullptr;
    while (*n) {
        if (*p == '*') {
            while (*p == '*')
                ++p;
            starP = p;
            starN = n;
            continue;
        }
        const unsigned char* next = p;
        if (*p && MatchElement(next, *n)) {
            p = next;
            ++n;
            continue;
        }
        if (!starP)
            return false;
        p = starP;
        n = ++starN;
    }
    while (*p == '*')
        ++p;
    return *p == 0;
}

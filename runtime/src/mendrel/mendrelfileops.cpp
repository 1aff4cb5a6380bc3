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
        if (MendrelCreateDirectory(path))
            return true;
        int err = MendrelFileLastError();
        CZQFileInfo info;
        // Something of that name exists: made only when it is a directory.
        if (err == ZQFILEERR_ALREADYEXISTS) {
            if (MendrelGetFileInfo(path, info) && info.m_isDirectory)
                return true;
        }
        if (err == ZQFILEERR_ALREADYEXISTS || err == ZQFILEERR_ACCESSDENIED) {
            if (!MendrelGetFileInfo(path, info)) {
                MendrelLog("Error: Directory access failed (security?): %s (error: %d)", path.c_str(), err);
                return false;
            }
            if (info.m_isDirectory) {
                MendrelLog("Error: Unable to access directory: %s (error: %d)", path.c_str(), err);
                return false;
            }
            if (replaceFile) {
                if (MendrelDeleteFile(path) && MendrelCreateDirectory(path))
                    return true;
                MendrelLog("Error: Unable to create directory: %s (error: %d)", path.c_str(), MendrelFileLastError());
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
// exist: a missing source leaves to as it is (-15). Missing directories of to are made. Under the
// target a source that is a link or a folder, or a link on the way of either path, is refused (-32).
EMendrelResult ReplaceByRename(const char* from, const char* to)
{
    CZQFileInfo info;
    if (!MendrelGetFileInfo(from, info)) {
        int err = MendrelFileLastError();
        MendrelLog("Error: Unable to move %s to target %s (error=%s)", from, to, MendrelFileErrorText(err));
        if (err == MENDRELFILEERR_LINK)
            return MENDRELRESULT_FILENAMEFORMAT;
        // A link in the source's place is no file to move, and is left alone.
        return MendrelIsLink(from) ? MENDRELRESULT_FILENAMEFORMAT : MENDRELRESULT_FILEMISSING;
    }
    // A target that could not be removed (a directory, a read-only file) is not replaced either.
    CZQFileInfo target;
    if (MendrelGetFileInfo(to, target) && (target.m_isDirectory || target.m_readOnly)) {
        if (target.m_isDirectory)
            MendrelLog("Error: A folder stands where the library writes a file; remove it: %s", to);
        else
            MendrelLog("Error: Unable to remove target file for move %s (error=%s)", to,
                       ZQFileErrorText(ZQFILEERR_ACCESSDENIED));
        return MENDRELRESULT_FILEREMOVE;
    }
    if (MendrelRenameFile(from, to, true, true))
        return MENDRELRESULT_OK;
    int err = MendrelFileLastError();
    int sysErr = errno;
    MendrelLog("Error: Unable to move %s to target %s (error=%s)", from, to, MendrelFileErrorText(err));
    if (err == MENDRELFILEERR_LINK)
        return MENDRELRESULT_FILENAMEFORMAT;
    if (err == ZQFILEERR_DISKFULL)   // a folder of the target that could not be made
        return MENDRELRESULT_DISKFULL;
    if (sysErr == EISDIR || sysErr == ENOTEMPTY || sysErr == EEXIST)
        return MENDRELRESULT_FILEREMOVE;
    return sysErr == ENOENT ? MENDRELRESULT_FILEMISSING : MENDRELRESULT_FILEMOVE;
}

} // namespace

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
    if (MendrelRenameFile(Str(from), Str(to), false, true))
        return MENDRELRESULT_OK;
    int err = MendrelFileLastError();
    MendrelLog("Error: Unable to move %s to target %s (error=%s)", Str(from), Str(to), MendrelFileErrorText(err));
    if (err == MENDRELFILEERR_LINK)
        return MENDRELRESULT_FILENAMEFORMAT;
    if (err == ZQFILEERR_DISKFULL)
        return MENDRELRESULT_DISKFULL;
    return err == ZQFILEERR_FILENOTFOUND ? MENDRELRESULT_FILEMISSING : MENDRELRESULT_FILEMOVE;
}

MENDREL_EXPORT long Mendrel_RemoveDirectory(const std::string& dir)
{
    MendrelLogVerbose("RemoveDirectory: %s", dir.c_str());
    if (dir.empty()) {
        MendrelLogVerbose("RemoveDirectory: Will not remove root directory (safety)");
        return 1;
    }
    return MendrelRemoveTree(dir);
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

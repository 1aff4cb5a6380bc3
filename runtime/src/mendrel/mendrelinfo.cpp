/*
 * Turns the record a caller hands in into the checked settings of one run, stopping at the first
 * rule that fails. The record is first copied field by field as far as its declared size reaches,
 * and the later checks work on that copy. Options, control-file URL, target folder and the two
 * temporary folders are then settled in that order, since the temporary paths are built on the
 * target. On failure the output keeps whatever was filled in so far, so it is usable only after
 * MENDRELRESULT_OK.
 */
#include "mendrel/mendrelinfo.h"

#include "mendrel/mendrellog.h"
#include "mendrel/mendrelnotify.h"
#include "mendrel/mendrelrunstate.h"
#include "platform/files/zqfiles.h"

#include <cstddef>
#include <cstring>
#include <strings.h>
#include <unistd.h>

namespace {

constexpr uint32_t kInfoSize = sizeof(CMendrelInfo);

// Copies the fields that lie wholly inside the declared size; the rest stay zero, so a record
// of an older, shorter layout is never read past its end.
CMendrelInfo ReadDeclaredFields(const CMendrelInfo* info)
{
    CMendrelInfo copy;
    memset(&copy, 0, sizeof copy);
    // The size member itself is read unconditionally, so even the shortest record has to hold it.
    uint32_t size = info->size;
    copy.size = size;
// A field counts only when its last byte lies within size: 8 bytes at offset 16 need a size of 24,
// and with 20 the field stays zero.
#define MENDREL_TAKE(field)                                                  \
    if (offsetof(CMendrelInfo, field) + sizeof(copy.field) <= size)          \
        copy.field = info->field;
    MENDREL_TAKE(productCode)
    MENDREL_TAKE(targetDir)
    MENDREL_TAKE(urlBase)
    MENDREL_TAKE(tempDownloadSubdir)
    MENDREL_TAKE(tempUndoSubdir)
    MENDREL_TAKE(options)
    MENDREL_TAKE(reserved)
    MENDREL_TAKE(userContext)
#undef MENDREL_TAKE
    return copy;
}

bool IsEmpty(const char* text) { return !text || !*text; }

void EnsureSeparator(std::string& path)
{
    // An empty path becomes the current folder; adding just "/" would make it the root.
    if (path.empty())
        path = "./";
    else if (path.back() != '\\' && path.back() != '/')
        path += '/';
}

bool HasPath(const std::string& name)
{
    return name.find_first_of("\\/:") != std::string::npos;
}

// Whether the folder, its trailing separators aside (a '\\' there is taken as one), or the
// working folder a relative one lies in holds a '\\'.
bool NamesFolderWithBackslash(const std::string& dir)
{
    std::string d = dir;
    // Stopping at one character keeps "/" from shrinking to an empty path that would look
    // relative.
    while (d.size() > 1 && (d.back() == '\\' || d.back() == '/'))
        d.pop_back();
    if (d.find('\\') != std::string::npos)
        return true;
    // An absolute path does not depend on the working folder, so its own text has settled the
    // answer.
    if (!d.empty() && d[0] == '/')
        return false;
    char cwd[4096];
    return ::getcwd(cwd, sizeof cwd) && std::strchr(cwd, '\\');
}

} // namespace

EMendrelResult ValidateAndLoadMendrelInfo(const CMendrelInfo* info, bool recoveryRun,
                                          CMendrelRunInfo& run)
{
    MendrelClearAbort();
    // Starting from defaults keeps an earlier run's settings in the same object from showing
    // through when a check below returns early.
    run = CMendrelRunInfo();

    if (!info) {
        MendrelLog("Error: Null (or empty string) pointer member item in patch control info struct");
        return MENDRELRESULT_INVALIDARG;
    }
    // Only a larger size is refused. With a smaller one, a required text beyond its end arrives as
    // null and is caught by the test for empty members.
    if (info->size > kInfoSize) {
        MendrelLog("Error: Invalid CMendrelInfo structure size: %u (expected max %u)", info->size,
                   kInfoSize);
        return MENDRELRESULT_STRUCTSIZE;
    }
    CMendrelInfo rec = ReadDeclaredFields(info);

    run.m_userContext = rec.userContext;
    MendrelSetNotifyUserContext(rec.userContext);

    if (IsEmpty(rec.productCode) || IsEmpty(rec.urlBase) || IsEmpty(rec.targetDir)) {
        MendrelLog("Error: Null (or empty string) pointer member item in patch control info struct");
        return MENDRELRESULT_INVALIDARG;
    }

    run.m_productCode = rec.productCode;
    run.m_options = rec.options;
    run.m_reserved = rec.reserved;
    MendrelLogVerbose("options: %02x", rec.options);
    run.m_fastCheckAllowed = (rec.options & MENDRELOPT_FASTCHECK) != 0;

    // For other runs m_fullCheckRequired stays false even without the fast-check option.
    if (recoveryRun) {
        if (!run.m_fastCheckAllowed) {
            MendrelLogVerbose("A full system check was requested.");
            run.m_fullCheckRequired = true;
        } else {
            MendrelLogVerbose("A fast system check is requested.");
        }
    }

    std::string url = rec.urlBase;
    // Five characters are compared, colon included, so "HTTP:" in any letter case is replaced,
    // while "https:" differs at the fifth and is left alone.
    if ((rec.options & MENDRELOPT_HTTPSCONTROLFILE) && url.size() > 4 &&
        strncasecmp(url.c_str(), "http:", 5) == 0) {
        url = "https:" + url.substr(5);
        MendrelLogVerbose("HTTPS control file option set.  Control file URL base: %s", url.c_str());
    }
    EnsureSeparator(url);
    const bool selfUpdate = (rec.options & MENDRELOPT_SELFUPDATE) != 0;
    if (selfUpdate) {
        // For a self-update "base" grows to "base/", then "base/mendrel", then "base/mendrel/".
        url += "mendrel";
        EnsureSeparator(url);
    }
    run.m_urlBase = url;
    run.m_recoveryControlFileUrl = url + RECOVERY_CONTROLFILE_NAMEZ;

    // Separators are turned only in names from control files; a '\\' in the caller's own folder
    // (a legal character here) would name another folder, so such a folder is refused.
    if (NamesFolderWithBackslash(rec.targetDir)) {
        MendrelLog("Error: The target directory's path holds a '\\', which this library takes for a separator; "
                   "name a folder without one: %s", rec.targetDir);
        return MENDRELRESULT_INVALIDARG;
    }
    std::string target = ZQFullPath(rec.targetDir);
    if (!ZQIsDirectory(target) || !ZQCanReadWrite(target)) {
        MendrelLog("Error: Missing or no R/W access to target directory: %s", rec.targetDir);
        return MENDRELRESULT_DIRACCESS;
    }
    // "/opt/game" becomes "/opt/game\". To the system '\' is an ordinary character, so these paths
    // are for functions that read it as a separator.
    if (target.back() != '\\' && target.back() != '/')
        target += '\\';
    run.m_targetDir = target;
    MendrelLogVerbose("patch/recovery target directory: %s", target.c_str());

    // Self-updates have default names of their own, so by default they share no temporary folder
    // with other runs.
    std::string dl = IsEmpty(rec.tempDownloadSubdir)
                         ? std::string(selfUpdate ? "_patchupdltemp" : "_mendreldltemp")
                         : std::string(rec.tempDownloadSubdir);
    if (HasPath(dl)) {
        MendrelLog("Error: Download subdirectory may not have a path: %s", dl.c_str());
        return MENDRELRESULT_INVALIDARG;
    }
    run.m_downloadSubdir = dl;
    run.m_downloadDir = target + dl + '\\';
    MendrelLogVerbose("temp download subdirectory: %s", dl.c_str());
    MendrelLogVerbose("temp download path: %s", run.m_downloadDir.c_str());

    std::string undo = IsEmpty(rec.tempUndoSubdir)
                           ? std::string(selfUpdate ? "_patchuptgtemp" : "_mendreltgtemp")
                           : std::string(rec.tempUndoSubdir);
    if (HasPath(undo)) {
        MendrelLog("Error: Undo subdirectory may not have a path: %s", undo.c_str());
        return MENDRELRESULT_INVALIDARG;
    }
    run.m_undoSubdir = undo;
    run.m_undoDir = target + undo + '\\';
    MendrelLogVerbose("temp undo subdirectory: %s", undo.c_str());
    MendrelLogVerbose("temp undo path: %s", run.m_undoDir.c_str());

    return MENDRELRESULT_OK;
}

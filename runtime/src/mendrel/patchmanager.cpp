// The three runs of the patch manager: set-up, control file, queueing, end-of-run clean-ups.
#include "mendrel/patchmanager.h"

#include "mendrel/mendrellog.h"
#include "mendrel/mendrelnotify.h"
#include "mendrel/mendrelpaths.h"
#include "mendrel/mendrelrunstate.h"
#include "mendrel/rtpatch.h"
#include "platform/files/zqfiles.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

const char* IsOrNot(bool b) { return b ? "" : " not"; }

bool NotFound(int error)
{
    return error == ZQFILEERR_FILENOTFOUND || error == ZQFILEERR_PATHNOTFOUND;
}

// Makes the data of a file durable before it is renamed over the file it replaces.
bool SyncFile(const std::string& path)
{
    int fd = MendrelFileOpenFd(path, O_RDONLY, 0);
    if (fd < 0)
        return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

std::atomic<MendrelStepHook> s_stepHook{nullptr};

// Lets go of the directory's lock file however a run ends.
struct CDirLockRelease {
    explicit CDirLockRelease(CMendrelDirLock& lock) : m_lock(lock) {}
    ~CDirLockRelease() { m_lock.Release(); }
    CMendrelDirLock& m_lock;
};

} // namespace

void MendrelSetStepHook(MendrelStepHook hook) { s_stepHook.store(hook); }

void MendrelStep(const char* step)
{
    if (MendrelStepHook hook = s_stepHook.load())
        hook(step);
}

bool MendrelIsSafeVersionText(const std::string& text)
{
    if (text.empty() || text == "." || text == "..")
        return false;
    return text.find_first_of("/\\:") == std::string::npos;
}

CPatchManager& GetPatchManager()
{
    static CPatchManager s_manager;
    return s_manager;
}

CPatchManager::CPatchManager()
{
    m_localDownloader.SetQueueSizeFunction([this] { return DownloadQueueSize(); });
    m_workerDownloader.SetQueueSizeFunction([this] { return DownloadQueueSize(); });
}

CPatchManager::~CPatchManager()
{
    CleanupDownloadWorker();
}

void CPatchManager::ResetRunState()
{
    m_localQueue.Clear();
    m_downloadQueue.Clear();
    {
        std::lock_guard<std::mutex> lock(m_downloadQueue.Lock());
        m_remainingDownload = 0;
        m_exitRequested = false;
        m_workerIdle = true;
        m_workerDone = true;
    }
    m_resultDownload.store(MENDRELRESULT_OK);
    m_newMap.clear();
    m_dirMap.clear();
    m_newInfo = CControlFileInfo();
    m_dirInfo = CControlFileInfo();
    m_controlFileUrl.clear();
    m_controlFilePath.clear();
    m_dirControlFilePath.clear();
    m_currentVersion.clear();
    m_versionNames.clear();
    m_recordedNames.clear();
    m_oldSpellings.clear();
    m_recordedVersion.clear();
    m_recordedTitle.clear();
    m_recorded = false;
    m_madeRunDirs = false;
}

void CPatchManager::NoteRecordedNames(const CPatchFileMap& map, const CControlFileInfo& info)
{
    for (const auto& kv : map)
        m_recordedNames.insert(kv.first);
    m_recordedVersion = info.m_tvers;
    m_recordedTitle = info.m_title;
    m_recorded = true;
}

bool MendrelVersionIsLower(const std::string& a, const std::string& b)
{
    // Both must read as dotted numbers ("1", "2.0.13"); anything else is never ordered.
    auto parts = [](const std::string& v, std::vector<unsigned long long>& out) {
        out.clear();
        size_t p = 0;
        while (p <= v.size()) {
            size_t e = v.find('.', p);
            if (e == std::string::npos)
                e = v.size();
            if (e == p || e - p > 18)
                return false;
            for (size_t i = p; i < e; ++i)
                if (v[i] < '0' || v[i] > '9')
                    return false;
            out.push_back(std::stoull(v.substr(p, e - p)));
            p = e + 1;
        }
        return true;
    };
    std::vector<unsigned long long> x, y;
    if (!parts(a, x) || !parts(b, y))
        return false;
    size_t n = std::max(x.size(), y.size());
    x.resize(n, 0);
    y.resize(n, 0);
    return x < y;
}

// A control file must be for the title the directory holds, and must not take it back to an
// older version: the two roads share one folder and one key, and an old control file stays
// validly signed for ever.
EMendrelResult CPatchManager::CheckControlFileFits()
{
    if (!m_recorded)
        return MENDRELRESULT_OK;
    EMendrelResult refused = m_runKind == MENDRELRUN_RECOVERY ? MENDRELRESULT_NOTRECOVERYCF : MENDRELRESULT_NOTPATCHCF;
    if (strcasecmp(m_recordedTitle.c_str(), m_newInfo.m_title.c_str()) != 0) {
        MendrelLog("Error: Control file is for title \"%s\" but the directory holds \"%s\"", m_newInfo.m_title.c_str(),
                   m_recordedTitle.c_str());
        return refused;
    }
    if (MendrelVersionIsLower(m_newInfo.m_tvers, m_recordedVersion)) {
        MendrelLog("Error: Control file version %s is older than the installed version %s", m_newInfo.m_tvers.c_str(),
                   m_recordedVersion.c_str());
        return refused;
    }
    return MENDRELRESULT_OK;
}

// Moves the file name (at path) into the undo folder with an undo record written first, so a run
// killed after the move puts it back.
EMendrelResult CPatchManager::MoveAsideWithUndo(const std::string& name, const std::string& path)
{
    CPatchFileEntry entry;
    entry.m_name = name;
    std::string backup;
    if (!MendrelFreshName(m_run.m_undoDir, "_pr", backup)) {
        MendrelLog("Error: Unable to create temporary file in: %s", m_run.m_undoDir.c_str());
        return MendrelCreateFailure();
    }
    EMendrelResult r = m_logs.WriteRecoveryLogUndoMove(entry, backup);
    if (r < 1)
        return r;
    return Mendrel_Move(path.c_str(), backup.c_str(), true);
}

// When a run takes the directory to another version, a file that the directory control file (or
// an interrupted run's progress log) records, so the library installed it, and that the new
// version no longer lists goes, with an undo record: a run killed before the new directory
// control file is in place puts it back, and the next run removes it again. Nothing the library
// did not record is touched. A run that stays at the recorded version (the post-fix pass, whose
// list holds only the files it mends) removes nothing.
EMendrelResult CPatchManager::RemoveUnlistedFiles()
{
    // Only a recovery control file lists the whole version; a patch run's deletions come from its
    // delete list.
    if (m_runKind != MENDRELRUN_RECOVERY || m_versionNames.empty() || m_recordedVersion.empty() ||
        strcasecmp(m_recordedVersion.c_str(), m_newInfo.m_tvers.c_str()) == 0)
        return MENDRELRESULT_OK;
    const std::vector<std::string> runDirs = {m_run.m_downloadSubdir, m_run.m_undoSubdir};
    for (const std::string& name : m_recordedNames) {
        if (m_versionNames.count(name))
            continue;
        m_dirMap.erase(name);
        if (!MendrelIsSafeRelativeName(name) || MendrelIsReservedName(name, runDirs)) {
            MendrelLog("Warning: Unusable name in directory control file left alone: %s", name.c_str());
            continue;
        }
        const std::string path = m_run.m_targetDir + name;
        CZQFileInfo info;
        if (!MendrelGetFileInfo(path, info) || info.m_isDirectory)
            continue;
        EMendrelResult r = MoveAsideWithUndo(name, path);
        if (r < 1)
            return r;
        MendrelLogVerbose("File no longer in this version removed: %s", name.c_str());
        MendrelStep("unlisted");
    }
    return MENDRELRESULT_OK;
}

// A version that renames a file or folder by case only lists the new spelling; on a disk that
// tells case apart the old spelling is another file, which the library installed (its records
// hold it) or was told to delete. It goes as an unlisted file goes, with an undo record; but
// only when it is not the listed file itself (a disk that ignores case), and nothing the library
// was not told about is touched (a player's file under yet another spelling stays).
EMendrelResult CPatchManager::RemoveOldSpellings()
{
    std::vector<std::string> candidates(m_recordedNames.begin(), m_recordedNames.end());
    for (std::string name : m_newInfo.m_deletedFiles) {
        std::replace(name.begin(), name.end(), '/', '\\');
        candidates.push_back(name);
    }
    const std::vector<std::string> runDirs = {m_run.m_downloadSubdir, m_run.m_undoSubdir};
    for (const std::string& name : candidates) {
        auto listed = m_versionNames.find(name);
        if (listed == m_versionNames.end() || *listed == name)
            continue;
        if (!MendrelIsSafeRelativeName(name) || MendrelIsReservedName(name, runDirs))
            continue;
        const std::string path = m_run.m_targetDir + name;
        CZQFileInfo info;
        if (!MendrelGetFileInfo(path, info) || info.m_isDirectory)
            continue;
        if (MendrelSameFile(path, m_run.m_targetDir + *listed))
            continue;
        EMendrelResult r = MoveAsideWithUndo(name, path);
        if (r < 1)
            return r;
        m_oldSpellings.push_back(name);
        MendrelLogVerbose("Old spelling of a renamed file removed: %s (now %s)", name.c_str(), listed->c_str());
        MendrelStep("old spelling");
    }
    return MENDRELRESULT_OK;
}

// The folders that held only old spellings go once the new records are in place: a folder
// renamed by case leaves no empty twin. A folder that still holds anything stays.
void CPatchManager::RemoveEmptiedFolders()
{
    for (const std::string& name : m_oldSpellings) {
        std::string folder = name;
        for (size_t cut = folder.find_last_of('\\'); cut != std::string::npos && cut > 0;
             cut = folder.find_last_of('\\')) {
            folder.resize(cut);
            if (!MendrelRemoveDirectory(m_run.m_targetDir + folder))
                break;
            MendrelLogVerbose("Emptied folder of a renamed file removed: %s", folder.c_str());
        }
    }
    m_oldSpellings.clear();
}

// A downloaded control file is read and removed within its run; one found at the start is what a
// killed run left, and is removed before it can be taken for anything.
void CPatchManager::RemoveLeftOverControlFiles()
{
    std::vector<CZQDirEntry> entries;
    if (!MendrelListDirectory(m_run.m_targetDir, entries))
        return;
    for (const CZQDirEntry& e : entries) {
        const std::string& n = e.m_name;
        if (e.m_isDirectory || !MendrelIsDownloadedControlFileName(n))
            continue;
        std::string path = m_run.m_targetDir + n;
        if (MendrelDeleteFile(path))
            MendrelLog("Left-over control file removed: %s", path.c_str());
        else
            MendrelLog("Warning: Unable to remove left-over control file %s (error=%s)", path.c_str(),
                       MendrelFileErrorText(MendrelFileLastError()));
    }
}

void CPatchManager::RemoveDirectoryControlFile()
{
    if (!m_dirControlFilePath.empty() && !MendrelDeleteFile(m_dirControlFilePath) && !NotFound(MendrelFileLastError()))
        MendrelLog("Error: Unable to remove directory control file %s (error=%s)", m_dirControlFilePath.c_str(),
                   MendrelFileErrorText(MendrelFileLastError()));
}

// ---------------------------------------------------------------- set-up

EMendrelResult CPatchManager::SetUpRun(const CMendrelInfo* info, bool recovery, bool checkOnly)
{
    ResetRunState();
    EMendrelResult r = ValidateAndLoadMendrelInfo(info, recovery, m_run);
    if (r != MENDRELRESULT_OK)
        return r;
    m_treeP = std::make_unique<CMendrelTreeScope>(m_run.m_targetDir);
    if (!m_treeP->IsOpen())
        return MENDRELRESULT_DIRACCESS;
    // Another process on the same directory answers busy, as another run in this process does.
    switch (m_dirLock.Acquire(m_treeP->Fd(), ZQNativePath(m_run.m_targetDir))) {
    case CMendrelDirLock::ACQUIRED:
        break;
    case CMendrelDirLock::HELD_ELSEWHERE:
        return MENDRELRESULT_BUSY;
    case CMendrelDirLock::FAILED:
        return MENDRELRESULT_DIRACCESS;
    case CMendrelDirLock::DISK_FULL:
        return MENDRELRESULT_DISKFULL;
    }
    m_runKind = recovery ? MENDRELRUN_RECOVERY : MENDRELRUN_PATCH;
    m_localDownloader.SetTimeouts(MendrelRunTimeouts());
    m_workerDownloader.SetTimeouts(MendrelRunTimeouts());
    m_logs.BeginRun(m_run.m_targetDir, SelfUpdate());
    m_dirControlFilePath = m_run.m_targetDir + (SelfUpdate() ? MENDREL_DIRCF_NAME_SELFUPDATE : MENDREL_DIRCF_NAME);
    GetRTPatchSystem().SetWorkDirectory(m_run.m_undoDir);
    RemoveLeftOverControlFiles();

    if (!checkOnly) {
        bool hadRecoveryLog = MendrelFileExists(m_logs.RecoveryLogPath());
        r = m_logs.CheckRecoveryLog(recovery);
        if (hadRecoveryLog && r != MENDRELRESULT_FILEMISSING) {
            // The replay put back the files that the interrupted run had moved in, so what the
            // progress log says of them is no longer true. The directory control file stays: it
            // is still the one from before that run (it is replaced only after the recovery log
            // is gone), and a recovery run checks every file anyway.
            MendrelLog("Recovery log processed - progress log removed, full system check required");
            m_logs.RemoveProgressLog();
            m_run.m_fullCheckRequired = true;
        }
        if (r == MENDRELRESULT_RECOVERYLOGFOUND) {
            // Every move of the interrupted run is undone and the directory control file is the
            // one from before it: the patch run can go on from there, hashing every file.
            MendrelLog("Recovery log replayed - continuing with every file checked");
            m_run.m_fastCheckAllowed = false;
            r = MENDRELRESULT_OK;
        }
        if (r < 0 && r != MENDRELRESULT_FILEMISSING) {
            MendrelLogVerbose("Recovery processing log issues.  Returning rslt=%d", r);
            return r;
        }
        m_patchesUsable = GetRTPatchSystem().ApplyLibraryUsable();
        if (!m_patchesUsable)
            MendrelLogVerbose("Patches cannot be applied here: changed files are fetched whole");
        m_madeRunDirs = true;
        if (!MendrelMakeRunDirectory(m_run.m_downloadDir)) {
            MendrelLog("Error: Unable to create temp download directory: %s", m_run.m_downloadDir.c_str());
            return MendrelCreateFailure(MENDRELRESULT_DIRCREATE);
        }
        if (!MendrelMakeRunDirectory(m_run.m_undoDir)) {
            MendrelLog("Error: Unable to create temp target ('undo') directory: %s", m_run.m_undoDir.c_str());
            return MendrelCreateFailure(MENDRELRESULT_DIRCREATE);
        }
    }

    if (recovery) {
        m_controlFilePath = m_run.m_targetDir + RECOVERY_CONTROLFILE_NAMEZ;
        m_controlFileUrl = m_run.m_recoveryControlFileUrl;
        AppendUniqueURLArgument(m_controlFileUrl);
        if (m_run.m_fullCheckRequired) {
            MendrelLogExtended("Full system check required - clearing maps");
            m_newMap.clear();
            m_dirMap.clear();
            // Every file is hashed, but what the library installed before still tells which
            // files the run removes when the version no longer lists them.
            if (!checkOnly && MendrelFileExists(m_dirControlFilePath)) {
                CPatchFileMap recorded;
                CControlFileInfo recordedInfo;
                CControlFileLoad how;
                how.m_prev = true;
                if (LoadControlFile(m_dirControlFilePath, recorded, recordedInfo, how) == MENDRELRESULT_OK)
                    NoteRecordedNames(recorded, recordedInfo);
            }
            return MENDRELRESULT_OK;
        }
    }

    r = LoadPrevControlFile(checkOnly);
    if (r == MENDRELRESULT_OK)
        NoteRecordedNames(m_dirMap, m_dirInfo);
    if (r != MENDRELRESULT_OK) {
        // A check run only reads; an interrupted run's logs stay for the run that resumes it. A
        // directory control file that was read stays (a damaged progress log has dropped its digests).
        if (!checkOnly && !m_recorded) {
            m_logs.RemoveProgressLog();
            RemoveDirectoryControlFile();
        }
        if (!recovery)
            return r;
        MendrelLog("Error: Previous control file load failed. Rslt=%d (%s). Full system check is required.", r,
                   Mendrel_GetResultAsString(&r));
        m_run.m_fullCheckRequired = true;
        m_newMap.clear();
        m_dirMap.clear();
        return MENDRELRESULT_OK;
    }

    if (!recovery) {
        if (!MendrelIsSafeVersionText(m_dirInfo.m_tvers)) {
            MendrelLog("Error: Unusable title version in directory control file: %s", m_dirInfo.m_tvers.c_str());
            return MENDRELRESULT_FILENAMEFORMAT;
        }
        char name[300];
        snprintf(name, sizeof name, "%s-%s.%s", PATCH_CONTROLFILE_PREFIX, m_dirInfo.m_tvers.c_str(),
                 CONTROLFILE_EXTENSIONZ);
        m_controlFileUrl = m_run.m_urlBase + name;
        AppendUniqueURLArgument(m_controlFileUrl);
        m_controlFilePath = m_run.m_targetDir + name;
    }
    if (!m_run.m_fastCheckAllowed) {
        MendrelLogVerbose("Fast system check not allowed.  Clearing map.");
        m_dirMap.clear();
    }
    MendrelLogExtended("VALPCI: Directory CF entries: %u.  New map entries: %u.",
                       static_cast<unsigned>(m_dirMap.size()), static_cast<unsigned>(m_newMap.size()));
    return MENDRELRESULT_OK;
}

EMendrelResult CPatchManager::LoadPrevControlFile(bool checkOnly)
{
    CControlFileLoad how;
    how.m_prev = true;
    how.m_infoOnly = checkOnly;
    how.m_runKind = m_runKind;
    EMendrelResult r = LoadControlFile(m_dirControlFilePath, m_dirMap, m_dirInfo, how);
    if (r < 0) {
        MendrelLog("Error: LoadPrevControlFile: LoadControlFile failed with rslt=%d", r);
        return r;
    }
    if (checkOnly)
        return MENDRELRESULT_OK;
    if (m_dirMap.empty()) {
        MendrelLogVerbose("Empty directory control file - assuming new installation and removing progress log.");
        m_logs.RemoveProgressLog();
    }
    r = m_logs.LoadProgressLog(m_dirMap);
    if (r < 0) {
        // Which files the interrupted run rebuilt is lost, so no recorded digest can be trusted;
        // the names still tell which files the library installed. The directory control file keeps
        // them without digests (every file is hashed again) before the log goes.
        MendrelLog("Progress log load failed. Full system check required will be required.");
        for (auto& kv : m_dirMap)
            memset(kv.second.m_localDigest, 0, sizeof kv.second.m_localDigest);
        EMendrelResult kept = ReplaceDirectoryControlFile(m_dirInfo, m_dirMap, CPatchFileMap(), false, MENDRELRESULT_OK);
        if (kept < 1) {
            MendrelLog("Error: Unable to drop the digests of the directory control file (rslt=%d)", kept);
            RemoveDirectoryControlFile();
        } else {
            NoteRecordedNames(m_dirMap, m_dirInfo);
        }
        m_logs.RemoveProgressLog();
        return r;
    }
    return MENDRELRESULT_OK;
}

EMendrelResult CPatchManager::CheckControlFileNames()
{
    if (!MendrelIsSafeVersionText(m_newInfo.m_tvers)) {
        MendrelLog("Error: Unusable title version in control file: %s", m_newInfo.m_tvers.c_str());
        return MENDRELRESULT_FILENAMEFORMAT;
    }
    const std::vector<std::string> runDirs = {m_run.m_downloadSubdir, m_run.m_undoSubdir};
    for (const auto& kv : m_newMap) {
        if (!MendrelIsSafeRelativeName(kv.first)) {
            MendrelLog("Error: File name leaves the target directory: %s", kv.first.c_str());
            return MENDRELRESULT_FILENAMEFORMAT;
        }
        if (MendrelIsReservedName(kv.first, runDirs)) {
            MendrelLog("Error: File name is reserved for the patch system: %s", kv.first.c_str());
            return MENDRELRESULT_FILENAMEFORMAT;
        }
    }
    for (const auto& name : m_newInfo.m_deletedFiles) {
        if (!MendrelIsSafeRelativeName(name) || MendrelIsReservedName(name, runDirs)) {
            MendrelLog("Error: Deleted file name is unusable: %s", name.c_str());
            return MENDRELRESULT_FILENAMEFORMAT;
        }
    }
    return CheckPathLengths();
}

// Downloads the run's control file, reads it into the new-version map and removes it.
EMendrelResult CPatchManager::FetchControlFile(const std::string& url, bool recovery, const char* removeFailure)
{
    EMendrelResult r = m_localDownloader.DownloadFromURL(url, m_controlFilePath, -1, nullptr, 0, -1, 0);
    if (r != MENDRELRESULT_OK) {
        MendrelDeleteFile(m_controlFilePath);
        return r;
    }
    CControlFileLoad how;
    how.m_runKind = m_runKind;
    m_newMap.clear();
    r = LoadControlFile(m_controlFilePath, m_newMap, m_newInfo, how);
    if (r != MENDRELRESULT_OK) {
        if (recovery)
            MendrelLog("Error: LoadControlFile failed with rslt=%d", r);
        else
            MendrelLog("Error: LoadControlFile failed with rslt=%d.  Recovery recommended.", r);
        // A control file that was refused is outside input: nothing of it stays in the directory.
        MendrelDeleteFile(m_controlFilePath);
        return r;
    }
    m_versionNames.clear();
    for (const auto& kv : m_newMap)
        m_versionNames.insert(kv.first);
    if (!MendrelDeleteFile(m_controlFilePath) && !NotFound(MendrelFileLastError())) {
        MendrelLog(removeFailure, m_controlFilePath.c_str(), MendrelFileErrorText(MendrelFileLastError()));
        return MENDRELRESULT_FILEREMOVE;
    }
    r = CheckControlFileNames();
    return r == MENDRELRESULT_OK ? CheckControlFileFits() : r;
}

// ---------------------------------------------------------------- runs

EMendrelResult CPatchManager::PatchCheck(const CMendrelInfo* info)
{
    MendrelLogExtended("CPatchManager::PatchCheck");
    CMendrelBusyMark busy(MENDRELRUN_PATCH);
    if (!busy.Acquired())
        return MENDRELRESULT_BUSY;
    CDirLockRelease unlock(m_dirLock);
    return EndRun(PatchCheckRun(info));
}

EMendrelResult CPatchManager::PatchCheckRun(const CMendrelInfo* info)
{
    if (info && info->size > offsetof(CMendrelInfo, options) && !(info->options & MENDRELOPT_SELFUPDATE))
        MendrelLogVerbose("Warning! PatchCheck should be called with the mendrelupdate option set.");

    EMendrelResult r = SetUpRun(info, false, true);
    if (r != MENDRELRESULT_OK) {
        MendrelLog("ValidateAndLoadMendrelInfo failed.  rslt=%d", r);
        return r;
    }
    MendrelLogExtended("PatchCheck: Full system check is%s required.", IsOrNot(m_run.m_fullCheckRequired));
    MendrelLogExtended("PatchCheck: Fast system check is%s allowed.", IsOrNot(m_run.m_fastCheckAllowed));
    m_currentVersion = m_dirInfo.m_tvers;
    MendrelLogVerbose("current version: %s", m_currentVersion.c_str());

    r = FetchControlFile(m_controlFileUrl, false, "Error: Unable to remove previous patch control file %s (error=%s)");
    if (r != MENDRELRESULT_OK)
        return r;
    if (strcasecmp(m_currentVersion.c_str(), m_newInfo.m_tvers.c_str()) != 0) {
        MendrelLogVerbose("PatchCheck: version update required to version %s (prev version was %s)",
                          m_newInfo.m_tvers.c_str(), m_currentVersion.c_str());
        return MENDRELRESULT_UPDATEREQUIRED;
    }
    MendrelLogVerbose("PatchCheck: version is %s - no update needed", m_currentVersion.c_str());
    return MENDRELRESULT_NOUPDATEREQUIRED;
}

EMendrelResult CPatchManager::PatchDirectory(const CMendrelInfo* info)
{
    MendrelLogExtended("CPatchManager::PatchDirectory");
    CMendrelBusyMark busy(MENDRELRUN_PATCH);
    if (!busy.Acquired())
        return MENDRELRESULT_BUSY;
    CDirLockRelease unlock(m_dirLock);
    return EndRun(PatchDirectoryRun(info));
}

EMendrelResult CPatchManager::PatchDirectoryRun(const CMendrelInfo* info)
{

    EMendrelResult r = SetUpRun(info, false, false);
    if (r != MENDRELRESULT_OK) {
        MendrelLog("ValidateAndLoadMendrelInfo failed.  rslt=%d", r);
        return r;
    }
    m_currentVersion = m_dirInfo.m_tvers;
    MendrelLogVerbose("current version: %s", m_currentVersion.c_str());

    r = FetchControlFile(m_controlFileUrl, false,
                         "Error: PatchApply unable to remove previous patch control file %s (error=%s)");
    if (r != MENDRELRESULT_OK)
        return DoEndOfRunCleanups(r);
    MendrelLogExtended("PatchApply: Directory CF entries: %u.  New map entries: %u.",
                       static_cast<unsigned>(m_dirMap.size()), static_cast<unsigned>(m_newMap.size()));
    if (!NotifyVersion(m_newInfo.m_tvers.c_str()))
        return DoEndOfRunCleanups(MENDRELRESULT_CANCELLED);

    EMendrelResult result;
    if (strcasecmp(m_currentVersion.c_str(), m_newInfo.m_tvers.c_str()) == 0) {
        MendrelLogVerbose("Already updated to version %s - no further action necessary", m_newInfo.m_tvers.c_str());
        m_newMap.clear();
        result = MENDRELRESULT_NOUPDATEREQUIRED;
    } else {
        if (!DeferApply()) {
            r = ProcessDeletions();
            if (r != MENDRELRESULT_OK)
                return DoEndOfRunCleanups(r);
        }
        if (m_newMap.empty()) {
            MendrelLogVerbose("Version updated to %s but empty patch control file - assuming no update is needed.",
                              m_newInfo.m_tvers.c_str());
            result = MENDRELRESULT_NOUPDATEREQUIRED;
        } else {
            if (!NotifyApplyCount(static_cast<int>(m_newMap.size()))) {
                MendrelLogVerbose("User cancelled patch in NotifyApplyCount");
                return DoEndOfRunCleanups(MENDRELRESULT_CANCELLED);
            }
            int64_t sum = 0;
            for (auto& kv : m_newMap) {
                CPatchFileEntry& e = kv.second;
                e.m_state = PATCHENTRY_CHECK;
                long len = GuessDownloadLength(e);
                e.m_reportedBytes = len;
                sum += len;
                LocalPush(e);
            }
            int64_t remaining;
            {
                std::lock_guard<std::mutex> lock(m_downloadQueue.Lock());
                m_remainingDownload += sum;
                remaining = m_remainingDownload;
            }
            if (!NotifyDownloadQueued(static_cast<int>(m_newMap.size()), static_cast<int>(remaining),
                                      static_cast<int>(sum)))
                return DoEndOfRunCleanups(MENDRELRESULT_CANCELLED);
            result = LocalProcessThreadRun();
            MendrelLogVerbose("Patch: LocalProcessThreadRun returned: %d", result);
        }
    }
    return DoEndOfRunCleanups(result);
}

EMendrelResult CPatchManager::RecoverDirectory(const CMendrelInfo* info)
{
    MendrelLogExtended("CPatchManager::RecoverDirectory");
    CMendrelBusyMark busy(MENDRELRUN_RECOVERY);
    if (!busy.Acquired())
        return MENDRELRESULT_BUSY;
    CDirLockRelease unlock(m_dirLock);
    return EndRun(RecoverDirectoryRun(info));
}

EMendrelResult CPatchManager::RecoverDirectoryRun(const CMendrelInfo* info)
{

    EMendrelResult r = SetUpRun(info, true, false);
    if (r != MENDRELRESULT_OK)
        return r;
    MendrelLogExtended("RecoverDirectory: Full system check is%s required.", IsOrNot(m_run.m_fullCheckRequired));
    MendrelLogExtended("RecoverDirectory: Fast system check is%s allowed.", IsOrNot(m_run.m_fastCheckAllowed));

    r = FetchControlFile(m_controlFileUrl, true, "Error: Unable to remove previous recovery control file %s (error=%s)");
    if (r != MENDRELRESULT_OK)
        return DoEndOfRunCleanups(r);
    if (!NotifyVersion(m_newInfo.m_tvers.c_str()))
        return DoEndOfRunCleanups(MENDRELRESULT_CANCELLED);

    if (!DeferApply()) {
        r = ProcessDeletions();
        if (r != MENDRELRESULT_OK)
            return DoEndOfRunCleanups(r);
    }

    unsigned queued = 0;
    if (m_run.m_fullCheckRequired) {
        for (auto& kv : m_newMap) {
            kv.second.m_state = PATCHENTRY_CHECK;
            LocalPush(kv.second);
            ++queued;
        }
    } else {
        MendrelLogExtended("Preprocessing against current directory control file...");
        for (auto it = m_newMap.begin(); it != m_newMap.end();) {
            auto d = m_dirMap.find(it->first);
            if (d != m_dirMap.end() && d->first == it->first && d->second.HasLocalDigest() &&
                memcmp(d->second.m_localDigest, it->second.m_neededDigest, 20) == 0) {
                MendrelLogExtended("Entry already up to date: %s", it->first.c_str());
                it = m_newMap.erase(it);
                continue;
            }
            it->second.m_state = PATCHENTRY_CHECK;
            LocalPush(it->second);
            ++queued;
            ++it;
        }
    }
    MendrelLogExtended("Queued %u entries.  Directory map has %u entries.", queued,
                       static_cast<unsigned>(m_dirMap.size()));
    EMendrelResult result = MENDRELRESULT_OK;
    if (queued > 0) {
        if (!NotifyApplyCount(static_cast<int>(queued))) {
            MendrelLogVerbose("User cancelled in NotifyApplyCount");
            return DoEndOfRunCleanups(MENDRELRESULT_CANCELLED);
        }
        result = LocalProcessThreadRun();
        MendrelLogVerbose("Recovery: LocalProcessThreadRun returned: %d", result);
    } else {
        MendrelLogVerbose("All %u recovery file entries match the current directory structure.  No update is needed.",
                          static_cast<unsigned>(m_dirMap.size()));
    }
    return DoEndOfRunCleanups(result);
}

// ---------------------------------------------------------------- end of a run

EMendrelResult CPatchManager::EndRun(EMendrelResult result)
{
    if (result < 1 && m_madeRunDirs) {
        // What a failed run fetched stays for the next one; an empty folder it made does not.
        // Only an empty directory is removed, never a link of that name.
        for (const std::string& dir : {m_run.m_downloadDir, m_run.m_undoDir})
            if (MendrelRemoveDirectory(dir))
                MendrelLogVerbose("Removed empty working directory: %s", dir.c_str());
    }
    if (result < 1 && result != MENDRELRESULT_CANCELLED && result != MENDRELRESULT_FILENAMEFORMAT &&
        MendrelLinkRefused()) {
        MendrelLog("A link on the way was refused: the run's result %d is reported as %d", result,
                   MENDRELRESULT_FILENAMEFORMAT);
        result = MENDRELRESULT_FILENAMEFORMAT;
    }
    m_treeP.reset();
    m_madeRunDirs = false;
    return result;
}

// Writes the directory control file beside its place and renames it over the old one, so a run
// killed at any moment leaves either the old file or the new one, never a part of one.
EMendrelResult CPatchManager::ReplaceDirectoryControlFile(const CControlFileInfo& info, CPatchFileMap& dirMap,
                                                          const CPatchFileMap& newMap, bool fullCheckMade,
                                                          EMendrelResult result)
{
    std::string temp = m_dirControlFilePath;
    temp.insert(temp.size() - strlen(CONTROLFILE_EXTENSIONZ) - 1, ".new");
    // The XML copy (kept with extended diagnostics) is named after the file it describes.
    std::string xml = Mendrel_MakeBackupFilename(m_dirControlFilePath.c_str(), CONTROLFILE_EXTENSION);
    EMendrelResult r =
        WriteDirectoryControlFile(temp, info.m_title, info.m_tvers, dirMap, newMap, fullCheckMade, result, xml);
    if (r < 1) {
        MendrelDeleteFile(temp);
        return r;
    }
    if (!SyncFile(temp) || !MendrelRenameFile(temp, m_dirControlFilePath, true, false)) {
        MendrelLog("Error: Unable to move directory control file %s into place (error=%s)", temp.c_str(),
                   MendrelFileErrorText(MendrelFileLastError()));
        MendrelDeleteFile(temp);
        return MENDRELRESULT_FILEMOVE;
    }
    MendrelSyncDirectoryOf(m_dirControlFilePath);
    return r;
}

EMendrelResult CPatchManager::CommitDirectoryControlFile(EMendrelResult result)
{
    return ReplaceDirectoryControlFile(m_newInfo, m_dirMap, m_newMap, m_run.m_fullCheckRequired, result);
}

EMendrelResult CPatchManager::DoEndOfRunCleanups(EMendrelResult result)
{
    MendrelLogExtended("DoEndOfRunCleanups (rslt=%d)", result);
    m_logs.CloseProgressLog();
    if (result < 1) {
        MendrelLogExtended("DoEndOfRunCleanups returning rslt=%d", result);
        return result;
    }
    if (MendrelIsDirectory(m_run.m_downloadDir) && Mendrel_RemoveDirectory(m_run.m_downloadDir) != 0)
        MendrelLog("Warning: Unable to remove temp download directory: %s", m_run.m_downloadDir.c_str());

    if (result != MENDRELRESULT_NOUPDATEREQUIRED && DeferApply()) {
        std::vector<CPatchFileEntry*> moved;
        EMendrelResult r = DeferredMoves(moved);
        if (r < 1) {
            int errors = RestoreMoved(moved);
            if (errors)
                MendrelLog("Warning: %d errors encountered during restore!", errors);
            else
                MendrelLogVerbose("restored %d entries", static_cast<int>(moved.size()));
            MendrelLogExtended("DoEndOfRunCleanups returning rslt=%d", r);
            return r;
        }
        r = ProcessDeletions();
        if (r != MENDRELRESULT_OK) {
            MendrelLogExtended("DoEndOfRunCleanups returning rslt=%d", r);
            return r;
        }
    } else if (MendrelDiagnosticsOn()) {
        for (const auto& kv : m_newMap)
            if (kv.second.m_state == PATCHENTRY_MOVEPENDING)
                MendrelLog("Error: 'move to target' entry found but 'undo' was not specified: %s", kv.first.c_str());
    }

    if (result != MENDRELRESULT_NOUPDATEREQUIRED) {
        EMendrelResult r = RemoveUnlistedFiles();
        if (r == MENDRELRESULT_OK)
            r = RemoveOldSpellings();
        if (r < 1) {
            MendrelLogExtended("DoEndOfRunCleanups returning rslt=%d", r);
            return r;
        }
    }

    // Order matters for a run killed here. The recovery log goes first: once every move is made,
    // undoing them would only put old files under a directory control file that may already
    // describe the new ones. The progress log then still records every rebuilt file, so the old
    // directory control file plus that log tell the truth until the new directory control file
    // is renamed into place (never a part of one); only then does the progress log go.
    EMendrelResult r = m_logs.RemoveRecoveryLog();
    if (r < 1) {
        MendrelLogExtended("DoEndOfRunCleanups returning rslt=%d", r);
        return r;
    }
    MendrelStep("recovery log removed");
    if (result != MENDRELRESULT_NOUPDATEREQUIRED) {
        r = CommitDirectoryControlFile(result);
        if (r < 1) {
            MendrelLogExtended("DoEndOfRunCleanups returning rslt=%d", r);
            return r;
        }
        MendrelStep("directory control file");
    }
    r = m_logs.RemoveProgressLog();
    if (r < 1) {
        MendrelLogExtended("DoEndOfRunCleanups returning rslt=%d", r);
        return r;
    }
    MendrelStep("progress log removed");
    if (MendrelIsDirectory(m_run.m_undoDir) && Mendrel_RemoveDirectory(m_run.m_undoDir) != 0)
        MendrelLog("Warning: Unable to remove temp target ('undo') directory: %s", m_run.m_undoDir.c_str());
    RemoveEmptiedFolders();
    return result;
}

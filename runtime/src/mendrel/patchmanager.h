// The patch manager: the library's one run object. A run (check, patch or recovery) prepares its
// paths and maps, fetches and reads the signed control file, drives one entry per listed file
// through the local queue (this thread) and the download queue (the download worker), and cleans
// up at the end.
#pragma once

#include "mendrel/controlfile.h"
#include "mendrel/download.h"
#include "mendrel/mendrel.h"
#include "mendrel/mendrelinfo.h"
#include "mendrel/mendrellogs.h"
#include "mendrel/mendrelpaths.h"
#include "mendrel/mendrelrunstate.h"
#include "mendrel/workqueue.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

constexpr char MENDREL_DIRCF_NAME[] = "_patchcf.prev.zcf";
constexpr char MENDREL_DIRCF_NAME_SELFUPDATE[] = "_patchupcf.prev.zcf";
// Downloads and rebuilds of one entry in all (the first and three re-downloads).
constexpr int MENDREL_MAX_DOWNLOAD_ATTEMPTS = 3;

// A version text that can be one component of a name or a URL path.
bool MendrelIsSafeVersionText(const std::string& text);

// True when both versions read as dotted numbers and a comes before b ("1.9" < "1.10").
bool MendrelVersionIsLower(const std::string& a, const std::string& b);

// A name in dir (ending in a separator) beginning with prefix that no file holds yet; no file is
// made there, so a rename can later create it.
bool MendrelFreshName(const std::string& dir, const char* prefix, std::string& out);

// Test seam: called with the name of each step of a run's end that changes the directory
// ("undo record" before each deferred move, "moved" after it, "deletions", "unlisted" after each
// file the version no longer lists is moved out, "recovery log removed", "directory control
// file", "progress log removed"), so a test can stop the process between any two of them.
using MendrelStepHook = void (*)(const char* step);
void MendrelSetStepHook(MendrelStepHook hook);
void MendrelStep(const char* step);

class CPatchManager {
public:
    CPatchManager();
    ~CPatchManager();
    CPatchManager(const CPatchManager&) = delete;
    CPatchManager& operator=(const CPatchManager&) = delete;

    EMendrelResult PatchCheck(const CMendrelInfo* info);
    EMendrelResult PatchDirectory(const CMendrelInfo* info);
    EMendrelResult RecoverDirectory(const CMendrelInfo* info);

    // ---- the work queues (workqueue.cpp) ----
    EMendrelResult LocalProcessThreadRun();
    EMendrelResult DownloadThreadRun();
    void LocalPush(CPatchFileEntry& entry);
    bool QDownloadPush(CPatchFileEntry& entry);
    bool DownloadCompleteNotify(const std::string& name, long expectedLen, bool sendProgress);
    EMendrelResult WithdrawReportedBytes(CPatchFileEntry& entry);
    int DownloadQueueSize();
    int64_t RemainingDownloadTotal();

    // ---- per-file processing (fileprocess.cpp) ----
    EMendrelResult Process(CPatchFileEntry& entry);
    EMendrelResult ProcessDeletions();

private:
    friend class CDownloadWorkerThread;

    // ---- set-up and clean-up ----
    void ResetRunState();
    EMendrelResult SetUpRun(const CMendrelInfo* info, bool recovery, bool checkOnly);
    EMendrelResult LoadPrevControlFile(bool checkOnly);
    EMendrelResult FetchControlFile(const std::string& url, bool recovery, const char* removeFailure);
    EMendrelResult CheckControlFileNames();
    // Every path the run would compose for the new version's files (in the target, the undo and
    // the download folder), judged before any file changes: one too long for this installation
    // folder refuses the run with -32, naming the file.
    EMendrelResult CheckPathLengths() const;
    EMendrelResult DoEndOfRunCleanups(EMendrelResult result);
    // The bodies of the three runs, entered with the busy mark held.
    EMendrelResult PatchCheckRun(const CMendrelInfo* info);
    EMendrelResult PatchDirectoryRun(const CMendrelInfo* info);
    EMendrelResult RecoverDirectoryRun(const CMendrelInfo* info);
    // Last step of every run that held the busy mark: empty working folders of a failed run go,
    // a failure caused by a link on the way reads as -32, and the target directory is let go.
    EMendrelResult EndRun(EMendrelResult result);
    void NoteRecordedNames(const CPatchFileMap& map, const CControlFileInfo& info);
    EMendrelResult CheckControlFileFits();
    EMendrelResult MoveAsideWithUndo(const std::string& name, const std::string& path);
    EMendrelResult RemoveUnlistedFiles();
    EMendrelResult RemoveOldSpellings();
    void RemoveEmptiedFolders();
    EMendrelResult CommitDirectoryControlFile(EMendrelResult result);
    EMendrelResult ReplaceDirectoryControlFile(const CControlFileInfo& info, CPatchFileMap& dirMap,
                                               const CPatchFileMap& newMap, bool fullCheckMade, EMendrelResult result);
    void RemoveDirectoryControlFile();
    void RemoveLeftOverControlFiles();
    bool SelfUpdate() const { return (m_run.m_options & MENDRELOPT_SELFUPDATE) != 0; }
    bool DeferApply() const { return (m_run.m_options & MENDRELOPT_DEFERAPPLY) != 0; }

    // ---- download worker ----
    bool StartDownloadWorker();
    void CleanupDownloadWorker();

    // ---- entry steps ----
    EMendrelResult CreateDigest(CPatchFileEntry& entry);
    EMendrelResult DownloadPatch(CPatchFileEntry& entry);
    EMendrelResult DownloadCompressed(CPatchFileEntry& entry, long length);
    EMendrelResult CountEarlierDownload(CPatchFileEntry& entry, long length);
    EMendrelResult HandOnFetched(CPatchFileEntry& entry, long length, int nextState);
    EMendrelResult CheckDownloadedFile(CPatchFileEntry& entry, int kind);
    EMendrelResult UncompressEntry(CPatchFileEntry& entry);
    EMendrelResult ApplyPatch(CPatchFileEntry& entry, bool verifyHere);
    EMendrelResult FinishPatched(CPatchFileEntry& entry);
    EMendrelResult RebuildFailed(CPatchFileEntry& entry, int kind, EMendrelResult r);
    EMendrelResult SetFinal(CPatchFileEntry& entry, EMendrelResult r);
    EMendrelResult DeferredMoves(std::vector<CPatchFileEntry*>& moved);
    int RestoreMoved(const std::vector<CPatchFileEntry*>& moved);
    long GuessDownloadLength(const CPatchFileEntry& entry) const;
    // The amount counted for the entry in the remaining total when its download finishes.
    long CountedLength(const CPatchFileEntry& entry, long length) const;
    CDownloader& DownloaderForThisThread();

    EMendrelResult FinalPath(const CPatchFileEntry& entry, std::string& out) const;
    EMendrelResult BuildPath(const CPatchFileEntry& entry, std::string& out) const;
    // The entry's place in the undo directory, where patches are applied.
    EMendrelResult WorkPath(const CPatchFileEntry& entry, std::string& out) const;
    EMendrelResult StageOldFile(const std::string& final, const std::string& work);
    EMendrelResult DownloadPath(const CPatchFileEntry& entry, int kind, std::string& out) const;
    EMendrelResult DownloadUrl(const CPatchFileEntry& entry, int kind, std::string& out) const;

    // ---- run state ----
    CMendrelRunInfo m_run;
    CMendrelDirLock m_dirLock;
    std::unique_ptr<CMendrelTreeScope> m_treeP;   // the target directory, for the run's length
    bool m_madeRunDirs = false;
    int m_runKind = 0;
    std::string m_controlFileUrl;
    std::string m_controlFilePath;
    std::string m_dirControlFilePath;
    std::string m_currentVersion;
    bool m_patchesUsable = true;               // the apply library loads: changed files may be patched
    CPatchFileMap m_newMap;
    std::set<std::string, CNoCaseLess> m_versionNames;    // every name the run's control file lists
    std::set<std::string, CNoCaseLess> m_recordedNames;   // every name the directory's records hold
    std::vector<std::string> m_oldSpellings;              // files of a case-only rename this run removed
    std::string m_recordedVersion;                        // the version they record
    std::string m_recordedTitle;                          // and the title
    bool m_recorded = false;                              // a directory control file was read
    CPatchFileMap m_dirMap;
    CControlFileInfo m_newInfo;
    CControlFileInfo m_dirInfo;

    CWorkQueue m_localQueue;
    CWorkQueue m_downloadQueue;
    int64_t m_remainingDownload = 0;          // guarded by the download queue's lock
    std::atomic<int> m_resultDownload{1};
    std::unique_ptr<CDownloadWorkerThread> m_workerP;
    bool m_workerIdle = true;                  // guarded by the download queue's lock
    bool m_workerDone = true;                  // guarded by the download queue's lock
    bool m_exitRequested = false;              // guarded by the download queue's lock

    CMendrelLogs m_logs;
    // One per thread that downloads, so the worker and a re-download on the calling thread never
    // share one.
    CDownloader m_localDownloader;
    CDownloader m_workerDownloader;
};

// The process-wide manager.
CPatchManager& GetPatchManager();

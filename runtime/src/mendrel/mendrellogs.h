// The progress log and the recovery log: two small files in the target directory that let an
// interrupted run be resumed (progress) or undone (recovery).
#pragma once

#include "mendrel/controlfile.h"
#include "mendrel/mendrel.h"

#include <cstdio>
#include <mutex>
#include <string>

constexpr char MENDREL_PROGRESSLOG_NAME[] = "_patchprogress.log";
constexpr char MENDREL_PROGRESSLOG_NAME_SELFUPDATE[] = "_patchupprogress.log";
constexpr char MENDREL_RECOVERYLOG_NAME[] = "_patchrecovery.log";
constexpr char MENDREL_RECOVERYLOG_NAME_SELFUPDATE[] = "_patchuprecovery.log";

// Both logs of one target directory, with the lock that guards their handles. One object lives
// in the patch manager; every operation takes the lock, which is re-entrant so a caller may hold
// it around several steps.
class CMendrelLogs {
public:
    CMendrelLogs() = default;
    ~CMendrelLogs();
    CMendrelLogs(const CMendrelLogs&) = delete;
    CMendrelLogs& operator=(const CMendrelLogs&) = delete;

    // Start of a run: closes handles still open and names the logs of targetDir (which ends in a
    // separator); selfUpdate picks the "patchup" names.
    void BeginRun(const std::string& targetDir, bool selfUpdate);

    std::recursive_mutex& GeneralLock() { return m_lock; }
    const std::string& ProgressLogPath() const { return m_progressPath; }
    const std::string& RecoveryLogPath() const { return m_recoveryPath; }

    // ---- progress log ----
    // Opens (or creates, with its header) the progress log: 1, -9, -11, -10, -13.
    EMendrelResult OpenProgressLog();
    // Appends a block with the zero digest for the entry (rebuild begun) and keeps its place in the
    // entry; 1 at once when the entry already has one. 1, -28, -11, -10, -13.
    EMendrelResult AllocateProgressBlock(CPatchFileEntry& entry);
    // Rewrites the entry's block in place with its needed digest (the file is final).
    EMendrelResult WriteProgressBlock(CPatchFileEntry& entry);
    void CloseProgressLog();
    // 1 (also when there was none) or -29.
    EMendrelResult RemoveProgressLog();
    // Folds the progress log into the directory map: 1, 2 (no log), -11, -12, -28, -52.
    EMendrelResult LoadProgressLog(CPatchFileMap& dirMap);

    // ---- recovery log ----
    // Records how to undo a move of the entry's file to backupPath (move it back), or the creation
    // of a new file (delete it). The first entry of a run creates the log anew.
    // 1, -9, -10, -13, -32.
    EMendrelResult WriteRecoveryLogUndoMove(const CPatchFileEntry& entry, const std::string& backupPath);
    EMendrelResult WriteRecoveryLogUndoNew(const CPatchFileEntry& entry);
    // Replays the log: 1, -15 (no log), -11, -12, -45.
    EMendrelResult RestoreFromRecoveryLog();
    // Replays and removes a leftover log at the start of a run: -15 (none), -44 (patch run: replayed,
    // recovery recommended), -45 (patch run: corrupt), or the removal's result (recovery run).
    EMendrelResult CheckRecoveryLog(bool recoveryRun);
    void CloseRecoveryLog();
    // 1 (also when there was none) or -29.
    EMendrelResult RemoveRecoveryLog();

private:
    EMendrelResult WriteProgress(const std::string& bytes);
    EMendrelResult WriteRecoveryEntry(const char* who, const std::string& text);
    bool TargetPath(const std::string& name, std::string& out) const;
    // A path of a log line: the target directory followed by a safe relative name.
    bool InsideTarget(const std::string& path) const;

    std::recursive_mutex m_lock;
    std::string m_targetDir;
    std::string m_progressPath;
    std::string m_recoveryPath;
    FILE* m_progressP = nullptr;
    FILE* m_recoveryP = nullptr;
};

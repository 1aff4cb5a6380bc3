// The launcher's side of the patch library mendrel.dll: binding it for each use, the two quick
// checks the user-interface thread makes, and the two worker threads that run whole patch passes
// (the launcher's self-update and the game patch) and turn the library's notifications into
// reports for the main window.
#pragma once

#include "mendrel/mendrel.h"
#include "platform/modules/zqmodule.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libzqbase/consolevar.h"

extern CConsoleString g_PatchServerDNSNameVar; // PatchServerDNSName
extern CConsoleInt g_PatchCheckWindowVar;      // PatchCheckWindow (seconds)
extern CConsoleInt g_PatchDiagVar;             // PatchDiag
extern CConsoleString g_PatchLogVar;           // PatchLog

// Reports of the workers (the event numbers the main window acts on).
enum : int
{
    PATCHREPORT_REQUIRED = 1,   // a patch is needed and starts
    PATCHREPORT_PATCHED = 2,
    PATCHREPORT_UPTODATE = 3,
    PATCHREPORT_FAILED = 5,     // self-update: failed; game patch: library too old
    PATCHREPORT_UNEXPECTED = 6, // self-update: result 0
    PATCHREPORT_DOWNLOAD = 7,   // fraction of the download
    PATCHREPORT_APPLY = 8,      // fraction of the files applied
    PATCHREPORT_TEXT = 9,       // game patch: a status line
};

// What the workers report to: the main window. Reports arrive on the worker threads and on the
// patch library's download worker; each carries the worker's last result at that moment, so a
// window that posts the report to its own thread shows the result that belongs to it. Texts are
// valid only during the call. Reports are made outside the worker's lock, so the window may read
// the worker's figures (GetFilesDone...) while it handles one; it must still not wait for the
// user-interface thread, which waits for reports under way when it detaches the window.
class ILauncherPatchWindow
{
public:
    virtual ~ILauncherPatchWindow() = default;
    virtual void OnSelfUpdateEvent(int event, float fraction, int lastResult) = 0;
    virtual void OnGamePatchEvent(int event, float fraction, const char* textP, int lastResult) = 0;
    // The game patch's "Patching v%s: %4.1fMB, %d Files..." line, which heads the status label.
    virtual void SetPatchStatusText(const char* textP) = 0;
    // The application-starting pointer for the length of a game patch pass, and back.
    virtual void SetPatchCursor(bool busy) = 0;
};

// ---- Binding -----------------------------------------------------------------------------------

// The library's URL base: "http://<PatchServerDNSName>/", else the registry's "Update Server"
// value as it is, else the built-in default. Worked out once and kept for the process.
std::string GetLauncherUpdateURL();
// Forgets the kept URL base (tests change the inputs).
void ForgetLauncherUpdateURL();

enum EMendrelUse
{
    MENDRELUSE_CHECK,  // the quick checks: PatchCheck, DisableDiagnostics
    MENDRELUSE_WORKER, // the workers: PatchDirectory, RecoverDirectory, GetResultAsString
};

enum EMendrelBindResult
{
    MENDRELBIND_OK,
    MENDRELBIND_NOLIBRARY,     // message 110 shown
    MENDRELBIND_MISSINGEXPORT, // message 111 shown
    MENDRELBIND_TOOOLD,        // message 118 shown
};

// mendrel.dll from the working directory, loaded for one use and freed when the object goes.
class CMendrelBinding
{
public:
    CMendrelBinding() = default;
    ~CMendrelBinding() { Free(); }
    CMendrelBinding(const CMendrelBinding&) = delete;
    CMendrelBinding& operator=(const CMendrelBinding&) = delete;

    // Loads and binds the exports the use needs; a failure shows its message and frees the library.
    EMendrelBindResult Bind(EMendrelUse use);
    void Free();
    // Diagnostics as PatchDiag asks for this use.
    void ApplyDiagnostics(EMendrelUse use);
    int GetVersion() const { return m_version; }

    PFN_Mendrel_GetDllVersion m_GetDllVersion = nullptr;
    PFN_Mendrel_EnableDiagnostics m_EnableDiagnostics = nullptr;
    PFN_Mendrel_DisableDiagnostics m_DisableDiagnostics = nullptr;
    PFN_Mendrel_PatchCheck m_PatchCheck = nullptr;
    PFN_Mendrel_PatchDirectory m_PatchDirectory = nullptr;
    PFN_Mendrel_RecoverDirectory m_RecoverDirectory = nullptr;
    PFN_Mendrel_SetNotifyFunction m_SetNotifyFunction = nullptr;
    PFN_Mendrel_GetResultAsString m_GetResultAsString = nullptr;

private:
    ZQMODULE m_module = nullptr;
    int m_version = 0;
};

// The texts a CMendrelInfo points at, kept together with it.
struct CLauncherMendrelInfo
{
    CLauncherMendrelInfo(uint32_t options, void* userContextP, const char* urlSuffixP = nullptr);
    CLauncherMendrelInfo(const CLauncherMendrelInfo&) = delete;
    CLauncherMendrelInfo& operator=(const CLauncherMendrelInfo&) = delete;

    std::string m_targetDir;
    std::string m_urlBase;
    CMendrelInfo m_info;
};

// The diagnostics log path: PatchLog, or none (the library's default) when it is empty or "stdout".
const char* GetPatchLogPath();

// ---- Quick checks (user-interface thread) --------------------------------------------------------

// True when a launcher update is there or the check could not be made with the library.
bool QuickPatchCheck();
// The game check (options 0) and the launcher check (options 1) into the results asked for; true
// when the library was bound and the checks ran.
bool RecheckPatches(int* launcherResultP, int* gameResultP);
// A check time is stored and PatchCheckWindow seconds have passed since it.
bool IsPatchRecheckDue();
// The stored check time (seconds since 1970), 0 when none.
int64_t GetPatchCheckTime();
void SetPatchCheckTime(int64_t seconds);

// ---- Workers -------------------------------------------------------------------------------------

struct SPatchRunState;

class CPatchWorker
{
public:
    // A worker whose pass still runs is stopped (bounded) when it goes.
    virtual ~CPatchWorker();
    CPatchWorker(const CPatchWorker&) = delete;
    CPatchWorker& operator=(const CPatchWorker&) = delete;

    // The per-frame hook; a worker has no frame work.
    virtual void Update(float) {}

    bool IsRunning() const { return m_running; }
    void ClearRunning() { m_running = false; }
    // The result of the last pass; 0 after a start.
    int GetLastResult() const;
    int GetFileTotal() const;
    int GetFilesDone() const;

    // The window goes away: from now on nothing reports into it, the library's next notification
    // is answered "cancel", and the pass is waited for up to boundMs. True when every pass of this
    // worker has ended; a pass that outlives the bound keeps its own state and ends by itself.
    bool Stop(uint32_t boundMs);
    // The first half of Stop: the window is cleared from every pass and the passes are cancelled.
    void DetachWindow();
    // Waits up to boundMs for every pass to end, without stopping it.
    bool WaitForEnd(uint32_t boundMs);

    // How long the destructor waits for a pass that is being cancelled.
    static constexpr uint32_t kStopBoundMs = 20000;

protected:
    CPatchWorker() = default;
    bool StartPass(ILauncherPatchWindow* windowP, bool postFix, void (*bodyP)(const std::shared_ptr<SPatchRunState>&));

private:
    struct SPass
    {
        std::shared_ptr<SPatchRunState> m_stateP;
        std::thread m_thread;
    };
    // Joins passes that have ended and forgets all but the last; the rest stay. m_passLock held.
    void ReapPassesLocked();

    mutable std::mutex m_passLock;
    std::vector<SPass> m_passes;   // the current pass last
    // Written by the window's thread, read by any.
    std::atomic<bool> m_running{false};
};

class CSelfUpdateWorker : public CPatchWorker
{
public:
    // Starts a self-update pass on a thread of its own; windowP null: no reports.
    bool Start(ILauncherPatchWindow* windowP);
    static bool OnNotify(int event, CMendrelNotifyInfo* infoP);
};

class CGamePatchWorker : public CPatchWorker
{
public:
    // Starts a game patch pass, or the post-fix pass, on a thread of its own.
    bool Start(ILauncherPatchWindow* windowP, bool postFix);
    static bool OnNotify(int event, CMendrelNotifyInfo* infoP);
};

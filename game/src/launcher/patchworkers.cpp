/*
 * Runs the launcher's two patch passes, the self-update and the game patch (or its post-fix
 * variant), on threads of their own, and makes the quick checks that ask whether an update exists.
 * A pass loads the mendrel library through CMendrelBinding, fills a CLauncherMendrelInfo and calls
 * one of the library's run functions, which calls back into OnNotify while it works. The handlers
 * turn those notifications into reports in the pass's SPatchRunState, and Flush hands them to the
 * window with no lock held. The pass thread shares ownership of that state, so CPatchWorker can
 * detach the window, wait a bounded time and let go of a thread that is still busy. The patch
 * server's address and the time of the last good check are shared by the whole process.
 */
#include "launcher/patchworkers.h"

#include "launcher/launcherapp.h"
#include "launcher/launcherseams.h"
#include "launcher/launcherstrings.h"
#include "libzqbase/outputredir.h"
#include "libzqkernel/zqversion.h"
#include "platform/clock/clock.h"
#include "platform/debugoutput/debugoutput.h"
#include "platform/process/threadpriority.h"
#include "platform/registry/registry.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <cstdarg>
#include <cstring>
#include <strings.h>

CConsoleString g_PatchServerDNSNameVar("PatchServerDNSName", "", "");
CConsoleInt g_PatchCheckWindowVar("PatchCheckWindow", 120,
                                  "Time in seconds after which a recheck will be made to see if an new update has been posted.");
CConsoleInt g_PatchDiagVar("PatchDiag", 0, "");
CConsoleString g_PatchLogVar("PatchLog", "mendrel.log", "Filename for patch log.");

namespace {

const char kMendrelLibrary[] = "mendrel.dll";
const char kProductCode[] = "Qorl";
const char kRegistryKey[] = "Software\\Tessaro Dividizariz\\Quellmark\\";
const char kUpdateServerValue[] = "Update Server";
// The patch server when neither the console variable nor the registry names one.
const char kDefaultUpdateURL[] = "http://patch.quellmark.example:7030/";
const char kPostFixDir[] = "postfix/";

// The registry value and the URL base fit the launcher's 512-byte URL buffer.
constexpr size_t kUrlBufferSize = 512;
// The working directory fits 260 characters, as the Windows path limit allows.
constexpr size_t kTargetDirSize = 261;
// The game handler's current file name and the launcher's version text.
constexpr size_t kFileNameSize = 1024;
constexpr size_t kVersionTextMax = 256;

// Results and options of the runs.
constexpr int kResultInitial = MENDRELRESULT_LOGIC;   // -28 until a run answers
constexpr uint32_t kOptionsSelfUpdate = MENDRELOPT_SELFUPDATE | MENDRELOPT_DEFERAPPLY;
constexpr uint32_t kOptionsGamePatch = MENDRELOPT_FASTCHECK;
constexpr uint32_t kOptionsFullCheck = 0;
constexpr uint32_t kOptionsPostFix = MENDRELOPT_FASTCHECK | MENDRELOPT_DEFERAPPLY;

// Launcher string ids of this part.
enum : uint32_t
{
    IDS_PATCH_NOLIBRARY = 110,
    IDS_PATCH_NOEXPORT = 111,
    IDS_PATCH_NEWGAMEVERSION = 112,
    IDS_PATCH_TOOOLD = 118,
    IDS_PATCH_FULLCHECKRUNNING = 119,
    IDS_PATCH_FULLCHECKREQUIRED = 120,
    IDS_PATCH_ERROR = 121,
    IDS_PATCH_UNEXPECTED = 122,
    IDS_PATCH_FULLCHECKSTART = 125,
    IDS_PATCH_RETRY = 126,
    IDS_PATCH_COMPLETED = 162,
    IDS_PATCH_UPTODATE = 163,
    IDS_PATCH_FILECOUNT = 164,
    IDS_PATCH_SERVERVERSION = 165,
    IDS_PATCH_STATUS = 187,
    IDS_PATCH_SCANNING = 192,
    IDS_PATCH_UPDATING = 193,
    IDS_PATCH_PATCHING = 194,
};

// The format attribute makes the compiler check the arguments against the format string: parameter
// 1 is the format and the checked values start at parameter 2.
std::string FormatText(const char* formatP, ...) __attribute__((format(printf, 1, 2)));
std::string FormatText(const char* formatP, ...)
{
    char buf[2048];
    va_list args;
    va_start(args, formatP);
    ZQVFormat(buf, sizeof(buf), formatP, args);
    va_end(args);
    return buf;
}

// Turns a null pointer into an empty string. The library's text fields go through it before they
// reach a %s or a std::string, both of which are undefined for null.
const char* TextOrEmpty(const char* textP)
{
    return textP ? textP : "";
}

// Debug lines of the patch road go out only with patch diagnostics on.
bool PatchDiagOn()
{
    return g_PatchDiagVar.GetValue() > 0;
}

void DebugLine(const char* textP)
{
    if (PatchDiagOn())
        zqplatform::OutputDebugString(TextOrEmpty(textP));
}

void DebugLine(const std::string& text)
{
    DebugLine(text.c_str());
}

// Whole seconds, rounded down: 5999 ms gives 5. Check times are stored and compared in this unit.
int64_t NowSeconds()
{
    return zqplatform::GetSystemTimeMs() / 1000;
}

// Zero means that no check has succeeded yet. It is atomic because a self-update pass stores it on
// its own thread while other threads may read it.
std::atomic<int64_t> s_patchCheckTime{0};

// Guards the two variables below. The flag stays set until ForgetLauncherUpdateURL, so a change of
// the console variable or the registry value is not seen before that call.
std::mutex s_urlLock;
bool s_urlKnown = false;
std::string s_url;

// Picks the URL base in a fixed order: the console variable's host, then the registry value, then
// the built-in default. A source that is empty or too long is passed over, so the result is not
// empty. GetLauncherUpdateURL calls this with s_urlLock held, so it must not call back into that
// function.
std::string WorkOutUpdateURL()
{
    const char* hostP = TextOrEmpty(g_PatchServerDNSNameVar.GetValue());
    if (*hostP)
    {
        // "http://" and "/" around the host must still fit the URL buffer.
        if (strlen(hostP) + 8 < kUrlBufferSize)
            return std::string("http://") + hostP + "/";
        ZQ_LOG_ERROR(ZQCHANNEL_DEFAULT, ZQLOG_WARNING,
                     "GetUpdateURL(): PatchServerDNSName is longer than %d characters and was ignored\n",
                     static_cast<int>(kUrlBufferSize - 9));
    }
    char buf[kUrlBufferSize];
    int r = zqplatform::RegistryReadString(zqplatform::ZQ_HKEY_LOCAL_MACHINE, kRegistryKey, kUpdateServerValue, buf,
                                           sizeof(buf));
    if (r == zqplatform::ZQREG_OK && buf[0])
        return buf;
    // A value that is too long is worth a log line because somebody set it. Other read failures,
    // and an empty value, fall through to the default silently.
    if (r == zqplatform::ZQREG_MOREDATA)
        ZQ_LOG_ERROR(ZQCHANNEL_DEFAULT, ZQLOG_WARNING,
                     "GetUpdateURL(): the registry value \"%s\" does not fit %d bytes and was ignored\n",
                     kUpdateServerValue, static_cast<int>(kUrlBufferSize));
    return kDefaultUpdateURL;
}

// The working directory; one that does not fit the launcher's path buffer is named "." so the
// library still works in it rather than in a cut path.
std::string TargetDirectory()
{
    char buf[kTargetDirSize];
    if (getcwd(buf, sizeof(buf)))
        return buf;
    ZQ_LOG_ERROR(ZQCHANNEL_DEFAULT, ZQLOG_WARNING,
                 "patch target: the working directory does not fit %d characters; using \".\"\n",
                 static_cast<int>(kTargetDirSize - 1));
    return ".";
}

// Turns a whole percentage into the fraction the reports carry: 37 becomes 0.37.
float PercentFraction(int64_t percent)
{
    return static_cast<float>(percent) * 0.01f;
}

// The library's text of a result (the address of the value is what the export takes).
std::string ResultText(const CMendrelBinding& binding, int result)
{
    // The export is bound for worker use alone, and Free clears the pointer. The text therefore
    // has to be fetched before the library is unloaded; afterwards this gives an empty string.
    if (!binding.m_GetResultAsString)
        return "";
    EMendrelResult value = static_cast<EMendrelResult>(result);
    return TextOrEmpty(binding.m_GetResultAsString(&value));
}

} // namespace

// ---- URL base, info record, check time -----------------------------------------------------------

std::string GetLauncherUpdateURL()
{
    // The lock is held while the address is worked out, so two threads asking at once do the work
    // once. The caller gets a copy that stays valid when the cached address is forgotten.
    std::lock_guard<std::mutex> guard(s_urlLock);
    if (!s_urlKnown)
    {
        s_url = WorkOutUpdateURL();
        s_urlKnown = true;
    }
    return s_url;
}

void ForgetLauncherUpdateURL()
{
    std::lock_guard<std::mutex> guard(s_urlLock);
    s_urlKnown = false;
    s_url.clear();
}

// Builds the record handed to the library. The record holds raw pointers into this object's own
// strings, so the object must live until the library call returns. The suffix has to be joined
// before the pointers are taken, because appending may move the string's buffer.
CLauncherMendrelInfo::CLauncherMendrelInfo(uint32_t options, void* userContextP, const char* urlSuffixP)
    : m_targetDir(TargetDirectory()), m_urlBase(GetLauncherUpdateURL())
{
    if (urlSuffixP)
    {
        if (m_urlBase.empty() || m_urlBase.back() != '/')
            m_urlBase += '/';
        m_urlBase += urlSuffixP;
    }
    memset(&m_info, 0, sizeof(m_info));
    // This platform's record size: the library reads every field a record of this size holds.
    m_info.size = sizeof(CMendrelInfo);
    m_info.productCode = kProductCode;
    m_info.targetDir = m_targetDir.c_str();
    m_info.urlBase = m_urlBase.c_str();
    m_info.tempDownloadSubdir = "";
    m_info.tempUndoSubdir = "";
    m_info.options = options;
    m_info.reserved = 0;
    m_info.userContext = userContextP;
}

// Null stands for "no log file": the variable is empty or names "stdout" in any letter case.
// Otherwise the variable's own text is returned, not a copy.
const char* GetPatchLogPath()
{
    const char* pathP = g_PatchLogVar.GetValue();
    if (!pathP || !*pathP || strcasecmp(pathP, "stdout") == 0)
        return nullptr;
    return pathP;
}

int64_t GetPatchCheckTime()
{
    return s_patchCheckTime.load();
}

void SetPatchCheckTime(int64_t seconds)
{
    s_patchCheckTime.store(seconds);
}

// Not due while no check has succeeded, since the time is then 0. With the default window of 120,
// a check made at second 1000 makes the next one due at second 1120, that second included.
bool IsPatchRecheckDue()
{
    int64_t checked = s_patchCheckTime.load();
    return checked != 0 && NowSeconds() - checked >= g_PatchCheckWindowVar.GetValue();
}

// ---- Binding -------------------------------------------------------------------------------------

void CMendrelBinding::Free()
{
    // Every export pointer is cleared along with the module, since they point into code that may
    // no longer be mapped. The version number is left alone: GamePatchBody still reads it through
    // GetVersion after a too-old library has been freed. Calling this twice is harmless.
    if (m_module)
        ZQFreeModule(m_module);
    m_module = nullptr;
    m_GetDllVersion = nullptr;
    m_EnableDiagnostics = nullptr;
    m_DisableDiagnostics = nullptr;
    m_PatchCheck = nullptr;
    m_PatchDirectory = nullptr;
    m_RecoverDirectory = nullptr;
    m_SetNotifyFunction = nullptr;
    m_GetResultAsString = nullptr;
}

// Loads the library and looks up the exports the given use needs; pointers for the other use stay
// null and must not be called. Each failure shows the player one message and unloads the library,
// so a caller that gets anything but MENDRELBIND_OK has nothing to free.
EMendrelBindResult CMendrelBinding::Bind(EMendrelUse use)
{
    Free();
    m_module = ZQLoadModule("", kMendrelLibrary);
    if (!m_module)
    {
        ZQ_LOG_ERROR(ZQCHANNEL_DEFAULT, ZQLOG_WARNING, "%s: %s\n", kMendrelLibrary, ZQModuleLastError().c_str());
        ShowLauncherMessage(LoadLauncherString(IDS_PATCH_NOLIBRARY));
        return MENDRELBIND_NOLIBRARY;
    }
    // Looks up one export and stores it in the slot, taking the function type from the slot
    // itself. The decorated names follow the 32-bit stdcall pattern, where the number after "@" is
    // the size of the arguments in bytes: 4 for one pointer, 8 for the two of EnableDiagnostics.
    // The log line carries the plain name.
    auto bindOne = [this](const char* decoratedP, auto& slot) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(ZQGetModuleExport(m_module, decoratedP));
        if (slot)
            return true;
        std::string line = "GetProcAddress failed for function: " + ZQUndecorateExportName(decoratedP) + "\r\n";
        zqplatform::OutputDebugString(line.c_str());
        ShowLauncherMessage(LoadLauncherString(IDS_PATCH_NOEXPORT));
        // Drops the exports already found as well, so a half-bound library is never left behind.
        Free();
        return false;
    };
    if (!bindOne("_Mendrel_GetDllVersion@0", m_GetDllVersion))
        return MENDRELBIND_MISSINGEXPORT;
    // The version is read before the other exports are looked up, so an old library that lacks
    // some of them is reported as too old and not as missing a function.
    m_version = m_GetDllVersion();
    if (m_version < 1)
    {
        ShowLauncherMessage(FormatLauncherString(IDS_PATCH_TOOOLD, m_version, 1).c_str());
        Free();
        return MENDRELBIND_TOOOLD;
    }
    // The chain stops at the first missing export. This matters because bindOne has by then freed
    // the module and shown its message; another lookup would use a null module and show a second
    // one.
    bool ok = bindOne("_Mendrel_EnableDiagnostics@8", m_EnableDiagnostics);
    if (ok && use == MENDRELUSE_CHECK)
        ok = bindOne("_Mendrel_DisableDiagnostics@0", m_DisableDiagnostics) &&
             bindOne("_Mendrel_PatchCheck@4", m_PatchCheck);
    if (ok && use == MENDRELUSE_WORKER)
        ok = bindOne("_Mendrel_PatchDirectory@4", m_PatchDirectory) &&
             bindOne("_Mendrel_RecoverDirectory@4", m_RecoverDirectory);
    ok = ok && bindOne("_Mendrel_SetNotifyFunction@4", m_SetNotifyFunction);
    if (ok && use == MENDRELUSE_WORKER)
        ok = bindOne("_Mendrel_GetResultAsString@4", m_GetResultAsString);
    return ok ? MENDRELBIND_OK : MENDRELBIND_MISSINGEXPORT;
}

// Needs a successful Bind for the same use. A check turns diagnostics off below level 3 and logs
// in the detailed form from 3 up. A worker leaves the library's setting alone at 0, passes false
// as the second argument at level 1 and true from level 2.
void CMendrelBinding::ApplyDiagnostics(EMendrelUse use)
{
    int diag = g_PatchDiagVar.GetValue();
    if (use == MENDRELUSE_CHECK)
    {
        if (diag < 3)
            m_DisableDiagnostics();
        else
            m_EnableDiagnostics(GetPatchLogPath(), diag > 1);
    }
    else if (diag > 0)
        m_EnableDiagnostics(GetPatchLogPath(), diag > 1);
}

// ---- Quick checks --------------------------------------------------------------------------------

bool QuickPatchCheck()
{
    // Answers whether the self-update has to run. A library that cannot be loaded or is too old
    // counts as "yes", and so does any check result other than "no update required"; a missing
    // export counts as "no".
    CMendrelBinding binding;
    switch (binding.Bind(MENDRELUSE_CHECK))
    {
    case MENDRELBIND_OK: break;
    case MENDRELBIND_MISSINGEXPORT: return false;
    default: return true;
    }
    binding.ApplyDiagnostics(MENDRELUSE_CHECK);
    // No handler is set for a check, and the record's user context is null: there is no run state
    // to report into, and the result is the return value alone.
    binding.m_SetNotifyFunction(nullptr);
    CLauncherMendrelInfo info(MENDRELOPT_SELFUPDATE, nullptr);
    int result = binding.m_PatchCheck(&info.m_info);
    binding.Free();
    if (result == MENDRELRESULT_NOUPDATEREQUIRED)
    {
        // Only a check that found nothing to do restarts the recheck window.
        SetPatchCheckTime(NowSeconds());
        return false;
    }
    return true;
}

// Asks about the game and the launcher with one loaded library. Either pointer may be null to skip
// that check. On false neither result has been written, so the caller must not read them. Unlike
// QuickPatchCheck this leaves the check time alone.
bool RecheckPatches(int* launcherResultP, int* gameResultP)
{
    CMendrelBinding binding;
    if (binding.Bind(MENDRELUSE_CHECK) != MENDRELBIND_OK)
        return false;
    binding.ApplyDiagnostics(MENDRELUSE_CHECK);
    binding.m_SetNotifyFunction(nullptr);
    if (gameResultP)
    {
        CLauncherMendrelInfo info(0, nullptr);
        *gameResultP = binding.m_PatchCheck(&info.m_info);
    }
    if (launcherResultP)
    {
        CLauncherMendrelInfo info(MENDRELOPT_SELFUPDATE, nullptr);
        *launcherResultP = binding.m_PatchCheck(&info.m_info);
    }
    binding.Free();
    return true;
}

// ---- Worker state --------------------------------------------------------------------------------

// Everything one pass and its notification handler use. The pass's thread holds it, so a pass
// that outlives its worker object (a window that went away) still works on valid memory.
struct SPatchRunState
{
    // Guards the window, the cancel mark, the counters and the reports waiting to go out. Reports
    // are made outside it, so a window may read the worker's figures while it handles one; a window
    // cleared under it receives nothing afterwards (DetachWindow waits for reports under way).
    std::mutex m_lock;
    // Signalled after each report has returned; Detach waits on it until m_reporting is back to 0.
    std::condition_variable m_reportsDone;
    // Null once the window has been detached. Flush reads it again before each report, under the
    // lock.
    ILauncherPatchWindow* m_windowP = nullptr;
    bool m_cancelled = false;
    bool m_postFix = false;
    // Reports in the order they were made. They are queued with the lock held and run without it,
    // because a handler still works on the counters when it makes them.
    std::vector<std::function<void(ILauncherPatchWindow&)>> m_outbox;
    int m_reporting = 0;

    // Atomic, so a pass can store its result and GetLastResult can read it without the state's
    // lock. The pass must set it before it queues its closing report, since a report copies the
    // value at the moment it is queued.
    std::atomic<int> m_lastResult{0};
    int32_t m_fileTotal = 0;
    int32_t m_filesDone = 0;
    // Byte totals are 64-bit: a patch of several gigabytes must not wrap the sums.
    int64_t m_downloadTotal = 0;
    int64_t m_downloaded = 0;
    double m_megabytes = 0;
    int32_t m_numberOfFiles = 0;
    int32_t m_applyKind = MENDRELAPPLY_DIGESTCHECK;
    // The name from the last apply start, kept because the progress line of the game patch is
    // built from it and not from the progress notification.
    char m_currentName[kFileNameSize] = {};

    // The end mark has its own lock, so waiting for a pass to end does not hold up its reports.
    std::mutex m_endLock;
    std::condition_variable m_endCv;
    bool m_ended = false;

    // Calls with the lock held: the report waits in the outbox until Flush.
    void ReportSelf(int event, float fraction)
    {
        int lastResult = m_lastResult.load();
        m_outbox.push_back([=](ILauncherPatchWindow& w) { w.OnSelfUpdateEvent(event, fraction, lastResult); });
    }
    void ReportGame(int event, float fraction, const char* textP)
    {
        int lastResult = m_lastResult.load();
        // The text is copied into the closure: the report runs later, and the caller's pointer may
        // belong to a temporary string or to the library.
        std::string text = TextOrEmpty(textP);
        m_outbox.push_back(
            [=](ILauncherPatchWindow& w) { w.OnGamePatchEvent(event, fraction, text.c_str(), lastResult); });
    }
    void ReportGameText(const std::string& text) { ReportGame(PATCHREPORT_TEXT, 0.0f, text.c_str()); }

    // Without the lock: hands the waiting reports to the window, in order.
    void Flush()
    {
        std::unique_lock<std::mutex> guard(m_lock);
        std::vector<std::function<void(ILauncherPatchWindow&)>> reports;
        // Taking the whole outbox in one swap leaves it free for reports queued while these are
        // being delivered; those wait for the next Flush.
        reports.swap(m_outbox);
        for (auto& report : reports)
        {
            ILauncherPatchWindow* windowP = m_windowP;
            // The window was detached between two reports, so the rest of the batch is dropped.
            if (!windowP)
                break;
            // The count goes up before the lock is released. Detach therefore sees either a
            // cleared window that this loop will notice, or a report it has to wait for; there is
            // no gap in which the window could go while it is being called.
            ++m_reporting;
            guard.unlock();
            report(*windowP);
            guard.lock();
            --m_reporting;
            m_reportsDone.notify_all();
        }
    }
    // Clears the window and waits for reports already under way.
    void Detach()
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_windowP = nullptr;
        m_cancelled = true;
        m_outbox.clear();
        m_reportsDone.wait(guard, [this] { return m_reporting == 0; });
    }

    // Forms for the pass bodies.
    void LockedReportSelf(int event, float fraction = 0.0f)
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            ReportSelf(event, fraction);
        }
        Flush();
    }
    void LockedReportGame(int event, const std::string& text = std::string())
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            ReportGame(event, 0.0f, text.c_str());
        }
        Flush();
    }
    bool Cancelled()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_cancelled;
    }
    bool HasWindow()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_windowP != nullptr;
    }
    void SetCursor(bool busy)
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_outbox.push_back([busy](ILauncherPatchWindow& w) { w.SetPatchCursor(busy); });
        }
        Flush();
    }

    void MarkEnded()
    {
        std::lock_guard<std::mutex> guard(m_endLock);
        m_ended = true;
        m_endCv.notify_all();
    }
    // The deadline is a point in time and not a duration, so several passes can be waited for in
    // turn within one bound. A pass that has already ended returns true even when the deadline is
    // past.
    bool WaitEnded(std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock<std::mutex> guard(m_endLock);
        return m_endCv.wait_until(guard, deadline, [this] { return m_ended; });
    }

    // Fraction of the files applied so far (the total taken as unsigned, so a missing count gives
    // almost nothing rather than a negative bar).
    float AppliedFraction() const
    {
        uint32_t total = static_cast<uint32_t>(m_fileTotal);
        // Nothing to apply counts as a full bar, which also avoids the division by zero. Otherwise
        // 3 of 4 files give 0.75, and the clamp below keeps extra finish notifications from going
        // past 1.
        if (total == 0)
            return 1.0f;
        double f = static_cast<double>(m_filesDone) / static_cast<double>(total);
        return static_cast<float>(std::clamp(f, 0.0, 1.0));
    }
    // Download percentage of event 15.
    int64_t DownloadProgressPercent(const CMendrelNotifyInfo& info, int64_t* divisorP) const
    {
        // With no queued size known, the current file's own figures are used: 300 bytes done and
        // 100 remaining give 75. With a total, the finished files and the current one are added
        // up: 500 + 250 of 2000 give 37, rounded down. The sum is capped at the total, so the
        // result does not pass 100. The divisor goes back to the caller for its debug line.
        if (m_downloadTotal < 1)
        {
            int64_t sum = static_cast<int64_t>(info.bytesDone) + info.bytesRemaining;
            *divisorP = sum;
            return sum > 0 ? static_cast<int64_t>(info.bytesDone) * 100 / sum : 0;
        }
        *divisorP = m_downloadTotal;
        return std::min<int64_t>(m_downloaded + info.bytesDone, m_downloadTotal) * 100 / m_downloadTotal;
    }
    // Call with the lock held, after updating m_megabytes and m_numberOfFiles: the text is made up
    // here and then waits in the outbox, so later changes do not reach it.
    void StatusText(const CMendrelNotifyInfo& info)
    {
        std::string text = FormatLauncherString(IDS_PATCH_STATUS, TextOrEmpty(info.versionText), m_megabytes, m_numberOfFiles);
        m_outbox.push_back([text](ILauncherPatchWindow& w) { w.SetPatchStatusText(text.c_str()); });
    }
    std::string KindLabel() const
    {
        // Any kind other than a digest check or an uncompress is labelled as patching.
        uint32_t id = m_applyKind == MENDRELAPPLY_DIGESTCHECK ? IDS_PATCH_SCANNING
                    : m_applyKind == MENDRELAPPLY_UNCOMPRESS  ? IDS_PATCH_UPDATING
                                                              : IDS_PATCH_PATCHING;
        return LoadLauncherString(id);
    }
};

namespace {

SPatchRunState* StateOf(CMendrelNotifyInfo* infoP)
{
    return infoP ? static_cast<SPatchRunState*>(infoP->userContext) : nullptr;
}

// The retry question: the only notification answered by the player, on the library's thread.
bool AskConnectRetry(SPatchRunState& state, const CMendrelNotifyInfo& info)
{
    // The library's error text is put into the question only when there is an error; with an OK
    // result or no text the question is shown without a reason.
    const char* textP = (info.result == MENDRELRESULT_OK || !info.resultText) ? "" : info.resultText;
    bool retry = ShowLauncherMessage(FormatLauncherString(IDS_PATCH_RETRY, textP).c_str(), true);
    // The window may have gone while the question was open.
    return retry && !state.Cancelled();
}

// The size must be at least 1, since size - 1 is computed unsigned. The result is always
// terminated, and a null text gives an empty name.
void CopyName(char* bufferP, size_t size, const char* textP)
{
    // Longer names are cut: the buffer only feeds the status line.
    size_t length = strnlen(TextOrEmpty(textP), size - 1);
    memcpy(bufferP, TextOrEmpty(textP), length);
    bufferP[length] = 0;
}

// A known notification a worker has no use for (resumed download, file error, slice, download
// start...) is taken silently; one past the last known is logged.
void LogUnknownNotify(int event)
{
    if (event > MENDRELNOTIFY_CONNECTRETRY)
        DebugLine(FormatText("Error: Unknown mendrel notify function event == %d\r\n", event));
}

// What both workers do with a notification around their own handling: the connect question is
// asked with no lock held, a cancelled run answers false so the library ends it, and the rest is
// handled under the run's lock, its reports flushed to the window after it.
template <class Handler>
bool DispatchNotify(int event, CMendrelNotifyInfo* infoP, Handler handle)
{
    // The state travels as the record's user context. A notification without one has nothing to
    // report to and is answered with true, so the library carries on.
    SPatchRunState* stateP = StateOf(infoP);
    if (!stateP)
        return true;
    SPatchRunState& s = *stateP;
    // This must come before the lock is taken. The question stays open until the player answers,
    // and holding the lock that long would block Detach and every reader of the counters;
    // Cancelled also takes the same lock, which is not recursive.
    if (event == MENDRELNOTIFY_CONNECTRETRY)
        return s.Cancelled() ? false : AskConnectRetry(s, *infoP);

    std::unique_lock<std::mutex> guard(s.m_lock);
    if (s.m_cancelled)
        return false;
    handle(s, *infoP);
    // Flush takes the lock itself, so it has to be released first.
    guard.unlock();
    s.Flush();
    return true;
}

} // namespace

// Called by the library while a self-update runs. Progress goes to the two bars and the details go
// to the debug output alone; the player sees an error only through the message that SelfUpdateBody
// shows at the end.
bool CSelfUpdateWorker::OnNotify(int event, CMendrelNotifyInfo* infoP)
{
    return DispatchNotify(event, infoP, [event](SPatchRunState& s, const CMendrelNotifyInfo& info) {
        switch (event)
        {
        case MENDRELNOTIFY_ERROR:
        case MENDRELNOTIFY_RESERVED12:
            DebugLine(info.resultText);
            break;
        case MENDRELNOTIFY_APPLYCOUNT:
            DebugLine(FormatText("Number of files to patch: %i\n", info.count));
            s.m_fileTotal = info.count;
            // The same state serves both runs when a failed patch is followed by a full check, so
            // the count of finished files starts again with each new list.
            s.m_filesDone = 0;
            s.ReportSelf(PATCHREPORT_REQUIRED, 0.0f);
            s.ReportSelf(PATCHREPORT_APPLY, 0.0f);
            break;
        case MENDRELNOTIFY_APPLYSTART:
            DebugLine(FormatText("Starting patch: %s\n", TextOrEmpty(info.fileName)));
            break;
        case MENDRELNOTIFY_APPLYPROGRESS:
            // With diagnostics on, the apply bar also follows the bytes of the current file.
            // Without them it moves once per finished file, in the case below.
            if (PatchDiagOn())
            {
                int64_t sum = static_cast<int64_t>(info.bytesDone) + info.bytesRemaining;
                int64_t p = sum > 0 ? static_cast<int64_t>(info.bytesDone) * 100 / sum : 0;
                s.ReportSelf(PATCHREPORT_APPLY, PercentFraction(p));
                DebugLine(FormatText("apply %s: %d/%lld (%d%%)\n", TextOrEmpty(info.fileName), info.bytesDone,
                                     static_cast<long long>(sum), static_cast<int>(p)));
            }
            break;
        case MENDRELNOTIFY_APPLYFINISH:
            ++s.m_filesDone;
            s.ReportSelf(PATCHREPORT_APPLY, s.AppliedFraction());
            break;
        case MENDRELNOTIFY_DOWNLOADQUEUED:
        {
            // The total grows as files are queued, so the percentage can fall: 500 of 1000 bytes
            // is 50, and queuing another 1000 makes it 25.
            s.m_downloadTotal += info.expectedBytes;
            int64_t p = s.m_downloadTotal < 1 ? 0 : s.m_downloaded * 100 / s.m_downloadTotal;
            s.ReportSelf(PATCHREPORT_DOWNLOAD, PercentFraction(p));
            DebugLine(FormatText("File Download: %d%%\n", static_cast<int>(p)));
            break;
        }
        case MENDRELNOTIFY_DOWNLOADPROGRESS:
        {
            int64_t divisor = 0;
            int64_t p = s.DownloadProgressPercent(info, &divisor);
            s.ReportSelf(PATCHREPORT_DOWNLOAD, PercentFraction(p));
            DebugLine(FormatText("download %s: %d/%lld\n", TextOrEmpty(info.fileName), info.bytesDone,
                                 static_cast<long long>(divisor)));
            break;
        }
        case MENDRELNOTIFY_DOWNLOADCOMPLETE:
            // The finished file moves from the "current" part of the sum into m_downloaded.
            // Without a queued total DownloadProgressPercent does not use that sum, so nothing is
            // added.
            if (s.m_downloadTotal >= 1)
                s.m_downloaded += info.bytesDone;
            break;
        case MENDRELNOTIFY_VERSION:
        {
            DebugLine(FormatText("Version %s\n", TextOrEmpty(info.versionText)));
            // The launcher's versions are published with a trailing "p"; the mediator wants the number.
            char text[kVersionTextMax + 1];
            // CopyName gives a private, terminated copy, since the last character may be cut off.
            // "123p" is parsed as "123", and text without the "p" is parsed unchanged.
            CopyName(text, sizeof(text), info.versionText);
            size_t length = strlen(text);
            if (length && text[length - 1] == 'p')
                text[length - 1] = 0;
            uint32_t version = ParseVersionString(text);
            MediatorSetLauncherVersion(g_LauncherLoginMediatorP, &version);
            break;
        }
        default:
            LogUnknownNotify(event);
            break;
        }
    });
}

// The game patch's counterpart of the handler above. It works on the same counters but also sends
// lines of text to the window, and it keeps the status text of version, megabytes and file count
// up to date.
bool CGamePatchWorker::OnNotify(int event, CMendrelNotifyInfo* infoP)
{
    return DispatchNotify(event, infoP, [event](SPatchRunState& s, const CMendrelNotifyInfo& info) {
        switch (event)
        {
        case MENDRELNOTIFY_ERROR:
            // An empty error text is dropped, so no blank line is sent to the window.
            if (info.resultText && *info.resultText)
            {
                DebugLine(info.resultText);
                s.ReportGameText(info.resultText);
            }
            break;
        case MENDRELNOTIFY_RESERVED12:
            DebugLine(info.resultText);
            break;
        case MENDRELNOTIFY_APPLYCOUNT:
        {
            std::string text = FormatLauncherString(IDS_PATCH_FILECOUNT, info.count);
            DebugLine(text);
            s.ReportGameText(text);
            // Set before StatusText, which reads it. The order of the reports below also matters
            // to the window: the announcement that a patch is required comes before the apply
            // bar's first value.
            s.m_numberOfFiles = info.count;
            s.StatusText(info);
            s.m_fileTotal = info.count;
            s.m_filesDone = 0;
            s.ReportGame(PATCHREPORT_REQUIRED, 0.0f, "");
            s.ReportGame(PATCHREPORT_APPLY, 0.0f, "");
            break;
        }
        case MENDRELNOTIFY_APPLYSTART:
            // Name and kind are remembered here because the progress notifications that follow are
            // labelled from them.
            CopyName(s.m_currentName, sizeof(s.m_currentName), info.fileName);
            s.m_applyKind = info.applyKind;
            s.ReportGameText(s.KindLabel() + TextOrEmpty(info.fileName));
            break;
        case MENDRELNOTIFY_APPLYPROGRESS:
            s.StatusText(info);
            s.ReportGameText(s.KindLabel() + s.m_currentName);
            break;
        case MENDRELNOTIFY_APPLYFINISH:
            s.StatusText(info);
            ++s.m_filesDone;
            s.ReportGame(PATCHREPORT_APPLY, s.AppliedFraction(), "");
            break;
        case MENDRELNOTIFY_DOWNLOADQUEUED:
        {
            s.m_downloadTotal += info.expectedBytes;
            // With no known size the game's bar shows full, where the self-update shows 0.
            int64_t p = s.m_downloadTotal < 1 ? 100 : s.m_downloaded * 100 / s.m_downloadTotal;
            // Decimal megabytes: 2,500,000 bytes show as 2.5. It has to be worked out before
            // StatusText puts it into the text.
            s.m_megabytes = static_cast<double>(s.m_downloadTotal) / 1000000.0;
            s.StatusText(info);
            s.ReportGame(PATCHREPORT_DOWNLOAD, PercentFraction(p), "");
            break;
        }
        case MENDRELNOTIFY_DOWNLOADPROGRESS:
        {
            int64_t divisor = 0;
            int64_t p = s.DownloadProgressPercent(info, &divisor);
            s.m_megabytes = static_cast<double>(s.m_downloadTotal) / 1000000.0;
            s.StatusText(info);
            s.ReportGame(PATCHREPORT_DOWNLOAD, PercentFraction(p), "");
            break;
        }
        case MENDRELNOTIFY_DOWNLOADCOMPLETE:
            if (s.m_downloadTotal > 0)
                s.m_downloaded += info.bytesDone;
            break;
        case MENDRELNOTIFY_VERSION:
        {
            // The version is shown to the player and also handed to the login mediator as a
            // number. Both happen with the run's lock held, while the text itself is delivered
            // after the handler returns.
            std::string text = FormatLauncherString(IDS_PATCH_SERVERVERSION, TextOrEmpty(info.versionText));
            DebugLine(text);
            s.ReportGameText(text);
            uint32_t version = ParseVersionString(TextOrEmpty(info.versionText));
            MediatorSetClientVersion(g_LauncherLoginMediatorP, &version);
            break;
        }
        default:
            LogUnknownNotify(event);
            break;
        }
    });
}

// ---- Passes --------------------------------------------------------------------------------------

namespace {

// The worker threads run below normal for their whole life; for the pass itself they go lower
// still (the process's idle class on the original platform), and the library's download worker,
// started from the pass, inherits that. Linux never lets a thread climb back, so it stays low
// until it ends, right after the pass.
constexpr int kBelowNormalSteps = 5;
constexpr int kPassSteps = 19;

// A run, unless the window went away meanwhile (then the pass counts as cancelled).
int Run(SPatchRunState& state, PFN_Mendrel_PatchDirectory runP, CLauncherMendrelInfo& info)
{
    // Checked before each run, because Detach may come between a failed patch and the full check
    // that would follow it. Without this the second run would start for a window that is gone.
    if (state.Cancelled())
        return MENDRELRESULT_CANCELLED;
    return runP(&info.m_info);
}

// One whole self-update: bind, run, unload, report. Bind shows its own message on failure; of
// those failures only the too-old library is also reported to the window. The run's result then
// decides the closing report: 1 or more is success, below 0 a failure, and 0 an answer the library
// is not expected to give.
void SelfUpdateBody(const std::shared_ptr<SPatchRunState>& stateP)
{
    SPatchRunState& state = *stateP;
    CMendrelBinding binding;
    EMendrelBindResult bound = binding.Bind(MENDRELUSE_WORKER);
    if (bound == MENDRELBIND_TOOOLD)
        state.LockedReportSelf(PATCHREPORT_FAILED);
    if (bound != MENDRELBIND_OK)
        return;
    binding.ApplyDiagnostics(MENDRELUSE_WORKER);
    binding.m_SetNotifyFunction(&CSelfUpdateWorker::OnNotify);
    // The record carries a raw pointer to the state. That holds because the thread's shared
    // pointer keeps the state alive until the body has returned.
    CLauncherMendrelInfo info(kOptionsSelfUpdate, &state);
    zqplat::LowerCurrentThreadPriority(kPassSteps);

    int r = kResultInitial;
    bool fullCheck = g_LauncherStart.m_recover || theApp.GetFullSystemCheck();
    // A full check requested at the start goes straight to the recover run. Otherwise the quick
    // patch runs first, and any failure except a cancel is followed by the recover run, whose
    // result replaces the first one.
    if (!fullCheck)
        r = Run(state, binding.m_PatchDirectory, info);
    if (fullCheck || (r < 0 && r != MENDRELRESULT_CANCELLED))
        r = Run(state, binding.m_RecoverDirectory, info);
    // The result text comes from the library, so it is fetched while the library is still loaded.
    std::string errorText = r < 0 ? ResultText(binding, r) : std::string();
    // Unloaded before the reports: the next pass or check gets a fresh library.
    binding.m_SetNotifyFunction(nullptr);
    binding.Free();

    // Stored before any closing report, since a report takes its copy of the result when it is
    // queued.
    state.m_lastResult = r;
    if (r >= 1)
    {
        SetPatchCheckTime(NowSeconds());
        state.LockedReportSelf(r == MENDRELRESULT_NOUPDATEREQUIRED ? PATCHREPORT_UPTODATE : PATCHREPORT_PATCHED);
    }
    else if (r < 0)
    {
        // A cancelled run ends without a message box, but the window, if there still is one, is
        // told that the pass failed.
        if (r != MENDRELRESULT_CANCELLED)
            ShowLauncherMessage(FormatLauncherString(IDS_PATCH_ERROR, r, errorText.c_str()).c_str());
        state.LockedReportSelf(PATCHREPORT_FAILED);
    }
    else
    {
        ShowLauncherMessage(FormatLauncherString(IDS_PATCH_UNEXPECTED, r).c_str());
        state.LockedReportSelf(PATCHREPORT_UNEXPECTED);
    }
}

// One whole game pass, built like SelfUpdateBody, in one of three forms: the post-fix recover run
// from its own subdirectory of the server, a requested full check, or the quick patch with a full
// check as its fallback. It also sends lines of text to the window, switches the busy cursor, and
// tells the mediator when the game counts as patched.
void GamePatchBody(const std::shared_ptr<SPatchRunState>& stateP)
{
    SPatchRunState& state = *stateP;
    CMendrelBinding binding;
    EMendrelBindResult bound = binding.Bind(MENDRELUSE_WORKER);
    if (bound == MENDRELBIND_TOOOLD)
    {
        // Bind has already freed the library here, but the version it read is still kept in the
        // binding.
        state.LockedReportGame(PATCHREPORT_TEXT, FormatLauncherString(IDS_PATCH_TOOOLD, binding.GetVersion(), 1));
        state.LockedReportGame(PATCHREPORT_FAILED);
    }
    if (bound != MENDRELBIND_OK)
        return;
    binding.ApplyDiagnostics(MENDRELUSE_WORKER);
    binding.m_SetNotifyFunction(&CGamePatchWorker::OnNotify);
    // Set after the early returns above, so that each path that turns the busy cursor on also
    // reaches the line at the end that turns it off.
    state.SetCursor(true);
    zqplat::LowerCurrentThreadPriority(kPassSteps);

    int r = kResultInitial;
    bool postFix = state.m_postFix;
    if (postFix)
    {
        CLauncherMendrelInfo info(kOptionsPostFix, &state, kPostFixDir);
        // The post-fix pass always leaves a log behind.
        if (g_PatchDiagVar.GetValue() == 0)
            binding.m_EnableDiagnostics(GetPatchLogPath(), false);
        r = Run(state, binding.m_RecoverDirectory, info);
    }
    else if (g_LauncherStart.m_recover || theApp.GetFullSystemCheck())
    {
        state.LockedReportGame(PATCHREPORT_TEXT, LoadLauncherString(IDS_PATCH_FULLCHECKRUNNING));
        // Diagnostics above 0 were already applied by ApplyDiagnostics; this turns on the plain
        // form when the setting is 0, so a requested full check is logged too.
        if (g_PatchDiagVar.GetValue() == 0)
            binding.m_EnableDiagnostics(GetPatchLogPath(), false);
        CLauncherMendrelInfo info(kOptionsFullCheck, &state);
        r = Run(state, binding.m_RecoverDirectory, info);
    }
    else
    {
        CLauncherMendrelInfo info(kOptionsGamePatch, &state);
        r = Run(state, binding.m_PatchDirectory, info);
        // A cancel is not answered with a full check, because the run was ended on purpose. Any
        // other failure is explained to the player in two lines before the longer run starts.
        if (r < 0 && r != MENDRELRESULT_CANCELLED)
        {
            state.LockedReportGame(PATCHREPORT_TEXT, LoadLauncherString(IDS_PATCH_FULLCHECKREQUIRED));
            state.LockedReportGame(PATCHREPORT_TEXT, LoadLauncherString(IDS_PATCH_FULLCHECKSTART));
            r = Run(state, binding.m_RecoverDirectory, info);
        }
    }
    std::string errorText = r < 0 ? ResultText(binding, r) : std::string();
    binding.m_SetNotifyFunction(nullptr);
    binding.Free();

    state.m_lastResult = r;
    bool patched = false;
    // Tested before the general success case, since "no update required" would otherwise have to
    // be told apart from an applied patch inside it.
    if (r == MENDRELRESULT_NOUPDATEREQUIRED)
    {
        state.LockedReportGame(PATCHREPORT_TEXT, LoadLauncherString(IDS_PATCH_UPTODATE));
        state.LockedReportGame(PATCHREPORT_UPTODATE);
        patched = true;
    }
    else if (r >= 1)
    {
        // The version is read from the lock file after the run, so it is the one just installed. A
        // zero means no version was found, and the line naming it is left out.
        uint32_t version = ReadVersionLockFile("glck.zqb");
        if (version)
            state.LockedReportGame(PATCHREPORT_TEXT,
                                   FormatLauncherString(IDS_PATCH_NEWGAMEVERSION, PackedVersionToString(version).c_str()));
        state.LockedReportGame(PATCHREPORT_TEXT, LoadLauncherString(IDS_PATCH_COMPLETED));
        state.LockedReportGame(PATCHREPORT_PATCHED);
        patched = true;
    }
    else if (r < 0)
    {
        std::string text = FormatLauncherString(IDS_PATCH_ERROR, r, errorText.c_str());
        if (r != MENDRELRESULT_CANCELLED)
            ShowLauncherMessage(text.c_str());
        state.LockedReportGame(PATCHREPORT_TEXT, text);
        // A failing post-fix pass does not stop the player.
        if (postFix)
        {
            state.LockedReportGame(PATCHREPORT_PATCHED);
            patched = true;
        }
    }
    else
    {
        std::string text = FormatLauncherString(IDS_PATCH_UNEXPECTED, r);
        ShowLauncherMessage(text.c_str());
        state.LockedReportGame(PATCHREPORT_TEXT, text);
    }
    // A pass whose window was detached does not mark the client as patched, even when its run
    // succeeded.
    if (patched && state.HasWindow())
        MediatorSetClientPatched(g_LauncherLoginMediatorP);
    state.SetCursor(false);
}

} // namespace

// No joinable std::thread may be left when the members are destroyed, or the program would be
// terminated. Stop joins the passes that end in time and detaches the others.
CPatchWorker::~CPatchWorker()
{
    Stop(kStopBoundMs);
}

// The result of the newest pass. It is 0 before the first pass, and also while that pass has not
// finished its run.
int CPatchWorker::GetLastResult() const
{
    std::lock_guard<std::mutex> guard(m_passLock);
    return m_passes.empty() ? 0 : m_passes.back().m_stateP->m_lastResult.load();
}

int CPatchWorker::GetFileTotal() const
{
    std::lock_guard<std::mutex> guard(m_passLock);
    if (m_passes.empty())
        return 0;
    // Lock order: the pass lock first, then the state's lock. Code that holds a state's lock must
    // not call these getters; a report may, because Flush releases the lock around it.
    std::lock_guard<std::mutex> stateGuard(m_passes.back().m_stateP->m_lock);
    return m_passes.back().m_stateP->m_fileTotal;
}

int CPatchWorker::GetFilesDone() const
{
    std::lock_guard<std::mutex> guard(m_passLock);
    if (m_passes.empty())
        return 0;
    std::lock_guard<std::mutex> stateGuard(m_passes.back().m_stateP->m_lock);
    return m_passes.back().m_stateP->m_filesDone;
}

// Starts a pass on a new thread and returns false, with the list of passes unchanged, when the
// thread cannot be made. The window must stay valid until DetachWindow or Stop has returned. The
// pass lock is held throughout, so a quick first report that asks for the worker's figures waits
// until the new pass is in the list.
bool CPatchWorker::StartPass(ILauncherPatchWindow* windowP, bool postFix,
                             void (*bodyP)(const std::shared_ptr<SPatchRunState>&))
{
    std::lock_guard<std::mutex> guard(m_passLock);
    // A finished pass is joined here; one still ending (it reported, then frees the library)
    // runs on beside the new one and is joined later.
    ReapPassesLocked();
    auto stateP = std::make_shared<SPatchRunState>();
    stateP->m_windowP = windowP;
    stateP->m_postFix = postFix;
    SPass pass;
    pass.m_stateP = stateP;
    try
    {
        // The closure owns a share of the state and does not touch the worker object, which is
        // what lets a detached pass outlive it. MarkEnded comes last, so a join after it waits
        // only for the thread to return.
        pass.m_thread = std::thread([stateP, bodyP] {
            zqplat::LowerCurrentThreadPriority(kBelowNormalSteps);
            bodyP(stateP);
            stateP->MarkEnded();
        });
    }
    catch (const std::system_error& e)
    {
        ZQ_LOG_ERROR(ZQCHANNEL_DEFAULT, ZQLOG_WARNING, "patch worker: no thread: %s\n", e.what());
        return false;
    }
    m_passes.push_back(std::move(pass));
    // The end of a pass does not clear this mark by itself; Stop does.
    m_running = true;
    return true;
}

// Call with the pass lock held. The join cannot hang on a report that needs that lock, because a
// thread is joined only after its end mark is set, when its reports are done. With a finished and
// a running pass in the list, the finished one is removed; a finished pass alone is joined but
// kept.
void CPatchWorker::ReapPassesLocked()
{
    for (auto it = m_passes.begin(); it != m_passes.end();)
    {
        bool ended;
        {
            std::lock_guard<std::mutex> endGuard(it->m_stateP->m_endLock);
            ended = it->m_stateP->m_ended;
        }
        if (ended && it->m_thread.joinable())
            it->m_thread.join();
        // The last pass stays for its results.
        if (ended && std::next(it) != m_passes.end())
            it = m_passes.erase(it);
        else
            ++it;
    }
}

// Waits for the passes known at the time of the call and joins those that ended. True means that
// all of them ended within the bound, which is shared and does not start again for each pass.
bool CPatchWorker::WaitForEnd(uint32_t boundMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    // The wait is made without the pass lock: a report under way may read the worker's figures.
    std::vector<std::shared_ptr<SPatchRunState>> states;
    {
        std::lock_guard<std::mutex> guard(m_passLock);
        for (SPass& pass : m_passes)
            states.push_back(pass.m_stateP);
    }
    bool allEnded = true;
    for (auto& stateP : states)
        allEnded = stateP->WaitEnded(deadline) && allEnded;
    // The wait stands before the && so that each state is waited for, even after an earlier one
    // has timed out.
    std::lock_guard<std::mutex> guard(m_passLock);
    for (SPass& pass : m_passes)
    {
        bool ended;
        {
            std::lock_guard<std::mutex> endGuard(pass.m_stateP->m_endLock);
            ended = pass.m_stateP->m_ended;
        }
        if (ended && pass.m_thread.joinable())
            pass.m_thread.join();
    }
    return allEnded;
}

// Cancels the passes and returns once no report is running. The copied shared pointers keep the
// states alive if the list changes meanwhile.
void CPatchWorker::DetachWindow()
{
    // Not under the pass lock: a report under way may be reading the worker's figures.
    std::vector<std::shared_ptr<SPatchRunState>> states;
    {
        std::lock_guard<std::mutex> guard(m_passLock);
        for (SPass& pass : m_passes)
            states.push_back(pass.m_stateP);
    }
    for (auto& stateP : states)
        stateP->Detach();
}

// The order matters: detaching first cancels the runs, so the library is told to end at its next
// notification and the wait has a chance to finish in time. False means that at least one pass was
// still running at the bound.
bool CPatchWorker::Stop(uint32_t boundMs)
{
    DetachWindow();
    bool ended = WaitForEnd(boundMs);
    std::lock_guard<std::mutex> guard(m_passLock);
    for (SPass& pass : m_passes)
        if (pass.m_thread.joinable())
        {
            // Outlived the bound: it holds its own state and ends by itself.
            ZQ_LOG_ERROR(ZQCHANNEL_DEFAULT, ZQLOG_WARNING, "patch worker: a pass still runs after %u ms; left to end\n",
                         boundMs);
            pass.m_thread.detach();
        }
    m_running = false;
    return ended;
}

// The self-update has no post-fix form, so the flag is fixed to false.
bool CSelfUpdateWorker::Start(ILauncherPatchWindow* windowP)
{
    return StartPass(windowP, false, &SelfUpdateBody);
}

bool CGamePatchWorker::Start(ILauncherPatchWindow* windowP, bool postFix)
{
    return StartPass(windowP, postFix, &GamePatchBody);
}

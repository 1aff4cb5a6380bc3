#include "launcher/autosetdlg.h"

#include "launcher/launcherresources.h"
#include "launcher/launcherseams.h"
#include "libzqbase/outputredir.h"
#include "platform/clock/clock.h"
#include "platform/process/process.h"
#include "platform/ui/uibackend.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

std::atomic<uint32_t> g_AutoDetectExitCode{0};

namespace {

const char kDetectionProgram[] = "autodetect_settings.exe";
const char kDetectionArguments[] = "setopts hide";
const char kSettingsFile[] = "options.cfg";

// Where the detection stands; each side moves it on with one exchange, so exactly one of "result
// shown" and "cancelled" happens.
enum EPhase : int
{
    PHASE_RUNNING,
    PHASE_SHOWN,
    PHASE_CANCELLED,
};

// How often the worker looks for a cancel while the detection runs.
constexpr int kWaitSliceMs = 20;

} // namespace

struct CAutoSetDlg::SShared
{
    // Guards m_DialogP: set while the dialog stands, cleared before it goes.
    std::mutex m_UiMutex;
    CAutoSetDlg* m_DialogP = nullptr;
    std::atomic<int> m_Phase{PHASE_RUNNING};
    std::atomic<bool> m_Stop{false};
};

const char* AutoSetLevelName(uint32_t level)
{
    switch (level)
    {
    case 3: return "High";
    case 2: return "Medium";
    default: return "Low";
    }
}

CAutoSetDlg::CAutoSetDlg() : CZQDialog(IDD_AUTOSET), m_SharedP(std::make_shared<SShared>()) {}

CAutoSetDlg::~CAutoSetDlg()
{
    StopWorker();
}

int CAutoSetDlg::Run()
{
    // The layout and the icon are the launcher's own (the main window may never have run).
    InstallLauncherResources();
    const int result = DoModal();
    StopWorker();
    return result;
}

void CAutoSetDlg::StopWorker()
{
    {
        std::lock_guard<std::mutex> lock(m_SharedP->m_UiMutex);
        m_SharedP->m_DialogP = nullptr;
    }
    // The dialog is gone; a detection still running is of no more use.
    m_SharedP->m_Stop = true;
    if (m_Worker.joinable())
        m_Worker.join();
}

bool CAutoSetDlg::OnInitDialog()
{
    SetIcon(IDI_AUTOSET);
    SetDlgItemText(IDC_AUTOSET_BUTTON, "Cancel");
    m_Done = false;
    {
        std::lock_guard<std::mutex> lock(m_SharedP->m_UiMutex);
        m_SharedP->m_DialogP = this;
    }
    try
    {
        m_Worker = std::thread(&CAutoSetDlg::DetectThread, m_SharedP);
    }
    catch (const std::system_error& error)
    {
        ZQ_LOG_ERROR(ZQCHANNEL_DEFAULT, ZQLOG_MINOR, "CAutoSetDlg: the detection could not be started: %s\n",
                     error.what());
        m_SharedP->m_Phase = PHASE_SHOWN;
        ShowResult(g_AutoDetectExitCode.load());
    }
    return true;
}

void CAutoSetDlg::OnCommand(int id)
{
    if (id == IDC_AUTOSET_BUTTON)
        OnContinue();
    else
        CZQDialog::OnCommand(id);
}

void CAutoSetDlg::OnContinue()
{
    SShared& shared = *m_SharedP;
    int running = PHASE_RUNNING;
    if (shared.m_Phase.compare_exchange_strong(running, PHASE_CANCELLED))
    {
        // Cancelled before a result: the detection runs again at the next start.
        if (unlink(kSettingsFile) != 0 && errno != ENOENT)
            ZQ_LOG_ERROR(ZQCHANNEL_DEFAULT, ZQLOG_MINOR, "CAutoSetDlg: %s could not be deleted: %s\n", kSettingsFile,
                         strerror(errno));
    }
    {
        std::lock_guard<std::mutex> lock(shared.m_UiMutex);
        shared.m_DialogP = nullptr;
    }
    EndDialog(0);
}

void CAutoSetDlg::ShowResult(uint32_t exitCode)
{
    SetDlgItemText(IDC_AUTOSET_STATUS, "Default Settings:");
    SetDlgItemText(IDC_AUTOSET_DETAIL, std::string("  Detail: ") + AutoSetLevelName(exitCode & 0xFF));
    SetDlgItemText(IDC_AUTOSET_MEMORY, std::string("  Memory: ") + AutoSetLevelName((exitCode >> 8) & 0xFF));
    SetDlgItemText(IDC_AUTOSET_BUTTON, "Continue");
    m_Done = true;
}

void CAutoSetDlg::DetectThread(std::shared_ptr<SShared> sharedP)
{
    SShared& shared = *sharedP;
    auto cancelled = [&] { return shared.m_Stop || shared.m_Phase == PHASE_CANCELLED; };

    WriteDefaultDxDiagReport();
    if (!cancelled())
    {
        zqplat::CPlatProcess process;
        zqplat::SProcessStartOptions options;
        options.m_workingDir = ".";
        options.m_wideExitCode = true;
        // Whatever the detection starts of its own goes when it is ended.
        options.m_ownProcessGroup = true;
        const int err = process.Start(kDetectionProgram, kDetectionArguments, options);
        if (err != 0)
            ZQ_LOG_ERROR(ZQCHANNEL_DEFAULT, ZQLOG_MINOR, "CAutoSetDlg: %s could not be started: %s\n",
                         kDetectionProgram, strerror(err));
        else
        {
            // The limit is the clock's, not a count of slices: each slice may take longer than asked.
            const uint64_t deadline = zqplatform::GetTickCount64() + kDetectionTimeoutMs;
            bool ended = false;
            for (uint64_t now = zqplatform::GetTickCount64(); !ended && now < deadline && !cancelled();
                 now = zqplatform::GetTickCount64())
                ended = process.WaitForExit(static_cast<int>(std::min<uint64_t>(kWaitSliceMs, deadline - now)));
            uint32_t code = 0;
            if (ended && process.GetExitCode(code))
                g_AutoDetectExitCode = code;
            else
            {
                // Cancelled or too slow: the program and what it started are ended, and it is
                // reaped, never left running.
                ZQ_LOG_ERROR(ZQCHANNEL_DEFAULT, ZQLOG_MINOR, "CAutoSetDlg: %s %s; ending it\n", kDetectionProgram,
                             cancelled() ? "was cancelled" : "ran too long");
                process.Terminate();
                process.WaitForExit(5000);
                process.GetExitCode(code);
            }
        }
    }

    // The result goes to the UI thread, and onto the dialog only while it still stands.
    const uint32_t code = g_AutoDetectExitCode.load();
    zqplatform::PostToUIThread([sharedP, code] {
        std::lock_guard<std::mutex> lock(sharedP->m_UiMutex);
        int running = PHASE_RUNNING;
        if (sharedP->m_DialogP && sharedP->m_Phase.compare_exchange_strong(running, PHASE_SHOWN))
            sharedP->m_DialogP->ShowResult(code);
    });
}

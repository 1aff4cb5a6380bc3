// CAutoSetDlg: the settings auto-detection dialog the main thread shows before the game's first
// run. A worker writes the diagnostic report, then runs autodetect_settings.exe, which reports the
// detail and memory levels it chose in its exit code; the dialog then shows them. Cancelling while
// the detection runs ends the program and deletes options.cfg, so the detection runs again at the
// next start.
//
// Threads: the dialog lives on the UI thread; the worker never touches it, it posts the result to
// the UI thread, where it is shown only while the dialog still stands (checked under the shared
// lock, which nobody holds while waiting for another thread). Cancel is cooperative: the worker
// sees it within one slice of its wait, ends the program with every process it started (it runs in
// a process group of its own) and reaps it. The 60 s limit is measured on the process's clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/ui/dialog.h"

enum : int
{
    IDD_AUTOSET = 133,
    IDI_AUTOSET = 131,
    IDC_AUTOSET_BUTTON = 1031,
    IDC_AUTOSET_STATUS = 1032,
    IDC_AUTOSET_DETAIL = 1033,
    IDC_AUTOSET_MEMORY = 1034,
};

// The detection's exit code: the last one taken (0 at first), 32 bits.
extern std::atomic<uint32_t> g_AutoDetectExitCode;

// "High" for 3, "Medium" for 2, "Low" for anything else.
const char* AutoSetLevelName(uint32_t level);

class CAutoSetDlg : public zqplatform::CZQDialog
{
public:
    // How long the detection may run before it is ended and its result given up.
    static constexpr int kDetectionTimeoutMs = 60000;

    CAutoSetDlg();
    ~CAutoSetDlg() override;

    // Runs the dialog modally, then waits for the worker to end.
    int Run();

    bool OnInitDialog() override;
    void OnCommand(int id) override;
    void OnOK() override { OnContinue(); }
    void OnCancel() override { OnContinue(); }
    void OnContinue();
    void ShowResult(uint32_t exitCode);

    // Any thread may ask.
    bool IsDone() const { return m_Done; }

    struct SShared;

private:
    static void DetectThread(std::shared_ptr<SShared> sharedP);
    void StopWorker();

    std::atomic<bool> m_Done{false};
    std::shared_ptr<SShared> m_SharedP;
    std::thread m_Worker;
};

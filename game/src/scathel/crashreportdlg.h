// CCrashReportDlg: the crash reporter's one dialog (layout 102): the introduction, the player's
// description, Submit and Cancel, and the status line the upload thread keeps current.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ui/dialog.h"
#include "scathel/uploadthread.h"

enum : int
{
    IDD_SCATHEL_DIALOG = 102,
    IDD_ABOUTBOX = 100,
    IDR_MAINFRAME = 128,           // the icon
    IDC_INTRO = 1000,
    IDC_DESCRIPTION = 1001,
    IDC_STATUS = 1002,
    IDM_ABOUTBOX = 16,             // the "About scathel..." command
};

class CAboutDlg : public zqplatform::CZQDialog
{
public:
    CAboutDlg() : CZQDialog(IDD_ABOUTBOX) {}
    bool OnInitDialog() override;
};

class CCrashReportDlg : public zqplatform::CZQDialog, public IUploadOwner
{
public:
    CCrashReportDlg();
    ~CCrashReportDlg() override;

    bool OnInitDialog() override;
    // Wraps the introduction to its box and grows the dialog when it needs more lines than the box has.
    void OnLayoutLoaded(zqplatform::ZQDialogLayout& layout) override;
    void OnCommand(int id) override;
    void OnCancel() override;
    void OnSubmit();
    void OnSysCommand(int id);

    // Puts the text of a string id in the status line (on the dialog's thread).
    void SetStatus(uint32_t stringId);
    int ShowMessageBox(uint32_t textId, uint32_t captionId, unsigned flags);
    bool WriteBugDescriptionFile();
    // The upload's end: the outcome in the status line, the thread waited for, the dialog ended.
    void OnUploadComplete(int result, CUploadThread* threadP);

    // IUploadOwner: the upload thread's view.
    const std::vector<std::string>& GetDumpFiles() const override { return m_dumpFiles; }
    const std::string& GetDescriptionPath() const override { return m_descriptionPath; }
    void PostStatus(uint32_t stringId) override;
    void PostUploadComplete(int result, CUploadThread* threadP) override;

    // The words the start-up log lists.
    void SetCommandLine(int argc, const char* const* argv)
    {
        m_argc = argc;
        m_argvP = argv;
    }

    // True once the dialog has been ended (by the upload's end, Cancel, or a start without dumps).
    bool IsEnded() const { return m_ended; }
    CUploadThread* GetUploadThread() const { return m_uploadThreadP.get(); }

private:
    // Posted work finds the dialog through this; the dialog clears it when it goes, so work that
    // arrives later does nothing.
    struct SMailbox
    {
        std::mutex m_mutex;
        CCrashReportDlg* m_dialogP = nullptr;
    };
    void Post(std::function<void(CCrashReportDlg&)> work);

    std::vector<std::string> m_dumpFiles;
    std::unique_ptr<CUploadThread> m_uploadThreadP;
    std::string m_descriptionPath;
    std::string m_introText;   // wrapped to its box
    std::shared_ptr<SMailbox> m_mailboxP;
    bool m_ended = false;
    int m_argc = 0;
    const char* const* m_argvP = nullptr;
};

// Splits a DmpFiles value at ';', skipping empty pieces.
std::vector<std::string> SplitDumpFiles(const std::string& value);

#include "scathel/crashreportdlg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "libzqbase/outputredir.h"
#include "libzqbase/zqstream.h"
#include "libzqkernel/zqcrashdump.h"
#include "libzqccrservices/reportfile.h"
#include "libzqccrservices/zqassert.h"
#include "platform/files/zqfiles.h"
#include "platform/messagebox/messagebox.h"
#include "platform/ui/uibackend.h"
#include "scathel/scathelapp.h"
#include "scathel/scathelstrings.h"
#include "scathel/scathelvars.h"
#include "scathel/systemuser.h"

namespace {

std::string FormatString(uint32_t formatId, const std::string& value)
{
    const char* formatP = LoadScathelString(formatId);
    int size = std::snprintf(nullptr, 0, formatP, value.c_str());
    std::string out(static_cast<size_t>(size > 0 ? size : 0), '\0');
    std::snprintf(out.data(), out.size() + 1, formatP, value.c_str());
    return out;
}

const zqplatform::ZQFont& IntroFont()
{
    static const zqplatform::ZQFont s_font{zqplatform::StandInFontFace(), 16, 400};
    return s_font;
}

int TextWidth(const std::string& text) { return zqplatform::GetUIBackend().MeasureText(IntroFont(), text).cx; }

// Line breaks so the text fits the label's width: the label does not wrap a text set after it was
// made. A word wider than the line (a long application name) is broken between characters.
std::string WrapToWidth(const std::string& text, int width)
{
    std::string out, line;
    auto endLine = [&] {
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        out += line + "\n";
        line.clear();
    };
    size_t pos = 0;
    while (pos < text.size())
    {
        size_t space = text.find(' ', pos);
        size_t end = space == std::string::npos ? text.size() : space + 1;
        std::string word = text.substr(pos, end - pos);
        pos = end;
        // Blanks that end a line count for nothing; the measure is of the visible text.
        std::string candidate = line + word;
        while (!candidate.empty() && candidate.back() == ' ')
            candidate.pop_back();
        if (!line.empty() && TextWidth(candidate) > width)
            endLine();
        std::string visible = word;
        while (!visible.empty() && visible.back() == ' ')
            visible.pop_back();
        if (line.empty() && TextWidth(visible) > width)
        {
            // Character by character (never inside a UTF-8 sequence) until the rest fits a line.
            size_t at = 0;
            while (at < word.size())
            {
                size_t next = at + 1;
                while (next < word.size() && (static_cast<unsigned char>(word[next]) & 0xC0) == 0x80)
                    ++next;
                if (!line.empty() && TextWidth(line + word.substr(at, next - at)) > width && word[at] != ' ')
                    endLine();
                line += word.substr(at, next - at);
                at = next;
            }
            continue;
        }
        line += word;
    }
    return out + line;
}

// The most lines the introduction may take; a longer one is cut there and ends in "...".
constexpr int kMaxIntroLines = 16;

int LineHeight() { return zqplatform::GetUIBackend().MeasureText(IntroFont(), "Ay").cy + 2; }

} // namespace

std::vector<std::string> SplitDumpFiles(const std::string& value)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= value.size())
    {
        size_t end = value.find(';', start);
        if (end == std::string::npos)
            end = value.size();
        if (end > start)
            out.push_back(value.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool CAboutDlg::OnInitDialog()
{
    SetIcon(IDR_MAINFRAME);
    return true;
}

CCrashReportDlg::CCrashReportDlg() : CZQDialog(IDD_SCATHEL_DIALOG), m_mailboxP(std::make_shared<SMailbox>())
{
    m_mailboxP->m_dialogP = this;
}

CCrashReportDlg::~CCrashReportDlg()
{
    {
        std::lock_guard<std::mutex> guard(m_mailboxP->m_mutex);
        m_mailboxP->m_dialogP = nullptr;
    }
    // A transfer still running (the window was closed under it) is cancelled and waited for.
    if (m_uploadThreadP)
    {
        m_uploadThreadP->Cancel();
        m_uploadThreadP->Wait();
        m_uploadThreadP.reset();
    }
}

bool CCrashReportDlg::OnInitDialog()
{
    SetIcon(IDR_MAINFRAME);

    // The log: a new scathel.log each run, every channel and level.
    COutputRedir* redirP = g_OutputRedirP;
    redirP->SetTargetCallback(ZQOUT_LOGFILE0, &FormatLogLinePrefix);
    redirP->OpenLogFile(ZQOUT_LOGFILE0, "scathel.log", false);
    redirP->SetLevelTarget(ZQLOG_ALL_LEVELS, ZQOUT_LOGFILE0);
    redirP->EnableTarget(ZQOUT_LOGFILE0, 1);
    ZQ_LOG(ZQCHANNEL_DEFAULT, 8, "Scathel started.\n");
    LogScathelArguments(m_argc, m_argvP);

    SetDlgItemText(IDC_INTRO, m_introText);
    SetStatus(IDS_READY);


    m_dumpFiles = SplitDumpFiles(g_DmpFilesVar.GetValue());
    if (m_dumpFiles.empty())
    {
        ShowMessageBox(IDS_NO_DUMPS, IDS_ERROR_CAPTION, zqplatform::ZQ_MB_OK | zqplatform::ZQ_MB_ICONERROR);
        // Ended before it is shown: the run ends here.
        EndDialog(zqplatform::ZQ_IDC_OK);
        m_ended = true;
        return true;
    }
    if (g_UsernameVar.GetValue()[0] == '\0')
        g_UsernameVar.SetValue(GetSystemUserName().c_str());
    GotoDlgCtrl(IDC_DESCRIPTION);
    return false;
}

void CCrashReportDlg::OnLayoutLoaded(zqplatform::ZQDialogLayout& layout)
{
    std::string intro = g_IntroVar.GetValue();
    if (intro.empty())
        intro = FormatString(IDS_CRASHED_FORMAT, g_AppNameVar.GetValue());
    auto introP = std::find_if(layout.m_items.begin(), layout.m_items.end(),
                               [](const zqplatform::ZQDialogItem& item) { return item.m_id == IDC_INTRO; });
    if (introP == layout.m_items.end())
        return;
    // A tenth of the width is kept free: the toolkit's font may run wider than the measure.
    const int width = introP->m_rect.Width() * 9 / 10;
    std::string text = WrapToWidth(FormatString(IDS_INTRO_FORMAT, intro), width);
    int lines = 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    if (lines > kMaxIntroLines)
    {
        size_t cut = 0;
        for (int i = 0; i < kMaxIntroLines; ++i)
            cut = text.find('\n', cut) + 1;
        std::string last = text.substr(0, cut - 1);
        const size_t lastStart = last.rfind('\n') + 1;
        while (last.size() > lastStart && TextWidth(last.substr(lastStart) + "...") > width)
        {
            last.pop_back();
            while (last.size() > lastStart && (static_cast<unsigned char>(last.back()) & 0xC0) == 0x80)
                last.pop_back();
            if (last.size() > lastStart && (static_cast<unsigned char>(last.back()) & 0xC0) == 0xC0)
                last.pop_back();
        }
        text = last + "...";
        lines = kMaxIntroLines;
    }
    m_introText = text;

    // The dialog grows by what the introduction needs beyond its box; everything below moves down.
    const int grow = lines * LineHeight() - introP->m_rect.Height();
    if (grow <= 0)
        return;
    const int introBottom = introP->m_rect.bottom;
    introP->m_rect.bottom += grow;
    for (auto& item : layout.m_items)
        if (item.m_id != IDC_INTRO && item.m_rect.top >= introBottom)
            item.m_rect = item.m_rect.Offset(0, grow);
    layout.m_rect.bottom += grow;
}

void CCrashReportDlg::OnCommand(int id)
{
    if (id == zqplatform::ZQ_IDC_OK)
        OnSubmit();
    else if (id == IDM_ABOUTBOX)
        OnSysCommand(id);
    else
        CZQDialog::OnCommand(id);
}

void CCrashReportDlg::OnSysCommand(int id)
{
    if (id == IDM_ABOUTBOX)
    {
        CAboutDlg about;
        about.DoModal();
    }
}

void CCrashReportDlg::OnCancel()
{
    ZQ_LOG(ZQCHANNEL_DEFAULT, 3, "CCrashReportDlg::OnCancel(): User pressed cancel button, X button, or Alt-F4.\n");
    // Closed while the upload runs: the transfer stops at its next step; the thread is waited for
    // when the dialog goes, and its late messages find no dialog.
    if (m_uploadThreadP)
        m_uploadThreadP->Cancel();
    m_ended = true;
    EndDialog(zqplatform::ZQ_IDC_CANCEL);
}

void CCrashReportDlg::OnSubmit()
{
    if (m_uploadThreadP)
        return;
    ZQ_LOG(ZQCHANNEL_DEFAULT, 3, "CCrashReportDlg::OnSubmit(): User pressed submit button.\n");
    EnableDlgItem(zqplatform::ZQ_IDC_OK, false);
    EnableDlgItem(zqplatform::ZQ_IDC_CANCEL, false);
    EnableDlgItem(IDC_DESCRIPTION, false);
    WriteBugDescriptionFile();
    m_uploadThreadP = std::make_unique<CUploadThread>(this);
    if (m_uploadThreadP->Start(ZQTHREAD_PRIORITY_NORMAL) != ZQ_OK)
    {
        // No thread: the same end as a failed upload, so the player is never left with dead buttons.
        m_uploadThreadP.reset();
        SetStatus(IDS_UPLOAD_FAILED);
        m_ended = true;
        EndDialog(zqplatform::ZQ_IDC_OK);
    }
}

bool CCrashReportDlg::WriteBugDescriptionFile()
{
    const std::string text = GetDlgItemText(IDC_DESCRIPTION);
    // Written by the walk the archive reads it by: a description the archive would refuse (a folder
    // on its way that is a link) is not written at all, rather than written where it is not sent.
    // A description already beside the dump (typed before an upload that did not get through) is
    // the player's too: it is kept, and this one takes the next free name "<dump>.<n>.txt".
    bool refused = false;
    for (int n = 1; n <= ZQ_MAX_DUMP_DESCRIPTIONS; ++n)
    {
        char name[CZQFileList::kPathSize];
        if (!BuildDumpDescriptionName(name, sizeof(name), m_dumpFiles.front().c_str(), n))
            break;
        m_descriptionPath = name;
        const std::string folder = ZQNativePath(g_CrashDumpDirVar.GetValue()), path = ZQNativePath(m_descriptionPath);
        bool kept = false;
        if (WriteNewRegularFileKeeping(folder.c_str(), path.c_str(), text.data(), text.size(), &refused, &kept))
        {
            ZQ_LOG(ZQCHANNEL_DEFAULT, 3, "CCrashReportDlg::WriteBugDescriptionFile(): Wrote bug description to %s.\n",
                   m_descriptionPath.c_str());
            return true;
        }
        if (!kept)
            break;
    }
    if (refused)
        ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MAJOR,
               "CCrashReportDlg::WriteBugDescriptionFile(): A folder on the way to %s is a link or no folder; the "
               "description is not written there.\n",
               m_descriptionPath.c_str());
    ZQ_LOG(ZQCHANNEL_DEFAULT, ZQLOG_MAJOR,
           "CCrashReportDlg::WriteBugDescriptionFile(): Failed to open bug description file (%s) for writing!\n",
           m_descriptionPath.c_str());
    ZQ_BREAK("Failed to write out bug description file!  Continuing.");
    return false;
}

void CCrashReportDlg::SetStatus(uint32_t stringId) { SetDlgItemText(IDC_STATUS, LoadScathelString(stringId)); }

int CCrashReportDlg::ShowMessageBox(uint32_t textId, uint32_t captionId, unsigned flags)
{
    return zqplatform::MessageBox(LoadScathelString(textId), LoadScathelString(captionId), flags);
}

void CCrashReportDlg::OnUploadComplete(int result, CUploadThread* threadP)
{
    SetStatus(result == UPLOADRESULT_SUCCESS ? IDS_UPLOAD_COMPLETE : IDS_UPLOAD_FAILED);
    // Done() is the thread's last act, so this wait is short.
    if (threadP)
        threadP->Wait();
    if (!m_ended)
    {
        m_ended = true;
        EndDialog(zqplatform::ZQ_IDC_OK);
    }
}

void CCrashReportDlg::Post(std::function<void(CCrashReportDlg&)> work)
{
    std::weak_ptr<SMailbox> mailbox = m_mailboxP;
    auto run = [mailbox, work = std::move(work)] {
        if (auto boxP = mailbox.lock())
        {
            std::lock_guard<std::mutex> guard(boxP->m_mutex);
            if (boxP->m_dialogP)
                work(*boxP->m_dialogP);
        }
    };
    zqplatform::PostToUIThread(std::move(run));
}

void CCrashReportDlg::PostStatus(uint32_t stringId)
{
    Post([stringId](CCrashReportDlg& dialog) { dialog.SetStatus(stringId); });
}

void CCrashReportDlg::PostUploadComplete(int result, CUploadThread* threadP)
{
    Post([result, threadP](CCrashReportDlg& dialog) { dialog.OnUploadComplete(result, threadP); });
}

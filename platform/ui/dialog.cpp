/*
 * Parses text layouts and passes what a dialog does on to a host object made by the UI backend; an
 * in-memory host is defined here too. MakeHost sets the order: load the layout, let OnLayoutLoaded
 * change it, then build the host. A dialog counts as open while m_HostP is set, and without a host
 * the item and window calls do nothing or return an empty or false value. The in-memory host hands
 * a modal run to one process-wide driver kept under a mutex.
 */
#include "platform/ui/dialog.h"

#include <cctype>
#include <mutex>
#include <sstream>

#include "platform/ui/resources.h"
#include "platform/ui/uibackend.h"

namespace zqplatform {

namespace {

// Reads a quoted text with \n, \\ and \" escapes.
bool ReadQuoted(std::istream& in, std::string& out)
{
    in >> std::ws;
    if (in.get() != '"')
        return false;
    out.clear();
    for (int c = in.get(); c != EOF; c = in.get()) {
        if (c == '"')
            return true;
        if (c == '\\') {
            // An unknown escape, or a backslash that ends the input, fails the whole text.
            int e = in.get();
            if (e == 'n')
                out += '\n';
            else if (e == '"' || e == '\\')
                out += static_cast<char>(e);
            else
                return false;
        } else {
            out += static_cast<char>(c);
        }
    }
    return false;
}

// Sizes may run from 0 to 10000 and positions may be negative; r is written only once all four
// numbers pass.
bool ReadRect(std::istream& in, ZQRect& r)
{
    int x, y, w, h;
    if (!(in >> x >> y >> w >> h) || w < 0 || h < 0 || w > 10000 || h > 10000)
        return false;
    r = ZQRect::FromSize(x, y, w, h);
    return true;
}

std::mutex s_DriverMutex;
ZQDialogDriver s_Driver;

class CZQRecordingDialogHost : public IZQDialogHost
{
public:
    explicit CZQRecordingDialogHost(CZQDialog& dialog) : m_Dialog(dialog)
    {
        // The layout must be complete before the host is made, since its texts are copied here.
        // Items that share an id share one entry, and the last text wins.
        for (const ZQDialogItem& item : dialog.Layout().m_items)
            m_Texts[item.m_id] = item.m_text;
    }
    int RunModal() override
    {
        // The driver is copied under the lock and called after its release, so it can run another
        // dialog or call SetDialogDriver without locking the mutex twice.
        ZQDialogDriver driver;
        {
            std::lock_guard<std::mutex> guard(s_DriverMutex);
            driver = s_Driver;
        }
        m_Ended = false;
        m_Dialog.OnInitDialog();
        if (driver && !m_Ended)
            driver(m_Dialog);
        // m_Ended, not the value, tells an answer from no answer: EndDialog(0) returns 0 rather
        // than Cancel.
        return m_Ended ? m_Result : ZQ_IDC_CANCEL;
    }
    void ShowModeless(bool show) override { m_Shown = show; }
    void End(int result) override
    {
        m_Ended = true;
        m_Result = result;
    }
    void SetItemText(int id, const std::string& text) override { m_Texts[id] = text; }
    // operator[] adds an empty entry for an unknown id, so the caller gets an empty text; GetCheck
    // gives false the same way.
    std::string GetItemText(int id) override { return m_Texts[id]; }
    void SetCheck(int id, bool checked) override { m_Checks[id] = checked; }
    bool GetCheck(int id) override { return m_Checks[id]; }
    void EnableItem(int id, bool enable) override { m_Enabled[id] = enable; }
    void SetTitle(const std::string& title) override { m_Title = title; }
    void SetIcon(uint32_t iconId) override { m_Icon = iconId; }
    void Move(const ZQRect& r) override { m_Rect = r; }
    void FocusItem(int id) override { m_Focus = id; }
    void BringToFront() override { m_Foreground = true; }
    bool IsForeground() override { return m_Foreground; }
    int Focus() const { return m_Focus; }

private:
    CZQDialog& m_Dialog;
    bool m_Ended = false;
    bool m_Shown = false;
    int m_Result = 0;
    std::map<int, std::string> m_Texts;
    std::map<int, bool> m_Checks;
    std::map<int, bool> m_Enabled;
    std::string m_Title;
    uint32_t m_Icon = 0;
    ZQRect m_Rect;
    int m_Focus = 0;
    bool m_Foreground = false;
};

} // namespace

bool ParseDialogLayout(const std::string& text, ZQDialogLayout& out)
{
    out = ZQDialogLayout{};
    std::istringstream lines(text);
    std::string line;
    bool header = false;
    while (std::getline(lines, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (!header) {
            std::string mode;
            // The first line that is not blank must be the header: DIALOG 100 0 0 200 80 modal
            // "Hi" gives id 100, a 200 by 80 rectangle at the origin and the title Hi. A failure
            // here or in an item line leaves out partly filled.
            if (kind != "DIALOG" || !(in >> out.m_id) || !ReadRect(in, out.m_rect) || !(in >> mode) ||
                (mode != "modal" && mode != "popup") || !ReadQuoted(in, out.m_title))
                return false;
            out.m_popup = mode == "popup";
            header = true;
            continue;
        }
        ZQDialogItem item;
        item.m_kind = kind;
        if (kind != "STATIC" && kind != "BUTTON" && kind != "DEFBUTTON" && kind != "CHECKBOX" && kind != "GROUPBOX" &&
            kind != "EDIT" && kind != "MULTIEDIT" && kind != "ICON")
            return false;
        if (!(in >> item.m_id) || !ReadRect(in, item.m_rect) || !ReadQuoted(in, item.m_text))
            return false;
        out.m_items.push_back(item);
    }
    return header;
}

bool LoadDialogLayout(uint32_t id, ZQDialogLayout& out)
{
    ZQResourceData data = FindResourceData(EZQResourceKind::Dialog, id);
    if (!data.m_dataP)
        return false;
    // The string takes its length from m_size, not from a terminator. The id inside the text must
    // match the one asked for; on a mismatch out is already filled though the result is false.
    return ParseDialogLayout(std::string(reinterpret_cast<const char*>(data.m_dataP), data.m_size), out) &&
           out.m_id == id;
}

ZQDialogDriver SetDialogDriver(ZQDialogDriver driver)
{
    std::lock_guard<std::mutex> guard(s_DriverMutex);
    ZQDialogDriver previous = std::move(s_Driver);
    s_Driver = std::move(driver);
    return previous;
}

std::unique_ptr<IZQDialogHost> CreateRecordingDialogHost(CZQDialog& dialog)
{
    return std::make_unique<CZQRecordingDialogHost>(dialog);
}

int RecordedFocusItem(CZQDialog& dialog)
{
    auto* hostP = dynamic_cast<CZQRecordingDialogHost*>(dialog.Host());
    return hostP ? hostP->Focus() : 0;
}

CZQDialog::~CZQDialog()
{
    *m_SelfP = nullptr;
    m_HostP.reset();
}

bool CZQDialog::MakeHost()
{
    if (m_HostP)
        return true;
    if (!LoadDialogLayout(m_LayoutId, m_Layout))
        return false;
    // No host exists yet, so item calls made from OnLayoutLoaded have no effect; changes belong in
    // the layout itself.
    OnLayoutLoaded(m_Layout);
    m_HostP = GetUIBackend().CreateDialogHost(*this);
    return m_HostP != nullptr;
}

int CZQDialog::DoModal()
{
    if (!MakeHost())
        return -1;
    // The host runs OnInitDialog on the UI thread, where the dialog lives.
    int result = m_HostP->RunModal();
    // Without the host GetDlgItemText returns an empty text, so values have to be read while the
    // dialog runs, for instance in OnOK.
    m_HostP.reset();
    return result;
}

bool CZQDialog::Create()
{
    ZQ_ASSERT_UI_THREAD();
    if (!MakeHost())
        return false;
    OnInitDialog();
    return true;
}

bool CZQDialog::PostCommand(int id)
{
    // The queued work holds a weak pointer to the dialog's pointer instead of the dialog, so it
    // cannot keep the dialog alive or call a destroyed one. It also checks IsOpen, since a dialog
    // object may outlive its host.
    std::weak_ptr<CZQDialog*> self = m_SelfP;
    return PostToUIThread([self, id] {
        std::shared_ptr<CZQDialog*> alive = self.lock();
        if (alive && *alive && (*alive)->IsOpen())
            (*alive)->OnCommand(id);
    });
}

void CZQDialog::GotoDlgCtrl(int id)
{
    ZQ_ASSERT_UI_THREAD();
    if (m_HostP)
        m_HostP->FocusItem(id);
}

void CZQDialog::SetForegroundWindow()
{
    ZQ_ASSERT_UI_THREAD();
    if (m_HostP)
        m_HostP->BringToFront();
}

bool CZQDialog::IsForeground()
{
    ZQ_ASSERT_UI_THREAD();
    return m_HostP && m_HostP->IsForeground();
}

void CZQDialog::ShowWindow(int command)
{
    ZQ_ASSERT_UI_THREAD();
    if (m_HostP)
        m_HostP->ShowModeless(command != ZQ_SW_HIDE);
}

void CZQDialog::DestroyWindow()
{
    // Tested before the thread assertion, so a call on a dialog without a host does not trip it.
    if (!m_HostP)
        return;
    ZQ_ASSERT_UI_THREAD();
    m_HostP.reset();
}

void CZQDialog::EndDialog(int result)
{
    ZQ_ASSERT_UI_THREAD();
    if (m_HostP)
        m_HostP->End(result);
}

// An override that handles its own buttons has to pass other ids on to this one, or OK and Cancel
// no longer reach OnOK and OnCancel.
void CZQDialog::OnCommand(int id)
{
    if (id == ZQ_IDC_OK)
        OnOK();
    else if (id == ZQ_IDC_CANCEL)
        OnCancel();
}

void CZQDialog::SetDlgItemText(int id, const std::string& text)
{
    ZQ_ASSERT_UI_THREAD();
    if (m_HostP)
        m_HostP->SetItemText(id, text);
}

std::string CZQDialog::GetDlgItemText(int id)
{
    ZQ_ASSERT_UI_THREAD();
    return m_HostP ? m_HostP->GetItemText(id) : std::string();
}

void CZQDialog::CheckDlgButton(int id, bool checked)
{
    ZQ_ASSERT_UI_THREAD();
    if (m_HostP)
        m_HostP->SetCheck(id, checked);
}

bool CZQDialog::IsDlgButtonChecked(int id)
{
    ZQ_ASSERT_UI_THREAD();
    return m_HostP && m_HostP->GetCheck(id);
}

void CZQDialog::EnableDlgItem(int id, bool enable)
{
    ZQ_ASSERT_UI_THREAD();
    if (m_HostP)
        m_HostP->EnableItem(id, enable);
}

void CZQDialog::SetWindowText(const std::string& title)
{
    ZQ_ASSERT_UI_THREAD();
    if (m_HostP)
        m_HostP->SetTitle(title);
}

void CZQDialog::SetIcon(uint32_t iconId)
{
    ZQ_ASSERT_UI_THREAD();
    if (m_HostP)
        m_HostP->SetIcon(iconId);
}

void CZQDialog::MoveWindow(const ZQRect& screenRect)
{
    ZQ_ASSERT_UI_THREAD();
    if (m_HostP)
        m_HostP->Move(screenRect);
}

} // namespace zqplatform

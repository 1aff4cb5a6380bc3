// Stands in for CDialog and dialog templates: dialogs built from a layout resource, modal or modeless.
//
// Threads: DoModal may be called from any thread and blocks it until the dialog ends; the dialog itself
// lives on the UI thread (the GUI thread under wx), where OnInitDialog and every handler run. Create,
// ShowWindow, DestroyWindow and the item and window calls belong to the UI thread (debug builds assert
// it), called from the handlers or from work posted there. Another thread reaches an open dialog with
// PostCommand, which never waits.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/uitypes.h"

namespace zqplatform {

// Dialog answers and the standard button ids.
enum : int
{
    ZQ_IDC_OK = 1,
    ZQ_IDC_CANCEL = 2,
};

// One control of a layout: "STATIC", "BUTTON", "DEFBUTTON", "CHECKBOX", "GROUPBOX", "EDIT", "MULTIEDIT"
// or "ICON" (its text is the icon resource's number); id -1 for controls nobody addresses. Pixels,
// relative to the client area.
struct ZQDialogItem
{
    std::string m_kind;
    int m_id = -1;
    ZQRect m_rect;
    std::string m_text;
};

// A layout resource, one line a control:
//   DIALOG id x y w h modal|popup "title"
//   KIND id x y w h "text"        (\n and \" inside the text)
struct ZQDialogLayout
{
    uint32_t m_id = 0;
    ZQRect m_rect;
    bool m_popup = false;
    std::string m_title;
    std::vector<ZQDialogItem> m_items;
};

bool ParseDialogLayout(const std::string& text, ZQDialogLayout& out);
// The program's dialog resource of that id, parsed.
bool LoadDialogLayout(uint32_t id, ZQDialogLayout& out);

class CZQDialog;

// The system dialog behind one CZQDialog.
class IZQDialogHost
{
public:
    virtual ~IZQDialogHost() = default;
    // Shows the dialog and returns the EndDialog result once it ends.
    virtual int RunModal() = 0;
    virtual void ShowModeless(bool show) = 0;
    virtual void End(int result) = 0;
    virtual void SetItemText(int id, const std::string& text) = 0;
    virtual std::string GetItemText(int id) = 0;
    virtual void SetCheck(int id, bool checked) = 0;
    virtual bool GetCheck(int id) = 0;
    virtual void EnableItem(int id, bool enable) = 0;
    virtual void SetTitle(const std::string& title) = 0;
    virtual void SetIcon(uint32_t iconId) = 0;
    virtual void Move(const ZQRect& screenRect) = 0;
    // Gives the item the keyboard focus.
    virtual void FocusItem(int id) = 0;
    virtual void BringToFront() = 0;
    // The dialog is the active window of the desktop.
    virtual bool IsForeground() = 0;
};

class CZQDialog
{
public:
    explicit CZQDialog(uint32_t layoutId) : m_LayoutId(layoutId) {}
    virtual ~CZQDialog();
    CZQDialog(const CZQDialog&) = delete;
    CZQDialog& operator=(const CZQDialog&) = delete;

    // Runs the dialog: OnInitDialog, then the dialog until EndDialog, unless OnInitDialog already ended
    // it. The EndDialog result, or -1 when the layout or the window cannot be made.
    int DoModal();
    // A modeless dialog, hidden until shown.
    bool Create();
    void ShowWindow(int command);
    void DestroyWindow();
    void EndDialog(int result);

    // Returns whether the default item takes the focus; false when the dialog set it (GotoDlgCtrl).
    // Either way the dialog is shown, unless EndDialog was called here.
    virtual bool OnInitDialog() { return true; }
    // Called once the layout is loaded, before the window is made from it: a dialog may fit the
    // layout to texts it knows only at run time (items moved, the dialog grown).
    virtual void OnLayoutLoaded(ZQDialogLayout& layout) { (void)layout; }
    virtual void OnOK() { EndDialog(ZQ_IDC_OK); }
    virtual void OnCancel() { EndDialog(ZQ_IDC_CANCEL); }
    // A button of the layout was pressed: OK and Cancel go to their handlers.
    virtual void OnCommand(int id);
    // Queues OnCommand(id) for the UI thread, from any thread; dropped when the dialog has gone by then.
    bool PostCommand(int id);

    void SetDlgItemText(int id, const std::string& text);
    std::string GetDlgItemText(int id);
    void CheckDlgButton(int id, bool checked);
    bool IsDlgButtonChecked(int id);
    void EnableDlgItem(int id, bool enable);
    void SetWindowText(const std::string& title);
    void SetIcon(uint32_t iconId);
    void MoveWindow(const ZQRect& screenRect);
    void GotoDlgCtrl(int id);
    void SetForegroundWindow();
    bool IsForeground();

    const ZQDialogLayout& Layout() const { return m_Layout; }
    bool IsOpen() const { return m_HostP != nullptr; }
    IZQDialogHost* Host() const { return m_HostP.get(); }

private:
    bool MakeHost();

    uint32_t m_LayoutId;
    ZQDialogLayout m_Layout;
    std::unique_ptr<IZQDialogHost> m_HostP;
    // Cleared when the dialog goes, so a command posted to it is dropped; UI thread only.
    std::shared_ptr<CZQDialog*> m_SelfP = std::make_shared<CZQDialog*>(this);
};

// The recording backend's dialogs: texts and checks kept in memory; a modal run hands the dialog to the
// installed driver (a test), and a dialog the driver leaves open ends with Cancel. A dialog ended in
// OnInitDialog never reaches the driver.
using ZQDialogDriver = std::function<void(CZQDialog& dialog)>;
ZQDialogDriver SetDialogDriver(ZQDialogDriver driver);
std::unique_ptr<IZQDialogHost> CreateRecordingDialogHost(CZQDialog& dialog);
// The item a recording dialog gave the focus last (0 for none).
int RecordedFocusItem(CZQDialog& dialog);

} // namespace zqplatform

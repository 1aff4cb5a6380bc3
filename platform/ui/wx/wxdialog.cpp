// Dialogs from layout resources as wx dialogs: controls at their layout positions, buttons reported to
// the dialog object, modal runs on the GUI thread.
#include <wx/button.h>
#include <wx/dcclient.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/icon.h>
#include <wx/image.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/ui/dialog.h"
#include "platform/ui/resources.h"
#include "platform/ui/wx/wxprivate.h"
#include "platform/ui/wx/wxui.h"

namespace zqplatform {

namespace {

// An icon resource as a toolkit bitmap; not ok when it is missing.
wxBitmap IconBitmap(uint32_t iconId)
{
    // A resource that isn't found or doesn't decode gives a default wxBitmap, whose IsOk() is
    // false; SetIcon tests that before it touches the window.
    CZQImage image;
    ZQResourceData data = FindResourceData(EZQResourceKind::Icon, iconId);
    if (!data.m_dataP || !image.DecodeBmp(data.m_dataP, data.m_size))
        return wxBitmap();
    // The false leaves the new pixels uncleared, which is fine because the loops below write every
    // one of them.
    wxImage wx(image.Width(), image.Height(), false);
    for (int y = 0; y < image.Height(); ++y)
        for (int x = 0; x < image.Width(); ++x) {
            // COLORREF keeps red in its low byte, so 0x000000FF unpacks to 255, 0, 0; going
            // through the three macros keeps red and blue from being swapped.
            COLORREF c = image.GetPixel(x, y);
            wx.SetRGB(x, y, GetRValue(c), GetGValue(c), GetBValue(c));
        }
    return wxBitmap(wx, 24);
}

// Ties one wxDialog to one CZQDialog. Window work is passed to CallOnGuiThread as lambdas that
// capture locals by reference, so each must have finished before the method returns. User actions
// travel the other way, through OnCommand on the dialog object, which closes the window by calling
// End. The dialog is held by reference and must outlive the host.
class CZQWxDialogHost : public IZQDialogHost
{
public:
    explicit CZQWxDialogHost(CZQDialog& dialog) : m_Dialog(dialog)
    {
        CallOnGuiThread([&] {
            const ZQDialogLayout& layout = dialog.Layout();
            long style = layout.m_popup ? (wxBORDER_NONE | wxSTAY_ON_TOP) : (wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX);
            m_WindowP = new wxDialog(nullptr, wxID_ANY, wxString::FromUTF8(layout.m_title.c_str()), wxDefaultPosition,
                                     wxDefaultSize, style);
            // The client area gets the layout's size, because item positions count from its
            // corner: a 300x200 layout keeps all 300x200 for controls, whatever the frame adds.
            // Centring comes after, since it depends on the final size.
            m_WindowP->SetClientSize(layout.m_rect.Width(), layout.m_rect.Height());
            m_WindowP->CentreOnScreen();
            for (const ZQDialogItem& item : layout.m_items)
                AddItem(item);
            // Closing by the window manager or Escape is Cancel, as for the system's dialogs.
            m_WindowP->Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { m_Dialog.OnCommand(ZQ_IDC_CANCEL); });
            // The hook sees keys before the focused control does. Without Skip() for the others,
            // typing and tabbing would stop working.
            m_WindowP->Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& e) {
                if (e.GetKeyCode() == WXK_ESCAPE)
                    m_Dialog.OnCommand(ZQ_IDC_CANCEL);
                else
                    e.Skip();
            });
        });
    }
    ~CZQWxDialogHost() override
    {
        CallOnGuiThread([this] {
            // Destroy() lets the toolkit delete the window once it is done with pending events.
            // The controls are its children and go with it, so the pointers in m_Items and
            // m_Windows are never deleted here.
            if (m_WindowP)
                m_WindowP->Destroy();
            m_WindowP = nullptr;
        });
    }

    int RunModal() override
    {
        int result = ZQ_IDC_CANCEL;
        if (!CallOnGuiThread([&] {
                // An EndDialog from OnInitDialog is kept: the dialog then never shows.
                m_Ended = false;
                // State is reset before OnInitDialog, which may already call End. If it calls
                // End(7), m_Result is 7 and m_Ended is true, ShowModal is skipped and 7 is
                // returned.
                m_Result = ZQ_IDC_CANCEL;
                // Set ahead of OnInitDialog so that an early End doesn't take the modeless branch
                // and hide the window.
                m_Modal = true;
                m_Dialog.OnInitDialog();
                if (!m_Ended)
                    m_WindowP->ShowModal();
                m_Modal = false;
                // m_Result is read instead of ShowModal's return value, as it also holds the
                // result when the modal loop never ran.
                result = m_Result;
            }))
            return ZQ_IDC_CANCEL;
        return result;
    }
    void ShowModeless(bool show) override
    {
        CallOnGuiThread([&] { m_WindowP->Show(show); });
    }
    void End(int result) override
    {
        CallOnGuiThread([&] {
            m_Result = result;
            m_Ended = true;
            // Three cases: a running modal loop is ended; a modeless dialog is hidden and can be
            // shown again; during OnInitDialog of a modal run neither applies, and the stored
            // result and flag are all RunModal needs.
            if (m_Modal && m_WindowP->IsModal())
                m_WindowP->EndModal(result);
            else if (!m_Modal)
                m_WindowP->Hide();
        });
    }
    void SetItemText(int id, const std::string& text) override
    {
        CallOnGuiThread([&] {
            if (wxWindow* w = Item(id))
                w->SetLabel(wxString::FromUTF8(text.c_str()));
            // An edit box's content is separate from its label. ChangeValue replaces it without
            // sending a text event, unlike SetValue.
            if (auto* edit = dynamic_cast<wxTextCtrl*>(Item(id)))
                edit->ChangeValue(wxString::FromUTF8(text.c_str()));
        });
    }
    std::string GetItemText(int id) override
    {
        std::string text;
        CallOnGuiThread([&] {
            // The edit box is tried first, since its label is not what the user typed. An unknown
            // id leaves the text empty.
            if (auto* edit = dynamic_cast<wxTextCtrl*>(Item(id)))
                text = edit->GetValue().utf8_string();
            else if (wxWindow* w = Item(id))
                text = w->GetLabel().utf8_string();
        });
        return text;
    }
    void SetCheck(int id, bool checked) override
    {
        CallOnGuiThread([&] {
            // The cast gives null for an unknown id as well as for an item of another kind, so
            // both are ignored.
            if (auto* box = dynamic_cast<wxCheckBox*>(Item(id)))
                box->SetValue(checked);
        });
    }
    bool GetCheck(int id) override
    {
        bool checked = false;
        CallOnGuiThread([&] {
            if (auto* box = dynamic_cast<wxCheckBox*>(Item(id)))
                checked = box->GetValue();
        });
        return checked;
    }
    void EnableItem(int id, bool enable) override
    {
        CallOnGuiThread([&] {
            if (wxWindow* w = Item(id))
                w->Enable(enable);
        });
    }
    void SetTitle(const std::string& title) override
    {
        CallOnGuiThread([&] { m_WindowP->SetTitle(wxString::FromUTF8(title.c_str())); });
    }
    void SetIcon(uint32_t iconId) override
    {
        CallOnGuiThread([&] {
            wxBitmap bitmap = IconBitmap(iconId);
            // A missing icon leaves the window's present one in place.
            if (!bitmap.IsOk())
                return;
            wxIcon icon;
            icon.CopyFromBitmap(bitmap);
            m_WindowP->SetIcon(icon);
        });
    }
    void Move(const ZQRect& r) override
    {
        CallOnGuiThread([&] {
            // The position is that of the outer frame but the size is that of the client area, so
            // a dialog with a caption covers more than r.
            m_WindowP->SetPosition(wxPoint(r.left, r.top));
            m_WindowP->SetClientSize(r.Width(), r.Height());
        });
    }

    void FocusItem(int id) override
    {
        CallOnGuiThread([&] {
            if (wxWindow* w = Item(id))
                w->SetFocus();
        });
    }
    void BringToFront() override
    {
        CallOnGuiThread([&] {
            m_WindowP->Raise();
            m_WindowP->SetFocus();
        });
    }
    bool IsForeground() override
    {
        bool active = false;
        CallOnGuiThread([&] { active = m_WindowP->IsActive(); });
        return active;
    }

    // Where the toolkit's items need more room than the layout gives them, or sit on each other, or
    // could not be set up as the layout asks.
    std::vector<std::string> LayoutFaults()
    {
        std::vector<std::string> faults;
        CallOnGuiThread([&] {
            // Starting from a copy of the faults found at creation keeps repeated calls from
            // piling up results.
            faults = m_Faults;
            const std::vector<ZQDialogItem>& items = m_Dialog.Layout().m_items;
            for (size_t i = 0; i < items.size() && i < m_Windows.size(); ++i) {
                const ZQDialogItem& item = items[i];
                wxSize need = m_Windows[i]->GetBestSize();
                // A wrapped text must fit its height; a button's or check box's label its width (their
                // frames shrink to the height they are given without cutting the label).
                bool label = item.m_kind == "BUTTON" || item.m_kind == "DEFBUTTON" || item.m_kind == "CHECKBOX";
                // For example, a button 75 wide whose label needs 90 is reported, while one that
                // is merely too low is not.
                if ((item.m_kind == "STATIC" && need.y > item.m_rect.Height()) || (label && need.x > item.m_rect.Width()))
                    faults.push_back(Describe(item) + " needs " + std::to_string(need.x) + "x" + std::to_string(need.y));
                // Starting at i + 1 reports each overlapping pair once. The layout's rectangles
                // are compared, not the windows' current ones.
                for (size_t j = i + 1; j < items.size(); ++j) {
                    const ZQDialogItem& other = items[j];
                    if (item.m_kind == "GROUPBOX" || other.m_kind == "GROUPBOX")
                        continue; // a frame around others
                    if (!item.m_rect.Intersect(other.m_rect).IsEmpty())
                        faults.push_back(Describe(item) + " overlaps " + Describe(other));
                }
            }
            // Wrapped texts measured at their width: the lines they take.
            for (size_t i = 0; i < items.size() && i < m_Windows.size(); ++i) {
                auto* labelP = dynamic_cast<wxStaticText*>(m_Windows[i]);
                if (!labelP)
                    continue;
                wxClientDC dc(labelP);
                dc.SetFont(labelP->GetFont());
                int lineHeight = dc.GetCharHeight();
                // Wrap() in AddItem put line breaks into the label, so counting them gives the
                // lines shown. Two breaks at a line height of 17 make 3 lines, 51 in all, too many
                // for a height of 40.
                int lines = static_cast<int>(labelP->GetLabel().Freq('\n')) + 1;
                if (lines * lineHeight > items[i].m_rect.Height())
                    faults.push_back(Describe(items[i]) + " takes " + std::to_string(lines) + " lines of " +
                                     std::to_string(lineHeight));
            }
        });
        return faults;
    }

private:
    static std::string Describe(const ZQDialogItem& item)
    {
        return item.m_kind + " " + std::to_string(item.m_id) + " \"" + item.m_text.substr(0, 24) + "\"";
    }

    wxWindow* Item(int id)
    {
        // find() is used because operator[] would add a null entry for each unknown id.
        auto it = m_Items.find(id);
        return it == m_Items.end() ? nullptr : it->second;
    }

    void AddItem(const ZQDialogItem& item)
    {
        wxPoint at(item.m_rect.left, item.m_rect.top);
        wxSize size(item.m_rect.Width(), item.m_rect.Height());
        wxString text = wxString::FromUTF8(item.m_text.c_str());
        wxWindow* windowP = nullptr;
        if (item.m_kind == "STATIC") {
            auto* label = new wxStaticText(m_WindowP, wxID_ANY, text, at, size);
            // Breaks the text at the item's width; LayoutFaults later counts these breaks.
            label->Wrap(size.x);
            windowP = label;
        } else if (item.m_kind == "GROUPBOX") {
            windowP = new wxStaticBox(m_WindowP, wxID_ANY, text, at, size);
        } else if (item.m_kind == "CHECKBOX") {
            windowP = new wxCheckBox(m_WindowP, wxID_ANY, text, at, size);
        } else if (item.m_kind == "ICON") {
            // An icon item carries its resource id as decimal text: "101" loads icon 101, and text
            // that is no number gives 0.
            windowP = new wxStaticBitmap(m_WindowP, wxID_ANY, IconBitmap(static_cast<uint32_t>(std::atoi(item.m_text.c_str()))),
                                         at, size);
        } else if (item.m_kind == "EDIT" || item.m_kind == "MULTIEDIT") {
            long style = item.m_kind == "MULTIEDIT" ? (wxTE_MULTILINE | wxVSCROLL) : 0;
            auto* box = new wxTextCtrl(m_WindowP, wxID_ANY, text, at, size, style);
            // A failure here is only recorded for LayoutFaults; the box is still created and
            // usable.
            if (item.m_kind == "MULTIEDIT" && !HoldWrappedTextAtLeft(box))
                m_Faults.push_back("the multi-line box's text view could not be reached");
            windowP = box;
        } else {
            // Every kind not named above becomes a button. The id is copied into the handler,
            // which runs long after this call's item reference is gone.
            auto* button = new wxButton(m_WindowP, wxID_ANY, text, at, size);
            int id = item.m_id;
            button->Bind(wxEVT_BUTTON, [this, id](wxCommandEvent&) { m_Dialog.OnCommand(id); });
            if (item.m_kind == "DEFBUTTON") {
                button->SetDefault();
                button->SetFocus();
            }
            windowP = button;
        }
        // Items with id -1 can't be reached by id. If an id occurs twice, the later item is the
        // one found.
        if (item.m_id != -1)
            m_Items[item.m_id] = windowP;
        // One entry for each item, those with id -1 included, so that m_Windows[i] belongs to the
        // layout's item i; LayoutFaults relies on this.
        m_Windows.push_back(windowP);
    }

    CZQDialog& m_Dialog;
    wxDialog* m_WindowP = nullptr;
    std::map<int, wxWindow*> m_Items;
    std::vector<wxWindow*> m_Windows; // in the layout's order
    std::vector<std::string> m_Faults; // found while the items were made
    // True for the whole of RunModal, OnInitDialog included, and so wider than the window's own
    // IsModal().
    bool m_Modal = false;
    bool m_Ended = false;
    int m_Result = ZQ_IDC_CANCEL;
};

} // namespace

std::vector<std::string> DialogLayoutFaults(CZQDialog& dialog)
{
    // A dialog without a host and one with a host of another class both give null here, and get
    // the same single message.
    auto* hostP = dynamic_cast<CZQWxDialogHost*>(dialog.Host());
    return hostP ? hostP->LayoutFaults() : std::vector<std::string>{"the dialog is not open"};
}

std::unique_ptr<IZQDialogHost> CreateWxDialogHost(CZQDialog& dialog)
{
    // Without a GUI thread there is nothing to create windows on, so callers must be ready for
    // null.
    if (!IsGuiThreadRunning())
        return nullptr;
    return std::make_unique<CZQWxDialogHost>(dialog);
}

} // namespace zqplatform

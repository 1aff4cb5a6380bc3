// Message boxes on the GUI thread. Asked from another thread, the box is modeless (the main window keeps
// running) and the asking thread waits for its answer; asked on the GUI thread, it is modal.
#include <wx/artprov.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include <algorithm>
#include <future>
#include <memory>
#include <set>
#include <mutex>
#include <vector>

#include "platform/messagebox/messagebox.h"
#include "platform/ui/dc.h"
#include "platform/ui/wx/wxprivate.h"
#include "platform/ui/wx/wxui.h"

namespace zqplatform {

namespace {

// Shows message boxes and brings each answer back to whoever asked. A call on the GUI thread runs
// a modal dialog and reads its result; a call from another thread queues a request, posts a
// modeless dialog that shares it, and polls the request's future. Button, key, close event and
// shutdown all end a dialog through one function, which picks the way out for modal or modeless.
// Two shutdown functions settle what is left: one ends the open dialogs, the other answers the
// listed requests.
struct SBoxRequest
{
    std::mutex m_Mutex;
    bool m_Answered = false;
    std::promise<int> m_Answer;
    unsigned m_Type = 0;

    // The first answer wins and later ones are dropped. The dialog, the waiting thread and the
    // shutdown can all get here for one request, and a second set_value on the promise would
    // throw.
    void Answer(int answer)
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        if (m_Answered)
            return;
        m_Answered = true;
        m_Answer.set_value(answer);
    }
};

std::mutex s_PendingMutex;
std::vector<std::shared_ptr<SBoxRequest>> s_Pending;

const char* ButtonLabel(int answer)
{
    switch (answer) {
    case ZQ_IDCANCEL: return "Cancel";
    case ZQ_IDRETRY: return "&Retry";
    case ZQ_IDYES: return "&Yes";
    case ZQ_IDNO: return "&No";
    default: return "OK";
    }
}

class CZQBoxDialog;
std::set<CZQBoxDialog*> s_OpenBoxes; // GUI thread only

class CZQBoxDialog : public wxDialog
{
public:
    CZQBoxDialog(const char* caption, const char* text, unsigned type, std::shared_ptr<SBoxRequest> request)
        : wxDialog(nullptr, wxID_ANY, wxString::FromUTF8(ShownText(caption, false)), wxDefaultPosition, wxDefaultSize,
                   wxCAPTION | wxSTAY_ON_TOP),
          m_Request(std::move(request)), m_Type(type)
    {
        auto* topP = new wxBoxSizer(wxHORIZONTAL);
        wxArtID art;
        switch (type & ZQ_MB_ICONMASK) {
        case ZQ_MB_ICONERROR: art = wxART_ERROR; break;
        case ZQ_MB_ICONQUESTION: art = wxART_QUESTION; break;
        case ZQ_MB_ICONEXCLAMATION: art = wxART_WARNING; break;
        case ZQ_MB_ICONINFORMATION: art = wxART_INFORMATION; break;
        default: break;
        }
        if (!art.empty())
            topP->Add(new wxStaticBitmap(this, wxID_ANY, wxArtProvider::GetBitmap(art, wxART_MESSAGE_BOX)), 0,
                      wxALL, 10);
        // The text reads as the windows show it everywhere, broken into lines no wider than half
        // the screen: a long word (a name) is cut between characters, so the whole text shows.
        auto* textP = new wxStaticText(this, wxID_ANY, wxString());
        // Half the screen, but at least 240 pixels: a 1920 wide screen gives 960, a 400 wide one
        // gives 240 and not 200.
        const int widest = std::max(wxGetDisplaySize().GetWidth() / 2, 240);
        std::string lines;
        // Widths are measured on the control that will show the text, so the breaks fit its font.
        for (const std::string& line : WrapLines(
                 ShownText(text, true),
                 [textP](const std::string& part) { return textP->GetTextExtent(wxString::FromUTF8(part)).GetWidth(); },
                 widest))
            lines += (lines.empty() ? "" : "\n") + line;
        textP->SetLabelText(wxString::FromUTF8(lines));
        topP->Add(textP, 1, wxALL, 10);

        auto* buttonsP = new wxBoxSizer(wxHORIZONTAL);
        int answers[3];
        int count = MessageBoxButtons(type, answers);
        m_DefaultAnswer = DefaultMessageBoxAnswer(type);
        for (int i = 0; i < count; ++i) {
            int answer = answers[i];
            // The window id carries the answer, offset by kButtonBase; the key handler below
            // subtracts it again to learn which button has the focus.
            auto* buttonP = new wxButton(this, kButtonBase + answer, ButtonLabel(answer));
            buttonP->Bind(wxEVT_BUTTON, [this, answer](wxCommandEvent&) { Finish(answer); });
            buttonsP->Add(buttonP, 0, wxALL, 5);
            if (answer == m_DefaultAnswer) {
                buttonP->SetDefault();
                buttonP->SetFocus();
            }
        }
        auto* mainP = new wxBoxSizer(wxVERTICAL);
        mainP->Add(topP, 1, wxEXPAND);
        mainP->Add(buttonsP, 0, wxALIGN_CENTER | wxBOTTOM, 5);
        SetSizerAndFit(mainP);
        CentreOnScreen();
        s_OpenBoxes.insert(this);
        Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { Finish(SafeMessageBoxAnswer(m_Type)); });
        // The hook sees keys before the focused control does. Those it doesn't handle must be
        // skipped on, or Tab and Space would no longer work the buttons.
        Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& e) {
            int key = e.GetKeyCode();
            if (key == WXK_ESCAPE) {
                Finish(SafeMessageBoxAnswer(m_Type));
            } else if (key == WXK_RETURN || key == WXK_NUMPAD_ENTER) {
                // Enter presses the focused button, the default one until the player moves.
                wxWindow* focusP = wxWindow::FindFocus();
                // With no focus, or focus outside this dialog, id is 0, which fails the range
                // check below and so gives the default answer.
                int id = focusP && focusP->GetParent() == this ? focusP->GetId() - kButtonBase : 0;
                Finish(id >= ZQ_IDOK && id <= ZQ_IDNO ? id : m_DefaultAnswer);
            } else {
                e.Skip();
            }
        });
    }

    // Stays 0 until Finish runs; WxMessageBox reads 0 as "no answer given".
    int m_Result = 0;

    // Ends a box still open when the interface shuts down.
    void Abandon() { Finish(SafeMessageBoxAnswer(m_Type)); }

private:
    static constexpr int kButtonBase = wxID_HIGHEST + 100;

    // Common end of both kinds of box. A modal one lives on WxMessageBox's stack, so it only
    // leaves its loop and must not reach Destroy. A modeless one was made with new: it hands its
    // answer to the waiting thread, then has the toolkit delete it.
    void Finish(int answer)
    {
        s_OpenBoxes.erase(this);
        m_Result = answer;
        if (IsModal()) {
            EndModal(answer);
            return;
        }
        if (m_Request)
            m_Request->Answer(answer);
        Destroy();
    }

    // Null for a modal box, whose answer travels through m_Result instead.
    std::shared_ptr<SBoxRequest> m_Request;
    unsigned m_Type;
    int m_DefaultAnswer = ZQ_IDOK;
};


// Does nothing when AnswerPendingBoxes has already taken the request off the list.
void Forget(const std::shared_ptr<SBoxRequest>& request)
{
    std::lock_guard<std::mutex> guard(s_PendingMutex);
    std::erase(s_Pending, request);
}

} // namespace

int WxMessageBox(const char* caption, const char* text, unsigned type)
{
    if (IsGuiThread()) {
        CZQBoxDialog dialog(caption, text, type, nullptr);
        dialog.ShowModal();
        return dialog.m_Result ? dialog.m_Result : SafeMessageBoxAnswer(type);
    }
    auto request = std::make_shared<SBoxRequest>();
    request->m_Type = type;
    std::future<int> answer = request->m_Answer.get_future();
    {
        std::lock_guard<std::mutex> guard(s_PendingMutex);
        // Listed before the post, so a shutdown that comes in between still finds the request and
        // answers it.
        s_Pending.push_back(request);
    }
    std::string captionCopy = caption, textCopy = text;
    // A refused post means no dialog will ever answer, so the request is answered here and the
    // wait below ends at once.
    if (!PostToGuiThread([request, captionCopy, textCopy, type] {
            (new CZQBoxDialog(captionCopy.c_str(), textCopy.c_str(), type, request))->Show();
        }))
        request->Answer(SafeMessageBoxAnswer(type));
    // The GUI may end before it shows the box; the answer is then the safe one.
    while (answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        // Checked after each 100 ms without an answer. Should the box be answered just before this
        // call, that answer stands and this one is ignored.
        if (!IsGuiThreadRunning())
            request->Answer(SafeMessageBoxAnswer(type));
    }
    Forget(request);
    return answer.get();
}

void CloseAllBoxes()
{
    // Works on a copy, because Abandon leads to Finish, which erases from s_OpenBoxes and would
    // invalidate an iterator over the set.
    std::vector<CZQBoxDialog*> open(s_OpenBoxes.begin(), s_OpenBoxes.end());
    s_OpenBoxes.clear();
    for (CZQBoxDialog* boxP : open)
        boxP->Abandon();
}

void AnswerPendingBoxes()
{
    std::vector<std::shared_ptr<SBoxRequest>> pending;
    {
        std::lock_guard<std::mutex> guard(s_PendingMutex);
        // The list is taken whole under the lock and answered after its release, so woken threads
        // can get the lock in Forget.
        pending.swap(s_Pending);
    }
    for (auto& request : pending)
        request->Answer(SafeMessageBoxAnswer(request->m_Type));
}

} // namespace zqplatform

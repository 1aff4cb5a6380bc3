/*
 * Types a help text out character by character in a small borderless-looking window that follows
 * the pointer. SetHelpText only stores the text as pending; UpdateHelpPopup, called with the
 * elapsed time, has TypingStep move characters from the pending text into the window text, resize,
 * show or hide, and reposition. It then asks the owner to hide the help when the focus or the
 * pointer has left the owner's frame. The pop-up's typing state is guarded by m_lock, while the
 * pop-up and owner pointers are plain statics set by StartHelpPopup and cleared by
 * ShutdownHelpPopup.
 */
#include "launcher/helppopup.h"

#include <algorithm>
#include <memory>

#include "launcher/launcherstrings.h"
#include "libzqbase/outputredir.h"
#include "platform/ui/dialog.h"

using namespace zqplatform;

namespace {

constexpr uint32_t kLayoutId = 263;
constexpr COLORREF kFill = RGB(40, 40, 40);
constexpr COLORREF kFrame = RGB(67, 84, 35);
constexpr COLORREF kTextColour = RGB(115, 149, 59);

// The pop-up and the window it explains; both null while there is no help.
std::unique_ptr<CPopup_HelpText> s_popupP;
CHelpOwner* s_ownerP = nullptr;

// Tests s_ownerP on each pass because the event handler may itself shut the help down, which
// clears it.
void TellOwner(int times)
{
    for (int i = 0; i < times && s_ownerP; ++i)
        s_ownerP->OnEvent(HELP_EVENT_TAKEFOCUS);
}

} // namespace

CPopup_HelpText::CPopup_HelpText() : m_font{"Lucida Sans Unicode", 16, 400}
{
}

bool CPopup_HelpText::Create()
{
    ZQDialogLayout layout;
    if (!LoadDialogLayout(kLayoutId, layout))
    {
        ZQ_LOG_ERROR(ZQCHANNEL_DEFAULT, ZQLOG_WARNING, "CPopup_HelpText::Create(): no layout %u\n", kLayoutId);
        return false;
    }
    if (!CZQFrameWnd::Create(layout.m_title, ZQRect::FromSize(0, 0, layout.m_rect.Width(), layout.m_rect.Height()),
                             ZQ_FRAME_TOPMOST | ZQ_FRAME_NOACTIVATE | ZQ_FRAME_NOTASKBAR))
        return false;
    ShowWindow(ZQ_SW_HIDE);
    std::lock_guard<std::mutex> guard(m_lock);
    m_restart = false;
    // A negative clock is the wait before typing: it must climb to zero before characters start to
    // fall due.
    m_typingClock = -kDelaySeconds;
    return true;
}

// True means the text was accepted, even if nothing changed. Repeating the text being typed leaves
// it running: with "He" shown and "lp" pending, "Help" matches and the clock is not reset. An
// empty text clears the window at the next step.
bool CPopup_HelpText::SetText(const std::string& text)
{
    if (!IsCreated() || !IsWindowEnabled())
        return false;
    std::lock_guard<std::mutex> guard(m_lock);
    if (GetWindowText() + m_pendingText != text)
    {
        m_pendingText = text;
        m_restart = true;
        m_typingClock = -kDelaySeconds;
    }
    return true;
}

std::string CPopup_HelpText::GetPendingText()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_pendingText;
}

bool CPopup_HelpText::IsIdle()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return !m_restart && m_pendingText.empty() && GetWindowText().empty();
}

// Gives the seconds until TypingStep has work: 0 for a restart, the rest of the wait or of the
// current character while typing, and -1 when nothing is due.
float CPopup_HelpText::GetNextStepDelay()
{
    // A shown text follows the pointer and hides when it leaves the window.
    constexpr float kFollowSeconds = 0.02f;
    std::lock_guard<std::mutex> guard(m_lock);
    if (!IsCreated())
        return -1;
    if (m_restart)
        return 0;
    if (!m_pendingText.empty())
        return m_typingClock < 0 ? -m_typingClock : std::max(kCharSeconds - m_typingClock, 0.0f);
    return GetWindowText().empty() ? -1 : kFollowSeconds;
}

// Fits the window to its widest line and the sum of the line heights, keeping the top left corner.
// "ab\n" counts as two lines, the second measured with a space.
void CPopup_HelpText::ResizeToText()
{
    IZQUIBackend& ui = GetUIBackend();
    const std::string& text = GetWindowText();
    int widest = 0, height = 0;
    size_t start = 0;
    while (true)
    {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        ZQSize size = ui.MeasureText(m_font, line);
        // An empty line still takes a line's height.
        if (line.empty())
            size.cy = std::max(size.cy, ui.MeasureText(m_font, " ").cy);
        widest = std::max(widest, size.cx);
        height += size.cy;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    ZQRect r = GetWindowRect();
    MoveWindow(ZQRect::FromSize(r.left, r.top, widest + 3 + 8, height + 2), false);
}

// Each clearing, typed character and move counts as one change, and the owner gets one event for
// each.
void CPopup_HelpText::TypingStep(float dt)
{
    int changes = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!IsCreated())
            return;
        if (m_restart)
        {
            if (!GetWindowText().empty())
            {
                SetWindowText("");
                ResizeToText();
                Invalidate();
                ++changes;
            }
            m_restart = false;
        }
        if (!m_pendingText.empty())
        {
            m_typingClock += dt;
            // Only whole characters are typed and the remainder stays on the clock: at 2.5 times
            // kCharSeconds two characters appear and half an interval carries over, so uneven
            // frames don't alter the speed.
            int n = m_typingClock > 0 ? static_cast<int>(m_typingClock / kCharSeconds) : 0;
            m_typingClock -= static_cast<float>(n) * kCharSeconds;
            for (int i = 0; i < n && !m_pendingText.empty(); ++i)
            {
                SetWindowText(GetWindowText() + m_pendingText.front());
                m_pendingText.erase(0, 1);
                ResizeToText();
                Invalidate();
                ++changes;
            }
        }
        bool shown = !GetWindowText().empty();
        if (shown != IsWindowVisible())
            ShowWindow(shown ? ZQ_SW_SHOW : ZQ_SW_HIDE);
        if (shown)
        {
            ZQPoint pointer = GetCursorPos();
            ZQRect r = GetWindowRect();
            ZQPoint corner{pointer.x + kPointerOffset, pointer.y - kPointerOffset};
            if (r.left != corner.x || r.top != corner.y)
            {
                MoveWindow(ZQRect::FromSize(corner.x, corner.y, r.Width(), r.Height()), true);
                Invalidate();
                ++changes;
            }
        }
    }
    // Called after the lock is released: std::mutex is not recursive, so an owner that sets a new
    // text from its event would otherwise lock it twice.
    TellOwner(changes);
}

void CPopup_HelpText::OnPaint(CZQDC& dc)
{
    ZQRect client = GetClientRect();
    dc.FillSolidRect(client, kFill);
    dc.FillSolidRect(ZQRect{client.left, client.top, client.right, client.top + 1}, kFrame);
    dc.FillSolidRect(ZQRect{client.left, client.bottom - 1, client.right, client.bottom}, kFrame);
    dc.FillSolidRect(ZQRect{client.left, client.top, client.left + 1, client.bottom}, kFrame);
    dc.FillSolidRect(ZQRect{client.right - 1, client.top, client.right, client.bottom}, kFrame);
    ZQRect text{client.left + 4, client.top + 1, client.right - 8, client.bottom - 2};
    // The black copy, one pixel right and down, goes first so that the coloured text lies over its
    // shadow.
    dc.DrawText(GetWindowText(), text.Offset(1, 1), RGB(0, 0, 0), m_font);
    dc.DrawText(GetWindowText(), text, kTextColour, m_font);
}

// ---- The process's help --------------------------------------------------------------------------

bool StartHelpPopup(CHelpOwner* ownerP)
{
    // Any earlier pop-up goes first. If the new one can't be made, the owner stays set, the result
    // is still true and SetHelpText returns false.
    ShutdownHelpPopup();
    s_ownerP = ownerP;
    auto popupP = std::make_unique<CPopup_HelpText>();
    if (!popupP->Create())
        ZQ_LOG_ERROR(ZQCHANNEL_DEFAULT, ZQLOG_WARNING, "StartHelpPopup(): the help pop-up could not be made\n");
    else
        s_popupP = std::move(popupP);
    return true;
}

// An unknown id leaves the present help untouched.
bool ShowHelpString(uint32_t id)
{
    if (!HasLauncherString(id))
        return false;
    return SetHelpText(LoadLauncherString(id));
}

bool SetHelpText(const std::string& text)
{
    return s_popupP && s_popupP->SetText(text);
}

void HideHelpOfOwner()
{
    if (s_ownerP)
        s_ownerP->HideHelp();
}

void UpdateHelpPopup(float dt)
{
    if (!s_popupP)
        return;
    // The owner's event may end the help inside this call. That clears s_ownerP, which is tested
    // below before s_popupP is used again.
    if (s_popupP->IsWindowEnabled())
        s_popupP->TypingStep(dt);
    // Asking the window system for the pointer every frame is only worth it while there is help.
    if (!s_ownerP || s_popupP->IsIdle())
        return;
    CZQFrameWnd* frameP = s_ownerP->GetHelpFrame();
    if (!frameP || (!frameP->IsForeground() && !s_popupP->IsForeground()))
    {
        s_ownerP->HideHelp();
        // HideHelp may have ended the help or changed the frame, so both are fetched again.
        frameP = s_ownerP ? s_ownerP->GetHelpFrame() : nullptr;
    }
    if (s_ownerP && frameP && !frameP->GetWindowRect().Contains(frameP->GetCursorPos()))
        s_ownerP->HideHelp();
}

float GetHelpPopupDelay()
{
    if (!s_popupP || !s_popupP->IsWindowEnabled())
        return -1;
    return s_popupP->GetNextStepDelay();
}

void ShutdownHelpPopup()
{
    s_ownerP = nullptr;
    if (!s_popupP)
        return;
    // Emptying s_popupP before the window is destroyed means that calls made during the
    // destruction find no pop-up.
    std::unique_ptr<CPopup_HelpText> popupP = std::move(s_popupP);
    popupP->DestroyWindow();
}

// The pointer stays owned here and is valid only until ShutdownHelpPopup.
CPopup_HelpText* GetHelpPopup()
{
    return s_popupP.get();
}

CHelpOwner* GetHelpOwner()
{
    return s_ownerP;
}

// Stands in for CWnd/CFrameWnd: a top-level frame and window-less child controls that the frame paints
// over its background and routes input to.
//
// Threads: every member of these classes is called on the UI thread alone (the GUI thread under wx),
// and every handler runs there. A worker hands a change over with PostToUIThread and goes on; it never
// waits for the UI thread while holding a lock the UI thread may want. Debug builds assert the rule.
// Constructing a window object, and destroying one that is not created, may happen on any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/dc.h"
#include "platform/ui/uibackend.h"
#include "platform/ui/uitypes.h"

namespace zqplatform {

// Win32 character and key codes the windows receive.
enum : unsigned
{
    ZQ_VK_BACK = 8,
    ZQ_VK_TAB = 9,
    ZQ_VK_RETURN = 13,
    ZQ_VK_PASTE = 22, // Ctrl+V as a character
    ZQ_VK_ESCAPE = 27,
    ZQ_VK_LEFT = 37,
    ZQ_VK_UP = 38,
    ZQ_VK_RIGHT = 39,
    ZQ_VK_DOWN = 40,
    ZQ_VK_DELETE = 46,
    ZQ_VK_F5 = 116,
};

enum class EZQMouse
{
    Move,
    LButtonDown,
    LButtonUp,
    LButtonDblClk,
};

// Frame styles.
enum : unsigned
{
    ZQ_FRAME_TOPMOST = 1,    // above every window that is not topmost
    ZQ_FRAME_NOACTIVATE = 2, // showing or clicking it leaves the keyboard where it was
    ZQ_FRAME_NOTASKBAR = 4,  // no entry in the task bar
};

class CZQFrameWnd;

class CZQWnd
{
public:
    CZQWnd() = default;
    virtual ~CZQWnd();
    CZQWnd(const CZQWnd&) = delete;
    CZQWnd& operator=(const CZQWnd&) = delete;

    // A child at rect (the parent's client coordinates), on top of its siblings, visible and enabled.
    bool CreateChild(CZQWnd* parentP, const ZQRect& rect, const std::string& text);
    virtual void DestroyWindow();
    bool IsCreated() const { return m_Created; }

    CZQWnd* GetParent() const { return m_ParentP; }
    CZQFrameWnd* GetFrame();
    const std::vector<CZQWnd*>& Children() const { return m_Children; }

    virtual void ShowWindow(int command);
    // Visible itself and every parent up to the frame.
    bool IsWindowVisible() const;
    void EnableWindow(bool enable);
    bool IsWindowEnabled() const { return m_Enabled; }
    void SetWindowText(const std::string& text)
    {
        ZQ_ASSERT_UI_THREAD();
        m_Text = text;
    }
    const std::string& GetWindowText() const { return m_Text; }

    // In the parent's client coordinates (a frame: the screen).
    ZQRect GetWindowRect() const { return m_Rect; }
    ZQRect GetClientRect() const { return ZQRect{0, 0, m_Rect.Width(), m_Rect.Height()}; }
    virtual void MoveWindow(const ZQRect& rect, bool repaint = true);
    // A point of this window's client area in the frame's client area.
    ZQPoint ClientToFrame(ZQPoint p) const;
    void BringWindowToTop();

    // Asks the frame to paint this window's area again (a frame: its whole client area), or r of it
    // (this window's client coordinates). The frame composes the background and every window over
    // the area, so whether the background is erased only matters to the caller's intent.
    void Invalidate(bool erase = true);
    void Invalidate(const ZQRect& r);
    // Paints what is invalid now.
    void UpdateWindow();
    void SetCapture();
    void ReleaseCapture();
    bool HasCapture() const;
    void SetFocus();

    // Handlers, in this window's client coordinates.
    virtual void OnPaint(CZQDC& dc) { (void)dc; }
    virtual void OnMouseMove(ZQPoint p) { (void)p; }
    virtual void OnLButtonDown(ZQPoint p) { (void)p; }
    virtual void OnLButtonUp(ZQPoint p) { (void)p; }
    virtual void OnLButtonDblClk(ZQPoint p) { OnLButtonDown(p); }
    virtual void OnChar(unsigned code) { (void)code; }
    virtual void OnKeyDown(unsigned code) { (void)code; }
    virtual void OnCaptureLost() {}
    // The wheel turned over the window: delta is 120 a notch, positive away from the player. The
    // default hands it to the parent.
    virtual void OnMouseWheel(int delta)
    {
        if (m_ParentP)
            m_ParentP->OnMouseWheel(delta);
    }
    // Whether a point inside the rectangle belongs to the window.
    virtual bool HitTest(ZQPoint p) const { return GetClientRect().Contains(p); }

protected:
    friend class CZQFrameWnd;
    void PaintTree(CZQDC& dc, ZQPoint frameOrigin);
    CZQWnd* ChildAt(ZQPoint p);

    bool m_Created = false;
    bool m_Visible = false;
    bool m_Enabled = true;
    std::string m_Text;
    ZQRect m_Rect;
    CZQWnd* m_ParentP = nullptr;
    std::vector<CZQWnd*> m_Children; // bottom to top
};

class CZQFrameWnd : public CZQWnd
{
public:
    ~CZQFrameWnd() override;

    // A borderless top-level window at rect (screen coordinates), hidden until shown; style is a
    // combination of ZQ_FRAME_ flags.
    bool Create(const std::string& title, const ZQRect& screenRect, unsigned style = 0);
    unsigned GetStyle() const { return m_Style; }
    void DestroyWindow() override;

    void ShowWindow(int command) override;
    bool IsIconic() const;
    void MoveWindow(const ZQRect& screenRect, bool repaint = true) override;
    // Brings the window to the front and gives it the keyboard.
    void SetForegroundWindow();
    bool IsForeground() const;
    void SetIcon(uint32_t iconId);
    void SetCursor(EZQCursor cursor);
    ZQPoint GetCursorPos() const;
    IZQFrameHost* Host() const { return m_HostP.get(); }

    // The frame's own look, before its children: the background.
    virtual void OnEraseBkgnd(CZQDC& dc) { (void)dc; }
    // The window manager asks the window to close (its close button, Alt+F4). The default destroys
    // the window; a program that decides itself overrides it.
    virtual void OnClose() { DestroyWindow(); }
    // The window became the active one of the desktop, or stopped being it.
    virtual void OnActivate(bool active) { (void)active; }

    // Called by the host: paint everything, and input in client coordinates.
    void Paint(CZQDC& dc);
    void DispatchMouse(EZQMouse kind, ZQPoint p);
    void DispatchChar(unsigned code);
    void DispatchKeyDown(unsigned code);
    // The host lost its mouse capture (another window took it).
    void DispatchCaptureLost();
    void DispatchWheel(ZQPoint p, int delta);
    void DispatchClose();
    void DispatchActivate(bool active);

    // Moves the window with the pointer until the left button comes up: the
    // window follows every change of the cursor's screen position.
    void BeginMoveDrag();
    bool IsMoveDragging() const { return m_Dragging; }

    CZQWnd* GetCaptureWnd() const { return m_CaptureP; }
    CZQWnd* GetFocusWnd() const { return m_FocusP; }

private:
    friend class CZQWnd;
    void Forget(CZQWnd* wndP);

    std::unique_ptr<IZQFrameHost> m_HostP;
    CZQWnd* m_CaptureP = nullptr;
    CZQWnd* m_FocusP = nullptr;
    unsigned m_Style = 0;
    bool m_Dragging = false;
    ZQPoint m_DragCursor;
    ZQRect m_DragRect;
};

// A system child window of a frame, at a rectangle of its client area and above its painting, for
// content another library draws into (an embedded browser). Gone with the object or the frame.
class CZQNativeArea
{
public:
    CZQNativeArea() = default;
    ~CZQNativeArea() { Destroy(); }
    CZQNativeArea(const CZQNativeArea&) = delete;
    CZQNativeArea& operator=(const CZQNativeArea&) = delete;

    // background: what shows where the content has not drawn (yet).
    bool Create(CZQFrameWnd& frame, const ZQRect& clientRect, COLORREF background);
    void Move(const ZQRect& clientRect);
    void Show(bool show);
    // Kept drawn while nothing of it shows (see IZQFrameHost::ConcealNativeChild).
    void Conceal(bool concealed);
    void Destroy();
    // The system's handle of the child (under wx the toolkit's widget); 0 when there is none.
    uintptr_t GetNativeHandle() const { return m_Handle; }
    ZQRect GetRect() const { return m_Rect; }

private:
    CZQFrameWnd* m_FrameP = nullptr;
    uintptr_t m_Handle = 0;
    ZQRect m_Rect;
};

} // namespace zqplatform

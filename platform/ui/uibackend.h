// Stands in for the window system under the windows: a frame host per top-level window, text metrics,
// the screen, the keyboard state and the clipboard. Two backends: wx (programs and window tests) and a
// recording one for headless tests.
#pragma once

#include <cassert>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/dc.h"
#include "platform/ui/image.h"
#include "platform/ui/uitypes.h"

namespace zqplatform {

// ShowWindow commands.
enum : int
{
    ZQ_SW_HIDE = 0,
    ZQ_SW_SHOWNORMAL = 1,
    ZQ_SW_SHOW = 5,
    ZQ_SW_MINIMIZE = 6,
    ZQ_SW_RESTORE = 9,
};

enum class EZQCursor
{
    Arrow,
    Wait,
    Hand,
    IBeam,
};

class CZQFrameWnd;
class CZQDialog;
class IZQDialogHost;

// The system window behind one CZQFrameWnd.
class IZQFrameHost
{
public:
    virtual ~IZQFrameHost() = default;
    virtual void Show(int command) = 0;
    virtual bool IsIconic() = 0;
    virtual void Move(const ZQRect& screenRect) = 0;
    // Asks for a paint of the whole client area, or of r (client coordinates).
    virtual void Invalidate() = 0;
    virtual void InvalidateRect(const ZQRect& r) = 0;
    // Paints what is invalid now, before returning.
    virtual void UpdateWindow() = 0;
    // Raises the window and gives it the keyboard (a no-activate frame is only raised).
    virtual void SetForeground() = 0;
    // The window is the active one of the desktop.
    virtual bool IsForeground() = 0;
    virtual void SetIcon(uint32_t iconId) = 0;
    virtual void SetCursor(EZQCursor cursor) = 0;
    virtual void SetTitle(const std::string& title) = 0;
    virtual void CaptureMouse(bool capture) = 0;
    // The pointer in screen coordinates.
    virtual ZQPoint GetCursorPos() = 0;
    // A system child window over the frame's painting at r (client coordinates), for content
    // another library draws (an embedded browser), filled with background wherever that library
    // has not drawn. Returns its handle, 0 when it cannot be made.
    virtual uintptr_t CreateNativeChild(const ZQRect& r, COLORREF background) = 0;
    virtual void MoveNativeChild(uintptr_t child, const ZQRect& r) = 0;
    virtual void ShowNativeChild(uintptr_t child, bool show) = 0;
    // Concealed, a shown child is still drawn (its content keeps painting: an engine paints only
    // what the toolkit draws) but nothing of it shows over the frame.
    virtual void ConcealNativeChild(uintptr_t child, bool concealed) = 0;
    virtual void DestroyNativeChild(uintptr_t child) = 0;
};

// Threads: window objects (frames, their controls, dialogs' items) belong to the UI thread and are
// touched there alone; another thread hands its change over with Post and goes on. The text
// metrics, screen, keyboard and clipboard calls below may come from any thread.
class IZQUIBackend
{
public:
    virtual ~IZQUIBackend() = default;
    // Queues fn for the UI thread and returns at once; false (fn dropped, never run) when the UI
    // has ended or is not up.
    virtual bool Post(std::function<void()> fn) = 0;
    // Whether the caller may touch window objects now.
    virtual bool IsUIThread() = 0;
    // Ends the UI session with an exit code (PostQuitMessage): later Quit() answers it; callable
    // from any thread.
    virtual void PostQuit(int exitCode) = 0;
    // Whether the session was ended, and its code.
    virtual bool IsQuitPosted(int* exitCodeP = nullptr) = 0;
    virtual std::unique_ptr<IZQFrameHost> CreateFrameHost(CZQFrameWnd& frame) = 0;
    virtual std::unique_ptr<IZQDialogHost> CreateDialogHost(CZQDialog& dialog) = 0;
    virtual ZQSize MeasureText(const ZQFont& font, const std::string& text) = 0;
    // GetSystemMetrics(SM_CXMENUCHECK).
    virtual int MenuCheckMarkWidth() = 0;
    virtual ZQSize GetScreenSize() = 0;
    // The desktop inside r; parts outside the screen, or a screen that
    // cannot be read, come back black. out gets r's size.
    virtual void CaptureScreen(const ZQRect& r, CZQImage& out) = 0;
    virtual bool IsCapsLockOn() = 0;
    virtual bool SetClipboardText(const std::string& text) = 0;
    virtual bool GetClipboardText(std::string& text) = 0;
};

// The backend of the process; a recording backend until a program installs
// another. The caller keeps ownership of what it installs.
IZQUIBackend* SetUIBackend(IZQUIBackend* backendP);
IZQUIBackend& GetUIBackend();

// Posts to the UI thread of the installed backend.
inline bool PostToUIThread(std::function<void()> fn)
{
    return GetUIBackend().Post(std::move(fn));
}
// Ends the UI session of the installed backend.
inline void PostQuitMessage(int exitCode)
{
    GetUIBackend().PostQuit(exitCode);
}

// Debug builds stop where window objects are touched off the UI thread.
#define ZQ_ASSERT_UI_THREAD() assert(::zqplatform::GetUIBackend().IsUIThread())

// A window-less backend that records what the windows ask for.
class CZQRecordingBackend : public IZQUIBackend
{
public:
    // What one frame host was asked to do, in order ("show 5", "icon 131"...).
    struct SHostLog
    {
        CZQFrameWnd* m_frameP = nullptr;
        std::vector<std::string> m_calls;
        ZQRect m_rect;
        bool m_visible = false;
        bool m_iconic = false;
        bool m_captured = false;
        bool m_foreground = false;
        int m_invalidations = 0;
        ZQRect m_dirty; // the union of what was invalidated since the test last cleared it
        EZQCursor m_cursor = EZQCursor::Arrow;
    };

    // The UI thread is the one that made the backend, until SetUIThread names another.
    CZQRecordingBackend();
    ~CZQRecordingBackend() override;
    bool Post(std::function<void()> fn) override;
    bool IsUIThread() override;
    void PostQuit(int exitCode) override;
    bool IsQuitPosted(int* exitCodeP = nullptr) override;
    std::unique_ptr<IZQFrameHost> CreateFrameHost(CZQFrameWnd& frame) override;
    std::unique_ptr<IZQDialogHost> CreateDialogHost(CZQDialog& dialog) override;
    // Each character is half the font height wide (rounded up); a line is the height.
    ZQSize MeasureText(const ZQFont& font, const std::string& text) override;
    int MenuCheckMarkWidth() override { return 13; }
    ZQSize GetScreenSize() override;
    void CaptureScreen(const ZQRect& r, CZQImage& out) override;
    bool IsCapsLockOn() override;
    bool SetClipboardText(const std::string& text) override;
    bool GetClipboardText(std::string& text) override;

    // Test controls.
    // Runs what was posted, in order, on the calling thread, which must be the UI thread; what the
    // runs post in turn runs too, up to a bound. Returns how many ran.
    int RunPosted();
    size_t PostedCount();
    // Makes the calling thread the UI thread.
    void SetUIThread();
    // Forgets a quit, for the next session of a test.
    void ClearQuit();
    void SetScreen(const CZQImage& screen);
    void SetCapsLock(bool on);
    void SetCursorPos(ZQPoint p);
    ZQPoint CursorPos();
    std::shared_ptr<SHostLog> HostOf(const CZQFrameWnd& frame);

private:
    friend class CZQRecordingHost;
    std::mutex m_Mutex;
    CZQImage m_Screen{1024, 768};
    bool m_CapsLock = false;
    std::string m_Clipboard;
    ZQPoint m_Cursor;
    std::vector<std::shared_ptr<SHostLog>> m_Hosts;
    std::deque<std::function<void()>> m_Posted;
    std::thread::id m_UIThread;
    bool m_QuitPosted = false;
    int m_QuitCode = 0;
};

// Installs a backend for the lifetime of the object.
class CZQScopedUIBackend
{
public:
    explicit CZQScopedUIBackend(IZQUIBackend* backendP) : m_PreviousP(SetUIBackend(backendP)) {}
    ~CZQScopedUIBackend() { SetUIBackend(m_PreviousP); }
    CZQScopedUIBackend(const CZQScopedUIBackend&) = delete;
    CZQScopedUIBackend& operator=(const CZQScopedUIBackend&) = delete;

private:
    IZQUIBackend* m_PreviousP;
};

// A device context that paints into a picture and records every call, for
// headless tests and for checking what the wx backend shows.
class CZQImageDC : public CZQDC
{
public:
    enum class EOp
    {
        Blt,
        Fill,
        Text,
        Dib,
    };
    struct SOp
    {
        EOp m_kind;
        ZQRect m_rect; // device rectangle drawn (text: the line's full extent)
        ZQRect m_clip; // text: where it is cut
        COLORREF m_colour = 0;
        std::string m_text;
        ZQFont m_font;
        const CZQImage* m_srcP = nullptr;
        ZQPoint m_src;
    };

    explicit CZQImageDC(CZQImage& target);
    const std::vector<SOp>& Ops() const { return m_Ops; }
    void ClearOps() { m_Ops.clear(); }
    // The text calls only, in order.
    std::vector<SOp> TextOps() const;

protected:
    void DoBlt(int x, int y, int w, int h, const CZQImage& src, int sx, int sy) override;
    void DoFill(const ZQRect& r, COLORREF c) override;
    void DoText(const std::string& line, int x, int y, const ZQRect& clip, COLORREF colour, const ZQFont& font) override;
    void DoDib(int dx, int dy, int fullW, int fullH, const uint8_t* bottomUpBgrP, const ZQRect& clip) override;

private:
    CZQImage& m_Target;
    std::vector<SOp> m_Ops;
};

} // namespace zqplatform

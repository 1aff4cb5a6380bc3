/*
 * Keeps the process-wide backend pointer and supplies the headless side of the UI: a backend that
 * records, its frame hosts, and a drawing context that paints into a picture. A window asks the
 * backend for a host; the host writes what it is told into a log shared with the backend, where
 * HostOf finds it again. Posted functions wait in a queue until RunPosted is called on the UI
 * thread. One mutex in the backend guards its own state and the hosts' logs, and it is not
 * recursive, so no code here may take it twice.
 */
#include "platform/ui/uibackend.h"

#include <atomic>
#include <cstring>

#include "platform/ui/dialog.h"
#include "platform/ui/wnd.h"

namespace zqplatform {

namespace {

std::atomic<IZQUIBackend*> s_BackendP{nullptr};

IZQUIBackend& DefaultBackend()
{
    // Built on first use, so the thread that first needs the fallback becomes its UI thread.
    static CZQRecordingBackend s_Backend;
    return s_Backend;
}

} // namespace

// Hands back the pointer it replaces, null if none was installed, so that CZQScopedUIBackend can
// restore it. Passing null brings the default backend back.
IZQUIBackend* SetUIBackend(IZQUIBackend* backendP)
{
    return s_BackendP.exchange(backendP);
}

IZQUIBackend& GetUIBackend()
{
    // Loaded once, so the null test and the dereference see the same pointer even if another
    // thread swaps the backend in between.
    IZQUIBackend* p = s_BackendP.load();
    return p ? *p : DefaultBackend();
}

// The log is shared and can outlive the host, but the backend is held by reference and has to
// outlive it: even the destructor locks the backend's mutex to record "destroy".
class CZQRecordingHost : public IZQFrameHost
{
public:
    CZQRecordingHost(CZQRecordingBackend& backend, std::shared_ptr<CZQRecordingBackend::SHostLog> log)
        : m_Backend(backend), m_Log(std::move(log))
    {
    }
    ~CZQRecordingHost() override { Call("destroy"); }

    void Show(int command) override
    {
        // Call locks the mutex itself, so it has to return before the guard below is taken; the
        // other way round would deadlock.
        Call("show " + std::to_string(command));
        std::lock_guard<std::mutex> guard(m_Backend.m_Mutex);
        m_Log->m_visible = command != ZQ_SW_HIDE;
        m_Log->m_iconic = command == ZQ_SW_MINIMIZE;
    }
    bool IsIconic() override
    {
        std::lock_guard<std::mutex> guard(m_Backend.m_Mutex);
        return m_Log->m_iconic;
    }
    void Move(const ZQRect& r) override
    {
        Call("move " + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.Width()) + "," +
             std::to_string(r.Height()));
        std::lock_guard<std::mutex> guard(m_Backend.m_Mutex);
        m_Log->m_rect = r;
    }
    void Invalidate() override
    {
        std::lock_guard<std::mutex> guard(m_Backend.m_Mutex);
        // The log's rectangle is in screen coordinates, the dirty area in client ones. A frame at
        // 100,50 to 300,200 is dirtied as 0,0 to 200,150.
        Dirty(ZQRect{0, 0, m_Log->m_rect.Width(), m_Log->m_rect.Height()});
    }
    void InvalidateRect(const ZQRect& r) override
    {
        std::lock_guard<std::mutex> guard(m_Backend.m_Mutex);
        Dirty(r);
    }
    void UpdateWindow() override { Call("update"); }
    void SetForeground() override
    {
        Call("foreground");
        std::lock_guard<std::mutex> guard(m_Backend.m_Mutex);
        m_Log->m_foreground = true;
    }
    bool IsForeground() override
    {
        std::lock_guard<std::mutex> guard(m_Backend.m_Mutex);
        return m_Log->m_foreground;
    }
    void SetIcon(uint32_t iconId) override { Call("icon " + std::to_string(iconId)); }
    void SetCursor(EZQCursor cursor) override
    {
        Call("cursor " + std::to_string(static_cast<int>(cursor)));
        std::lock_guard<std::mutex> guard(m_Backend.m_Mutex);
        m_Log->m_cursor = cursor;
    }
    void SetTitle(const std::string& title) override { Call("title " + title); }
    void CaptureMouse(bool capture) override
    {
        // Capture changes, like invalidations, go into fields of the log only and add no entry to
        // m_calls.
        std::lock_guard<std::mutex> guard(m_Backend.m_Mutex);
        m_Log->m_captured = capture;
    }
    ZQPoint GetCursorPos() override { return m_Backend.CursorPos(); }
    uintptr_t CreateNativeChild(const ZQRect& r, COLORREF) override
    {
        // Counted up before use, so handles start at 1 and 0 stays free to mean failure, which is
        // how CZQNativeArea reads it.
        Call("native " + std::to_string(++m_LastChild) + " " + RectText(r));
        return m_LastChild;
    }
    void MoveNativeChild(uintptr_t child, const ZQRect& r) override
    {
        Call("native move " + std::to_string(child) + " " + RectText(r));
    }
    void ShowNativeChild(uintptr_t child, bool show) override
    {
        Call("native " + std::string(show ? "show " : "hide ") + std::to_string(child));
    }
    void ConcealNativeChild(uintptr_t child, bool concealed) override
    {
        Call("native " + std::string(concealed ? "conceal " : "reveal ") + std::to_string(child));
    }
    void DestroyNativeChild(uintptr_t child) override { Call("native destroy " + std::to_string(child)); }

private:
    // Under the backend's lock.
    void Dirty(const ZQRect& r)
    {
        ++m_Log->m_invalidations;
        // An empty rectangle is replaced, not united: joining 10,10,20,20 to the initial 0,0,0,0
        // would stretch the dirty area to 0,0,20,20.
        m_Log->m_dirty = m_Log->m_dirty.IsEmpty() ? r : m_Log->m_dirty.Union(r);
    }
    static std::string RectText(const ZQRect& r)
    {
        return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.Width()) + "," +
               std::to_string(r.Height());
    }

    // Takes the backend's lock, so callers must not hold it.
    void Call(const std::string& what)
    {
        std::lock_guard<std::mutex> guard(m_Backend.m_Mutex);
        m_Log->m_calls.push_back(what);
    }

    CZQRecordingBackend& m_Backend;
    std::shared_ptr<CZQRecordingBackend::SHostLog> m_Log;
    uintptr_t m_LastChild = 0;
};

CZQRecordingBackend::CZQRecordingBackend() : m_UIThread(std::this_thread::get_id()) {}

CZQRecordingBackend::~CZQRecordingBackend() = default;

bool CZQRecordingBackend::Post(std::function<void()> fn)
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    m_Posted.push_back(std::move(fn));
    return true;
}

bool CZQRecordingBackend::IsUIThread()
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    return std::this_thread::get_id() == m_UIThread;
}

void CZQRecordingBackend::SetUIThread()
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    m_UIThread = std::this_thread::get_id();
}

int CZQRecordingBackend::RunPosted()
{
    ZQ_ASSERT_UI_THREAD();
    // A handler that posts itself again must not keep a test here for ever.
    constexpr int kMaxRuns = 100000;
    int runs = 0;
    // The bound counts functions run. When it is reached, whatever is left stays queued for the
    // next call.
    while (runs < kMaxRuns) {
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> guard(m_Mutex);
            if (m_Posted.empty())
                break;
            // Moved out under the lock and run after the lock is released, so the function may
            // itself call Post or any other locking method.
            fn = std::move(m_Posted.front());
            m_Posted.pop_front();
        }
        fn();
        ++runs;
    }
    return runs;
}

size_t CZQRecordingBackend::PostedCount()
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    return m_Posted.size();
}

void CZQRecordingBackend::PostQuit(int exitCode)
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    // The first quit wins: after PostQuit(3), a PostQuit(0) changes nothing until ClearQuit.
    if (m_QuitPosted)
        return;
    m_QuitPosted = true;
    m_QuitCode = exitCode;
}

bool CZQRecordingBackend::IsQuitPosted(int* exitCodeP)
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    // Without a quit the caller's variable is left as it was.
    if (m_QuitPosted && exitCodeP)
        *exitCodeP = m_QuitCode;
    return m_QuitPosted;
}

void CZQRecordingBackend::ClearQuit()
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    m_QuitPosted = false;
    m_QuitCode = 0;
}

std::unique_ptr<IZQFrameHost> CZQRecordingBackend::CreateFrameHost(CZQFrameWnd& frame)
{
    auto log = std::make_shared<SHostLog>();
    log->m_frameP = &frame;
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        // The backend keeps its own reference to the log, so a test can still read it, "destroy"
        // included, once the host is gone.
        m_Hosts.push_back(log);
    }
    return std::make_unique<CZQRecordingHost>(*this, log);
}

std::unique_ptr<IZQDialogHost> CZQRecordingBackend::CreateDialogHost(CZQDialog& dialog)
{
    return CreateRecordingDialogHost(dialog);
}

std::shared_ptr<CZQRecordingBackend::SHostLog> CZQRecordingBackend::HostOf(const CZQFrameWnd& frame)
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    // Newest first, because a frame that was destroyed and created again has several logs under
    // the same address.
    for (auto it = m_Hosts.rbegin(); it != m_Hosts.rend(); ++it) {
        if ((*it)->m_frameP == &frame)
            return *it;
    }
    return nullptr;
}

ZQSize CZQRecordingBackend::MeasureText(const ZQFont& font, const std::string& text)
{
    int h = font.m_height > 0 ? font.m_height : 16;
    // Size is counted in bytes, so a multi-byte character is as wide as its bytes together. At
    // height 15, "abc" measures 3 * 8 = 24 by 15; a height of 0 or less counts as 16.
    return ZQSize{static_cast<int>(text.size()) * ((h + 1) / 2), h};
}

ZQSize CZQRecordingBackend::GetScreenSize()
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    return ZQSize{m_Screen.Width(), m_Screen.Height()};
}

void CZQRecordingBackend::CaptureScreen(const ZQRect& r, CZQImage& out)
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    out.Reset(r.Width(), r.Height());
    out.Blit(0, 0, r.Width(), r.Height(), m_Screen, r.left, r.top);
}

bool CZQRecordingBackend::IsCapsLockOn()
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    return m_CapsLock;
}

bool CZQRecordingBackend::SetClipboardText(const std::string& text)
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    m_Clipboard = text;
    return true;
}

bool CZQRecordingBackend::GetClipboardText(std::string& text)
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    text = m_Clipboard;
    return true;
}

void CZQRecordingBackend::SetScreen(const CZQImage& screen)
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    m_Screen = screen;
}

void CZQRecordingBackend::SetCapsLock(bool on)
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    m_CapsLock = on;
}

void CZQRecordingBackend::SetCursorPos(ZQPoint p)
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    m_Cursor = p;
}

ZQPoint CZQRecordingBackend::CursorPos()
{
    std::lock_guard<std::mutex> guard(m_Mutex);
    return m_Cursor;
}

CZQImageDC::CZQImageDC(CZQImage& target) : CZQDC(ZQRect{0, 0, target.Width(), target.Height()}), m_Target(target) {}

std::vector<CZQImageDC::SOp> CZQImageDC::TextOps() const
{
    std::vector<SOp> out;
    for (const SOp& op : m_Ops) {
        if (op.m_kind == EOp::Text)
            out.push_back(op);
    }
    return out;
}

void CZQImageDC::DoBlt(int x, int y, int w, int h, const CZQImage& src, int sx, int sy)
{
    m_Target.Blit(x, y, w, h, src, sx, sy);
    // Only the address of src is kept, so it is good for comparing but may dangle once the picture
    // is gone.
    SOp op{EOp::Blt, ZQRect::FromSize(x, y, w, h), {}, 0, {}, {}, &src, ZQPoint{sx, sy}};
    m_Ops.push_back(op);
}

void CZQImageDC::DoFill(const ZQRect& r, COLORREF c)
{
    m_Target.Fill(r, c);
    m_Ops.push_back(SOp{EOp::Fill, r, {}, c, {}, {}, nullptr, {}});
}

void CZQImageDC::DoText(const std::string& line, int x, int y, const ZQRect& clip, COLORREF colour, const ZQFont& font)
{
    // Text puts no pixels into the picture; it is only recorded. Its extent comes from the
    // installed backend, so the recorded rectangle changes with that backend's metrics.
    ZQSize extent = GetUIBackend().MeasureText(font, line);
    m_Ops.push_back(SOp{EOp::Text, ZQRect::FromSize(x, y, extent.cx, extent.cy), clip, colour, line, font, nullptr, {}});
}

// Copies a bottom-up, 3 bytes per pixel image whose rows are packed without padding. The clip has
// to lie inside the image's own rectangle, as only the target's edges are checked here.
void CZQImageDC::DoDib(int dx, int dy, int fullW, int fullH, const uint8_t* bottomUpBgrP, const ZQRect& clip)
{
    for (int y = clip.top; y < clip.bottom; ++y) {
        // The source's last row is the top one. With dy 5 and fullH 10, y 5 reads row 9 and y 14
        // reads row 0.
        const uint8_t* rowP = bottomUpBgrP + static_cast<size_t>(fullH - 1 - (y - dy)) * fullW * 3;
        int x0 = std::max(clip.left, 0);
        int x1 = std::min(clip.right, m_Target.Width());
        if (y < 0 || y >= m_Target.Height() || x1 <= x0)
            continue;
        // x0 is a target column, so dx is taken off to find the source column: with dx -4 and a
        // clip starting at -4, x0 is 0 and copying starts at source pixel 4.
        std::memcpy(m_Target.Row(y) + x0 * 3, rowP + (x0 - dx) * 3, static_cast<size_t>(x1 - x0) * 3);
    }
    m_Ops.push_back(SOp{EOp::Dib, clip, {}, 0, {}, {}, nullptr, {}});
}

} // namespace zqplatform

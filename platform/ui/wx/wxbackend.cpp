// Frames as borderless wx top-level windows with one canvas that paints the whole frame through a back
// buffer and passes input on with Win32 codes; text metrics, clipboard and screen through wx and X.
#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/clipbrd.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/frame.h>
#include <wx/icon.h>
#include <wx/image.h>
#include <wx/utils.h>
#include <wx/rawbmp.h>
#include <wx/weakref.h>
#include <wx/window.h>

#include <dlfcn.h>

#include <cstdio>
#include <map>
#include <memory>
#include <unordered_map>
#include <mutex>
#include <set>
#include <vector>

#include "platform/messagebox/messagebox.h"
#include "platform/ui/dialog.h"
#include "platform/ui/resources.h"
#include "platform/ui/wnd.h"
#include "platform/ui/wx/wxprivate.h"
#include "platform/ui/wx/wxui.h"

namespace zqplatform {

int WxMessageBox(const char* caption, const char* text, unsigned type);

namespace {

// What a concealed native child is drawn at: the toolkit still draws it (and whatever paints inside
// it keeps painting), composited so faintly that nothing of it shows.
constexpr double kConcealedOpacity = 0.0;

// The toolkit's own opacity of a child widget (wx offers it for top-level windows only); the toolkit
// library is the one wx runs on, already loaded.
void SetWidgetOpacity(wxWindow* windowP, double opacity)
{
    using PFN_SETOPACITY = void (*)(void*, double);
    static const PFN_SETOPACITY s_setP =
        reinterpret_cast<PFN_SETOPACITY>(dlsym(RTLD_DEFAULT, "gtk_widget_set_opacity"));
    if (s_setP && windowP->GetHandle())
        s_setP(windowP->GetHandle(), opacity);
}

std::set<wxFrame*> s_Frames; // GUI thread only

wxFont MakeFont(const ZQFont& font)
{
    // Every face the programs name is drawn with the free stand-in face.
    static std::map<std::pair<int, int>, wxFont> s_Fonts;
    auto key = std::make_pair(font.m_height, font.m_weight);
    auto it = s_Fonts.find(key);
    if (it != s_Fonts.end())
        return it->second;
    wxFont made(wxFontInfo(wxSize(0, font.m_height > 0 ? font.m_height : 16))
                    .FaceName(StandInFontFace())
                    .Family(wxFONTFAMILY_SWISS)
                    .Weight(font.m_weight >= 600 ? wxFONTWEIGHT_BOLD : wxFONTWEIGHT_NORMAL));
    s_Fonts.emplace(key, made);
    return made;
}

wxBitmap ToBitmap(const CZQImage& src, int sx, int sy, int w, int h)
{
    wxImage image(w, h, false);
    unsigned char* dstP = image.GetData();
    for (int y = 0; y < h; ++y) {
        const uint8_t* rowP = src.Row(sy + y) + sx * 3;
        for (int x = 0; x < w; ++x, dstP += 3, rowP += 3) {
            dstP[0] = rowP[2];
            dstP[1] = rowP[1];
            dstP[2] = rowP[0];
        }
    }
    return wxBitmap(image, 24);
}

// Pictures converted to display bitmaps once, found again by their content stamp (GUI thread only).
// Dropped whole when they pass the bound; the pictures the windows draw fit many times over.
class CZQBitmapCache
{
public:
    const wxBitmap& Get(const CZQImage& image)
    {
        if (image.Stamp() == 0) {
            m_Scratch = ToBitmap(image, 0, 0, image.Width(), image.Height());
            return m_Scratch;
        }
        auto it = m_Bitmaps.find(image.Stamp());
        if (it != m_Bitmaps.end())
            return it->second;
        size_t bytes = static_cast<size_t>(image.Width()) * image.Height() * 4;
        if (m_Bytes + bytes > kMaxBytes) {
            m_Bitmaps.clear();
            m_Bytes = 0;
        }
        m_Bytes += bytes;
        ++m_Conversions;
        return m_Bitmaps.emplace(image.Stamp(), ToBitmap(image, 0, 0, image.Width(), image.Height())).first->second;
    }
    uint64_t Conversions() const { return m_Conversions; }

private:
    static constexpr size_t kMaxBytes = 64u << 20;
    std::unordered_map<uint64_t, wxBitmap> m_Bitmaps;
    size_t m_Bytes = 0;
    uint64_t m_Conversions = 0;
    wxBitmap m_Scratch;
};

CZQBitmapCache& BitmapCache()
{
    static CZQBitmapCache s_Cache;
    return s_Cache;
}

const wxBitmap& CachedBitmap(const CZQImage& image)
{
    return BitmapCache().Get(image);
}

class CZQWxDC : public CZQDC
{
public:
    CZQWxDC(wxDC& dc, const ZQRect& bounds) : CZQDC(bounds), m_DC(dc) {}

protected:
    void DoBlt(int x, int y, int w, int h, const CZQImage& src, int sx, int sy) override
    {
        const wxBitmap& bitmap = CachedBitmap(src);
        if (sx == 0 && sy == 0 && w == src.Width() && h == src.Height()) {
            m_DC.DrawBitmap(bitmap, x, y, false);
            return;
        }
        // The part of the whole picture the clip lets through.
        wxDCClipper clipper(m_DC, wxRect(x, y, w, h));
        m_DC.DrawBitmap(bitmap, x - sx, y - sy, false);
    }
    void DoFill(const ZQRect& r, COLORREF c) override
    {
        wxColour colour(GetRValue(c), GetGValue(c), GetBValue(c));
        m_DC.SetPen(*wxTRANSPARENT_PEN);
        m_DC.SetBrush(wxBrush(colour));
        m_DC.DrawRectangle(r.left, r.top, r.Width(), r.Height());
    }
    void DoText(const std::string& line, int x, int y, const ZQRect& clip, COLORREF colour, const ZQFont& font) override
    {
        wxDCClipper clipper(m_DC, wxRect(clip.left, clip.top, clip.Width(), clip.Height()));
        m_DC.SetFont(MakeFont(font));
        m_DC.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
        m_DC.SetTextForeground(wxColour(GetRValue(colour), GetGValue(colour), GetBValue(colour)));
        m_DC.DrawText(wxString::FromUTF8(line.c_str()), x, y);
    }
    void DoDib(int dx, int dy, int fullW, int fullH, const uint8_t* bottomUpBgrP, const ZQRect& clip) override
    {
        // Written straight into a display bitmap kept from frame to frame (the fade sends one a frame).
        static wxBitmap s_Dib;
        if (!s_Dib.IsOk() || s_Dib.GetWidth() != fullW || s_Dib.GetHeight() != fullH)
            s_Dib = wxBitmap(fullW, fullH, 24);
        {
            wxNativePixelData data(s_Dib);
            if (!data)
                return;
            wxNativePixelData::Iterator rowIt(data);
            for (int y = 0; y < fullH; ++y) {
                const uint8_t* srcP = bottomUpBgrP + static_cast<size_t>(fullH - 1 - y) * fullW * 3;
                wxNativePixelData::Iterator it = rowIt;
                for (int x = 0; x < fullW; ++x, ++it, srcP += 3) {
                    it.Red() = srcP[2];
                    it.Green() = srcP[1];
                    it.Blue() = srcP[0];
                }
                rowIt.OffsetY(data, 1);
            }
        }
        wxDCClipper clipper(m_DC, wxRect(clip.left, clip.top, clip.Width(), clip.Height()));
        m_DC.DrawBitmap(s_Dib, dx, dy, false);
    }

private:
    wxDC& m_DC;
};

unsigned KeyDownCode(int wxKey)
{
    if (wxKey >= WXK_F1 && wxKey <= WXK_F12)
        return 112 + (wxKey - WXK_F1);
    switch (wxKey) {
    case WXK_LEFT: return ZQ_VK_LEFT;
    case WXK_UP: return ZQ_VK_UP;
    case WXK_RIGHT: return ZQ_VK_RIGHT;
    case WXK_DOWN: return ZQ_VK_DOWN;
    case WXK_DELETE: return ZQ_VK_DELETE;
    case WXK_HOME: return 36;
    case WXK_END: return 35;
    case WXK_BACK: return ZQ_VK_BACK;
    case WXK_TAB: return ZQ_VK_TAB;
    case WXK_RETURN:
    case WXK_NUMPAD_ENTER: return ZQ_VK_RETURN;
    case WXK_ESCAPE: return ZQ_VK_ESCAPE;
    case WXK_SHIFT: return 16;
    case WXK_CONTROL: return 17;
    default: break;
    }
    if ((wxKey >= '0' && wxKey <= '9') || (wxKey >= 'A' && wxKey <= 'Z'))
        return static_cast<unsigned>(wxKey);
    return 0;
}

// Paints the whole frame and takes its input; the frame itself is only the top-level shell.
class CZQCanvas : public wxWindow
{
public:
    CZQCanvas(wxWindow* parentP, CZQFrameWnd* frameP)
        : wxWindow(parentP, wxID_ANY, wxDefaultPosition, parentP->GetClientSize(), wxWANTS_CHARS | wxBORDER_NONE),
          m_FrameP(frameP)
    {
        SetBackgroundStyle(wxBG_STYLE_PAINT);
        Bind(wxEVT_PAINT, &CZQCanvas::OnPaint, this);
        Bind(wxEVT_MOTION, [this](wxMouseEvent& e) { Mouse(EZQMouse::Move, e); });
        Bind(wxEVT_LEFT_DOWN, [this](wxMouseEvent& e) {
            SetFocus();
            Mouse(EZQMouse::LButtonDown, e);
        });
        Bind(wxEVT_LEFT_UP, [this](wxMouseEvent& e) { Mouse(EZQMouse::LButtonUp, e); });
        Bind(wxEVT_LEFT_DCLICK, [this](wxMouseEvent& e) { Mouse(EZQMouse::LButtonDblClk, e); });
        Bind(wxEVT_MOUSEWHEEL, [this](wxMouseEvent& e) {
            if (!m_FrameP || e.GetWheelAxis() != wxMOUSE_WHEEL_VERTICAL || e.GetWheelDelta() == 0)
                return;
            m_FrameP->DispatchWheel(ZQPoint{e.GetX(), e.GetY()}, e.GetWheelRotation() * 120 / e.GetWheelDelta());
        });
        Bind(wxEVT_MOUSE_CAPTURE_LOST, [this](wxMouseCaptureLostEvent&) {
            if (m_FrameP)
                m_FrameP->DispatchCaptureLost();
        });
        Bind(wxEVT_KEY_DOWN, [this](wxKeyEvent& e) {
            unsigned code = KeyDownCode(e.GetKeyCode());
            if (code && m_FrameP)
                m_FrameP->DispatchKeyDown(code);
            e.Skip(); // the character follows
        });
        Bind(wxEVT_CHAR, [this](wxKeyEvent& e) {
            int code = e.GetKeyCode();
            if (code == WXK_NUMPAD_ENTER)
                code = WXK_RETURN;
            // Control characters (Ctrl+V is 22) and text as Unicode code points; a receiver that
            // keeps single-byte text maps them to its code page.
            if (code <= 0 || code > 255) {
                wxChar uni = e.GetUnicodeKey();
                code = uni > 0 && uni != WXK_NONE ? static_cast<int>(uni) : 0;
            }
            if (code && m_FrameP)
                m_FrameP->DispatchChar(static_cast<unsigned>(code));
        });
    }

    void Detach() { m_FrameP = nullptr; }
    CZQFrameWnd* Owner() const { return m_FrameP; }

    void Mouse(EZQMouse kind, wxMouseEvent& e)
    {
        if (m_FrameP)
            m_FrameP->DispatchMouse(kind, ZQPoint{e.GetX(), e.GetY()});
    }

    // The whole window at once, through the same route as a paint (for timing it).
    void PaintNow()
    {
        wxClientDC client(this);
        wxSize size = GetClientSize();
        PaintInto(client, ZQRect{0, 0, size.x, size.y});
    }

private:
    void OnPaint(wxPaintEvent&)
    {
        wxPaintDC paint(this);
        wxRect box = GetUpdateRegion().GetBox();
        PaintInto(paint, ZQRect::FromSize(box.x, box.y, box.width, box.height));
    }

    void PaintInto(wxDC& target, ZQRect dirty)
    {
        wxSize size = GetClientSize();
        if (size.x <= 0 || size.y <= 0)
            return;
        // Only what was invalidated is composed again; the back buffer keeps the rest.
        ZQRect all{0, 0, size.x, size.y};
        dirty = dirty.Intersect(all);
        if (!m_Back.IsOk() || m_Back.GetWidth() != size.x || m_Back.GetHeight() != size.y) {
            m_Back = wxBitmap(size.x, size.y, 24);
            dirty = all;
        }
        if (dirty.IsEmpty())
            return;
        wxMemoryDC memory(m_Back);
        if (m_FrameP) {
            CZQWxDC dc(memory, dirty);
            m_FrameP->Paint(dc);
        }
        target.Blit(dirty.left, dirty.top, dirty.Width(), dirty.Height(), &memory, dirty.left, dirty.top);
    }

    CZQFrameWnd* m_FrameP;
    wxBitmap m_Back;
};

class CZQWxHost : public IZQFrameHost
{
public:
    explicit CZQWxHost(CZQFrameWnd& frame) : m_Style(frame.GetStyle())
    {
        CallOnGuiThread([&] {
            ZQRect r = frame.GetWindowRect();
            long style = wxBORDER_NONE | wxMINIMIZE_BOX | wxRESIZE_BORDER;
            if (m_Style & ZQ_FRAME_TOPMOST)
                style |= wxSTAY_ON_TOP;
            if (m_Style & ZQ_FRAME_NOTASKBAR)
                style |= wxFRAME_NO_TASKBAR;
            if (m_Style & ZQ_FRAME_NOACTIVATE)
                style |= wxFRAME_TOOL_WINDOW;
            m_FrameP = new wxFrame(nullptr, wxID_ANY, wxString::FromUTF8(frame.GetWindowText().c_str()),
                                   wxPoint(r.left, r.top), wxSize(r.Width(), r.Height()), style);
            m_FrameP->SetClientSize(r.Width(), r.Height());
            m_CanvasP = new CZQCanvas(m_FrameP, &frame);
            m_FrameP->Bind(wxEVT_SIZE, [this](wxSizeEvent& e) {
                m_CanvasP->SetSize(m_FrameP->GetClientSize());
                e.Skip();
            });
            m_FrameP->Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& e) {
                // The program decides when its window goes: the window manager only asks it.
                if (!e.CanVeto()) {
                    Forget();
                    return;
                }
                e.Veto();
                if (CZQFrameWnd* ownerP = m_CanvasP ? m_CanvasP->Owner() : nullptr)
                    ownerP->DispatchClose(); // may destroy this host: nothing after it
            });
            m_FrameP->Bind(wxEVT_ACTIVATE, [this](wxActivateEvent& e) {
                e.Skip();
                if (CZQFrameWnd* ownerP = m_CanvasP ? m_CanvasP->Owner() : nullptr)
                    ownerP->DispatchActivate(e.GetActive());
            });
            // With the keyboard inside a native child (the page of an embedded browser, after a
            // click in it), the window's command keys (Enter, Escape, the function keys) are still
            // the window's, as after a click on its own painting; the other keys stay with the
            // child's content (scrolling, copying).
            m_FrameP->Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& e) {
                const int key = e.GetKeyCode();
                const bool command = key == WXK_RETURN || key == WXK_NUMPAD_ENTER || key == WXK_ESCAPE ||
                                     (key >= WXK_F1 && key <= WXK_F12);
                CZQFrameWnd* ownerP = m_CanvasP ? m_CanvasP->Owner() : nullptr;
                // The toolkit knows no window of its own for the focus inside an engine's view.
                wxWindow* focusP = wxWindow::FindFocus();
                if (!command || !ownerP || focusP == m_CanvasP || (focusP && !InNativeChild(focusP))) {
                    e.Skip();
                    return;
                }
                // As the canvas has them: the key, then its character. The first may end this host.
                wxWeakRef<CZQCanvas> canvasP(m_CanvasP);
                ownerP->DispatchKeyDown(KeyDownCode(key));
                const unsigned character = key == WXK_ESCAPE ? 27u : key == WXK_RETURN || key == WXK_NUMPAD_ENTER ? 13u : 0u;
                if (character && canvasP && canvasP->Owner())
                    canvasP->Owner()->DispatchChar(character);
            });
            s_Frames.insert(m_FrameP);
        });
    }
    ~CZQWxHost() override
    {
        CallOnGuiThread([this] {
            if (!m_FrameP)
                return;
            wxFrame* frameP = m_FrameP;
            Forget();
            frameP->Destroy();
        });
    }

    void Show(int command) override
    {
        Gui([&] {
            switch (command) {
            case ZQ_SW_HIDE:
                m_FrameP->Hide();
                break;
            case ZQ_SW_MINIMIZE:
                m_FrameP->Iconize(true);
                break;
            case ZQ_SW_RESTORE:
                m_FrameP->Iconize(false);
                m_FrameP->Show();
                break;
            default:
                if (m_Style & ZQ_FRAME_NOACTIVATE) {
                    m_FrameP->ShowWithoutActivating();
                } else {
                    m_FrameP->Show();
                    m_CanvasP->SetFocus();
                }
                break;
            }
        });
    }
    bool IsIconic() override
    {
        bool iconic = false;
        Gui([&] { iconic = m_FrameP->IsIconized(); });
        return iconic;
    }
    void Move(const ZQRect& r) override
    {
        Gui([&] {
            // Borderless: the window's size is its client size.
            // GTK sizes a window by its content: the canvas asks for the whole rectangle.
            m_CanvasP->SetMinSize(wxSize(r.Width(), r.Height()));
            m_FrameP->SetSize(r.left, r.top, r.Width(), r.Height());
            m_CanvasP->SetSize(0, 0, r.Width(), r.Height());
        });
    }
    void Invalidate() override
    {
        Gui([&] { m_CanvasP->Refresh(false); });
    }
    void InvalidateRect(const ZQRect& r) override
    {
        Gui([&] { m_CanvasP->RefreshRect(wxRect(r.left, r.top, r.Width(), r.Height()), false); });
    }
    void UpdateWindow() override
    {
        Gui([&] { m_CanvasP->Update(); });
    }
    void PaintNow()
    {
        Gui([&] { m_CanvasP->PaintNow(); });
    }
    void SetForeground() override
    {
        Gui([&] {
            m_FrameP->Raise();
            if (!(m_Style & ZQ_FRAME_NOACTIVATE))
                m_CanvasP->SetFocus();
        });
    }
    bool IsForeground() override
    {
        bool active = false;
        Gui([&] { active = m_FrameP->IsActive(); });
        return active;
    }
    void SetIcon(uint32_t iconId) override
    {
        CZQImage image;
        ZQResourceData data = FindResourceData(EZQResourceKind::Icon, iconId);
        if (!data.m_dataP || !image.DecodeBmp(data.m_dataP, data.m_size))
            return;
        Gui([&] {
            wxIcon icon;
            icon.CopyFromBitmap(ToBitmap(image, 0, 0, image.Width(), image.Height()));
            m_FrameP->SetIcon(icon);
        });
    }
    void SetCursor(EZQCursor cursor) override
    {
        Gui([&] {
            wxStockCursor stock = wxCURSOR_ARROW;
            if (cursor == EZQCursor::Wait)
                stock = wxCURSOR_WAIT;
            else if (cursor == EZQCursor::Hand)
                stock = wxCURSOR_HAND;
            else if (cursor == EZQCursor::IBeam)
                stock = wxCURSOR_IBEAM;
            m_CanvasP->SetCursor(wxCursor(stock));
        });
    }
    void SetTitle(const std::string& title) override
    {
        Gui([&] { m_FrameP->SetTitle(wxString::FromUTF8(title.c_str())); });
    }
    void CaptureMouse(bool capture) override
    {
        Gui([&] {
            if (capture && !m_CanvasP->HasCapture())
                m_CanvasP->CaptureMouse();
            else if (!capture && m_CanvasP->HasCapture())
                m_CanvasP->ReleaseMouse();
        });
    }
    ZQPoint GetCursorPos() override
    {
        ZQPoint p;
        Gui([&] {
            wxPoint w = wxGetMousePosition();
            p = ZQPoint{w.x, w.y};
        });
        return p;
    }

    uintptr_t CreateNativeChild(const ZQRect& r, COLORREF background) override
    {
        uintptr_t handle = 0;
        Gui([&] {
            // A sibling of the canvas, made after it, so it lies above the painting.
            auto* childP = new wxWindow(m_FrameP, wxID_ANY, wxPoint(r.left, r.top), wxSize(r.Width(), r.Height()),
                                        wxBORDER_NONE);
            childP->SetBackgroundColour(wxColour(GetRValue(background), GetGValue(background), GetBValue(background)));
            // A part uncovered (another window over it gone) is exposed on the child alone: the
            // content inside is drawn again over it too, or the child's background would stay
            // there. The content's own redraw exposes the child once more: that one is not passed on.
            auto passedOn = std::make_shared<bool>(false);
            childP->Bind(wxEVT_PAINT, [childP, passedOn](wxPaintEvent&) {
                wxPaintDC paint(childP);
                if (*passedOn) {
                    *passedOn = false;
                    return;
                }
                for (wxWindow* contentP : childP->GetChildren())
                    contentP->Refresh(false);
                *passedOn = !childP->GetChildren().empty();
            });
            childP->Raise();
            handle = reinterpret_cast<uintptr_t>(childP->GetHandle());
            m_ByHandle[handle] = childP;
        });
        return handle;
    }
    void MoveNativeChild(uintptr_t child, const ZQRect& r) override
    {
        Gui([&] {
            if (wxWindow* w = NativeChild(child))
                w->SetSize(r.left, r.top, r.Width(), r.Height());
        });
    }
    void ShowNativeChild(uintptr_t child, bool show) override
    {
        Gui([&] {
            if (wxWindow* w = NativeChild(child))
                w->Show(show);
        });
    }
    void ConcealNativeChild(uintptr_t child, bool concealed) override
    {
        Gui([&] {
            if (wxWindow* w = NativeChild(child))
                SetWidgetOpacity(w, concealed ? kConcealedOpacity : 1.0);
        });
    }
    void DestroyNativeChild(uintptr_t child) override
    {
        Gui([&] {
            if (wxWindow* w = NativeChild(child)) {
                m_ByHandle.erase(child);
                w->Destroy();
            }
        });
    }

private:
    // Whether the window is one of the native children or inside one.
    bool InNativeChild(wxWindow* windowP) const
    {
        for (; windowP && windowP != m_FrameP; windowP = windowP->GetParent())
            for (const auto& [handle, childP] : m_ByHandle)
                if (childP == windowP)
                    return true;
        return false;
    }
    wxWindow* NativeChild(uintptr_t handle)
    {
        auto it = m_ByHandle.find(handle);
        return it == m_ByHandle.end() ? nullptr : it->second;
    }

    // Runs on the GUI thread while the window exists.
    template <class F>
    void Gui(F&& f)
    {
        CallOnGuiThread([&] {
            if (m_FrameP)
                f();
        });
    }
    void Forget()
    {
        if (!m_FrameP)
            return;
        m_ByHandle.clear();
        m_CanvasP->Detach();
        s_Frames.erase(m_FrameP);
        m_FrameP = nullptr;
        m_CanvasP = nullptr;
    }

    unsigned m_Style;
    std::map<uintptr_t, wxWindow*> m_ByHandle;
    wxFrame* m_FrameP = nullptr;
    CZQCanvas* m_CanvasP = nullptr;
};

class CZQWxBackend : public IZQUIBackend
{
public:
    bool Post(std::function<void()> fn) override { return PostToGuiThread(std::move(fn)); }
    // With the GUI down there is no other thread a window could race with.
    bool IsUIThread() override { return IsGuiThread() || !IsGuiThreadRunning(); }
    void PostQuit(int exitCode) override
    {
        {
            std::lock_guard<std::mutex> guard(m_QuitMutex);
            if (m_QuitPosted)
                return;
            m_QuitPosted = true;
            m_QuitCode = exitCode;
        }
        // The idle handler looks at the quit in its next call.
        PostToGuiThread([] { wxWakeUpIdle(); });
    }
    bool IsQuitPosted(int* exitCodeP) override
    {
        std::lock_guard<std::mutex> guard(m_QuitMutex);
        if (m_QuitPosted && exitCodeP)
            *exitCodeP = m_QuitCode;
        return m_QuitPosted;
    }
    std::unique_ptr<IZQFrameHost> CreateFrameHost(CZQFrameWnd& frame) override
    {
        if (!IsGuiThreadRunning()) {
            std::fprintf(stderr, "No display: the window \"%s\" cannot be created\n", frame.GetWindowText().c_str());
            return nullptr;
        }
        return std::make_unique<CZQWxHost>(frame);
    }
    std::unique_ptr<IZQDialogHost> CreateDialogHost(CZQDialog& dialog) override
    {
        if (!IsGuiThreadRunning()) {
            std::fprintf(stderr, "No display: the dialog %u cannot be created\n", dialog.Layout().m_id);
            return nullptr;
        }
        return CreateWxDialogHost(dialog);
    }
    ZQSize MeasureText(const ZQFont& font, const std::string& text) override
    {
        ZQSize size;
        CallOnGuiThread([&] {
            wxScreenDC dc;
            dc.SetFont(MakeFont(font));
            wxCoord w = 0, h = 0;
            dc.GetTextExtent(wxString::FromUTF8(text.c_str()), &w, &h);
            size = ZQSize{w, h};
        });
        return size;
    }
    int MenuCheckMarkWidth() override { return 13; }
    ZQSize GetScreenSize() override
    {
        ZQSize size;
        if (!GetRootWindowSize(size))
            size = ZQSize{};
        return size;
    }
    void CaptureScreen(const ZQRect& r, CZQImage& out) override
    {
        if (!CaptureRootWindow(r, out))
            out.Reset(r.Width(), r.Height());
    }
    bool IsCapsLockOn() override { return IsCapsLockLit(); }
    bool SetClipboardText(const std::string& text) override
    {
        bool ok = false;
        CallOnGuiThread([&] {
            if (wxTheClipboard->Open()) {
                ok = wxTheClipboard->SetData(new wxTextDataObject(wxString::FromUTF8(text.c_str())));
                wxTheClipboard->Close();
            }
        });
        return ok;
    }
    bool GetClipboardText(std::string& text) override
    {
        bool ok = false;
        CallOnGuiThread([&] {
            if (wxTheClipboard->Open()) {
                wxTextDataObject data;
                if (wxTheClipboard->IsSupported(wxDF_UNICODETEXT) && wxTheClipboard->GetData(data)) {
                    text = data.GetText().utf8_string();
                    ok = true;
                }
                wxTheClipboard->Close();
            }
        });
        return ok;
    }

private:
    std::mutex m_QuitMutex;
    bool m_QuitPosted = false;
    int m_QuitCode = 0;
};

CZQWxBackend s_Backend;
IZQUIBackend* s_PreviousBackendP = nullptr;
ZQMessageBoxSink s_PreviousSink;
bool s_Installed = false;

} // namespace

void CloseAllFrameHosts()
{
    // The frames' owners may be gone by now; the windows go without calling back.
    std::vector<wxFrame*> frames(s_Frames.begin(), s_Frames.end());
    for (wxFrame* frameP : frames) {
        for (wxWindow* childP : frameP->GetChildren()) {
            if (auto* canvasP = dynamic_cast<CZQCanvas*>(childP))
                canvasP->Detach();
        }
        frameP->Destroy();
    }
    s_Frames.clear();
}

bool PaintFrameNow(CZQFrameWnd& frame)
{
    auto* hostP = dynamic_cast<CZQWxHost*>(frame.Host());
    if (!hostP)
        return false;
    hostP->PaintNow();
    return true;
}

uint64_t ConvertedBitmapCount()
{
    uint64_t count = 0;
    CallOnGuiThread([&] { count = BitmapCache().Conversions(); });
    return count;
}

bool InstallWxUI()
{
    if (s_Installed)
        return IsGuiThreadRunning();
    // Without a display the backend is installed all the same, so that the
    // windows fail to be created instead of being recorded unseen.
    bool started = StartGuiThread();
    s_PreviousBackendP = SetUIBackend(&s_Backend);
    s_PreviousSink = SetMessageBoxSink(WxMessageBox);
    s_Installed = true;
    return started;
}

void UninstallWxUI()
{
    if (!s_Installed)
        return;
    SetMessageBoxSink(std::move(s_PreviousSink));
    SetUIBackend(s_PreviousBackendP);
    s_Installed = false;
}

} // namespace zqplatform

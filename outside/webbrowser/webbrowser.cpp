// dllWebBrowser.dll: our stand-in for the outside embedded browser library, a wxWebView (WebKitGTK)
// inside the parent window it is given. Every toolkit call runs on the toolkit's GUI thread: the
// caller's thread posts it there and waits only for the creation and for a change of event sink.
#include "outside/webbrowser/browsercontrol.h"

#include <wx/app.h>
#include <wx/timer.h>
#include <wx/filename.h>
#include <wx/filesys.h>
#include <wx/thread.h>
#include <wx/webview.h>
#include <wx/weakref.h>
#include <wx/window.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#define BROWSER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Longest wait for the GUI thread; a toolkit that has stopped its loop never answers.
constexpr auto kGuiWait = std::chrono::seconds(20);

bool GuiLoopRunning()
{
    return wxTheApp && wxTheApp->IsMainLoopRunning();
}

// Runs fn on the GUI thread and waits for it, bounded. fn must own what it uses: after a timeout
// it may still run later.
bool RunOnGui(std::function<void()> fn)
{
    if (wxThread::IsMain())
    {
        fn();
        return true;
    }
    if (!GuiLoopRunning())
        return false;
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    wxTheApp->CallAfter([fn = std::move(fn), done] {
        fn();
        done->set_value();
    });
    return finished.wait_for(kGuiWait) == std::future_status::ready;
}

void PostToGui(std::function<void()> fn)
{
    if (wxThread::IsMain())
        fn();
    else if (GuiLoopRunning())
        wxTheApp->CallAfter(std::move(fn));
}

wxWindow* FindByHandle(const wxWindowList& windows, uintptr_t handle)
{
    for (wxWindow* w : windows)
    {
        if (reinterpret_cast<uintptr_t>(w->GetHandle()) == handle)
            return w;
        if (wxWindow* found = FindByHandle(w->GetChildren(), handle))
            return found;
    }
    return nullptr;
}

// An address template with its conversions taken out. The account and the password are never put
// into an address (an address ends up in histories, server logs and crash dumps), so the page
// is opened without them.
std::string AddressWithoutLogin(const char* templateP)
{
    std::string address;
    for (const char* p = templateP ? templateP : ""; *p; ++p)
    {
        if (p[0] == '%' && p[1] == 's')
            ++p;
        else
            address += *p;
    }
    return address;
}

// A local path becomes a file: address; anything else goes as it is.
wxString PageAddress(const std::string& address)
{
    if (!address.empty() && address[0] == '/')
        return wxFileSystem::FileNameToURL(wxFileName(wxString::FromUTF8(address)));
    return wxString::FromUTF8(address);
}

// The engine drops its default context in an exit handler, on whichever thread ends the process,
// and aborts when that is not the thread that made the context. Our views live on the toolkit's
// GUI thread, which is not the process's first thread, so the context keeps one more reference for
// the life of the process and the exit handler never finalises it. GUI thread, once.
void KeepEngineContext()
{
    static bool s_kept = false;
    if (s_kept)
        return;
    s_kept = true;
    void* webkitP = dlopen("libwebkit2gtk-4.0.so.37", RTLD_LAZY | RTLD_NOLOAD);
    void* gobjectP = dlopen("libgobject-2.0.so.0", RTLD_LAZY | RTLD_NOLOAD);
    using PFN_GETDEFAULT = void* (*)();
    using PFN_REF = void* (*)(void*);
    auto getDefaultP = webkitP ? reinterpret_cast<PFN_GETDEFAULT>(dlsym(webkitP, "webkit_web_context_get_default")) : nullptr;
    auto refP = gobjectP ? reinterpret_cast<PFN_REF>(dlsym(gobjectP, "g_object_ref")) : nullptr;
    if (getDefaultP && refP)
        if (void* contextP = getDefaultP())
            refP(contextP);
    // The libraries stay loaded: their handles only count a use.
    if (webkitP)
        dlclose(webkitP);
    if (gobjectP)
        dlclose(gobjectP);
}

// The engine paints a view it has no frame for yet in the view's background colour, white unless
// told, and uses it as the canvas of a page without a background of its own. GUI thread.
void SetEngineBackground(wxWebView* viewP, const wxColour& colour)
{
    struct SRgba
    {
        double red, green, blue, alpha;
    };
    using PFN_SETBACKGROUND = void (*)(void*, const SRgba*);
    static PFN_SETBACKGROUND s_setP = [] {
        void* webkitP = dlopen("libwebkit2gtk-4.0.so.37", RTLD_LAZY | RTLD_NOLOAD);
        auto setP = webkitP ? reinterpret_cast<PFN_SETBACKGROUND>(dlsym(webkitP, "webkit_web_view_set_background_color"))
                            : nullptr;
        if (webkitP)
            dlclose(webkitP);
        return setP;
    }();
    if (!s_setP || !colour.IsOk())
        return;
    if (void* nativeP = viewP->GetNativeBackend())
    {
        const SRgba rgba{colour.Red() / 255.0, colour.Green() / 255.0, colour.Blue() / 255.0, 1.0};
        s_setP(nativeP, &rgba);
    }
}

// The name the pages post to once they have painted.
const char* const kPaintedHandler = "zqPainted";

// Lets the view's pages post a number to kPaintedHandler; received calls received(user, number) on
// the GUI thread. Registered through the engine's own calls: the toolkit's registration runs a
// script and waits for it, holding the GUI thread while the engine starts. GUI thread.
bool AddPaintedHandler(wxWebView* viewP, void (*received)(void*, long), void* userP)
{
    struct SCalls
    {
        void* (*getManager)(void*) = nullptr;
        int (*registerHandler)(void*, const char*) = nullptr;
        unsigned long (*connect)(void*, const char*, void (*)(), void*, void*, int) = nullptr;
        void* (*jsValue)(void*) = nullptr;
        int (*toInt)(void*) = nullptr;
    };
    static const SCalls s_calls = [] {
        SCalls calls;
        void* webkitP = dlopen("libwebkit2gtk-4.0.so.37", RTLD_LAZY | RTLD_NOLOAD);
        void* gobjectP = dlopen("libgobject-2.0.so.0", RTLD_LAZY | RTLD_NOLOAD);
        void* jscP = dlopen("libjavascriptcoregtk-4.0.so.18", RTLD_LAZY | RTLD_NOLOAD);
        if (webkitP && gobjectP && jscP)
        {
            calls.getManager = reinterpret_cast<void* (*)(void*)>(dlsym(webkitP, "webkit_web_view_get_user_content_manager"));
            calls.registerHandler = reinterpret_cast<int (*)(void*, const char*)>(
                dlsym(webkitP, "webkit_user_content_manager_register_script_message_handler"));
            calls.jsValue = reinterpret_cast<void* (*)(void*)>(dlsym(webkitP, "webkit_javascript_result_get_js_value"));
            calls.connect = reinterpret_cast<unsigned long (*)(void*, const char*, void (*)(), void*, void*, int)>(
                dlsym(gobjectP, "g_signal_connect_data"));
            calls.toInt = reinterpret_cast<int (*)(void*)>(dlsym(jscP, "jsc_value_to_int32"));
        }
        // The libraries stay loaded: their handles only count a use.
        for (void* handleP : {webkitP, gobjectP, jscP})
            if (handleP)
                dlclose(handleP);
        return calls;
    }();
    if (!s_calls.getManager || !s_calls.registerHandler || !s_calls.connect || !s_calls.jsValue || !s_calls.toInt)
        return false;
    void* managerP = viewP->GetNativeBackend() ? s_calls.getManager(viewP->GetNativeBackend()) : nullptr;
    if (!managerP || !s_calls.registerHandler(managerP, kPaintedHandler))
        return false;
    struct SReceiver
    {
        void (*m_received)(void*, long);
        void* m_userP;
    };
    static void (*const s_onMessage)(void*, void*, void*) = [](void*, void* resultP, void* receiverP) {
        auto* r = static_cast<SReceiver*>(receiverP);
        r->m_received(r->m_userP, s_calls.toInt(s_calls.jsValue(resultP)));
    };
    // Kept as long as the view's engine may call (the control lives as long as the process).
    auto* receiverP = new SReceiver{received, userP};
    const std::string signal = std::string("script-message-received::") + kPaintedHandler;
    s_calls.connect(managerP, signal.c_str(), reinterpret_cast<void (*)()>(s_onMessage), receiverP, nullptr, 0);
    return true;
}

class CBrowserControl final : public Browser::IControl
{
public:
    // On the GUI thread.
    bool Create(wxWindow* parentP)
    {
        wxWebView* viewP = wxWebView::New(parentP, wxID_ANY, wxString(), wxPoint(0, 0), parentP->GetClientSize(),
                                          wxString::FromAscii(wxWebViewBackendDefault), wxBORDER_NONE);
        if (!viewP)
            return false;
        KeepEngineContext();
        m_skin = parentP->GetBackgroundColour();
        SetEngineBackground(viewP, m_skin);
        m_viewP = viewP;
        m_painted = AddPaintedHandler(
            viewP, [](void* selfP, long number) { static_cast<CBrowserControl*>(selfP)->Report(unsigned(number)); },
            this);
        m_fallback.Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Report(m_current); });
        m_handle = reinterpret_cast<uintptr_t>(viewP->GetHandle());
        // The page fills the window it was put in, whatever size that is given later.
        parentP->Bind(wxEVT_SIZE, [this, parentP](wxSizeEvent& event) {
            if (m_viewP)
                m_viewP->SetSize(parentP->GetClientSize());
            event.Skip();
        });
        // A load is ours once the navigation last asked for has committed its page: the blank page a
        // new view starts with, and a page dropped for a newer one, end without it.
        auto blank = [this](const wxWebViewEvent& event) {
            return event.GetURL() == "about:blank" && m_address != "about:blank";
        };
        // The engine's background is every page's default canvas, not only what shows before the
        // first paint: once a page has committed it gets the engine's ordinary white, so a page that
        // sets no colours of its own reads dark on white.
        viewP->Bind(wxEVT_WEBVIEW_NAVIGATED, [this, blank](wxWebViewEvent& event) {
            if (m_current != 0 && !blank(event))
            {
                m_committed = true;
                SetEngineBackground(m_viewP, *wxWHITE);
            }
        });
        // A load dropped for a newer one reports its cancellation, which is no failure of the newer.
        viewP->Bind(wxEVT_WEBVIEW_ERROR, [this](wxWebViewEvent& event) {
            if (event.GetInt() != wxWEBVIEW_NAV_ERR_USER_CANCELLED)
                m_failed = true;
        });
        // A loaded page is reported once the engine has painted it: the page asks for two frames
        // and posts back at the second, when the first has been drawn. Without the message
        // handler, or when the frames do not come, the load is reported as it is.
        viewP->Bind(wxEVT_WEBVIEW_LOADED, [this, blank](wxWebViewEvent& event) {
            if (m_current == 0 || m_current == m_reported || !m_committed || m_failed || blank(event))
                return;
            if (!m_painted)
            {
                Report(m_current);
                return;
            }
            const std::string number = std::to_string(m_current);
            m_viewP->RunScriptAsync(wxString::FromUTF8(
                "requestAnimationFrame(function () { requestAnimationFrame(function () {"
                " window.webkit.messageHandlers." + std::string(kPaintedHandler) + ".postMessage(" + number +
                "); }); }); true;"));
            m_fallback.StartOnce(kPaintWaitMs);
        });
        return true;
    }

    void NavigateWithLogin(const char* addressTemplateP, const char*, const char*, int) override
    {
        Open(AddressWithoutLogin(addressTemplateP));
    }
    void Navigate(const char* addressP) override { Open(addressP ? addressP : ""); }
    uintptr_t GetHWND() override { return m_handle; }
    void SetEventSink(Browser::IEventSink* sinkP) override
    {
        // On the GUI thread, where the events are sent, so none reaches a sink once it is replaced.
        if (!RunOnGui([this, sinkP] { m_sinkP = sinkP; }))
            m_sinkP = nullptr;
    }

private:
    // Longest wait for a loaded page's first frame before it is reported all the same.
    static constexpr int kPaintWaitMs = 3000;

    void Report(unsigned number)
    {
        if (number == 0 || number != m_current || number == m_reported || !m_committed || m_failed)
            return;
        m_fallback.Stop();
        m_reported = number;
        if (m_sinkP)
            m_sinkP->OnBrowserEvent(Browser::BROWSER_EVENT_PAGELOADED, intptr_t(number), 0, 0, 0);
    }

    void Open(const std::string& address)
    {
        // Numbered in the order of the calls, as the caller counts them.
        const unsigned number = ++m_requested;
        PostToGui([this, address, number] {
            if (!m_viewP)
                return;
            m_current = number;
            m_fallback.Stop();
            m_committed = false;
            m_failed = false;
            m_address = PageAddress(address);
            // A page still loading is dropped first: the engine can swallow a second request for the
            // address it is already fetching, and then neither reports its end.
            if (m_viewP->IsBusy())
                m_viewP->Stop();
            // Until the new page commits, what the engine shows unpainted is the skin's colour.
            SetEngineBackground(m_viewP, m_skin);
            m_viewP->LoadURL(m_address);
        });
    }

    // GUI thread only, except m_handle (set before the control is handed out).
    wxWeakRef<wxWebView> m_viewP;
    uintptr_t m_handle = 0;
    std::atomic<unsigned> m_requested{0}; // any thread
    unsigned m_current = 0, m_reported = 0; // the navigation loading now, the last one reported
    bool m_committed = false, m_failed = false;
    bool m_painted = false; // the pages can tell when they have painted
    wxTimer m_fallback;
    wxString m_address;
    wxColour m_skin; // the colour of the window the view was put in
    Browser::IEventSink* m_sinkP = nullptr;
};

} // namespace

// The control lives as long as the process: calls that come after its window is gone do nothing.
BROWSER_EXPORT Browser::IControl* CreateBrowser(uintptr_t parent, unsigned style, int)
{
    if (!(style & BROWSER_WS_CHILD) || !parent || !wxTheApp)
        return nullptr;
    auto made = std::make_shared<CBrowserControl*>(nullptr);
    bool ran = RunOnGui([parent, made] {
        wxWindow* parentP = FindByHandle(wxTopLevelWindows, parent);
        if (!parentP)
            return;
        auto* controlP = new CBrowserControl;
        if (controlP->Create(parentP))
            *made = controlP;
        else
            delete controlP;
    });
    return ran ? *made : nullptr;
}

// dllWebBrowser.dll: our stand-in for the outside embedded browser library, a wxWebView (WebKitGTK)
// inside the parent window it is given. Every toolkit call runs on the toolkit's GUI thread: the
// caller's thread posts it there and waits only for the creation and for a change of event sink.
#include "outside/webbrowser/browsercontrol.h"

#include <wx/app.h>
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
        m_viewP = viewP;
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
        viewP->Bind(wxEVT_WEBVIEW_NAVIGATED, [this, blank](wxWebViewEvent& event) {
            if (m_current != 0 && !blank(event))
                m_committed = true;
        });
        // A load dropped for a newer one reports its cancellation, which is no failure of the newer.
        viewP->Bind(wxEVT_WEBVIEW_ERROR, [this](wxWebViewEvent& event) {
            if (event.GetInt() != wxWEBVIEW_NAV_ERR_USER_CANCELLED)
                m_failed = true;
        });
        viewP->Bind(wxEVT_WEBVIEW_LOADED, [this, blank](wxWebViewEvent& event) {
            if (m_current == 0 || m_current == m_reported || !m_committed || m_failed || blank(event))
                return;
            m_reported = m_current;
            if (m_sinkP)
                m_sinkP->OnBrowserEvent(Browser::BROWSER_EVENT_PAGELOADED, intptr_t(m_current), 0, 0, 0);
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
    void Open(const std::string& address)
    {
        // Numbered in the order of the calls, as the caller counts them.
        const unsigned number = ++m_requested;
        PostToGui([this, address, number] {
            if (!m_viewP)
                return;
            m_current = number;
            m_committed = false;
            m_failed = false;
            m_address = PageAddress(address);
            // A page still loading is dropped first: the engine can swallow a second request for the
            // address it is already fetching, and then neither reports its end.
            if (m_viewP->IsBusy())
                m_viewP->Stop();
            m_viewP->LoadURL(m_address);
        });
    }

    // GUI thread only, except m_handle (set before the control is handed out).
    wxWeakRef<wxWebView> m_viewP;
    uintptr_t m_handle = 0;
    std::atomic<unsigned> m_requested{0}; // any thread
    unsigned m_current = 0, m_reported = 0; // the navigation loading now, the last one reported
    bool m_committed = false, m_failed = false;
    wxString m_address;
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

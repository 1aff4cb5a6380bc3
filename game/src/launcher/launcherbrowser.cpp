// The main window's embedded browser: the terms of conduct in state 2 and the patch notes in
// state 11, in the browser library, loaded and made with the window. The library reports a
// finished page from its own thread; the report waits for the next frame like the workers' reports
// do.
#include "launcher/launcherwnd.h"

#include <unistd.h>

#include <climits>
#include <string>

#include "libzqbase/outputredir.h"
#include "libzqclientlogin/izqloginmediator.h"
#include "platform/modules/zqmodule.h"

using namespace zqplatform;

namespace {

// Where the browser is first placed, and where it then stays.
const ZQRect kBrowserFirstRect = ZQRect::FromSize(12, 48, 477, 232);
const ZQRect kBrowserRect = ZQRect::FromSize(11, 47, 479, 234);
// Where it waits for a page to paint: shown but concealed, and out of the way but for the one
// pixel at the window's corner. The engine paints only a view the toolkit draws, and the toolkit
// draws only what lies inside the window; concealed, not even that pixel shows.
const ZQRect kBrowserAsideRect = ZQRect::FromSize(1 - 479, 1 - 234, 479, 234);

std::string WorkingDirectory()
{
    char buffer[PATH_MAX];
    return getcwd(buffer, sizeof(buffer)) ? buffer : ".";
}

const char* TextOrEmpty(const char* textP)
{
    return textP ? textP : "";
}

} // namespace

Browser::IControl* CLauncher::CreateBrowserControl(uintptr_t parent, unsigned style)
{
    // Loaded at the first use and kept, as a delay-loaded library is.
    static PFN_CREATEBROWSER s_createP = nullptr;
    if (!s_createP)
    {
        ZQMODULE module = ZQLoadModule("", "dllWebBrowser.dll");
        if (!module)
        {
            ZQ_LOG_ERROR(ZQCHANNEL_DEFAULT, ZQLOG_WARNING, "CLauncher: dllWebBrowser.dll not loaded: %s\n",
                         ZQModuleLastError().c_str());
            return nullptr;
        }
        s_createP = reinterpret_cast<PFN_CREATEBROWSER>(ZQGetModuleExport(module, "CreateBrowser"));
        if (!s_createP)
        {
            ZQ_LOG_ERROR(ZQCHANNEL_DEFAULT, ZQLOG_WARNING, "CLauncher: dllWebBrowser.dll has no CreateBrowser\n");
            ZQFreeModule(module);
            return nullptr;
        }
    }
    return s_createP(parent, style, 0);
}

void CLauncher::PrepareBrowser()
{
    if (g_SkipLauncherWebBrowseVar.GetValue() == 0 && !m_browserP)
        MakeBrowser();
}

bool CLauncher::MakeBrowser()
{
    // The browser fills a child window of ours at its rectangle; we place and show that one. It
    // stays hidden until a page has loaded.
    // What shows where the engine has not painted is the skin's own colour there.
    const COLORREF skin = m_background.IsEmpty() ? RGB(0, 0, 0)
                                                 : m_background.GetPixel(kBrowserRect.left + kBrowserRect.Width() / 2,
                                                                         kBrowserRect.top + kBrowserRect.Height() / 2);
    if (m_browserArea.Create(*this, kBrowserFirstRect, skin))
    {
        m_browserArea.Show(false);
        m_browserP = CreateBrowserControl(m_browserArea.GetNativeHandle(), BROWSER_WS_CHILD);
    }
    if (m_browserP && !m_browserP->GetHWND())
        m_browserP = nullptr;
    if (!m_browserP)
    {
        // Tried again at the next page.
        m_browserArea.Destroy();
        ZQ_LOG_ERROR(ZQCHANNEL_DEFAULT, ZQLOG_WARNING, "CLauncher: no embedded browser\n");
        return false;
    }
    // A new browser counts its navigations afresh.
    m_browserPage.clear();
    m_browserNavigation = m_browserLoaded = 0;
    m_browserArea.Move(kBrowserRect);
    return true;
}

void CLauncher::ShowBrowser(bool patchNotes)
{
    if (g_SkipLauncherWebBrowseVar.GetValue() != 0)
        return;
    if (!m_browserP)
        MakeBrowser();
    m_browserSuppressed = false;
    if (!m_browserP)
    {
        // The page's place stays as the skin draws it.
        if (m_consoleP)
            m_consoleP->ShowWindow(ZQ_SW_HIDE);
        return;
    }
    const char* accountP = TextOrEmpty(m_mediatorP ? m_mediatorP->GetAccountName() : nullptr);
    const std::string address = patchNotes ? g_PatchNotesURLVar.GetValue() : WorkingDirectory() + "/Terms of Conduct.html";
    const std::string page = (patchNotes ? std::string("notes ") + accountP + " " : std::string("terms ")) + address;
    if (page == m_browserPage)
    {
        // Asked again for the page it holds (the patch notes come with each patch report): loaded
        // once, shown as soon as it is.
        if (m_browserLoaded == m_browserNavigation)
            PutBrowserInPlace();
        return;
    }
    m_browserP->SetEventSink(this);
    if (patchNotes)
        m_browserP->NavigateWithLogin(address.c_str(), accountP,
                                      TextOrEmpty(m_mediatorP ? m_mediatorP->GetPassword() : nullptr), 0);
    else
        m_browserP->Navigate(address.c_str());
    m_browserPage = page;
    ++m_browserNavigation;
    // Painted out of sight: what the area showed (the old page, the console or the skin) stays
    // until the new page has painted, never an empty or an old page of the engine's.
    m_browserArea.Conceal(true);
    m_browserArea.Move(kBrowserAsideRect);
    m_browserArea.Show(true);
}

void CLauncher::PutBrowserInPlace()
{
    // The page takes the console's place.
    if (m_consoleP)
        m_consoleP->ShowWindow(ZQ_SW_HIDE);
    m_browserArea.Move(kBrowserRect);
    m_browserArea.Conceal(false);
    m_browserArea.Show(true);
    Invalidate(true);
}

void CLauncher::HideBrowser()
{
    if (m_browserP)
        m_browserArea.Show(false);
}

void CLauncher::OnBrowserEvent(int event, intptr_t navigation, intptr_t, intptr_t, intptr_t)
{
    if (event != Browser::BROWSER_EVENT_PAGELOADED)
        return;
    // Decided at the frame: a page whose state was left before then stays hidden, and so does one
    // an earlier navigation loaded (the browser still shows the old page, or none yet).
    Queue([this, navigation] {
        if (!m_browserP || (navigation != 0 && static_cast<uintptr_t>(navigation) != m_browserNavigation))
            return;
        m_browserLoaded = m_browserNavigation;
        if (!m_browserSuppressed)
            PutBrowserInPlace();
    });
}

void CLauncher::ReleaseBrowser()
{
    if (m_browserP)
        m_browserP->SetEventSink(nullptr);
    m_browserP = nullptr;
    m_browserPage.clear();
    m_browserNavigation = m_browserLoaded = 0;
    // The browser's window goes before the frame that holds it.
    m_browserArea.Destroy();
}

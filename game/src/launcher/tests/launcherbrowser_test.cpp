// The main window's embedded browser without a display: the recording backend and a scripted
// browser in place of the library, reporting finished pages when the test says so.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/tempfolder.h"
#include "launcher/launcherapp.h"
#include "launcher/launcherresources.h"
#include "launcher/launcherwnd.h"
#include "libzqbase/zqvirtualslot.h"
#include "libzqclientlogin/zqloginmediator.h"
#include "platform/registry/registry.h"
#include "platform/shell/shell.h"
#include "platform/ui/sound.h"
#include "platform/ui/uibackend.h"

using namespace zqplatform;

namespace {

#define EXPECT_SLOT(member, position) EXPECT_EQ(ZQVirtualSlot(&member), position) << #member

class CLoginMediator : public CZQLoginMediator
{
public:
    void UpdatePelldockClient() override {}
    void OpenAccountPageIfFirstLogin() override {}
    const char* GetAccountName() override { return m_accountP; }
    const char* GetPassword() override { return m_passwordP; }

    const char* m_accountP = "ilsa";
    const char* m_passwordP = "s3cret/123456";
};

// Records what the window asks of it; Loaded() reports a finished page as the library would.
class CScriptedBrowser : public Browser::IControl
{
public:
    void NavigateWithLogin(const char* templateP, const char* accountP, const char* passwordP, int flags) override
    {
        m_calls.push_back(std::string("login ") + templateP + " " + accountP + " " + passwordP + " " +
                          std::to_string(flags));
        ++m_navigations;
    }
    void Navigate(const char* addressP) override
    {
        m_calls.push_back(std::string("open ") + addressP);
        ++m_navigations;
    }
    uintptr_t GetHWND() override { return m_window; }
    void SetEventSink(Browser::IEventSink* sinkP) override
    {
        m_sinkP = sinkP;
        m_calls.push_back(sinkP ? "sink" : "no sink");
    }
    void Loaded(int event = Browser::BROWSER_EVENT_PAGELOADED, intptr_t navigation = 0)
    {
        ASSERT_NE(m_sinkP, nullptr);
        m_sinkP->OnBrowserEvent(event, navigation, 0, 0, 0);
    }
    // The navigation calls so far, as the library numbers them.
    int Navigations() const { return m_navigations; }
    std::vector<std::string> Take()
    {
        std::vector<std::string> calls;
        calls.swap(m_calls);
        return calls;
    }

    std::vector<std::string> m_calls;
    Browser::IEventSink* m_sinkP = nullptr;
    uintptr_t m_window = 0x5150;
    int m_navigations = 0;
};

// The window with its workers and the browser library replaced.
class CBrowserLauncher : public CLauncher
{
public:
    CBrowserLauncher(CLoginMediator* mediatorP, CScriptedBrowser& browser) : CLauncher(mediatorP, nullptr), m_browser(browser)
    {
    }

    void PostQuit() override {}

    bool StartSelfUpdateWorker() override { return true; }
    bool StartGamePatchWorker(bool) override { return true; }
    void ClearWorkerRunning(bool) override {}
    void PumpNetwork() override {}
    Browser::IControl* CreateBrowserControl(uintptr_t parent, unsigned style) override
    {
        m_creates.push_back({parent, style});
        return m_browserMade ? &m_browser : nullptr;
    }

    CScriptedBrowser& m_browser;
    bool m_browserMade = true;
    std::vector<std::pair<uintptr_t, unsigned>> m_creates;
};

class LauncherBrowserTest : public testing::Test
{
protected:
    void SetUp() override
    {
        InstallLauncherResources();
        g_LauncherStart.Reset();
        m_registry = m_scratch / "registry";
        SetRegistryFile(m_registry);
        m_shellScope = zqplat::SetShellSink([this](const zqplat::SShellRequest& r) {
            m_opened.push_back(r.m_file);
            return 0;
        });
        m_skipBefore = g_SkipLauncherWebBrowseVar.GetValue();
        Open(true);
    }
    // A new window (the browser is made with it), made and shown.
    void Open(bool browserMade)
    {
        m_windowP.reset();
        m_browser.Take();
        m_windowP = std::make_unique<CBrowserLauncher>(&m_mediator, m_browser);
        W().m_browserMade = browserMade;
        m_seen = 0;
        ASSERT_TRUE(W().Create());
        W().ShowWindow(ZQ_SW_SHOW);
    }
    void TearDown() override
    {
        m_windowP.reset();
        g_SkipLauncherWebBrowseVar.SetValue(m_skipBefore);
        zqplat::SetShellSink(m_shellScope);
        SetRegistryFile("");
        std::remove(m_registry.c_str());
    }

    CBrowserLauncher& W() { return *m_windowP; }
    CScriptedBrowser& B() { return m_browser; }

    void Frames(int count = 1)
    {
        for (int i = 0; i < count; ++i)
            W().Frame(0.01f);
    }
    // The fade ends in the terms.
    void ToTerms()
    {
        for (int i = 0; i < 2000 && W().GetState() == LAUNCHER_FADE; ++i)
            W().Frame(0.05f);
        ASSERT_EQ(W().GetState(), LAUNCHER_TERMS);
    }
    // On from the terms through the self-update, the login and both patch passes.
    void ToUpToDate()
    {
        ToTerms();
        W().OnEvent(11);
        W().OnSelfUpdateEvent(PATCHREPORT_UPTODATE, 0, 2);
        Frames();
        W().OnEvent(7);
        W().OnGamePatchEvent(PATCHREPORT_UPTODATE, 0, "", 2);
        Frames();
        W().OnGamePatchEvent(PATCHREPORT_UPTODATE, 0, "", 2);
        Frames(2);
        ASSERT_EQ(W().GetState(), LAUNCHER_UPTODATE);
    }

    // What the frame host was asked about the browser's window, in order ("place 12,48,477,232",
    // "move 11,47,479,234", "show", "hide", "conceal", "reveal", "destroy"), since the last look.
    std::vector<std::string> AreaCalls()
    {
        std::vector<std::string> calls;
        const std::vector<std::string>& all = m_backend.HostOf(W())->m_calls;
        for (; m_seen < all.size(); ++m_seen)
        {
            const std::string& c = all[m_seen];
            if (c.rfind("native ", 0) != 0)
                continue;
            std::string rest = c.substr(7);
            if (rest.rfind("move ", 0) == 0)
                calls.push_back("move " + rest.substr(rest.find(' ', 5) + 1));
            else if (rest.rfind("show", 0) == 0 || rest.rfind("hide", 0) == 0 || rest.rfind("destroy", 0) == 0 ||
                     rest.rfind("conceal", 0) == 0 || rest.rfind("reveal", 0) == 0)
                calls.push_back(rest.substr(0, rest.find(' ')));
            else
                calls.push_back("place " + rest.substr(rest.find(' ') + 1));
        }
        return calls;
    }
    // Whether the browser's window is up now at its place (it waits for a page to paint up and
    // aside, out of sight).
    bool Shown()
    {
        bool shown = false, inPlace = false, concealed = false;
        for (const std::string& c : m_backend.HostOf(W())->m_calls)
        {
            if (c.rfind("native conceal", 0) == 0)
                concealed = true;
            else if (c.rfind("native reveal", 0) == 0)
                concealed = false;
            else if (c.rfind("native show", 0) == 0)
                shown = true;
            else if (c.rfind("native hide", 0) == 0 || c.rfind("native destroy", 0) == 0)
                shown = false;
            else if (c.rfind("native move", 0) == 0)
                inPlace = c.size() > 14 && c.compare(c.size() - 14, 14, " 11,47,479,234") == 0;
        }
        return shown && inPlace && !concealed;
    }
    int Invalidations() { return m_backend.HostOf(W())->m_invalidations; }

    // Declared first, so it goes last, after the window and the store that write into it.
    const zqtesting::CTempFolder m_scratch{"launcherbrowser"};
    CZQRecordingBackend m_backend;
    CZQScopedUIBackend m_backendScope{&m_backend};
    CLoginMediator m_mediator;
    CScriptedBrowser m_browser;
    std::unique_ptr<CBrowserLauncher> m_windowP;
    std::string m_registry;
    zqplat::ZQShellSink m_shellScope;
    std::vector<std::string> m_opened;
    int m_skipBefore = 0;
    size_t m_seen = 0;
};

std::string WorkingDirectory()
{
    char buffer[PATH_MAX];
    return getcwd(buffer, sizeof(buffer)) ? buffer : "";
}

} // namespace

TEST(BrowserInterface, OperationsSitInTheLibrarysOrder)
{
    static_assert(!std::has_virtual_destructor_v<Browser::IControl>);
    static_assert(!std::has_virtual_destructor_v<Browser::IEventSink>);
    EXPECT_SLOT(Browser::IControl::NavigateWithLogin, 0);
    EXPECT_SLOT(Browser::IControl::Navigate, 1);
    EXPECT_SLOT(Browser::IControl::GetHWND, 2);
    EXPECT_SLOT(Browser::IControl::SetEventSink, 3);
    EXPECT_SLOT(Browser::IEventSink::OnBrowserEvent, 0);
}

TEST_F(LauncherBrowserTest, TermsPageIsMadePlacedAndShownOnlyOnceLoaded)
{
    // Made hidden with the window, before the window first shows: no frame waits for the browser.
    ASSERT_EQ(W().m_creates.size(), 1u);
    EXPECT_EQ(W().m_creates[0].first, W().GetBrowserArea().GetNativeHandle());
    EXPECT_NE(W().m_creates[0].first, 0u);
    EXPECT_EQ(W().m_creates[0].second, unsigned(BROWSER_WS_CHILD));
    const std::vector<std::string>& hostCalls = m_backend.HostOf(W())->m_calls;
    auto firstShow = std::find_if(hostCalls.begin(), hostCalls.end(),
                                  [](const std::string& c) { return c.rfind("show ", 0) == 0; });
    auto browserArea = std::find_if(hostCalls.begin(), hostCalls.end(),
                                    [](const std::string& c) { return c.rfind("native 1 ", 0) == 0; });
    EXPECT_LT(browserArea - hostCalls.begin(), firstShow - hostCalls.begin());
    EXPECT_EQ(AreaCalls(), (std::vector<std::string>{"place 12,48,477,232", "hide", "move 11,47,479,234"}));
    EXPECT_TRUE(B().Take().empty());

    // The fade runs without it; the terms ask for their page and leave the browser out of sight
    // until it has loaded and painted (up, so that the engine paints it).
    ToTerms();
    EXPECT_EQ(W().m_creates.size(), 1u);
    EXPECT_EQ(AreaCalls(), (std::vector<std::string>{"conceal", "move -478,-233,479,234", "show"}));
    EXPECT_EQ(B().Take(), (std::vector<std::string>{"sink", "open " + WorkingDirectory() + "/Terms of Conduct.html"}));
    EXPECT_FALSE(W().IsBrowserSuppressed());
    EXPECT_FALSE(W().GetConsole()->IsWindowVisible());
    // Accept and decline are offered while the page loads.
    EXPECT_TRUE(W().GetMainButton().IsWindowEnabled());
    EXPECT_EQ(W().GetMainButton().GetCommandEvent(), 11);
    EXPECT_EQ(W().GetSecondButton().GetCommandEvent(), 12);

    // The finished page shows at the next frame, with the window repainted; other events do nothing.
    B().Loaded(258);
    Frames();
    EXPECT_FALSE(Shown());
    int before = Invalidations();
    B().Loaded();
    EXPECT_FALSE(Shown());
    Frames();
    EXPECT_TRUE(Shown());
    EXPECT_GT(Invalidations(), before);

    // Accepting hides it; a late page of the terms stays hidden.
    W().OnEvent(11);
    EXPECT_EQ(W().GetState(), LAUNCHER_SELFUPDATE);
    EXPECT_TRUE(W().IsBrowserSuppressed());
    EXPECT_FALSE(Shown());
    B().Loaded();
    Frames(3);
    EXPECT_FALSE(Shown());
    EXPECT_EQ(W().m_creates.size(), 1u);
}

TEST_F(LauncherBrowserTest, PatchNotesGetTheAccountAndPasswordAndReuseTheBrowser)
{
    ToUpToDate();
    EXPECT_EQ(W().m_creates.size(), 1u);
    std::vector<std::string> calls = B().Take();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), std::string("login ") + g_PatchNotesURLVar.GetValue() + " ilsa s3cret/123456 0");
    EXPECT_EQ(calls[calls.size() - 2], "sink");
    EXPECT_FALSE(Shown());
    B().Loaded();
    Frames();
    EXPECT_TRUE(Shown());

    // On to the world list: hidden, and a page finishing after that stays hidden.
    W().OnEvent(10);
    EXPECT_EQ(W().GetState(), LAUNCHER_WORLDLIST);
    EXPECT_FALSE(Shown());
    B().Loaded();
    Frames(3);
    EXPECT_FALSE(Shown());
}

TEST_F(LauncherBrowserTest, PageLoadedBeforeTheStateIsLeftButReportedAfterStaysHidden)
{
    ToUpToDate();
    B().Take();
    // The report is in the queue when the player goes on; the frame finds the browser suppressed.
    B().Loaded();
    W().OnEvent(10);
    Frames(2);
    EXPECT_FALSE(Shown());
    EXPECT_TRUE(W().IsBrowserSuppressed());
}

TEST_F(LauncherBrowserTest, AccountAndPasswordMissingGoAsEmptyTexts)
{
    m_mediator.m_accountP = nullptr;
    m_mediator.m_passwordP = nullptr;
    ToUpToDate();
    std::vector<std::string> calls = B().Take();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), std::string("login ") + g_PatchNotesURLVar.GetValue() + "   0");
}

TEST_F(LauncherBrowserTest, ReportFromTheLibrarysThreadArrivesAtTheNextFrame)
{
    ToTerms();
    std::thread library([&] { B().Loaded(); });
    library.join();
    EXPECT_FALSE(Shown());
    Frames();
    EXPECT_TRUE(Shown());
}

TEST_F(LauncherBrowserTest, SkippedBrowserStillOffersAcceptAndDecline)
{
    g_SkipLauncherWebBrowseVar.SetValue(1);
    Open(true);
    ToTerms();
    EXPECT_TRUE(W().m_creates.empty());
    EXPECT_EQ(W().GetBrowser(), nullptr);
    EXPECT_TRUE(AreaCalls().empty());
    EXPECT_TRUE(W().GetMainButton().IsWindowVisible());
    EXPECT_TRUE(W().GetMainButton().IsWindowEnabled());
    EXPECT_EQ(W().GetMainButton().GetCommandEvent(), 11);
    EXPECT_TRUE(W().GetSecondButton().IsWindowVisible());
    EXPECT_EQ(W().GetSecondButton().GetCommandEvent(), 12);
    W().GetMainButton().Press();
    EXPECT_EQ(W().GetState(), LAUNCHER_SELFUPDATE);
}

TEST_F(LauncherBrowserTest, BrowserThatCannotBeMadeIsTriedAgainAtTheNextPage)
{
    // Not made with the window, nor at the terms.
    Open(false);
    EXPECT_EQ(W().m_creates.size(), 1u);
    ToTerms();
    EXPECT_EQ(W().m_creates.size(), 2u);
    EXPECT_EQ(W().GetBrowser(), nullptr);
    EXPECT_EQ(AreaCalls(), (std::vector<std::string>{"place 12,48,477,232", "hide", "destroy", "place 12,48,477,232",
                                                     "hide", "destroy"}));
    EXPECT_FALSE(W().IsBrowserSuppressed());

    // A control without a window counts as none.
    W().m_browserMade = true;
    B().m_window = 0;
    W().SetState(LAUNCHER_TERMS);
    EXPECT_EQ(W().m_creates.size(), 3u);
    EXPECT_EQ(W().GetBrowser(), nullptr);
    EXPECT_TRUE(B().Take().empty());

    B().m_window = 0x5150;
    W().SetState(LAUNCHER_TERMS);
    EXPECT_EQ(W().m_creates.size(), 4u);
    EXPECT_EQ(W().GetBrowser(), &B());
}

TEST_F(LauncherBrowserTest, WindowDropsItsSinkAndTheBrowsersWindowBeforeItGoes)
{
    ToTerms();
    B().Take();
    std::shared_ptr<CZQRecordingBackend::SHostLog> log = m_backend.HostOf(W());
    m_windowP.reset();
    EXPECT_EQ(B().Take(), (std::vector<std::string>{"no sink"}));
    auto area = std::find_if(log->m_calls.begin(), log->m_calls.end(),
                             [](const std::string& c) { return c.rfind("native destroy", 0) == 0; });
    ASSERT_NE(area, log->m_calls.end());
    EXPECT_NE(std::find(area, log->m_calls.end(), "destroy"), log->m_calls.end());
}

TEST_F(LauncherBrowserTest, ButtonPagesOpenOnlyWebAddresses)
{
    const std::string support = g_SupportButtonURLVar.GetValue(), community = g_CommunityButtonURLVar.GetValue();
    ToTerms();
    g_SupportButtonURLVar.SetValue("https://support.example.invalid/help");
    g_CommunityButtonURLVar.SetValue("/bin/sh");
    W().OnEvent(5);
    W().OnEvent(4);
    g_CommunityButtonURLVar.SetValue("file:///etc/passwd");
    W().OnEvent(4);
    g_SupportButtonURLVar.SetValue(support.c_str());
    g_CommunityButtonURLVar.SetValue(community.c_str());
    EXPECT_EQ(m_opened, (std::vector<std::string>{"https://support.example.invalid/help"}));
}

// Each page is loaded once however often it is asked for, and only the load of the navigation last
// asked for shows the browser: a late report of an earlier page never uncovers the old page or a
// page still blank.
TEST_F(LauncherBrowserTest, OnlyTheNavigationAskedForShowsItsPageAndEachPageLoadsOnce)
{
    ToTerms();
    ASSERT_EQ(B().Navigations(), 1);
    B().Loaded(Browser::BROWSER_EVENT_PAGELOADED, 7); // not a navigation of ours
    Frames();
    EXPECT_FALSE(Shown());
    B().Loaded(Browser::BROWSER_EVENT_PAGELOADED, 1);
    Frames();
    EXPECT_TRUE(Shown());

    // On to the patch notes: the patch reports ask for them twice; they are loaded once.
    W().OnEvent(11);
    W().OnSelfUpdateEvent(PATCHREPORT_UPTODATE, 0, 2);
    Frames();
    W().OnEvent(7);
    W().OnGamePatchEvent(PATCHREPORT_REQUIRED, 0, "", 0);
    Frames(2);
    EXPECT_EQ(B().Navigations(), 2);
    EXPECT_FALSE(Shown());
    // The terms page finishing late does not show the browser, which still holds it.
    B().Loaded(Browser::BROWSER_EVENT_PAGELOADED, 1);
    Frames();
    EXPECT_FALSE(Shown());
    W().OnGamePatchEvent(PATCHREPORT_UPTODATE, 0, "", 2);
    Frames(2);
    EXPECT_EQ(B().Navigations(), 2) << "the patch notes were loaded again";
    EXPECT_FALSE(Shown());
    B().Loaded(Browser::BROWSER_EVENT_PAGELOADED, 2);
    Frames();
    EXPECT_TRUE(Shown());
    W().OnGamePatchEvent(PATCHREPORT_UPTODATE, 0, "", 2);
    Frames(2);
    ASSERT_EQ(W().GetState(), LAUNCHER_UPTODATE);
    EXPECT_EQ(B().Navigations(), 2) << "the patch notes were loaded again";
    EXPECT_TRUE(Shown()) << "the loaded page went away while it was asked for again";
}

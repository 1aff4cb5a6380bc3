// The main window's embedded browser for real: the launcher's window under a private X server loads
// dllWebBrowser.dll from its working directory, shows the terms page of that directory in state 2
// and the patch notes from nginx in state 11, and hides the page on the way to the world list.
// Screenshots: <build>/artefacts/ui/launcher_browser_*.png.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "launcher/launcherapp.h"
#include "launcher/launcherresources.h"
#include "launcher/launcherwnd.h"
#include "libzqclientlogin/zqloginmediator.h"
#include "peers/patchserver/nginxharness.h"
#include "platform/registry/registry.h"
#include "platform/ui/testing/xsession.h"
#include "platform/ui/wx/wxui.h"

#if defined(__SANITIZE_ADDRESS__)
// The web engine runs threads of its own that the leak checker's tracer cannot walk: it faults in
// them after the test has passed. The engine's memory is not ours to check.
extern "C" int __lsan_is_turned_off()
{
    return 1;
}
#endif

namespace fs = std::filesystem;
using namespace zqplatform;
using zquitest::CXSession;
using zquitest::WaitFor;

namespace {

// The page colours the screen is checked for.
constexpr COLORREF kTermsColour = RGB(0x1c, 0x24, 0x30);
constexpr COLORREF kNotesColour = RGB(0x2a, 0x4a, 0x2a);
const char* const kPassword = "s3cret-pass";

std::string ReadText(const fs::path& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class CLoginMediator : public CZQLoginMediator
{
public:
    void UpdatePelldockClient() override {}
    void OpenAccountPageIfFirstLogin() override {}
    const char* GetAccountName() override { return "ilsa"; }
    const char* GetPassword() override { return kPassword; }
};

// The real window with the patch workers left out: the test makes their reports.
class CWindow : public CLauncher
{
public:
    explicit CWindow(CLoginMediator* mediatorP) : CLauncher(mediatorP, nullptr) {}
    void PostQuit() override {}
    bool StartSelfUpdateWorker() override { return true; }
    bool StartGamePatchWorker(bool) override { return true; }
    void ClearWorkerRunning(bool) override {}
    void PumpNetwork() override {}
};

struct LauncherBrowserWindow : testing::Test
{
    void SetUp() override
    {
        if (!zqpeers::CNginxServer::Available())
            GTEST_SKIP() << "nginx not installed";
        const char* gameP = std::getenv("ZQ_GAME_DIR");
        ASSERT_NE(gameP, nullptr);
        const fs::path game = gameP, library = game / "dllWebBrowser.dll";
        if (!fs::exists(library))
            GTEST_SKIP() << "no dllWebBrowser.dll in this build";
        std::string why = session.Start();
        if (why == "Xvfb is not installed")
            GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
        std::string tmpl = (fs::temp_directory_path() / "zqbrowser.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        // The engine keeps caches and storage under the user's directories: this run gets its own,
        // so runs beside it (or an earlier one that ended badly) cannot get in its way.
        for (const char* nameP : {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"})
        {
            fs::create_directories(dir / nameP);
            setenv(nameP, (dir / nameP).c_str(), 1);
        }
        InstallLauncherResources();
        ASSERT_TRUE(InstallWxUI());
        // The player's directory holds the library and the terms page, as the installation does.
        fs::create_directories(dir / "player");
        fs::copy_file(library, dir / "player" / "dllWebBrowser.dll");
        fs::copy_file(game / "Terms of Conduct.html", dir / "player" / "Terms of Conduct.html");
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        previousDir = cwd;
        ASSERT_EQ(chdir((dir / "player").c_str()), 0);
        SetRegistryFile((dir / "registry").string());

        fs::create_directories(dir / "root");
        std::ofstream(dir / "root" / "notes.html")
            << "<html><body style=\"background:#2a4a2a;color:#e0f0d0;font-family:sans-serif\">"
               "<h2>Patch notes</h2><p>Bridges mended in the lower town.</p></body></html>\n";
        ASSERT_TRUE(nginx.Start((dir / "root").string(), (dir / "nginx").string()));
        notesBefore = g_PatchNotesURLVar.GetValue();
        skipBefore = g_SkipLauncherWebBrowseVar.GetValue();
        g_SkipLauncherWebBrowseVar.SetValue(0);
        // The account goes in the template; the page must come without it and without the password.
        g_PatchNotesURLVar.SetValue(
            ("http://127.0.0.1:" + std::to_string(nginx.Port()) + "/notes.html?account=%s").c_str());
        g_LauncherStart = CLauncherStartState();
    }
    void TearDown() override
    {
        if (IsGuiThreadRunning())
            CallOnGuiThread([&] { window.reset(); });
        UninstallWxUI();
        StopGuiThread();
        session.Stop();
        nginx.Stop();
        if (!previousDir.empty())
        {
            g_PatchNotesURLVar.SetValue(notesBefore.c_str());
            g_SkipLauncherWebBrowseVar.SetValue(skipBefore);
            SetRegistryFile("");
            EXPECT_EQ(chdir(previousDir.c_str()), 0);
        }
        std::error_code ec;
        if (!dir.empty() && !HasFailure())
            fs::remove_all(dir, ec);
    }

    void Frame(float dt = 0.02f)
    {
        CallOnGuiThread([&] { window->Frame(dt); });
    }
    int State()
    {
        int state = 0;
        CallOnGuiThread([&] { state = window->GetState(); });
        return state;
    }
    // Frames until the condition holds, bounded in time.
    bool FramesUntil(const std::function<bool()>& done, int timeoutMs = 60000)
    {
        return WaitFor(
            [&] {
                Frame();
                return done();
            },
            timeoutMs);
    }
    // How much of the browser's rectangle shows the colour.
    double BrowserShare(COLORREF colour)
    {
        ZQRect r = ZQRect::FromSize(origin.x + 11, origin.y + 47, 479, 234);
        CZQImage captured;
        if (!CaptureRootWindow(r, captured))
            return 0;
        CZQImage page(r.Width(), r.Height());
        for (int y = 0; y < r.Height(); ++y)
            for (int x = 0; x < r.Width(); ++x)
                page.SetPixel(x, y, colour);
        int different = zquitest::CountDifferent(page, ZQRect{0, 0, r.Width(), r.Height()}, captured, 0, 0, 6);
        return 1.0 - double(different) / (r.Width() * r.Height());
    }

    CXSession session;
    zqpeers::CNginxServer nginx;
    CLoginMediator mediator;
    std::unique_ptr<CWindow> window;
    fs::path dir;
    std::string previousDir, notesBefore;
    int skipBefore = 0;
    ZQPoint origin;
};

} // namespace

TEST_F(LauncherBrowserWindow, TermsInStateTwoAndPatchNotesFromTheServerInStateEleven)
{
    // The engine's view is made with the window, before it shows, so that no frame waits for it.
    bool madeBeforeShowing = false;
    ASSERT_TRUE(CallOnGuiThread([&] {
        window = std::make_unique<CWindow>(&mediator);
        window->Create();
        madeBeforeShowing = window->GetBrowser() != nullptr;
        window->ShowWindow(ZQ_SW_SHOW);
    }));
    ASSERT_TRUE(window->IsReady());
    EXPECT_TRUE(madeBeforeShowing);
    origin = {window->GetFade().GetLeft(), window->GetFade().GetTop()};

    // The fade ends in the terms; the page shows once loaded, in the browser's rectangle.
    ASSERT_TRUE(FramesUntil([&] { return State() == LAUNCHER_TERMS; }));
    ASSERT_TRUE(FramesUntil([&] { return BrowserShare(kTermsColour) > 0.8; }))
        << "share " << BrowserShare(kTermsColour);
    CZQImage shot;
    EXPECT_TRUE(session.Screenshot("launcher_browser_terms", shot));
    ASSERT_NE(window->GetBrowser(), nullptr);

    // Accepted: the page goes; the passes report the game current and state 11 opens the notes.
    CallOnGuiThread([&] { window->OnEvent(11); });
    EXPECT_TRUE(FramesUntil([&] { return BrowserShare(kTermsColour) < 0.2; }));
    window->OnSelfUpdateEvent(PATCHREPORT_UPTODATE, 0, 2);
    ASSERT_TRUE(FramesUntil([&] { return State() == LAUNCHER_LOGIN; }));
    CallOnGuiThread([&] { window->OnEvent(7); });
    window->OnGamePatchEvent(PATCHREPORT_UPTODATE, 0, "", 2);
    ASSERT_TRUE(FramesUntil([&] { return State() == LAUNCHER_POSTFIX; }));
    window->OnGamePatchEvent(PATCHREPORT_UPTODATE, 0, "", 2);
    ASSERT_TRUE(FramesUntil([&] { return State() == LAUNCHER_UPTODATE; }));
    bool notesShown = FramesUntil([&] { return BrowserShare(kNotesColour) > 0.8; });
    EXPECT_TRUE(session.Screenshot("launcher_browser_patchnotes", shot));
    ASSERT_TRUE(notesShown) << "share " << BrowserShare(kNotesColour) << "\n" << ReadText(dir / "nginx" / "access.log");

    // The notes came from the server without the account or the password in the address.
    std::string access = ReadText(dir / "nginx" / "access.log");
    EXPECT_NE(access.find("GET /notes.html?account= "), std::string::npos) << access;
    EXPECT_EQ(access.find(kPassword), std::string::npos) << access;
    EXPECT_EQ(access.find("ilsa"), std::string::npos) << access;

    // On to the world list: the page is hidden.
    CallOnGuiThread([&] { window->OnEvent(10); });
    EXPECT_EQ(State(), LAUNCHER_WORLDLIST);
    EXPECT_TRUE(FramesUntil([&] { return BrowserShare(kNotesColour) < 0.2; }));
    EXPECT_TRUE(session.Screenshot("launcher_browser_worldlist", shot));
}

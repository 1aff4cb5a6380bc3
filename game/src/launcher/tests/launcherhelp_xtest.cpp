// The hover help and the helper dialog under a private X server. launcher.exe runs from a copy of
// the installation tree up to its terms; the pointer rests on the account button and the help
// types itself out beside it while the main window keeps the keyboard. The helper dialog runs in
// this process on the toolkit. Screenshots are kept under <build>/artefacts/ui.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include <X11/Xutil.h>

#include "launcher/helperdlg.h"
#include "launcherprocess_testutil.h"
#include "launcher/launcherresources.h"
#include "platform/registry/registry.h"
#include "platform/ui/resources.h"
#include "platform/ui/testing/xsession.h"
#include "platform/ui/wx/wxui.h"

namespace fs = std::filesystem;
using namespace zqplatform;
using zquitest::CServerProcess;
using zquitest::CXSession;
using zquitest::WaitFor;

namespace {

std::string ReadText(const fs::path& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// What an xdotool command prints (its first line).
std::string XDoToolOutput(const std::string& args)
{
    std::string tool = zquitest::FindProgram("xdotool");
    if (tool.empty())
        return "";
    FILE* pipeP = popen((tool + " " + args + " 2>/dev/null").c_str(), "r");
    if (!pipeP)
        return "";
    char line[512] = {};
    if (!fgets(line, sizeof line, pipeP))
        line[0] = 0;
    pclose(pipeP);
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

fs::path MakeTempDir(const char* prefixP)
{
    std::string tmpl = (fs::temp_directory_path() / (std::string(prefixP) + ".XXXXXX")).string();
    return mkdtemp(tmpl.data()) ? fs::path(tmpl) : fs::path();
}

constexpr COLORREF kPopupFill = RGB(40, 40, 40);
constexpr COLORREF kPopupFrame = RGB(67, 84, 35);

bool Near(COLORREF a, COLORREF b)
{
    return std::abs(int(GetRValue(a)) - int(GetRValue(b))) <= 8 && std::abs(int(GetGValue(a)) - int(GetGValue(b))) <= 8 &&
           std::abs(int(GetBValue(a)) - int(GetBValue(b))) <= 8;
}

// The pop-up's width when its top-left corner is at (x, y): the run of its top frame line.
template <typename Pixel>
int PopupWidth(Pixel pixel, int right)
{
    if (!Near(pixel(0, 0), kPopupFrame) || !Near(pixel(1, 1), kPopupFill))
        return 0;
    int w = 0;
    while (w < right && Near(pixel(w, 0), kPopupFrame))
        ++w;
    return w;
}

int PopupWidthAt(const CZQImage& screen, int x, int y)
{
    if (x < 0 || y < 0 || x + 1 >= screen.Width() || y + 1 >= screen.Height())
        return 0;
    return PopupWidth([&](int dx, int dy) { return screen.GetPixel(x + dx, y + dy); }, screen.Width() - x);
}

// The same, read from the X server's screen.
int PopupWidthOnScreen(Display* displayP, int x, int y)
{
    const int w = CXSession::kWidth - x;
    if (!displayP || x < 0 || y < 0 || w < 2 || y + 2 > CXSession::kHeight)
        return 0;
    XImage* imageP = XGetImage(displayP, DefaultRootWindow(displayP), x, y, w, 2, AllPlanes, ZPixmap);
    if (!imageP)
        return 0;
    int width = PopupWidth(
        [&](int dx, int dy) {
            unsigned long p = XGetPixel(imageP, dx, dy);
            return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
        },
        w);
    XDestroyImage(imageP);
    return width;
}

// A private X server with its window manager; skipped without Xvfb or xdotool.
struct LauncherHelpWindow : testing::Test
{
    void SetUp() override
    {
        std::string why = session.Start();
        if (why == "Xvfb is not installed")
            GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
        if (zquitest::FindProgram("xdotool").empty())
            GTEST_SKIP() << "xdotool is not installed";
    }
    CXSession session;
};

TEST_F(LauncherHelpWindow, HelpTypesBesideThePointerAndTheWindowKeepsTheKeyboard)
{
    InstallLauncherResources();

    const fs::path dir = MakeTempDir("zqhelpx");
    ASSERT_FALSE(dir.empty());
    const fs::path player = dir / "player";
    const char* gameP = std::getenv("ZQ_GAME_DIR");
    ASSERT_NE(gameP, nullptr);
    ASSERT_TRUE(fs::exists(fs::path(gameP) / "launcher.exe"));
    launchertest::CopyInstallation(gameP, player);
    // As a first start finds it: the clone and the patch libraries come from p_dlls.
    for (const char* nameP : {"zorvan.exe", "mendrel.dll", "patchw32.dll", "dllWebBrowser.dll", "LauncherErrors.txt"})
        fs::remove(player / nameP);
    for (const char* nameP : {"mendrel.dll", "patchw32.dll", "dllWebBrowser.dll"})
        if (!fs::exists(player / "p_dlls" / nameP))
            std::ofstream(player / "p_dlls" / nameP) << "stand-in for " << nameP << "\n";
    // No servers: the test goes no further than the terms, which need none.
    std::ofstream(player / "autoexec.cfg") << "AuthServerDNSName = 127.0.0.1\nAuthServerPort = 9\nUsePelldock = 0\n"
                                              "Verbose = 7\nPatchServerDNSName = 127.0.0.1:9\nSkip_Launcher_WebBrowse = 1\n";

    std::vector<std::string> words = {ZQ_LAUNCHER_TESTINIT, "120000", (dir / "output.txt").string(), player.string(),
                                      (player / "launcher.exe").string()};
    if (std::system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") == 0)
        words.insert(words.begin(), {zquitest::FindProgram("unshare"), "--pid", "--fork", "--mount-proc"});
    // The toolkit's caches, which a window program keeps to its end, are no leaks of the launcher's.
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
    CServerProcess launcher;
    bool started = launcher.Start(words);
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
    ASSERT_TRUE(started);
    auto log = [&] { return ReadText(player / "LauncherErrors.txt"); };
    auto terms = [&] { return log().find("CLauncher::SetState(): state 2") != std::string::npos; };
    ASSERT_TRUE(WaitFor([&] { return terms() || launcher.HasExited(); }, 90000) && terms())
        << log() << ReadText(dir / "output.txt");

    // The window sits where the fade put it: the middle of the screen.
    CZQImage fade;
    ASSERT_TRUE(LoadBitmapResource(186, fade));
    const int left = (CXSession::kWidth - fade.Width()) / 2, top = (CXSession::kHeight - fade.Height()) / 2;
    ASSERT_TRUE(session.XDoTool("search --sync --name Quellmark windowactivate --sync"));
    const int px = left + 9 + 20, py = top + 376 + 10; // on the account button
    ASSERT_TRUE(session.XDoTool("mousemove --sync " + std::to_string(px) + " " + std::to_string(py)));

    // The help appears with its top-left corner 7 pixels right of and above the pointer and grows
    // as it types, then stops. The screen is read straight from the server, often enough to see
    // the typing even on a busy machine.
    std::set<int> widths;
    int width = 0;
    auto since = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor(
        [&] {
            int now = PopupWidthOnScreen(session.GetDisplay(), px + 7, py - 7);
            if (now > 0)
                widths.insert(now);
            if (now != width)
            {
                width = now;
                since = std::chrono::steady_clock::now();
            }
            return width > 0 && std::chrono::steady_clock::now() - since > std::chrono::milliseconds(1500);
        },
        60000))
        << "no help pop-up beside the pointer";
    CZQImage shot;
    EXPECT_TRUE(session.Screenshot("launcher_help_typed", shot));
    EXPECT_EQ(PopupWidthAt(shot, px + 7, py - 7), width);
    EXPECT_GE(widths.size(), 2u) << "the text did not grow while it was typed";
    // Wide enough for "View account details in your web browser." at 16 pixels.
    EXPECT_GT(width, 200);

    // The main window is still the active one: Escape reaches it and declines the terms.
    EXPECT_EQ(XDoToolOutput("getactivewindow getwindowname"), "Quellmark");
    ASSERT_TRUE(session.XDoTool("key Escape"));
    EXPECT_TRUE(WaitFor([&] { return launcher.HasExited(); }, 60000)) << log();

    session.Stop();
    launcher.Stop();
    std::error_code ec;
    if (!HasFailure())
        fs::remove_all(dir, ec);
}

TEST_F(LauncherHelpWindow, HelperDialogShowsItsTextAndRemembersTheTickedBox)
{
    const fs::path dir = MakeTempDir("zqhelperx");
    ASSERT_FALSE(dir.empty());
    CZQScopedRegistryFile registry((dir / "registry").string());
    InstallLauncherResources();
    ASSERT_TRUE(InstallWxUI());
    struct SStopGuiFirst
    {
        ~SStopGuiFirst()
        {
            UninstallWxUI();
            StopGuiThread();
        }
    } stopFirst;

    CHelper_Dlg dialog;
    std::future<int> result = std::async(std::launch::async, [&] { return dialog.DoModal(); });
    const std::string find = "search --sync --name \"Info Mesage\" ";
    ASSERT_TRUE(session.XDoTool(find + "windowactivate --sync"));
    CZQImage shot;
    EXPECT_TRUE(session.Screenshot("helper_dialog", shot));
    // The check box, then Close.
    ASSERT_TRUE(session.XDoTool(find + "mousemove --sync --window %1 20 156 click 1"));
    bool checked = false;
    ASSERT_TRUE(WaitFor(
        [&] {
            CallOnGuiThread([&] { checked = dialog.IsOpen() && dialog.IsDlgButtonChecked(CHelper_Dlg::IDC_DONTSHOWAGAIN); });
            return checked;
        },
        20000));
    EXPECT_TRUE(session.Screenshot("helper_dialog_ticked", shot));
    ASSERT_TRUE(session.XDoTool(find + "mousemove --sync --window %1 299 189 click 1"));
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(result.get(), ZQ_IDC_CANCEL);
    uint32_t value = 7;
    EXPECT_EQ(RegistryReadDword(ZQ_HKEY_LOCAL_MACHINE, kHelperDlgKey, kHelperDlgValue, value), ZQREG_OK);
    EXPECT_EQ(value, 0u);
    EXPECT_FALSE(HelperDlgShowAgain());

    std::error_code ec;
    fs::remove_all(dir, ec);
}

} // namespace

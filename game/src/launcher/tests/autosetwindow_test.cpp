// The settings auto-detection dialog in a real window under a private X server: the detection
// stand-in runs, the result appears, Return continues; a second run is cancelled with Escape while
// the detection still runs. Screenshots are kept under <build>/artefacts/ui.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "launcher/autosetdlg.h"
#include "launcher/launcherresources.h"
#include "platform/ui/testing/xsession.h"
#include "platform/ui/wx/wxui.h"

namespace fs = std::filesystem;
using namespace zqplatform;
using zquitest::CXSession;
using zquitest::WaitFor;

namespace {

TEST(AutoSetWindow, ShowsTheResultContinuesWithReturnAndCancelsWithEscape)
{
    CXSession session;
    std::string why = session.Start();
    if (why == "Xvfb is not installed")
        GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    const char* gameDirP = getenv("ZQ_GAME_DIR");
    ASSERT_NE(gameDirP, nullptr);
    std::string tmpl = (fs::temp_directory_path() / "zqautosetx.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const fs::path dir = tmpl;
    fs::copy_file(fs::path(gameDirP) / "autodetect_settings.exe", dir / "autodetect_settings.exe");
    const fs::path oldDir = fs::current_path();
    fs::current_path(dir);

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

    // The detection waits for our word, so the waiting state can be seen first.
    std::ofstream(dir / "autodetect.ini") << "code 0x0203\nsleep-ms 60000\nuntil-file detect-now\n";
    {
        CAutoSetDlg dialog;
        std::future<int> result = std::async(std::launch::async, [&] { return dialog.Run(); });
        ASSERT_TRUE(session.XDoTool("search --sync --name \"AutoSet Detail\" windowactivate --sync"));
        CZQImage shot;
        EXPECT_TRUE(session.Screenshot("autoset_waiting", shot));
        // Until the result is in, the button cancels.
        std::string button;
        CallOnGuiThread([&] { button = dialog.GetDlgItemText(IDC_AUTOSET_BUTTON); });
        EXPECT_EQ(button, "Cancel");
        std::ofstream(dir / "detect-now") << "\n";
        ASSERT_TRUE(WaitFor([&] { return dialog.IsDone(); }, 30000));
        EXPECT_TRUE(session.Screenshot("autoset_result", shot));
        ASSERT_TRUE(session.XDoTool("key Return"));
        ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(result.get(), 0);
        EXPECT_TRUE(fs::exists(dir / "options.cfg"));
    }

    std::ofstream(dir / "autodetect.ini") << "code 0x0303\nsleep-ms 120000\n";
    {
        CAutoSetDlg dialog;
        std::future<int> result = std::async(std::launch::async, [&] { return dialog.Run(); });
        ASSERT_TRUE(session.XDoTool("search --sync --name \"AutoSet Detail\" windowactivate --sync"));
        ASSERT_TRUE(session.XDoTool("key Escape"));
        ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(result.get(), 0);
        EXPECT_FALSE(dialog.IsDone());
        EXPECT_FALSE(fs::exists(dir / "options.cfg"));
    }
    fs::current_path(oldDir);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

} // namespace

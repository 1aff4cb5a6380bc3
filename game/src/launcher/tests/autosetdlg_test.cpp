// The settings auto-detection dialog with the recording dialog backend: the worker runs the
// autodetect_settings.exe stand-in of the installation tree in a temporary directory, and the
// test plays the player's part inside the modal run.
#include "launcher/autosetdlg.h"
#include "platform/ui/uibackend.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using zqplatform::CZQDialog;

namespace {

// Runs what the worker posted to the UI thread (this one) until the result is on the dialog.
bool PumpUntilShown(CAutoSetDlg& dialog)
{
    auto* backendP = dynamic_cast<zqplatform::CZQRecordingBackend*>(&zqplatform::GetUIBackend());
    for (int i = 0; backendP && i < 3000 && !dialog.IsDone(); ++i)
    {
        backendP->RunPosted();
        if (!dialog.IsDone())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return dialog.IsDone();
}

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class AutoSetDialog : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char* gameDirP = getenv("ZQ_GAME_DIR");
        ASSERT_NE(gameDirP, nullptr);
        std::string tmpl = (fs::temp_directory_path() / "zqautoset.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_Dir = tmpl;
        fs::copy_file(fs::path(gameDirP) / "autodetect_settings.exe", m_Dir / "autodetect_settings.exe");
        if (auto* backendP = dynamic_cast<zqplatform::CZQRecordingBackend*>(&zqplatform::GetUIBackend()))
            backendP->SetUIThread();
        m_OldDir = fs::current_path();
        fs::current_path(m_Dir);
        g_AutoDetectExitCode = 0;
    }
    void TearDown() override
    {
        zqplatform::SetDialogDriver(nullptr);
        fs::current_path(m_OldDir);
        std::error_code ec;
        fs::remove_all(m_Dir, ec);
    }

    void Detection(const std::string& settings) { std::ofstream(m_Dir / "autodetect.ini") << settings; }

    fs::path m_Dir;
    fs::path m_OldDir;
};

TEST_F(AutoSetDialog, ShowsTheLevelsTheDetectionChoseAndContinueKeepsTheSettings)
{
    struct Case
    {
        const char* m_Code;
        const char* m_Detail;
        const char* m_Memory;
    };
    for (const Case& c : {Case{"0x0203", "  Detail: High", "  Memory: Medium"},
                          Case{"0x0101", "  Detail: Low", "  Memory: Low"},
                          Case{"0x0302", "  Detail: Medium", "  Memory: High"}})
    {
        SCOPED_TRACE(c.m_Code);
        Detection(std::string("code ") + c.m_Code + "\n");
        std::string waiting, detail, memory, button;
        CAutoSetDlg dialog;
        zqplatform::SetDialogDriver([&](CZQDialog&) {
            ASSERT_TRUE(PumpUntilShown(dialog));
            waiting = dialog.GetDlgItemText(IDC_AUTOSET_STATUS);
            detail = dialog.GetDlgItemText(IDC_AUTOSET_DETAIL);
            memory = dialog.GetDlgItemText(IDC_AUTOSET_MEMORY);
            button = dialog.GetDlgItemText(IDC_AUTOSET_BUTTON);
            dialog.OnCommand(IDC_AUTOSET_BUTTON);
        });
        EXPECT_EQ(dialog.Run(), 0);
        EXPECT_EQ(waiting, "Default Settings:");
        EXPECT_EQ(detail, c.m_Detail);
        EXPECT_EQ(memory, c.m_Memory);
        EXPECT_EQ(button, "Continue");
        EXPECT_TRUE(dialog.IsDone());
        // The whole code, more than an exit status holds, came back.
        EXPECT_EQ(g_AutoDetectExitCode.load(), std::strtoul(c.m_Code, nullptr, 0));
        EXPECT_TRUE(fs::exists(m_Dir / "options.cfg"));
    }
    EXPECT_NE(ReadFile(m_Dir / "autodetect-standin.log").find(" setopts hide\n"), std::string::npos);
    // The worker writes the diagnostic report before the detection.
    EXPECT_FALSE(ReadFile(m_Dir / "DXDiagOutput.txt").empty());
}

TEST_F(AutoSetDialog, CancelWhileDetectingEndsTheProgramAndDeletesTheSettings)
{
    std::ofstream(m_Dir / "options.cfg") << "old settings\n";
    Detection("code 0x0303\nsleep-ms 120000\n");
    g_AutoDetectExitCode = 0x0102;
    CAutoSetDlg dialog;
    zqplatform::SetDialogDriver([&](CZQDialog&) {
        // Cancel once the detection program runs.
        for (int i = 0; i < 3000 && ReadFile(m_Dir / "autodetect-standin.log").find('\n') == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        dialog.OnCommand(IDC_AUTOSET_BUTTON);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(dialog.Run(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_FALSE(dialog.IsDone());
    EXPECT_FALSE(fs::exists(m_Dir / "options.cfg"));
    EXPECT_EQ(g_AutoDetectExitCode.load(), 0x0102u);
    // The program was ended and reaped: its id names no process any more.
    const std::string log = ReadFile(m_Dir / "autodetect-standin.log");
    const size_t at = log.find("pid=");
    ASSERT_NE(at, std::string::npos) << log;
    const pid_t pid = pid_t(std::atoi(log.c_str() + at + 4));
    EXPECT_NE(kill(pid, 0), 0);
}

TEST_F(AutoSetDialog, MissingProgramShowsThePreviousLevels)
{
    fs::remove(m_Dir / "autodetect_settings.exe");
    std::ofstream(m_Dir / "options.cfg") << "kept\n";
    std::string detail;
    CAutoSetDlg dialog;
    zqplatform::SetDialogDriver([&](CZQDialog&) {
        ASSERT_TRUE(PumpUntilShown(dialog));
        detail = dialog.GetDlgItemText(IDC_AUTOSET_DETAIL) + "|" + dialog.GetDlgItemText(IDC_AUTOSET_MEMORY);
        dialog.OnCommand(IDC_AUTOSET_BUTTON);
    });
    EXPECT_EQ(dialog.Run(), 0);
    EXPECT_EQ(detail, "  Detail: Low|  Memory: Low");
    EXPECT_TRUE(fs::exists(m_Dir / "options.cfg"));
}

} // namespace

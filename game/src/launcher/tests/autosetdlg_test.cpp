// The settings auto-detection dialog with the recording dialog backend: the worker runs the
// autodetect_settings.exe stand-in of the installation tree in a temporary directory, and the
// test plays the player's part inside the modal run.
#include "launcher/autosetdlg.h"
#include "platform/clock/clock.h"
#include "platform/process/process.h"
#include "platform/ui/uibackend.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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

// Opens the named pipes from the other side once a call has been stuck in opening one for too
// long, so a test fails instead of hanging; says whether it had to.
class CPipeWatchdog
{
public:
    explicit CPipeWatchdog(std::vector<std::string> pipes) : m_Pipes(std::move(pipes)), m_Thread([this] { Watch(); }) {}
    ~CPipeWatchdog()
    {
        m_Stop = true;
        m_Thread.join();
    }
    bool Fired() const { return m_Fired; }

private:
    void Watch()
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!m_Stop && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        while (!m_Stop)
        {
            m_Fired = true;
            for (const std::string& pipe : m_Pipes)
            {
                const int fd = open(pipe.c_str(), O_RDWR | O_NONBLOCK);
                if (fd >= 0)
                    close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    std::vector<std::string> m_Pipes;
    std::atomic<bool> m_Stop{false};
    std::atomic<bool> m_Fired{false};
    std::thread m_Thread;
};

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
        // As a descriptor the launcher inherited: the detection must not get it.
        const int inherited = open("inherited.txt", O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(inherited, 0);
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
        close(inherited);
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
    EXPECT_EQ(ReadFile(m_Dir / "autodetect-standin.log").find("fds"), std::string::npos)
        << ReadFile(m_Dir / "autodetect-standin.log");
    // The worker writes the diagnostic report before the detection.
    EXPECT_FALSE(ReadFile(m_Dir / "DXDiagOutput.txt").empty());
}

TEST_F(AutoSetDialog, CancelWhileDetectingEndsTheProgramAndDeletesTheSettings)
{
    std::ofstream(m_Dir / "options.cfg") << "old settings\n";
    // The detection starts a process of its own, which goes with it.
    Detection("code 0x0303\nsleep-ms 120000\nchild-sleep-ms 120000\n");
    g_AutoDetectExitCode = 0x0102;
    CAutoSetDlg dialog;
    zqplat::CPlatProcess child;
    zqplatform::SetDialogDriver([&](CZQDialog&) {
        // Cancel once the detection program runs.
        for (int i = 0; i < 3000 && ReadFile(m_Dir / "autodetect-standin.log").find("child pid=") == std::string::npos;
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::string log = ReadFile(m_Dir / "autodetect-standin.log");
        const size_t at = log.find("child pid=");
        if (at != std::string::npos)
        {
            EXPECT_EQ(child.Open(uint32_t(std::atoi(log.c_str() + at + 10))), 0);
        }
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
    ASSERT_TRUE(child.IsOpen()) << log;
    const bool childEnded = child.WaitForExit(20000);
    if (!childEnded)
        kill(pid_t(child.GetPid()), SIGKILL);
    EXPECT_TRUE(childEnded) << "the detection's own process outlived the cancel";
}

// The limit of 60 s is on the clock: a detection still running when the clock passes it is ended,
// and the previous levels are shown.
TEST_F(AutoSetDialog, DetectionRunningPastSixtySecondsOfTheClockIsEnded)
{
    zqplatform::CZQManualClock clock;
    clock.SetAdvanceOnSleep(false);
    zqplatform::CZQScopedClock scoped(&clock);
    Detection("code 0x0303\nsleep-ms 120000\n");
    g_AutoDetectExitCode = 0x0102;
    std::string detail;
    CAutoSetDlg dialog;
    zqplatform::SetDialogDriver([&](CZQDialog&) {
        for (int i = 0; i < 3000 && ReadFile(m_Dir / "autodetect-standin.log").find('\n') == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        clock.Advance(CAutoSetDlg::kDetectionTimeoutMs);
        ASSERT_TRUE(PumpUntilShown(dialog));
        detail = dialog.GetDlgItemText(IDC_AUTOSET_DETAIL) + "|" + dialog.GetDlgItemText(IDC_AUTOSET_MEMORY);
        dialog.OnCommand(IDC_AUTOSET_BUTTON);
    });
    EXPECT_EQ(dialog.Run(), 0);
    EXPECT_EQ(detail, "  Detail: Medium|  Memory: Low");
    EXPECT_EQ(g_AutoDetectExitCode.load(), 0x0102u);
    const std::string log = ReadFile(m_Dir / "autodetect-standin.log");
    const size_t at = log.find("pid=");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(kill(pid_t(std::atoi(log.c_str() + at + 4)), 0), 0);
}

// The diagnostic report the worker writes goes to a regular file only: a pipe planted under its
// name neither holds the worker nor the cancel, and a link does not lead the report elsewhere.
TEST_F(AutoSetDialog, PlantedPipeOrLinkAtTheReportNameHoldsNothingUp)
{
    struct Case
    {
        bool m_Pipe;
        bool m_Cancel;
    };
    for (const Case& c : {Case{true, false}, Case{true, true}, Case{false, false}})
    {
        SCOPED_TRACE(std::string(c.m_Pipe ? "pipe" : "link") + (c.m_Cancel ? " cancel" : ""));
        const fs::path report = m_Dir / "DXDiagOutput.txt";
        fs::remove(report);
        fs::remove(m_Dir / "autodetect-standin.log");
        std::ofstream(m_Dir / "elsewhere.txt") << "keep";
        if (c.m_Pipe)
            ASSERT_EQ(mkfifo(report.c_str(), 0600), 0);
        else
            fs::create_symlink(m_Dir / "elsewhere.txt", report);
        Detection(c.m_Cancel ? "code 0x0303\nsleep-ms 120000\n" : "code 0x0303\n");
        CPipeWatchdog watchdog({report.string()});
        bool shown = false;
        CAutoSetDlg dialog;
        zqplatform::SetDialogDriver([&](CZQDialog&) {
            if (!c.m_Cancel)
                shown = PumpUntilShown(dialog);
            for (int i = 0; i < 3000 && ReadFile(m_Dir / "autodetect-standin.log").empty(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            dialog.OnCommand(IDC_AUTOSET_BUTTON);
        });
        EXPECT_EQ(dialog.Run(), 0);
        EXPECT_FALSE(watchdog.Fired()) << "the worker waited on the pipe";
        EXPECT_EQ(shown, !c.m_Cancel);
        // The detection ran after the report was refused.
        EXPECT_FALSE(ReadFile(m_Dir / "autodetect-standin.log").empty());
        EXPECT_EQ(fs::is_fifo(fs::symlink_status(report)), c.m_Pipe);
        EXPECT_EQ(fs::is_symlink(report), !c.m_Pipe);
        EXPECT_EQ(ReadFile(m_Dir / "elsewhere.txt"), "keep");
    }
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

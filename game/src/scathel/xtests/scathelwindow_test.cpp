// scathel.exe from the installation tree under a private X server: the player types a description,
// submits, and the report reaches the crash server; screenshots are kept as artefacts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../../libzqccrservices/tests/ccrtesting.h"
#include "peers/crashserver/crashserver.h"
#include "platform/ui/testing/xsession.h"

namespace fs = std::filesystem;
using zqcrashpeer::Answer;

namespace {

class ScathelWindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string why = m_session.Start();
        if (!why.empty())
            GTEST_SKIP() << why;
        const char* gameP = std::getenv("ZQ_GAME_DIR");
        ASSERT_TRUE(gameP);
        m_program = fs::path(gameP) / "scathel.exe";
        ASSERT_TRUE(fs::exists(m_program));
        m_old = fs::current_path();
        m_dir = fs::temp_directory_path() / ("scathel_window_test_" + std::to_string(getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir / "crashdumps");
        fs::current_path(m_dir);
        ASSERT_TRUE(m_server.Start());
    }
    void TearDown() override
    {
        m_process.Stop();
        m_server.Stop();
        if (!m_old.empty())
            fs::current_path(m_old);
        fs::remove_all(m_dir);
    }

    // The launcher's command line, the dumps as the hand-off names them.
    void StartReporter(const std::string& dumps, const std::string& intro = "", const std::string& appName = "launcher")
    {
        ASSERT_TRUE(m_process.Start({m_program.string(), "+AppName", appName, "+AppVersion", "1.0000", "+Intro", intro,
                                     "+Username", "", "+PromptForSecurId", "0", "+DmpFiles", dumps,
                                     "+CrashDumpServer", "127.0.0.1:" + std::to_string(m_server.Port())}));
    }
    // Clicks at a point of the report dialog's client area (layout pixels).
    bool ClickInDialog(int x, int y)
    {
        return m_session.XDoTool("search --sync --onlyvisible --name Quellmark.Scathel windowactivate --sync %1 mousemove --window %1 " +
                                 std::to_string(x) + " " + std::to_string(y) + " click 1");
    }
    void Shot(const std::string& name)
    {
        zqplatform::CZQImage image;
        EXPECT_TRUE(m_session.Screenshot(name, image));
    }
    bool WaitForExit(int ms) { return zquitest::WaitFor([&] { return m_process.HasExited(); }, ms); }

    zquitest::CXSession m_session;
    zquitest::CServerProcess m_process;
    zqcrashpeer::CCrashServer m_server;
    fs::path m_program, m_old, m_dir;
};

} // namespace

TEST_F(ScathelWindowTest, ATypedDescriptionTravelsWithTheDumpsAndTheDumpsGo)
{
    std::ofstream("crashdumps/launcher_3.dmp", std::ios::binary) << std::string(70000, 'D');
    std::ofstream("crashdumps/launcher_3.txt", std::ios::binary) << "error log copy";
    StartReporter("crashdumps\\launcher_3.dmp;crashdumps\\launcher_3.txt");
    ASSERT_TRUE(m_session.XDoTool("search --sync --onlyvisible --name Quellmark.Scathel"));
    Shot("scathel_ready");

    // The description box has the keyboard from the start: typing needs no click.
    ASSERT_TRUE(m_session.XDoTool("search --sync --onlyvisible --name Quellmark.Scathel windowactivate --sync %1"));
    ASSERT_TRUE(m_session.XDoTool("type --delay 15 \"I was fighting a dragon.\""));
    ASSERT_TRUE(m_session.XDoTool("key Return"));
    ASSERT_TRUE(m_session.XDoTool("type --delay 15 \"Then the screen froze.\""));
    Shot("scathel_typed");

    // The about box from its button, closed again with Enter.
    ASSERT_TRUE(ClickInDialog(77, 267));
    ASSERT_TRUE(m_session.XDoTool("search --sync --onlyvisible --name About.scathel"));
    Shot("scathel_about");
    ASSERT_TRUE(m_session.XDoTool("search --sync --onlyvisible --name About.scathel windowfocus --sync %1"));
    m_session.XDoTool("key Return");
    ASSERT_TRUE(zquitest::WaitFor([&] { return !m_session.XDoTool("search --onlyvisible --name About.scathel"); }));
    ASSERT_TRUE(ClickInDialog(236, 267));
    ASSERT_TRUE(WaitForExit(60000));

    auto requests = m_server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_TRUE(requests[0].m_multipartOk) << requests[0].m_multipartError;
    ASSERT_EQ(requests[0].m_parts.size(), 4u);
    std::ofstream("received.zip", std::ios::binary) << requests[0].m_parts[3].m_data;
    std::vector<SZipMember> members;
    ASSERT_TRUE(ReadZip("received.zip", members));
    ASSERT_EQ(members.size(), 4u);
    EXPECT_EQ(members[0].m_name, "DXDiagOutput.txt");
    EXPECT_NE(members[0].m_data.find("DxDiag_SystemInfo.szProcessorEnglish = "), std::string::npos);
    EXPECT_NE(members[0].m_data.find("DxDiag_DisplayDevices.0.dwWidth = 1024\r\n"), std::string::npos);
    EXPECT_EQ(members[1].m_name, "crashdumps\\launcher_3.dmp");
    EXPECT_EQ(members[1].m_data, std::string(70000, 'D'));
    EXPECT_EQ(members[2].m_name, "crashdumps\\launcher_3.txt");
    EXPECT_EQ(members[3].m_name, "crashdumps\\launcher_3.dmp.txt");
    EXPECT_EQ(members[3].m_data, "I was fighting a dragon.\nThen the screen froze.");
    EXPECT_EQ(requests[0].m_parts[0].m_data, std::string(getenv("USER") ? getenv("USER") : "root"));

    EXPECT_FALSE(fs::exists("crashdumps/launcher_3.dmp"));
    EXPECT_FALSE(fs::exists("crashdumps/launcher_3.txt"));
    EXPECT_FALSE(fs::exists("crashdumps/launcher_3.dmp.txt"));
    const std::string log = ReadFileBytes("scathel.log");
    EXPECT_NE(log.find("CUploadThread::Done(): Upload succeeded!"), std::string::npos);
}

TEST_F(ScathelWindowTest, ARefusingServerLeavesEverythingForTheNextLogin)
{
    std::ofstream("crashdumps/launcher_4.dmp", std::ios::binary) << "dump";
    m_server.Script({Answer::NOT_FOUND});
    StartReporter("crashdumps\\launcher_4.dmp");
    ASSERT_TRUE(ClickInDialog(236, 267));
    ASSERT_TRUE(WaitForExit(60000));
    EXPECT_TRUE(fs::exists("crashdumps/launcher_4.dmp"));
    EXPECT_TRUE(fs::exists("crashdumps/launcher_4.dmp.txt"));
    const std::string log = ReadFileBytes("scathel.log");
    EXPECT_NE(log.find("POST failed with HTTP status = 404!"), std::string::npos);
}

TEST_F(ScathelWindowTest, NoDumpsShowsTheMessageAndEnds)
{
    StartReporter("");
    ASSERT_TRUE(m_session.XDoTool("search --sync --onlyvisible --name Error"));
    Shot("scathel_nodumps");
    // The key apart from the search: the box closes under it, and xdotool then reports the window gone.
    ASSERT_TRUE(m_session.XDoTool("search --sync --onlyvisible --name Error windowfocus --sync %1"));
    m_session.XDoTool("key Return");
    ASSERT_TRUE(WaitForExit(30000));
    EXPECT_TRUE(m_server.Requests().empty());
}

// The password the launcher hands over in the environment is not readable in the reporter's
// /proc environment while its dialog is open.
TEST_F(ScathelWindowTest, TheHandedOverPasswordIsNotReadableInProc)
{
    std::ofstream("crashdumps/launcher_5.dmp", std::ios::binary) << "dump";
    setenv("ZQ_CRASHREPORT_PASSWORD", "hunter2-secret-words", 1);
    StartReporter("crashdumps\\launcher_5.dmp");
    unsetenv("ZQ_CRASHREPORT_PASSWORD");
    ASSERT_TRUE(m_session.XDoTool("search --sync --onlyvisible --name Quellmark.Scathel"));
    const std::string environ = ReadFileBytes("/proc/" + std::to_string(m_process.GetPid()) + "/environ");
    EXPECT_FALSE(environ.empty());
    EXPECT_NE(environ.find("DISPLAY="), std::string::npos);
    EXPECT_EQ(environ.find("hunter2"), std::string::npos);
    m_process.Stop();
}

// The launcher's introduction for dumps of an earlier crash, and a long application name, take the
// lines they need above the question; the screenshots show it.
TEST_F(ScathelWindowTest, LongIntroductionsStayClearOfTheQuestion)
{
    std::ofstream("crashdumps/launcher_6.dmp", std::ios::binary) << "dump";
    const struct
    {
        const char* shot;
        std::string intro, appName;
    } cases[] = {
        {"scathel_intro_pending",
         "Quellmark client crashed at some point in the past and the crash info was never submitted.  ", "launcher"},
        {"scathel_intro_longname", "",
         "the Quellmark client launcher with an application name much longer than anyone would choose for it, "
         "VeryLongApplicationNameWithoutAnyBlanksThatRunsOnAndOnAndOnAndOnAndOnAndOnAndOnAndOnPastTheEdge"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.shot);
        StartReporter("crashdumps\\launcher_6.dmp", c.intro, c.appName);
        ASSERT_TRUE(m_session.XDoTool("search --sync --onlyvisible --name Quellmark.Scathel"));
        // The picture once the window is mapped and active, so it has drawn.
        ASSERT_TRUE(m_session.XDoTool("search --sync --onlyvisible --name Quellmark.Scathel windowactivate --sync %1"));
        Shot(c.shot);
        m_process.Stop();
    }
}

namespace {

// The description box's white inside on the screen: its first row with a long white run.
zqplatform::ZQRect WhiteBox(const zqplatform::CZQImage& screen)
{
    for (int y = 0; y < screen.Height(); ++y)
        for (int x = 0, run = 0; x < screen.Width(); ++x) {
            run = screen.GetPixel(x, y) == zqplatform::RGB(255, 255, 255) ? run + 1 : 0;
            if (run == 300) {
                int right = x;
                while (right + 1 < screen.Width() && screen.GetPixel(right + 1, y) == zqplatform::RGB(255, 255, 255))
                    ++right;
                int bottom = y;
                while (bottom + 1 < screen.Height() && screen.GetPixel(x, bottom + 1) == zqplatform::RGB(255, 255, 255))
                    ++bottom;
                return {x - 299, y, right + 1, bottom + 1};
            }
        }
    return {};
}

// The leftmost column holding text in rows [top, bottom) of the box, counted from its inside's left
// edge; -1 when there is none.
int LeftmostInk(const zqplatform::CZQImage& screen, const zqplatform::ZQRect& box, int top, int bottom)
{
    for (int x = box.left; x < box.right; ++x)
        for (int y = box.top + top; y < std::min(box.top + bottom, int(box.bottom)); ++y) {
            zqplatform::COLORREF p = screen.GetPixel(x, y);
            if (std::max({zqplatform::GetRValue(p), zqplatform::GetGValue(p), zqplatform::GetBValue(p)}) < 160)
                return x - box.left;
        }
    return -1;
}

// Whether two pictures hold the same pixels inside the box.
bool SameInBox(const zqplatform::CZQImage& a, const zqplatform::CZQImage& b, const zqplatform::ZQRect& box)
{
    if (a.Width() != b.Width() || a.Height() != b.Height())
        return false;
    for (int y = box.top; y < std::min(int(box.bottom), a.Height()); ++y)
        for (int x = box.left; x < std::min(int(box.right), a.Width()); ++x)
            if (a.GetPixel(x, y) != b.GetPixel(x, y))
                return false;
    return true;
}

} // namespace

// Text that wraps at the box's right edge stays where it began: no line is scrolled sideways, so the
// first letter of each line, a narrow "I" or "i" too, stays in sight. Typed as a player types, letter
// by letter; the box is looked at after each sentence.
TEST_F(ScathelWindowTest, WrappedLinesKeepTheirFirstLetterInSight)
{
    std::ofstream("crashdumps/launcher_7.dmp", std::ios::binary) << "dump";
    const char* const sentences[] = {
        "I loaded Brenna on Brightwater and the game fell over as it closed.",
        "I loaded Brenna on Brightwater and the game fell over as it closed. I loaded it again and it fell.",
        "iiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiii "
        "iiiiiiiii",
        "It hung when I opened the map while the bridge in the lower town was still loading its stones.",
    };
    int round = 0;
    for (const char* sentence : sentences)
        for (int repeat = 0; repeat < 2; ++repeat) {
            SCOPED_TRACE(std::string(sentence) + " #" + std::to_string(repeat));
            StartReporter("crashdumps\\launcher_7.dmp");
            ASSERT_TRUE(
                m_session.XDoTool("search --sync --onlyvisible --name Quellmark.Scathel windowactivate --sync %1"));
            ASSERT_TRUE(m_session.XDoTool("type --delay 15 \"" + std::string(1, sentence[0]) + "\""));
            zqplatform::CZQImage screen;
            ASSERT_TRUE(zquitest::WaitFor([&] {
                return m_session.Screenshot("scathel_wrap_start", screen) && WhiteBox(screen).Width() > 0 &&
                       LeftmostInk(screen, WhiteBox(screen), 0, 18) >= 0;
            }));
            const zqplatform::ZQRect box = WhiteBox(screen);
            const int start = LeftmostInk(screen, box, 0, 18);
            EXPECT_GE(start, 2) << "the first letter touches the box's frame";
            ASSERT_TRUE(m_session.XDoTool("type --delay 15 \"" + std::string(sentence + 1) + "\""));
            // Settled once two pictures in a row agree inside the box and the second line has ink.
            zqplatform::CZQImage before;
            ASSERT_TRUE(zquitest::WaitFor([&] {
                before = screen;
                return m_session.Screenshot("scathel_wrap_" + std::to_string(round), screen) &&
                       SameInBox(before, screen, box) && LeftmostInk(screen, box, 18, 36) >= 0;
            }));
            ++round;
            EXPECT_EQ(LeftmostInk(screen, box, 0, 18), start) << "the first line moved sideways";
            EXPECT_GE(LeftmostInk(screen, box, 18, 36), start) << "the second line moved sideways";
            m_process.Stop();
        }
}

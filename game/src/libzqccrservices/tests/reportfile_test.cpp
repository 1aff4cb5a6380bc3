/*
 * Builds report archives with CreateReportFile in a scratch directory, reads them back with
 * ReadZip and compares member names, order and contents. SetUp swaps in a provider with known
 * answers, so the generated DXDiagOutput.txt has a predictable text. Beside the archive, the tests
 * look at the list of files that went in whole and, through CZQLogCapture, at the lines logged for
 * what was refused. Tests that read the log raise the global verbosity first and put it back after
 * the call.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>

#include "libzqbase/logcapture.h"
#include "libzqccrservices/dxdiag.h"
#include "libzqccrservices/reportfile.h"
#include "ccrtesting.h"

namespace fs = std::filesystem;

namespace {

// Each test runs in a directory of its own: the archive looks for its optional files in the
// working directory.
class ReportFileTest : public ::testing::Test
{
protected:
    void SetUp() override { DxDiag_SetEnvironment(SOneLineProvider::Environment()); }
    void TearDown() override { DxDiag_SetEnvironment({}); }
    CScopedWorkDir m_dir{"reportfile_test"};
};

std::vector<std::string> Names(const std::vector<SZipMember>& members)
{
    std::vector<std::string> names;
    for (const auto& m : members)
        names.push_back(m.m_name);
    return names;
}

} // namespace

TEST_F(ReportFileTest, GeneratedReportFirstThenFilesInOrderThenAutogen)
{
    const std::string dump1 = RandomBytes(300000, 1);
    const std::string dump2 = RandomBytes(4096, 2);
    fs::create_directories("sub");
    WriteFileBytes("launcher_1.dmp", dump1);
    WriteFileBytes("sub/launcher_2.dmp", dump2);
    WriteFileBytes("launcher_1.dmp.txt", "I was fighting.\n");
    WriteFileBytes("ccr_autogen.txt", "auto");
    // A known modification time, to find it again in the member's date.
    std::tm stamp{};
    stamp.tm_year = 2024 - 1900;
    stamp.tm_mon = 2;
    stamp.tm_mday = 9;
    stamp.tm_hour = 13;
    stamp.tm_min = 14;
    // An even second, because a ZIP entry's DOS date counts in steps of two: 15 could not come
    // back unchanged.
    stamp.tm_sec = 16;
    // -1 lets mktime work out daylight saving for that date; a fixed 0 could shift the hour where
    // it applies.
    stamp.tm_isdst = -1;
    const std::time_t when = std::mktime(&stamp);
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, "launcher_1.dmp", times, 0), 0);

    std::vector<std::string> added;
    // gone.dmp is not on disk, yet the call succeeds. ccr_autogen.txt is not in the list: it is
    // picked up from the working directory and comes last.
    ASSERT_TRUE(CreateReportFile({}, {"launcher_1.dmp", "gone.dmp", "./sub/launcher_2.dmp", "launcher_1.dmp.txt"},
                                 "report.zip", &added));

    std::vector<SZipMember> members;
    ASSERT_TRUE(ReadZip("report.zip", members));
    EXPECT_EQ(Names(members), (std::vector<std::string>{"DXDiagOutput.txt", "launcher_1.dmp", "./sub/launcher_2.dmp",
                                                        "launcher_1.dmp.txt", "ccr_autogen.txt"}));
    // Only one property has an answer, so the five other containers each leave a failure line. The
    // match is exact, CRLF and doubled "to" included.
    EXPECT_EQ(members[0].m_data, "DxDiag_SystemInfo.szProcessorEnglish = Test CPU\r\n"
                                 "Failed to to find root key \"DxDiag_DisplayDevices\".\r\n"
                                 "Failed to to find root key \"DxDiag_DirectSound\".\r\n"
                                 "Failed to to find root key \"DxDiag_DirectMusic\".\r\n"
                                 "Failed to to find root key \"DxDiag_SystemDevices\".\r\n"
                                 "Failed to to find root key \"DxDiag_DirectXFiles\".\r\n");
    EXPECT_EQ(members[1].m_data, dump1);
    EXPECT_EQ(members[2].m_data, dump2);
    EXPECT_EQ(members[3].m_data, "I was fighting.\n");
    EXPECT_EQ(members[4].m_data, "auto");
    for (const auto& m : members)
        EXPECT_EQ(m.m_method, static_cast<unsigned long>(Z_DEFLATED)) << m.m_name;
    // tm_year comes back as the full year, 124 + 1900 = 2024, while tm_mon still counts from 0, so
    // 2 is March.
    EXPECT_EQ(members[1].m_time.tm_year, 2024u);
    EXPECT_EQ(members[1].m_time.tm_mon, 2u);
    EXPECT_EQ(members[1].m_time.tm_mday, 9u);
    EXPECT_EQ(members[1].m_time.tm_hour, 13u);
    EXPECT_EQ(members[1].m_time.tm_min, 14u);
    EXPECT_EQ(members[1].m_time.tm_sec, 16u);
    // The missing dump is left out without a trace; the others went in whole.
    EXPECT_EQ(added, (std::vector<std::string>{"launcher_1.dmp", "./sub/launcher_2.dmp", "launcher_1.dmp.txt",
                                               "ccr_autogen.txt"}));
}

TEST_F(ReportFileTest, AnExistingReportFileIsTheLastMember)
{
    WriteFileBytes("a.dmp", "dump");
    WriteFileBytes("DXDiagOutput.txt", "on disk\r\n");
    // The file on disk takes the place of the generated report: it goes last instead of first, and
    // nothing is generated.
    ASSERT_TRUE(CreateReportFile({}, {"a.dmp"}, "report.zip"));
    std::vector<SZipMember> members;
    ASSERT_TRUE(ReadZip("report.zip", members));
    EXPECT_EQ(Names(members), (std::vector<std::string>{"a.dmp", "DXDiagOutput.txt"}));
    EXPECT_EQ(members[1].m_data, "on disk\r\n");

    // Without the option no report is added at all.
    SReportOptions none;
    none.m_flags = 0;
    // With the file gone, a DXDiagOutput.txt member could only be a generated one.
    fs::remove("DXDiagOutput.txt");
    ASSERT_TRUE(CreateReportFile(none, {"a.dmp"}, "plain.zip"));
    // ReadZip appends, so the two members read before would otherwise still lead the list.
    members.clear();
    ASSERT_TRUE(ReadZip("plain.zip", members));
    EXPECT_EQ(Names(members), (std::vector<std::string>{"a.dmp"}));
}

TEST_F(ReportFileTest, WithoutTheComponentSystemTheGeneratedMemberSaysSo)
{
    // Replaces the provider from SetUp with one whose first callback returns false. The archive is
    // still made, its one member holding the failure text.
    DxDiag_SetEnvironment({[] { return false; }, nullptr});
    ASSERT_TRUE(CreateReportFile({}, {}, "report.zip"));
    std::vector<SZipMember> members;
    ASSERT_TRUE(ReadZip("report.zip", members));
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].m_data, "Failed to initialize DXDiag.\r\n");
}

TEST_F(ReportFileTest, AnArchiveThatCannotBeCreatedIsLoggedAndFails)
{
    CZQLogCapture capture;
    const int verbose = g_VerboseVar.GetValue();
    // 7 is above the level 6 of the line looked for below. The variable is global, so the old
    // value goes back right after the call.
    g_VerboseVar.SetValue(7);
    EXPECT_FALSE(CreateReportFile({}, {}, "no/such/dir/report.zip"));
    g_VerboseVar.SetValue(verbose);
    bool logged = false;
    for (const auto& line : capture.Lines())
        logged |= line.m_Level == 6 &&
                  line.m_Text.find("Failed to create report file named \"no/such/dir/report.zip\".\n") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(ReportFileTest, AnUnreadableFileIsLeftOutAndNotCountedWhole)
{
    // Root is not held back by permission bits, so mode 0 would not make the file unreadable.
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads every file";
    WriteFileBytes("locked.dmp", "secret");
    chmod("locked.dmp", 0);
    WriteFileBytes("open.dmp", "fine");
    std::vector<std::string> added;
    ASSERT_TRUE(CreateReportFile({}, {"locked.dmp", "open.dmp"}, "report.zip", &added));
    EXPECT_EQ(added, (std::vector<std::string>{"open.dmp"}));
}

// Planted links (to a system file, to the process's own environment, to a file outside, through a
// linked folder) and a pipe never reach the archive, whatever name they stand under; each is
// logged as left out, on a line of its own, and the generated report replaces a linked one.
TEST_F(ReportFileTest, LinksAndPipesAreLeftOutAndLogged)
{
    fs::create_directories("outside/dir");
    WriteFileBytes("outside/secret.txt", "PASSWORD=hunter2");
    WriteFileBytes("outside/dir/inner.dmp", "PASSWORD=hunter2");
    const fs::path secret = m_dir.Path() / "outside" / "secret.txt";
    fs::create_symlink("/etc/shadow", "shadow.dmp");
    fs::create_symlink("/proc/self/environ", "environ.dmp");
    fs::create_symlink(secret, "secret.dmp");
    // Here the link is the folder: inner.dmp itself is a regular file, so testing the last path
    // component alone would let it in.
    fs::create_symlink(m_dir.Path() / "outside" / "dir", "linked");
    fs::create_symlink(secret, "ccr_autogen.txt");
    fs::create_symlink(secret, "DXDiagOutput.txt");
    // Opening a pipe for reading normally blocks until a writer appears, so a plain open of this
    // one would hang the test.
    ASSERT_EQ(mkfifo("pipe.dmp", 0600), 0);
    WriteFileBytes("real.dmp", "real dump");

    CZQLogCapture capture;
    const int verbose = g_VerboseVar.GetValue();
    g_VerboseVar.SetValue(7);
    std::vector<std::string> added;
    const std::vector<std::string> planted = {"shadow.dmp", ".\\environ.dmp", "secret.dmp", "linked\\inner.dmp",
                                              "pipe.dmp"};
    std::vector<std::string> files = planted;
    files.push_back("real.dmp");
    ASSERT_TRUE(CreateReportFile({}, files, "report.zip", &added));
    g_VerboseVar.SetValue(verbose);

    EXPECT_EQ(added, (std::vector<std::string>{"real.dmp"}));
    std::vector<SZipMember> members;
    ASSERT_TRUE(ReadZip("report.zip", members));
    // The linked DXDiagOutput.txt does not count as an existing report, so the generated one is
    // added in its usual first place.
    EXPECT_EQ(Names(members), (std::vector<std::string>{"DXDiagOutput.txt", "real.dmp"}));
    EXPECT_EQ(members[0].m_data.rfind("DxDiag_SystemInfo.szProcessorEnglish = Test CPU\r\n", 0), 0u);
    for (const auto& m : members)
        EXPECT_EQ(m.m_data.find("PASSWORD"), std::string::npos) << m.m_name;

    // Seven names in all: the five passed in and the two the archive looks for by itself. The log
    // repeats each as it was passed, backslashes included.
    std::vector<std::string> leftOut = planted;
    leftOut.push_back("ccr_autogen.txt");
    leftOut.push_back("DXDiagOutput.txt");
    for (const std::string& name : leftOut)
    {
        const std::string expected = "Left file \"" + name + "\" out of report file named \"report.zip\": not a regular "
                                     "file reached without a link.\n";
        int count = 0;
        for (const auto& line : capture.Lines())
            count += line.m_Level == 6 && line.m_Text.find(expected) != std::string::npos;
        EXPECT_EQ(count, 1) << name;
    }
    // The linked report's target is unchanged: nothing was written through the link.
    EXPECT_EQ(ReadFileBytes("outside/secret.txt"), "PASSWORD=hunter2");
}

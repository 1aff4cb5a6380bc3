/*
 * Runs CZQProcess against real programs and against paths that cannot be run. The tests follow a
 * process from start or open, through a bounded wait, to its exit code, or check the result and
 * log line that a failure gives. They share the global Verbose setting, which the failure test
 * raises and puts back at its end.
 */
#include "libzqkernel/zqprocess.h"
#include "libzqbase/logcapture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

TEST(ZQProcess, StartRunsTheQuotedPathWithItsArgumentsInTheDirectory)
{
    std::string tmpl = (fs::temp_directory_path() / "zqkproc.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);

    CZQProcess proc;
    // The shell takes "sh" as $0 and the quoted text as $1, so seen.txt holds both words only if
    // the quotes kept them one argument. Its relative name lands in the temporary folder only if
    // the directory was applied.
    ASSERT_EQ(proc.Start("/bin/sh", "-c \"echo \\\"$1\\\" > seen.txt; exit 4\" sh \"+AppName launcher\"", tmpl.c_str(), 0),
              ZQ_OK);
    EXPECT_EQ(proc.GetCommandLine(), "\"/bin/sh\" -c \"echo \\\"$1\\\" > seen.txt; exit 4\" sh \"+AppName launcher\"");
    EXPECT_STREQ(proc.GetName(), "/bin/sh");
    EXPECT_NE(proc.GetProcessId(), 0u);
    time_t created = 0;
    EXPECT_EQ(proc.GetTimes(&created), ZQ_OK);
    EXPECT_LE(std::llabs(static_cast<long long>(created - time(nullptr))), 3600);
    ASSERT_TRUE(proc.WaitForExit(30000));
    EXPECT_TRUE(proc.HasExited());
    uint32_t code = 0;
    ASSERT_TRUE(proc.GetExitCode(code));
    EXPECT_EQ(code, 4u);
    std::ifstream in(tmpl + "/seen.txt");
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "+AppName launcher\n");
    fs::remove_all(tmpl);
}

TEST(ZQProcess, FailuresMapToResultsAndAreLogged)
{
    CZQLogCapture capture;
    int32_t verbose = g_VerboseVar.GetValue();
    g_VerboseVar.SetValue(7);
    CZQProcess proc;
    EXPECT_EQ(proc.Start("/nonexistent/scathel.exe", "+AppName launcher", nullptr, 0), ZQKERNEL_EXENOTFOUND);
    EXPECT_TRUE(capture.Contains("CZQProcess::Start(): CreateProcess() failed with error = 2!"));
    std::string plain = (fs::temp_directory_path() / ("zqkplain_" + std::to_string(getpid()))).string();
    std::ofstream(plain) << "not a program";
    // With no execute bit the file exists but cannot be run, which must give a different result
    // from a missing file.
    fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(proc.Start(plain.c_str(), "", nullptr, 0), ZQKERNEL_ACCESSDENIED);
    fs::remove(plain);

    EXPECT_EQ(proc.Open(0x7ffffff0u), ZQKERNEL_PROCESSNOTFOUND);
    EXPECT_TRUE(capture.Contains("CZQProcess::Open(): OpenProcess() failed on pid = 2147483632 with error = 87!"));

    time_t t = 0;
    // The null pointer is reported ahead of the missing process.
    EXPECT_EQ(proc.GetTimes(nullptr), ZQ_INVALIDPARAMS);
    EXPECT_EQ(proc.GetTimes(&t), ZQKERNEL_NOTINITIALIZED);
    EXPECT_EQ(proc.Reserved1(nullptr), ZQ_UNSUPPORTED);
    EXPECT_EQ(proc.Reserved3(nullptr, nullptr, nullptr), ZQ_UNSUPPORTED);
    EXPECT_FALSE(proc.HasExited());
    EXPECT_EQ(proc.Terminate(), 0);
    g_VerboseVar.SetValue(verbose);
}

TEST(ZQProcess, OpenTerminateAndExitCode)
{
    CZQProcess child;
    ASSERT_EQ(child.Start(nullptr, "/bin/sleep 60", nullptr, 0), ZQ_OK);
    CZQProcess opened;
    ASSERT_EQ(opened.Open(child.GetProcessId()), ZQ_OK);
    EXPECT_FALSE(opened.HasExited());
    EXPECT_TRUE(child.SetPriority(1));
    EXPECT_EQ(child.Terminate(), 1);
    ASSERT_TRUE(child.WaitForExit(30000));
    uint32_t code = 0;
    ASSERT_TRUE(child.GetExitCode(code));
    // 666 does not fit the 8 bits of a Linux exit status, where it would read as 154, so it cannot
    // have come through that status.
    EXPECT_EQ(code, 666u);
    EXPECT_TRUE(opened.WaitForExit(30000));
}

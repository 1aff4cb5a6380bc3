// Validation of the caller's info record, and the one-run-at-a-time rule.
#include "mendrel/mendrelinfo.h"
#include "mendrel/mendrelnotify.h"
#include "mendrel/mendrelrunstate.h"
#include "mendrelbase_testutil.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <thread>

using namespace mendreltest;

namespace {

class MendrelInfoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_target = m_dir.Path("game");
        mkdir(m_target.c_str(), 0755);
        memset(&m_info, 0, sizeof m_info);
        m_info.size = sizeof(CMendrelInfo);
        m_info.productCode = "prod";
        m_info.targetDir = m_target.c_str();
        m_info.urlBase = "http://patch.example/game";
    }
    EMendrelResult Validate(bool recovery = false)
    {
        return ValidateAndLoadMendrelInfo(&m_info, recovery, m_run);
    }
    CTempDir m_dir;
    CLogCapture m_log;
    std::string m_target;
    CMendrelInfo m_info;
    CMendrelRunInfo m_run;
};

TEST_F(MendrelInfoTest, DefaultsAndNormalisedPaths)
{
    CLogCapture& log = m_log;
    MendrelSetAbort(MENDRELRESULT_CANCELLED);
    ASSERT_EQ(Validate(), MENDRELRESULT_OK);
    EXPECT_FALSE(MendrelIsAborted());
    EXPECT_EQ(MendrelAbortReason(), 1);
    EXPECT_EQ(m_run.m_productCode, "prod");
    EXPECT_EQ(m_run.m_urlBase, "http://patch.example/game/");
    EXPECT_EQ(m_run.m_recoveryControlFileUrl, "http://patch.example/game/recoverycf.zcf");
    EXPECT_EQ(m_run.m_targetDir, m_target + "\\");
    EXPECT_EQ(m_run.m_downloadSubdir, "_mendreldltemp");
    EXPECT_EQ(m_run.m_downloadDir, m_target + "\\_mendreldltemp\\");
    EXPECT_EQ(m_run.m_undoDir, m_target + "\\_mendreltgtemp\\");
    EXPECT_FALSE(m_run.m_fastCheckAllowed);
    EXPECT_TRUE(log.Contains("temp download path: " + m_target + "\\_mendreldltemp\\"));
    EXPECT_TRUE(log.Contains("options: 00"));
    // Validation touches no file.
    EXPECT_FALSE(Exists(m_target + "/_mendreldltemp"));
}

TEST_F(MendrelInfoTest, UrlBaseRules)
{
    struct {
        const char* url;
        uint32_t options;
        const char* expected;
    } const cases[] = {
        {"http://h/p/", 0, "http://h/p/"},
        {"http://h/p", MENDRELOPT_HTTPSCONTROLFILE, "https://h/p/"},
        {"HtTp://h/p/", MENDRELOPT_HTTPSCONTROLFILE, "https://h/p/"},
        {"https://h/p", MENDRELOPT_HTTPSCONTROLFILE, "https://h/p/"},
        {"http://h/p", 0, "http://h/p/"},
        {"http:", MENDRELOPT_HTTPSCONTROLFILE, "https:/"},
        {"http://h\\p\\", 0, "http://h\\p\\"},
        {"http://h/p", MENDRELOPT_SELFUPDATE, "http://h/p/mendrel/"},
        {"http://h/p/", MENDRELOPT_SELFUPDATE | MENDRELOPT_HTTPSCONTROLFILE, "https://h/p/mendrel/"},
    };
    for (const auto& c : cases) {
        m_info.urlBase = c.url;
        m_info.options = c.options;
        ASSERT_EQ(Validate(), MENDRELRESULT_OK) << c.url;
        EXPECT_EQ(m_run.m_urlBase, c.expected) << c.url << " options " << c.options;
    }
}

TEST_F(MendrelInfoTest, SelfUpdateAndGivenSubdirectories)
{
    m_info.options = MENDRELOPT_SELFUPDATE | MENDRELOPT_FASTCHECK;
    ASSERT_EQ(Validate(), MENDRELRESULT_OK);
    EXPECT_EQ(m_run.m_downloadSubdir, "_patchupdltemp");
    EXPECT_EQ(m_run.m_undoSubdir, "_patchuptgtemp");
    EXPECT_TRUE(m_run.m_fastCheckAllowed);

    m_info.options = 0;
    m_info.tempDownloadSubdir = "dl";
    m_info.tempUndoSubdir = "";
    ASSERT_EQ(Validate(), MENDRELRESULT_OK);
    EXPECT_EQ(m_run.m_downloadDir, m_target + "\\dl\\");
    EXPECT_EQ(m_run.m_undoSubdir, "_mendreltgtemp");
}

TEST_F(MendrelInfoTest, RecoveryCheckKind)
{
    ASSERT_EQ(Validate(true), MENDRELRESULT_OK);
    EXPECT_TRUE(m_run.m_fullCheckRequired);
    m_info.options = MENDRELOPT_FASTCHECK;
    ASSERT_EQ(Validate(true), MENDRELRESULT_OK);
    EXPECT_FALSE(m_run.m_fullCheckRequired);
    ASSERT_EQ(Validate(false), MENDRELRESULT_OK);
    EXPECT_FALSE(m_run.m_fullCheckRequired);
}

TEST_F(MendrelInfoTest, Refusals)
{
    CLogCapture& log = m_log;
    m_info.size = sizeof(CMendrelInfo) + 1;
    EXPECT_EQ(Validate(), MENDRELRESULT_STRUCTSIZE);
    EXPECT_TRUE(log.Contains("Error: Invalid CMendrelInfo structure size: " +
                             std::to_string(sizeof(CMendrelInfo) + 1) + " (expected max " +
                             std::to_string(sizeof(CMendrelInfo)) + ")"));
    m_info.size = sizeof(CMendrelInfo);

    struct {
        const char* CMendrelInfo::*field;
        const char* value;
    } const missing[] = {
        {&CMendrelInfo::productCode, nullptr}, {&CMendrelInfo::productCode, ""},
        {&CMendrelInfo::urlBase, nullptr},     {&CMendrelInfo::urlBase, ""},
        {&CMendrelInfo::targetDir, nullptr},   {&CMendrelInfo::targetDir, ""},
    };
    for (const auto& m : missing) {
        CMendrelInfo saved = m_info;
        m_info.*(m.field) = m.value;
        EXPECT_EQ(Validate(), MENDRELRESULT_INVALIDARG);
        m_info = saved;
    }
    EXPECT_TRUE(log.Contains("Error: Null (or empty string) pointer member item in patch control info struct"));

    for (const char* bad : {"a\\b", "a/b", "c:"}) {
        m_info.tempDownloadSubdir = bad;
        EXPECT_EQ(Validate(), MENDRELRESULT_INVALIDARG) << bad;
        m_info.tempDownloadSubdir = nullptr;
        m_info.tempUndoSubdir = bad;
        EXPECT_EQ(Validate(), MENDRELRESULT_INVALIDARG) << bad;
        m_info.tempUndoSubdir = nullptr;
    }
    EXPECT_TRUE(log.Contains("Error: Download subdirectory may not have a path: c:"));
    EXPECT_TRUE(log.Contains("Error: Undo subdirectory may not have a path: a/b"));

    EXPECT_EQ(ValidateAndLoadMendrelInfo(nullptr, false, m_run), MENDRELRESULT_INVALIDARG);
}

TEST_F(MendrelInfoTest, TargetDirectoryMustExistAndBeWritable)
{
    CLogCapture& log = m_log;
    std::string missing = m_dir.Path("nothere");
    m_info.targetDir = missing.c_str();
    EXPECT_EQ(Validate(), MENDRELRESULT_DIRACCESS);
    EXPECT_TRUE(log.Contains("Error: Missing or no R/W access to target directory: " + missing));

    std::string file = m_dir.Path("plainfile");
    WriteFile(file, "x");
    m_info.targetDir = file.c_str();
    EXPECT_EQ(Validate(), MENDRELRESULT_DIRACCESS);

    m_info.targetDir = m_target.c_str();
    chmod(m_target.c_str(), 0555);
    EXPECT_EQ(Validate(), MENDRELRESULT_DIRACCESS);
    EXPECT_FALSE(Exists(m_target + "/_mendreldltemp"));
    chmod(m_target.c_str(), 0755);
}

TEST_F(MendrelInfoTest, ShortRecordIsReadOnlyUpToItsSize)
{
    // The record declares only size, productCode and targetDir: urlBase is never read,
    // so it counts as missing even though the memory behind holds a valid pointer.
    m_info.size = offsetof(CMendrelInfo, urlBase);
    EXPECT_EQ(Validate(), MENDRELRESULT_INVALIDARG);
    // A size cutting a pointer in half does not take that pointer either.
    m_info.size = offsetof(CMendrelInfo, urlBase) + 4;
    EXPECT_EQ(Validate(), MENDRELRESULT_INVALIDARG);
    // Without the optional tail, the defaults apply.
    m_info.size = offsetof(CMendrelInfo, tempDownloadSubdir);
    m_info.tempDownloadSubdir = "a/b";
    m_info.userContext = &m_info;
    ASSERT_EQ(Validate(), MENDRELRESULT_OK);
    EXPECT_EQ(m_run.m_downloadSubdir, "_mendreldltemp");
    EXPECT_EQ(m_run.m_userContext, nullptr);
}

TEST(MendrelBusyMark, SecondRunIsRefusedUntilTheFirstEnds)
{
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    std::thread first([&] {
        CMendrelBusyMark mark(MENDRELRUN_RECOVERY);
        ASSERT_TRUE(mark.Acquired());
        holding = true;
        for (int i = 0; i < 100000 && !release; ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    });
    for (int i = 0; i < 100000 && !holding; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    ASSERT_TRUE(holding);
    EXPECT_EQ(MendrelBusyKind(), MENDRELRUN_RECOVERY);
    // Many threads trying at once: none gets in while the first holds the mark.
    std::atomic<int> admitted{0};
    std::vector<std::thread> others;
    for (int t = 0; t < 8; ++t)
        others.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                CMendrelBusyMark mark(MENDRELRUN_PATCH);
                if (mark.Acquired())
                    ++admitted;
            }
        });
    for (auto& t : others)
        t.join();
    EXPECT_EQ(admitted, 0);
    release = true;
    first.join();
    EXPECT_EQ(MendrelBusyKind(), MENDRELRUN_NONE);
    CMendrelBusyMark again(MENDRELRUN_PATCH);
    EXPECT_TRUE(again.Acquired());
}

} // namespace

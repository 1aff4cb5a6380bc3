#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "libzqbase/logcapture.h"
#include "libzqccrservices/dxdiag.h"
#include "libzqkernel/zqcrashdump.h"
#include "peers/crashserver/crashserver.h"
#include "scathel/scathelstrings.h"
#include "scathel/scathelvars.h"
#include "scathel/uploadthread.h"
#include "../../libzqccrservices/tests/ccrtesting.h"

namespace fs = std::filesystem;
using zqcrashpeer::Answer;

namespace {

class CFakeOwner : public IUploadOwner
{
public:
    const std::vector<std::string>& GetDumpFiles() const override { return m_dumps; }
    const std::string& GetDescriptionPath() const override { return m_description; }
    void PostStatus(uint32_t id) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_statuses.push_back(id);
        m_changed.notify_all();
    }
    void PostUploadComplete(int result, CUploadThread* threadP) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_results.push_back(result);
        m_threadP = threadP;
        m_changed.notify_all();
    }
    bool WaitForStatus(uint32_t id, int seconds)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(seconds), [&] {
            return std::find(m_statuses.begin(), m_statuses.end(), id) != m_statuses.end();
        });
    }
    // The one result, or -1 when none came in time.
    int WaitForResult(int seconds)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return !m_results.empty(); }))
            return -1;
        return m_results.front();
    }

    std::vector<std::string> m_dumps;
    std::string m_description;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<uint32_t> m_statuses;
    std::vector<int> m_results;
    CUploadThread* m_threadP = nullptr;
};

// Each test runs in its own working directory with a crash server on loopback.
class UploadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        DxDiag_SetEnvironment(SOneLineProvider::Environment());
        ASSERT_TRUE(m_server.Start());
        g_CrashDumpServerVar.SetValue(("127.0.0.1:" + std::to_string(m_server.Port())).c_str());
        g_UsernameVar.SetValue("player one");
        g_AppNameVar.SetValue("launcher");
        g_AppVersionVar.SetValue("1.0000");
        m_savedTimeouts = CUploadThread::s_Timeouts;
        m_savedVerbose = g_VerboseVar.GetValue();
        g_VerboseVar.SetValue(7);
    }
    void TearDown() override
    {
        m_server.Stop();
        CUploadThread::s_Timeouts = m_savedTimeouts;
        g_VerboseVar.SetValue(m_savedVerbose);
        for (CConsoleVar* varP : std::initializer_list<CConsoleVar*>{
                 &g_CrashDumpServerVar, &g_UsernameVar, &g_AppNameVar, &g_AppVersionVar,
                 &g_DeleteUploadedCrashDumpsVar, &g_CrashDumpMoveDirVar, &g_CrashDumpDirVar})
            varP->ResetToDefault();
        DxDiag_SetEnvironment({});
    }

    // Two dumps and a description, as the dialog hands them over.
    void MakeReport()
    {
        m_dump1 = RandomBytes(200000, 11);
        m_dump2 = RandomBytes(5000, 12);
        fs::create_directories("dumps");
        WriteFileBytes("dumps/launcher_3.dmp", m_dump1);
        WriteFileBytes("dumps/launcher_12.dmp", m_dump2);
        WriteFileBytes("dumps/launcher_3.dmp.txt", "I opened the map.\n");
        m_owner.m_dumps = {"dumps\\launcher_3.dmp", "dumps/launcher_12.dmp"};
        m_owner.m_description = "dumps/launcher_3.dmp.txt";
    }

    int RunUpload(int seconds = 60)
    {
        CUploadThread thread(&m_owner);
        EXPECT_EQ(thread.Start(ZQTHREAD_PRIORITY_NORMAL), ZQ_OK);
        int result = m_owner.WaitForResult(seconds);
        // A transfer that outlived the wait is cancelled, so the test ends either way.
        if (result < 0)
            thread.Cancel();
        thread.Wait();
        EXPECT_EQ(m_owner.m_threadP, &thread);
        return result;
    }

    // A name the upload's temporary archive could have: the unnamed file's fallback name, or the
    // "upload" name of older code.
    static bool IsArchiveName(const std::string& name)
    {
        return name.rfind(".unnamed.", 0) == 0 || name.rfind("upload", 0) == 0;
    }

    static bool NoTemporaryArchive()
    {
        for (const auto& entry : fs::directory_iterator("."))
            if (IsArchiveName(entry.path().filename().string()))
                return false;
        return true;
    }

    CScopedWorkDir m_dir{"upload_test"};
    zqcrashpeer::CCrashServer m_server;
    CFakeOwner m_owner;
    std::string m_dump1, m_dump2;
    SUploadTimeouts m_savedTimeouts;
    int m_savedVerbose = 0;
};

} // namespace

TEST_F(UploadTest, AcceptedUploadCarriesTheFormAndTheArchiveThenDeletesTheReportedFiles)
{
    MakeReport();
    WriteFileBytes("ccr_autogen.txt", "kept");
    ASSERT_EQ(RunUpload(), UPLOADRESULT_SUCCESS);
    EXPECT_EQ(m_owner.m_statuses, (std::vector<uint32_t>{IDS_COLLECTING, IDS_UPLOADING}));

    auto requests = m_server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.m_method, "POST");
    EXPECT_EQ(r.m_target, "/cgi-bin/crashdumpupload.py");
    EXPECT_TRUE(r.m_authOk) << r.m_user << ":" << r.m_password;
    EXPECT_EQ(r.m_contentLengthHeaders, 1);
    EXPECT_FALSE(r.m_expectContinue);
    EXPECT_TRUE(r.m_complete);
    EXPECT_EQ(r.m_contentLength, r.m_body.size());
    EXPECT_EQ(r.Header("User-Agent"), "Scathel");
    EXPECT_EQ(r.m_boundary, "--MULTI-PARTS-FORM-DATA-BOUNDARY");
    ASSERT_TRUE(r.m_multipartOk) << r.m_multipartError;
    EXPECT_TRUE(r.m_closingCrlf);
    ASSERT_EQ(r.m_parts.size(), 4u);
    const std::pair<const char*, const char*> fields[] = {
        {"username", "player one"}, {"appname", "launcher"}, {"appversion", "1.0000"}};
    for (int i = 0; i < 3; ++i)
    {
        EXPECT_EQ(r.m_parts[i].m_name, fields[i].first);
        EXPECT_EQ(r.m_parts[i].m_data, fields[i].second);
        EXPECT_FALSE(r.m_parts[i].m_hasFilename);
    }
    EXPECT_EQ(r.m_parts[3].m_name, "userfile");
    EXPECT_EQ(r.m_parts[3].m_filename, "ignore");
    EXPECT_EQ(r.m_parts[3].m_contentType, "application/octet-stream");

    // The archive, read back member by member.
    std::vector<SZipMember> members;
    ASSERT_TRUE(ReadZipBytes(r.m_parts[3].m_data, members));
    ASSERT_EQ(members.size(), 5u);
    EXPECT_EQ(members[0].m_name, "DXDiagOutput.txt");
    EXPECT_EQ(members[0].m_data.rfind("DxDiag_SystemInfo.szProcessorEnglish = Test CPU\r\n", 0), 0u);
    EXPECT_EQ(members[1].m_name, "dumps\\launcher_3.dmp");
    EXPECT_EQ(members[1].m_data, m_dump1);
    EXPECT_EQ(members[2].m_name, "dumps/launcher_12.dmp");
    EXPECT_EQ(members[2].m_data, m_dump2);
    EXPECT_EQ(members[3].m_name, "dumps/launcher_3.dmp.txt");
    EXPECT_EQ(members[3].m_data, "I opened the map.\n");
    EXPECT_EQ(members[4].m_name, "ccr_autogen.txt");

    // The reported files are gone; what the archive builder added on its own stays.
    EXPECT_FALSE(fs::exists("dumps/launcher_3.dmp"));
    EXPECT_FALSE(fs::exists("dumps/launcher_12.dmp"));
    EXPECT_FALSE(fs::exists("dumps/launcher_3.dmp.txt"));
    EXPECT_TRUE(fs::exists("ccr_autogen.txt"));
    EXPECT_TRUE(NoTemporaryArchive());
}

// Dumps named by absolute paths: the dump folder the player configured is taken as it stands (here
// a link to the real folder); below it only what is reached without a link is read and deleted, so
// a dump behind a linked sub-folder is neither uploaded nor deleted, and its target stays as it was.
TEST_F(UploadTest, BelowTheConfiguredDumpFolderALinkedFolderIsNotFollowed)
{
    const std::string here = fs::current_path().string();
    fs::create_directories("dumps");
    fs::create_directories("outside");
    fs::create_directory_symlink("dumps", "configured");
    fs::create_directory_symlink("../outside", "dumps/linkdir");
    WriteFileBytes("dumps/launcher_3.dmp", "mine");
    WriteFileBytes("dumps/launcher_3.dmp.txt", "typed");
    WriteFileBytes("outside/x.dmp", "not mine");
    g_CrashDumpDirVar.SetValue((here + "/configured/").c_str());
    m_owner.m_dumps = {here + "/configured/launcher_3.dmp", here + "/configured/linkdir/x.dmp"};
    m_owner.m_description = here + "/configured/launcher_3.dmp.txt";
    ASSERT_EQ(RunUpload(), UPLOADRESULT_SUCCESS);

    auto requests = m_server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_TRUE(requests[0].m_multipartOk);
    ASSERT_FALSE(requests[0].m_parts.empty());
    std::vector<SZipMember> members;
    ASSERT_TRUE(ReadZipBytes(requests[0].m_parts.back().m_data, members));
    std::vector<std::string> names;
    for (const SZipMember& member : members)
        if (member.m_name.rfind(here, 0) == 0)
            names.push_back(member.m_name);
    EXPECT_EQ(names, (std::vector<std::string>{here + "/configured/launcher_3.dmp",
                                               here + "/configured/launcher_3.dmp.txt"}));
    EXPECT_FALSE(fs::exists("dumps/launcher_3.dmp"));
    EXPECT_FALSE(fs::exists("dumps/launcher_3.dmp.txt"));
    EXPECT_EQ(ReadFileBytes("outside/x.dmp"), "not mine");
    EXPECT_TRUE(fs::is_symlink("configured"));
    EXPECT_TRUE(fs::is_symlink("dumps/linkdir"));
}

TEST_F(UploadTest, EveryRefusalKeepsTheFilesAndGivesItsResult)
{
    CUploadThread::s_Timeouts.m_stallSeconds = 2;
    const struct
    {
        Answer answer;
        int result;
        const char* logged;
    } cases[] = {
        {Answer::REFUSE, UPLOADRESULT_ERROR, "Custom-Form-Result indicates failure!"},
        {Answer::NO_HEADER, UPLOADRESULT_CUSTOMRESULTQUERYFAILED, "HttpQueryInfo(Custom-Form-Result) failed"},
        {Answer::NOT_FOUND, UPLOADRESULT_POSTFAILED, "POST failed with HTTP status = 404!"},
        {Answer::CHALLENGE, UPLOADRESULT_POSTFAILED, "POST failed with HTTP status = 401!"},
        {Answer::SILENT, UPLOADRESULT_HTTPSENDREQUESTFAILED, "HttpSendRequest failed with error = 12002!"},
        {Answer::RESET, UPLOADRESULT_HTTPSENDREQUESTFAILED, "HttpSendRequest failed with error"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.logged);
        MakeReport();
        m_owner.m_results.clear();
        m_owner.m_statuses.clear();
        m_server.Script({c.answer});
        CZQLogCapture capture;
        ASSERT_EQ(RunUpload(), c.result);
        bool logged = false, done = false;
        for (const auto& line : capture.Lines())
        {
            logged |= line.m_Text.find(c.logged) != std::string::npos && line.m_Level == ZQLOG_MAJOR;
            done |= line.m_Text.find(std::string("Upload failed with error = ") + GetUploadResultName(c.result)) !=
                    std::string::npos;
        }
        EXPECT_TRUE(logged);
        EXPECT_TRUE(done);
        EXPECT_TRUE(fs::exists("dumps/launcher_3.dmp"));
        EXPECT_TRUE(fs::exists("dumps/launcher_12.dmp"));
        EXPECT_TRUE(fs::exists("dumps/launcher_3.dmp.txt"));
        EXPECT_TRUE(NoTemporaryArchive());
    }
}

TEST_F(UploadTest, ResultHeaderBeginningWithZeroIsAcceptedAndNoServerFailsToSend)
{
    MakeReport();
    m_server.Script({Answer::ACCEPT});
    ASSERT_EQ(RunUpload(), UPLOADRESULT_SUCCESS);

    // Nobody listens at the port any more.
    m_server.Stop();
    MakeReport();
    m_owner.m_results.clear();
    EXPECT_EQ(RunUpload(), UPLOADRESULT_HTTPSENDREQUESTFAILED);
    EXPECT_TRUE(fs::exists("dumps/launcher_3.dmp"));

    // A server name that is no host at all.
    g_CrashDumpServerVar.SetValue("bad host/name");
    m_owner.m_results.clear();
    EXPECT_EQ(RunUpload(), UPLOADRESULT_INTERNETCONNECTFAILED);
}

TEST_F(UploadTest, MovedFilesLandInTheFolderUnderTheirBareNamesAndClashesAreRenamed)
{
    g_DeleteUploadedCrashDumpsVar.SetValue(false);
    for (int round = 0; round < 2; ++round)
    {
        WriteFileBytes("launcher_3.dmp", "dump " + std::to_string(round));
        m_owner.m_dumps = {".\\launcher_3.dmp"};
        m_owner.m_description.clear();
        m_owner.m_results.clear();
        ASSERT_EQ(RunUpload(), UPLOADRESULT_SUCCESS);
        EXPECT_FALSE(fs::exists("launcher_3.dmp"));
    }
    std::ifstream first("crashdumps/launcher_3.dmp"), second("crashdumps/launcher_3 (2).dmp");
    std::string a, b;
    std::getline(first, a);
    std::getline(second, b);
    EXPECT_EQ(a, "dump 0");
    EXPECT_EQ(b, "dump 1");

    // An absolute folder is used as given.
    const fs::path elsewhere = m_dir.Path() / "nested" / "moved";
    g_CrashDumpMoveDirVar.SetValue(elsewhere.c_str());
    WriteFileBytes("other.dmp", "x");
    m_owner.m_dumps = {"other.dmp"};
    m_owner.m_results.clear();
    ASSERT_EQ(RunUpload(), UPLOADRESULT_SUCCESS);
    EXPECT_TRUE(fs::exists(elsewhere / "other.dmp"));
}

TEST_F(UploadTest, CancelEndsAStalledTransferPromptly)
{
    MakeReport();
    m_server.Script({Answer::SILENT});
    CUploadThread thread(&m_owner);
    ASSERT_EQ(thread.Start(ZQTHREAD_PRIORITY_NORMAL), ZQ_OK);
    ASSERT_TRUE(m_owner.WaitForStatus(IDS_UPLOADING, 60));
    ASSERT_TRUE(m_server.WaitForRequests(1, 60000));
    const auto start = std::chrono::steady_clock::now();
    thread.Cancel();
    EXPECT_EQ(m_owner.WaitForResult(30), UPLOADRESULT_HTTPSENDREQUESTFAILED);
    thread.Wait();
    // Far below the 60-second stall limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_TRUE(fs::exists("dumps/launcher_3.dmp"));
}

// Dumps that already lie in the move folder stay there under their own names, however the folder is
// named (another spelling, an absolute path, a link to it): a move onto itself would only add a
// renamed copy that the launcher then offers again.
TEST_F(UploadTest, FilesAlreadyInTheMoveFolderStayUnderTheirNames)
{
    g_DeleteUploadedCrashDumpsVar.SetValue(false);
    fs::create_directories("crashdumps");
    fs::create_directory_symlink("crashdumps", "dumplink");
    const std::string spellings[] = {"crashdumps", "./crashdumps/", ".\\crashdumps\\", (m_dir.Path() / "crashdumps").string(),
                                     "dumplink"};
    for (const std::string& folder : spellings)
    {
        SCOPED_TRACE(folder);
        g_CrashDumpMoveDirVar.SetValue(folder.c_str());
        WriteFileBytes("crashdumps/launcher_3.dmp", "dump");
        WriteFileBytes("crashdumps/launcher_3.dmp.txt", "words");
        m_owner.m_dumps = {"crashdumps\\launcher_3.dmp"};
        m_owner.m_description = "crashdumps\\launcher_3.dmp.txt";
        m_owner.m_results.clear();
        ASSERT_EQ(RunUpload(), UPLOADRESULT_SUCCESS);
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator("crashdumps"))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"launcher_3.dmp", "launcher_3.dmp.txt"}));
        EXPECT_EQ(ReadFileBytes("crashdumps/launcher_3.dmp"), "dump");
    }
}

// The verdict needs only the status and the result header: an answer whose body never ends, or
// drips in, is judged once its headers are in. Headers that drip for ever (each line well above
// any speed floor) end at the exchange's overall limit, which a test makes short.
TEST_F(UploadTest, AnswersThatNeverEndAreJudgedByTheirHeadersOrEndAtTheOverallLimit)
{
    CUploadThread::s_Timeouts.m_totalBaseSeconds = 3;
    CUploadThread::s_Timeouts.m_totalFloorBytesPerSecond = 1 << 30;
    const struct
    {
        Answer answer;
        int result;
        bool filesStay;
    } cases[] = {
        {Answer::ENDLESS, UPLOADRESULT_SUCCESS, false},
        {Answer::DRIP_BODY, UPLOADRESULT_SUCCESS, false},
        {Answer::DRIP, UPLOADRESULT_HTTPSENDREQUESTFAILED, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(static_cast<int>(c.answer));
        MakeReport();
        m_owner.m_results.clear();
        m_server.Script({c.answer});
        CZQLogCapture capture;
        const auto start = std::chrono::steady_clock::now();
        // Far below the 60-second bound of this wait, and below the stall limit that a drip never reaches.
        EXPECT_EQ(RunUpload(50), c.result);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(45));
        EXPECT_EQ(fs::exists("dumps/launcher_3.dmp"), c.filesStay);
        if (c.result != UPLOADRESULT_SUCCESS)
        {
            bool logged = false;
            for (const auto& line : capture.Lines())
                logged |= line.m_Text.find("HttpSendRequest failed with error = 12002!") != std::string::npos;
            EXPECT_TRUE(logged);
        }
        EXPECT_TRUE(NoTemporaryArchive());
    }
}

// The overall limit grows with what is sent, so a large report on a slow line is not cut short.
TEST(UploadLimit, GrowsWithTheBodyAtTheFloorRate)
{
    SUploadTimeouts t;
    t.m_totalBaseSeconds = 120;
    t.m_totalFloorBytesPerSecond = 8192;
    EXPECT_EQ(CUploadThread::TotalLimitSeconds(t, 0), 120);
    EXPECT_EQ(CUploadThread::TotalLimitSeconds(t, 8192), 121);
    EXPECT_EQ(CUploadThread::TotalLimitSeconds(t, 8193), 122);
    EXPECT_EQ(CUploadThread::TotalLimitSeconds(t, 100ull << 20), 120 + 12800);
}

// While a large dump is packed, a watcher puts a link to another archive under every name in the
// working folder that the upload's temporary archive could have. What is sent is still the archive
// that was packed, and the other archive is neither sent nor removed.
TEST_F(UploadTest, ALinkSwappedUnderTheArchivesNameIsNotWhatIsSent)
{
    const std::string big = RandomBytes(6 << 20, 21);
    WriteFileBytes("launcher_3.dmp", big);
    WriteFileBytes("decoy.zip", "PK\x05\x06" + std::string(18, '\0'));
    m_owner.m_dumps = {"launcher_3.dmp"};
    std::atomic<bool> stop{false};
    std::atomic<int> swapped{0};
    std::thread watcher([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!stop && std::chrono::steady_clock::now() < until)
        {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(".", ec))
            {
                const std::string name = entry.path().filename().string();
                if (!IsArchiveName(name) || !fs::is_regular_file(fs::symlink_status(entry.path(), ec)))
                    continue;
                fs::create_symlink("decoy.zip", name + ".swap", ec);
                if (!ec && rename((name + ".swap").c_str(), name.c_str()) == 0)
                    ++swapped;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    const int result = RunUpload();
    stop = true;
    watcher.join();
    ASSERT_EQ(result, UPLOADRESULT_SUCCESS);
    auto requests = m_server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_TRUE(requests[0].m_multipartOk);
    std::vector<SZipMember> members;
    ASSERT_TRUE(ReadZipBytes(requests[0].m_parts.back().m_data, members)) << swapped << " names swapped";
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[1].m_name, "launcher_3.dmp");
    EXPECT_TRUE(members[1].m_data == big);
    EXPECT_TRUE(ReadFileBytes("decoy.zip") == "PK\x05\x06" + std::string(18, '\0')) << "the other archive was written";
    // Nothing of the upload's own is left; a link the watcher planted is its own to remove.
    for (const auto& entry : fs::directory_iterator("."))
        if (IsArchiveName(entry.path().filename().string()))
        {
            EXPECT_TRUE(fs::is_symlink(fs::symlink_status(entry.path()))) << entry.path();
        }
}

// The game-client start in this process with the client.dll stand-in of the installation tree, an
// engine and the login mediator (not logged in); and the crash-report hand-off's pieces that need
// no process: the selection word and the matching of companion files to dumps.
#include "launcher/crashreport.h"
#include "launcher/gameclient.h"
#include "launcher/launcherapp.h"
#include "launcher/launcherseams.h"
#include "libzqbase/logcapture.h"
#include "platform/testing/pipeguard.h"
#include "libzqccrservices/dxdiag.h"
#include "libzqclientlogin/zqloginmediator.h"
#include "libzqcrypto/tests/memoryscan.h"
#include "libzqcrypto/zqsecret.h"
#include "libzqkernel/zqcrashdump.h"
#include "libzqtcp/zqthreadperclienttcpengine.h"
#include "platform/messagebox/messagebox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

TEST(ClientSelection, WorldInLowBitsCharacterInTheTopByte)
{
    struct Case
    {
        int m_World, m_Character;
        uint32_t m_Expected;
    };
    for (const Case& c : {Case{0, 0, 0x00000000u}, Case{3, -1, 0xFF000003u}, Case{1, 1, 0x01000001u},
                          Case{0x00ABCDEF, 99, 0x63ABCDEFu}, Case{0x01000002, 2, 0x02000002u}})
        EXPECT_EQ(MakeClientSelection(c.m_World, c.m_Character), c.m_Expected) << c.m_World << " " << c.m_Character;
}

// A dump's companions are only the files the crash hand-off itself wrote: the copies of the
// registered logs under the dump's number, and the player's descriptions of that dump ("<dump>.txt",
// "<dump>.<n>.txt"). A stranger whose name merely holds the number is left out, wherever it stands.
TEST(CrashCompanions, OnlyTheFilesTheHandOffWroteAreTaken)
{
    using Groups = std::vector<std::vector<std::string>>;
    AddCrashDumpCompanionFile("logs/LauncherErrors.txt");
    const std::vector<std::string> dumps = {".\\Qorl_Launcher_0.1_crash_3.dmp", ".\\Qorl_Launcher_0.1_crash_12.dmp"};
    const std::vector<std::string> ours = {".\\LauncherErrors_12.txt", ".\\LauncherErrors_3.txt",
                                           ".\\Qorl_Launcher_0.1_crash_3.dmp.txt", ".\\Qorl_Launcher_0.1_crash_3.dmp.2.txt"};
    const std::vector<std::string> strangers = {".\\LauncherErrors_13.txt", ".\\DXDiagOutput.txt", ".\\Other_3.txt",
                                                ".\\notes_3.txt", ".\\accounts_v1_12.txt", ".\\xLauncherErrors_3.txt",
                                                ".\\Qorl_Launcher_0.1_crash_3.dmp.x.txt", ".\\LauncherErrors_3.txt.txt"};
    const Groups expected = {{".\\LauncherErrors_3.txt", ".\\Qorl_Launcher_0.1_crash_3.dmp.txt",
                              ".\\Qorl_Launcher_0.1_crash_3.dmp.2.txt"},
                             {".\\LauncherErrors_12.txt"}};
    // Strangers first, last, and between the files of our own.
    std::vector<std::vector<std::string>> orders;
    orders.push_back(strangers);
    orders.back().insert(orders.back().end(), ours.begin(), ours.end());
    orders.push_back(ours);
    orders.back().insert(orders.back().end(), strangers.begin(), strangers.end());
    orders.emplace_back();
    for (size_t i = 0; i < std::max(ours.size(), strangers.size()); ++i)
    {
        if (i < strangers.size())
            orders.back().push_back(strangers[i]);
        if (i < ours.size())
            orders.back().push_back(ours[i]);
    }
    for (const auto& companions : orders)
    {
        Groups groups = CrashReport_MatchCompanions(dumps, companions);
        for (auto& group : groups)
            std::sort(group.begin(), group.end());
        Groups sorted = expected;
        for (auto& group : sorted)
            std::sort(group.begin(), group.end());
        EXPECT_EQ(groups, sorted) << companions.front();
    }

    // The number comes from the file name: underscores and points in the directory do not count.
    EXPECT_EQ(CrashReport_MatchCompanions({"C:\\game_1.5\\dumps\\Qorl_Launcher_0.1_crash_7.dmp", "dir_2.x/NoNumber.dmp"},
                                          {"C:\\game_1.5\\dumps\\LauncherErrors_7.txt",
                                           "C:\\game_1.5\\dumps\\LauncherErrors_1.txt", "dir_2.x/LauncherErrors_2.txt"}),
              (Groups{{"C:\\game_1.5\\dumps\\LauncherErrors_7.txt"}, {}}));
}

class GameClientStart : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char* gameDirP = getenv("ZQ_GAME_DIR");
        ASSERT_NE(gameDirP, nullptr);
        std::string tmpl = (fs::temp_directory_path() / "zqclientin.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_Dir = tmpl;
        for (const char* name : {"client.dll", "cres.dll"})
            fs::copy_file(fs::path(gameDirP) / name, m_Dir / name);
        m_OldDir = fs::current_path();
        fs::current_path(m_Dir);
        m_EngineP = std::make_unique<CZQThreadPerClientTCPEngine>(0);
    }
    void TearDown() override
    {
        CZQLoginMediator::Instance().SetClientHooks(nullptr, nullptr, nullptr);
        m_EngineP.reset();
        fs::current_path(m_OldDir);
        std::error_code ec;
        fs::remove_all(m_Dir, ec);
    }

    fs::path m_Dir, m_OldDir;
    std::unique_ptr<CZQThreadPerClientTCPEngine> m_EngineP;
};

TEST_F(GameClientStart, HooksAreClearedBeforeTheClientGoesAndAFailedClientStaysLoaded)
{
    std::vector<std::string> shown;
    zqplatform::CZQScopedMessageBoxSink sink([&](const char*, const char* textP, unsigned) {
        shown.push_back(textP);
        return zqplatform::ZQ_IDOK;
    });
    CZQLoginMediator& mediator = CZQLoginMediator::Instance();
    struct Case
    {
        const char* m_Mode;
        bool m_Kept;
    };
    for (const Case& c : {Case{"no-run", false}, Case{"fail-run", true}})
    {
        SCOPED_TRACE(c.m_Mode);
        const char* words[] = {"launcher", "-ignoreunknownvars", "+ClientStandIn", c.m_Mode};
        CLauncherApp app;
        app.SetArguments(4, words);
        app.ParseCommandLine();
        CGameClientStart start(app, m_EngineP.get(), &mediator);
        ASSERT_TRUE(start.LoadResourceLibrary());
        ASSERT_TRUE(start.LoadClientLibrary());
        start.RunGameClient();
        // The client gave the mediator its hooks.
        EXPECT_NE(mediator.GetClientHooks(), nullptr);
        start.FreeClientLibrary();
        start.FreeResourceLibrary();
        EXPECT_EQ(mediator.GetClientHooks(), nullptr);
        EXPECT_EQ(mediator.GetClientHookValue(), nullptr);
        // The observer the client registered in Init goes too, whether Term removed it or not.
        EXPECT_TRUE(mediator.GetObservers().empty());
        EXPECT_EQ(start.KeepClientLoaded(), c.m_Kept);
        EXPECT_EQ(app.m_clientModuleP != nullptr, c.m_Kept);
        EXPECT_EQ(app.m_cresModuleP != nullptr, c.m_Kept);
        // Keeping the library means the launcher's members hold it until the process ends.
        app.m_clientModuleP = app.m_cresModuleP = nullptr;
    }
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find("asked to fail in RunClientDLL"), std::string::npos);
}

// The crash-report hand-off and the diagnostic report in a directory of their own, with the
// recorder in place of the reporter.
class CrashHandOff : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string tmpl = (fs::temp_directory_path() / "zqhandoff.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_Dir = tmpl;
        m_OldDir = fs::current_path();
        fs::current_path(m_Dir);
        m_OldScathel = g_ScathelPathVar.GetValue();
        m_OldDumpDir = g_CrashDumpDirVar.GetValue();
        g_ScathelPathVar.SetValue(ZQ_REPORTER_RECORDER);
        g_CrashDumpDirVar.SetValue(".");
        g_EnableCrashDumpUploadsVar.SetValue(true);
        AddCrashDumpCompanionFile("LauncherErrors.txt");
    }
    void TearDown() override
    {
        g_ScathelPathVar.SetValue(m_OldScathel.c_str());
        g_CrashDumpDirVar.SetValue(m_OldDumpDir.c_str());
        fs::current_path(m_OldDir);
        std::error_code ec;
        fs::remove_all(m_Dir, ec);
    }

    static std::string ReadFile(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // The record of the one reporter started, once it is written (bounded wait).
    std::string WaitForReport() const
    {
        for (int i = 0; i < 3000; ++i)
        {
            for (const auto& entry : fs::directory_iterator(m_Dir))
                if (entry.path().filename().string().rfind("reporter-", 0) == 0 && entry.path().extension() == ".txt")
                    return ReadFile(entry.path());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "";
    }

    // The file list the reporter got, split.
    static std::vector<std::string> FileList(const std::string& report)
    {
        std::vector<std::string> files;
        const size_t at = report.find("arg +DmpFiles\narg ");
        if (at == std::string::npos)
            return files;
        std::istringstream list(report.substr(at + 18, report.find('\n', at + 18) - at - 18));
        for (std::string file; std::getline(list, file, ';');)
            files.push_back(file);
        return files;
    }

    fs::path m_Dir, m_OldDir;
    std::string m_OldScathel, m_OldDumpDir;
};

// At login the reporter gets each waiting dump with the files the hand-off wrote for it, and no
// stranger whose name merely holds the dump's number: what is not listed is neither sent nor deleted.
TEST_F(CrashHandOff, StrangersBesideADumpAreNotHandedOver)
{
    fs::create_directories(m_Dir / "dumps");
    g_CrashDumpDirVar.SetValue("dumps");
    for (const char* name : {"notes_5.txt", "Qorl_Launcher_0.1_crash_5.dmp", "accounts_v1_5.txt", "LauncherErrors_5.txt",
                             "Qorl_Launcher_0.1_crash_5.dmp.txt", "zz_5.txt", "Qorl_Launcher_0.1_crash_5.dmp.2.txt"})
        std::ofstream(m_Dir / "dumps" / name) << name;
    EXPECT_TRUE(CrashReport_UploadPendingDumps(nullptr, "intro", nullptr, nullptr));
    std::vector<std::string> files = FileList(WaitForReport());
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(files[0], "dumps\\Qorl_Launcher_0.1_crash_5.dmp");
    std::sort(files.begin() + 1, files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"dumps\\Qorl_Launcher_0.1_crash_5.dmp", "dumps\\LauncherErrors_5.txt",
                                               "dumps\\Qorl_Launcher_0.1_crash_5.dmp.2.txt",
                                               "dumps\\Qorl_Launcher_0.1_crash_5.dmp.txt"}));
}

// The reporter gets descriptors 0 to 2 alone: not the error log we write, not what we inherited.
TEST_F(CrashHandOff, TheReporterInheritsNoDescriptor)
{
    // As a descriptor the launcher inherited: open, not closed on exec.
    const int inherited = open("inherited.txt", O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(inherited, 0);
    ASSERT_TRUE(g_OutputRedirP->OpenLogFile(ZQOUT_LOGFILE0, "LauncherErrors.txt", false));
    const bool started = CrashReport_StartReporter(".\\a.dmp", "launcher", "intro", "player", "secret");
    g_OutputRedirP->CloseLogFile(ZQOUT_LOGFILE0);
    close(inherited);
    ASSERT_TRUE(started);
    const std::string report = WaitForReport();
    EXPECT_NE(report.find("arg +DmpFiles\narg .\\a.dmp\n"), std::string::npos) << report;
    EXPECT_EQ(report.find("fd "), std::string::npos) << report;
}

// A mediator that keeps the session's password where the real one does: in secret storage.
class CSessionMediator : public CZQLoginMediator
{
public:
    const char* GetAccountName() override { return "player"; }
    const char* GetPassword() override { return m_password.c_str(); }
    bool HasSecurIdTokencode() override { return false; }
    CZQSecretString m_password;
};

// After a login the hand-off keeps the password for a crash, and nowhere but in secret storage: not
// in its parameters, not in the reporter's variable once the reporter has started. The session's
// end wipes it. The password is only ever held here masked, or in secret storage.
TEST_F(CrashHandOff, ThePasswordStaysInSecretStorageAloneAndGoesWithTheSession)
{
    zqtest::MaskedSecret secret;
    // Made masked: no plain copy of it stands on the stack or in the program.
    for (size_t i = 0; i < 20; ++i)
        secret.bytes.push_back(uint8_t(('a' + (i * 9 + 4) % 26) ^ secret.mask));
    CSessionMediator mediator;
    ASSERT_TRUE(mediator.m_password.Assign(std::string(secret.bytes.size(), '.').c_str()));
    char* storageP = const_cast<char*>(mediator.m_password.GetStorage());
    for (size_t i = 0; i < secret.bytes.size(); ++i)
        storageP[i] = char(secret.bytes[i] ^ secret.mask);
    CrashReport_SetParams("launcher", "intro", nullptr, nullptr, false);

    // No dump waits: the login only stores the account.
    CrashReport_OnLogin(&mediator);
    EXPECT_EQ(strlen(CrashReport_GetPassword()), secret.bytes.size());
    EXPECT_TRUE(ZQSecretStorageHolds(CrashReport_GetPassword(), secret.bytes.size()));
    std::vector<zqtest::SecretHit> hits = zqtest::FindSecretInMemory(getpid(), secret);
    EXPECT_TRUE(hits.empty()) << zqtest::Describe(hits);

    // A waiting dump: the reporter gets the password; the variable made for it holds none after.
    std::ofstream(m_Dir / "Qorl_Launcher_0.1_crash_0.dmp") << "dump";
    EXPECT_TRUE(CrashReport_UploadPendingDumps(nullptr, "intro", nullptr, nullptr));
    hits = zqtest::FindSecretInMemory(getpid(), secret);
    EXPECT_TRUE(hits.empty()) << zqtest::Describe(hits);
    std::string report = WaitForReport();
    const size_t at = report.find("env ");
    ASSERT_NE(at, std::string::npos) << "no password line";
    const size_t end = report.find('\n', at);
    bool same = end - at - 4 == secret.bytes.size();
    for (size_t i = 0; same && i < secret.bytes.size(); ++i)
        same = uint8_t(report[at + 4 + i] ^ secret.mask) == secret.bytes[i];
    EXPECT_TRUE(same) << "the reporter did not get the password";
    ZQWipeString(report);

    mediator.m_password.Wipe();
    CrashReport_EndSession();
    EXPECT_STREQ(CrashReport_GetPassword(), "");
}

// Every dump waiting goes to the reporter, past any fixed count, with its companions; only the
// system's limit on one argument holds some back, and the log says so.
TEST_F(CrashHandOff, PendingDumpsAreAllHandedOverUpToTheArgumentLimit)
{
    struct Case
    {
        int m_Dumps;
        size_t m_NameLength;  // of the dumps' prefix
        bool m_AllFit;
    };
    for (const Case& c : {Case{130, 13, true}, Case{600, 220, false}})
    {
        SCOPED_TRACE(c.m_Dumps);
        for (const auto& entry : fs::directory_iterator(m_Dir))
            fs::remove(entry.path());
        const std::string prefix = "Qorl_Launcher" + std::string(c.m_NameLength - 13, 'x');
        for (int i = 0; i < c.m_Dumps; ++i)
        {
            std::ofstream(m_Dir / (prefix + "_0.1_crash_" + std::to_string(i) + ".dmp")) << "dump";
            std::ofstream(m_Dir / ("LauncherErrors_" + std::to_string(i) + ".txt")) << "log";
        }
        CZQLogCapture capture;
        EXPECT_TRUE(CrashReport_UploadPendingDumps(nullptr, "intro", nullptr, nullptr));
        const std::vector<std::string> files = FileList(WaitForReport());
        std::vector<std::string> dumps, companions;
        for (const std::string& file : files)
            (file.size() > 4 && file.compare(file.size() - 4, 4, ".dmp") == 0 ? dumps : companions).push_back(file);
        size_t joined = 0;
        for (const std::string& file : files)
            joined += file.size() + 1;
        EXPECT_LE(joined - 1, CRASHREPORT_MAX_FILE_LIST);
        if (c.m_AllFit)
        {
            EXPECT_EQ(dumps.size(), size_t(c.m_Dumps));
            EXPECT_FALSE(capture.Contains("wait for the next login"));
        }
        else
        {
            EXPECT_GT(dumps.size(), 128u);
            EXPECT_LT(dumps.size(), size_t(c.m_Dumps));
            EXPECT_TRUE(capture.Contains(std::to_string(dumps.size()) + " of " + std::to_string(c.m_Dumps) +
                                         " crash dumps go to the reporter"));
        }
        // Each dump sent brings its own companion, and no other.
        EXPECT_EQ(companions.size(), dumps.size());
        for (const std::string& dump : dumps)
        {
            const std::string number = dump.substr(dump.rfind('_') + 1, dump.size() - dump.rfind('_') - 5);
            EXPECT_NE(std::find(companions.begin(), companions.end(), ".\\LauncherErrors_" + number + ".txt"),
                      companions.end())
                << dump;
        }
        for (const auto& entry : fs::directory_iterator(m_Dir))
            if (entry.path().filename().string().rfind("reporter-", 0) == 0)
                fs::remove(entry.path());
    }
}

// The report goes to a regular file only: a pipe planted under its name does not hold the writer,
// and a link does not send it elsewhere.
TEST_F(CrashHandOff, DiagnosticReportIsWrittenToARegularFileOnly)
{
    const std::string oldName = g_CCRDxDiagVar.GetValue();
    g_CCRDxDiagVar.SetValue("DXDiagOutput.txt");
    struct Case
    {
        const char* m_Kind;
        bool m_TargetExists;  // the link's target holds "keep" before
    };
    for (const Case& c : {Case{"fifo", false}, Case{"link", true}, Case{"dangling", false}})
    {
        SCOPED_TRACE(c.m_Kind);
        fs::remove(m_Dir / "DXDiagOutput.txt");
        fs::remove(m_Dir / "target.txt");
        if (std::string(c.m_Kind) == "fifo")
            ASSERT_EQ(mkfifo("DXDiagOutput.txt", 0600), 0);
        else
        {
            if (c.m_TargetExists)
                std::ofstream(m_Dir / "target.txt") << "keep";
            fs::create_symlink(m_Dir / "target.txt", m_Dir / "DXDiagOutput.txt");
        }
        CZQLogCapture capture;
        EXPECT_TRUE(ZQFinishesWithin([] { WriteDefaultDxDiagReport(); }, {(m_Dir / "DXDiagOutput.txt").string()}));
        EXPECT_TRUE(capture.Contains("DXDiagOutput.txt could not be written"));
        // A missing report is written before the game starts; a link to nowhere is no way to it.
        EnsureDxDiagReport();
        EXPECT_EQ(fs::exists(m_Dir / "target.txt"), c.m_TargetExists);
        if (c.m_TargetExists)
        {
            EXPECT_EQ(ReadFile(m_Dir / "target.txt"), "keep");
        }
        EXPECT_EQ(fs::is_fifo(fs::symlink_status(m_Dir / "DXDiagOutput.txt")), std::string(c.m_Kind) == "fifo");
        EXPECT_EQ(fs::is_symlink(m_Dir / "DXDiagOutput.txt"), std::string(c.m_Kind) != "fifo");
    }
    g_CCRDxDiagVar.SetValue(oldName.c_str());
}

} // namespace

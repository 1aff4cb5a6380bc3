// The game-client start in this process with the client.dll stand-in of the installation tree, an
// engine and the login mediator (not logged in); and the crash-report hand-off's pieces that need
// no process: the selection word and the matching of companion files to dumps.
#include "launcher/crashreport.h"
#include "launcher/gameclient.h"
#include "launcher/launcherapp.h"
#include "libzqclientlogin/zqloginmediator.h"
#include "libzqkernel/zqcrashdump.h"
#include "libzqtcp/zqthreadperclienttcpengine.h"
#include "platform/messagebox/messagebox.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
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

TEST(CrashCompanions, MatchedByTheDumpsCrashNumberEachTakenOnce)
{
    auto list = [](std::vector<const char*> paths) {
        auto filesP = std::make_unique<CZQFileList>();
        for (const char* pathP : paths)
            filesP->Add(pathP);
        return filesP;
    };
    auto dumps = list({".\\Qorl_Launcher_0.1_crash_3.dmp", ".\\Qorl_Launcher_0.1_crash_12.dmp"});
    auto companions = list({".\\LauncherErrors_12.txt", ".\\LauncherErrors_13.txt", ".\\LauncherErrors_3.txt",
                            ".\\DXDiagOutput.txt", ".\\Other_3.txt"});
    auto matched = std::make_unique<CZQFileList>();
    CrashReport_MatchCompanions(*dumps, *companions, *matched);
    ASSERT_EQ(matched->GetCount(), 3);
    EXPECT_STREQ(matched->Get(0), ".\\LauncherErrors_3.txt");
    EXPECT_STREQ(matched->Get(1), ".\\Other_3.txt");
    EXPECT_STREQ(matched->Get(2), ".\\LauncherErrors_12.txt");

    // The key comes from the file name: underscores and points in the directory do not count.
    dumps = list({"C:\\game_1.5\\dumps\\Qorl_Launcher_0.1_crash_7.dmp", "dir_2.x/NoNumber.dmp"});
    companions = list({"C:\\game_1.5\\dumps\\LauncherErrors_7.txt", "C:\\game_1.5\\dumps\\LauncherErrors_1.txt",
                       "dir_2.x/LauncherErrors_2.txt"});
    matched = std::make_unique<CZQFileList>();
    CrashReport_MatchCompanions(*dumps, *companions, *matched);
    ASSERT_EQ(matched->GetCount(), 1);
    EXPECT_STREQ(matched->Get(0), "C:\\game_1.5\\dumps\\LauncherErrors_7.txt");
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
        EXPECT_EQ(start.KeepClientLoaded(), c.m_Kept);
        EXPECT_EQ(app.m_clientModuleP != nullptr, c.m_Kept);
        EXPECT_EQ(app.m_cresModuleP != nullptr, c.m_Kept);
        // Keeping the library means the launcher's members hold it until the process ends.
        app.m_clientModuleP = app.m_cresModuleP = nullptr;
    }
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find("asked to fail in RunClientDLL"), std::string::npos);
}

} // namespace

// The main window's world list against the real mediator and engine and the fake auth server over
// loopback, with a refresh that goes wrong on the server's side: cut in the middle of its reply,
// answered with a frame over the limit, with a malformed reply, not at all, or with the link
// closed. The window must tell the player and lead on to a new login, never keep a list that looks
// alive and cannot play.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "launcher/editconsole.h"
#include "launcher/launcherapp.h"
#include "launcher/launcherresources.h"
#include "launcher/launcherstrings.h"
#include "launcher/launcherwnd.h"
#include "libzqclientlogin/tests/logintestutil.h"
#include "libzqclientlogin/zqloginmediator.h"
#include "libzqtcp/zqthreadperclienttcpengine.h"
#include "peers/authserver/authserver.h"
#include "platform/clock/clock.h"
#include "platform/registry/registry.h"
#include "platform/ui/uibackend.h"

using namespace zqplatform;
using logintest::M;

namespace {

namespace fs = std::filesystem;

// The window with its patch workers and the end of the session taken out.
class CListLauncher : public CLauncher
{
public:
    explicit CListLauncher(IZQTCPEngine* engineP) : CLauncher(&M(), engineP) {}
    void PostQuit() override {}
    void WakeFrameLoop() override {}
    bool StartSelfUpdateWorker() override { return true; }
    bool StartGamePatchWorker(bool) override { return true; }
    void ClearWorkerRunning(bool) override {}
    bool PatchRecheckDue() override { return false; }
    bool RunHelperDialog() override { return false; }
};

struct SRefreshFault
{
    const char* m_name;
    zqauthpeer::Fault m_fault;
};

void PrintTo(const SRefreshFault& fault, std::ostream* osP)
{
    *osP << fault.m_name;
}

class WorldListLoginTest : public testing::TestWithParam<SRefreshFault>
{
protected:
    void SetUp() override
    {
        InstallLauncherResources();
        g_LauncherStart.Reset();
        m_oldDir = fs::current_path();
        m_dir = fs::temp_directory_path() / ("zqworldlist_" + std::to_string(getpid()) + "_" + GetParam().m_name);
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        fs::current_path(m_dir);
        SetRegistryFile((m_dir / "registry").string());
        g_UsePelldockVar.SetValue(0);
        // The unanswered refresh ends at its deadline.
        g_LoginRequestTimeoutVar.SetValue(2);

        zqauthpeer::Options options = logintest::DemoData();
        for (zqauthpeer::AccountEntry& account : options.accounts)
            for (zqauthpeer::CharacterEntry& character : account.characters)
                character.status = 0;
        options.keepOpen = true;
        options.fault = GetParam().m_fault;
        m_serverP = std::make_unique<zqauthpeer::CAuthServer>(options);
        std::string error;
        ASSERT_TRUE(m_serverP->Start(logintest::SourcePath("peers/authserver/keys/root_demo_private.pem"), 0, error))
            << error;
        g_AuthServerDNSNameVar.SetValue("127.0.0.1");
        g_AuthServerPortVar.SetValue(m_serverP->GetPort());
        m_engineP = std::make_unique<CZQThreadPerClientTCPEngine>(0);
        ASSERT_EQ(ZQ_OK, M().Init(m_engineP.get()));
        m_windowP = std::make_unique<CListLauncher>(m_engineP.get());
        ASSERT_TRUE(W().Create());
        W().ShowWindow(ZQ_SW_SHOW);
    }
    void TearDown() override
    {
        m_windowP.reset();
        M().Logout();
        logintest::PumpEngine(*m_engineP, [] { return !M().GetAuthConnection(); }, 5000);
        m_engineP.reset();
        M().Term();
        if (m_serverP)
            m_serverP->Stop();
        logintest::ResetServerSettings();
        g_LoginRequestTimeoutVar.ResetToDefault();
        SetRegistryFile("");
        fs::current_path(m_oldDir);
        fs::remove_all(m_dir);
    }

    CListLauncher& W() { return *m_windowP; }
    std::string ConsoleText() { return static_cast<CEdit_Console*>(W().GetConsole())->GetAllText(); }

    // Frames as the frame loop runs them, resting on the engine's queue in between; bounded.
    bool FramesUntil(const std::function<bool()>& done, int limitMs = 40000)
    {
        const uint64_t until = GetTickCount64() + uint64_t(limitMs);
        while (!done() && GetTickCount64() < until)
        {
            W().Frame(0.02f);
            m_engineP->WaitForCompletedOps(10);
        }
        return done();
    }
    // The player types the demo account at the prompts; the login runs to the game patch.
    void LogIn()
    {
        ASSERT_EQ(W().GetState(), LAUNCHER_LOGIN);
        for (char c : std::string("player\rsecret\r"))
            W().OnChar(static_cast<unsigned char>(c));
        ASSERT_TRUE(FramesUntil([&] { return W().GetState() != LAUNCHER_LOGIN; })) << ConsoleText();
        ASSERT_EQ(W().GetState(), LAUNCHER_GAMEPATCH) << ConsoleText();
    }
    // From the game patch through the post-fix pass to the list.
    void ToList()
    {
        W().OnGamePatchEvent(PATCHREPORT_UPTODATE, 0, "", 2);
        W().Frame(0.01f);
        W().OnGamePatchEvent(PATCHREPORT_UPTODATE, 0, "", 2);
        W().Frame(0.01f);
        ASSERT_EQ(W().GetState(), LAUNCHER_UPTODATE);
        W().OnEvent(10);
        ASSERT_EQ(W().GetState(), LAUNCHER_WORLDLIST);
    }

    fs::path m_oldDir, m_dir;
    CZQRecordingBackend m_backend;
    CZQScopedUIBackend m_backendScope{&m_backend};
    std::unique_ptr<zqauthpeer::CAuthServer> m_serverP;
    std::unique_ptr<CZQThreadPerClientTCPEngine> m_engineP;
    std::unique_ptr<CListLauncher> m_windowP;
};

zqauthpeer::Fault At53(zqauthpeer::Fault::Kind kind, int32_t status = 0)
{
    zqauthpeer::Fault fault;
    fault.kind = kind;
    fault.atId = 53;
    fault.status = status;
    return fault;
}

} // namespace

TEST_P(WorldListLoginTest, AFailedRefreshSaysSoAndLeadsBackToTheLogin)
{
    ASSERT_TRUE(FramesUntil([&] { return W().GetState() != LAUNCHER_FADE; }));
    W().OnEvent(11);
    W().OnSelfUpdateEvent(PATCHREPORT_UPTODATE, 0, 2);
    W().Frame(0.01f);
    ASSERT_NO_FATAL_FAILURE(LogIn());
    ASSERT_NO_FATAL_FAILURE(ToList());
    ASSERT_EQ(M().GetWorldCount(), 3);

    // The cooldown passes and the player asks for a fresh list.
    W().Frame(31.0f);
    W().OnKeyDown(ZQ_VK_F5);
    ASSERT_TRUE(FramesUntil([&] { return W().GetState() != LAUNCHER_WORLDLIST; }))
        << "the list stays up after the refresh failed; the login's state is " << M().GetCurrentStateId();
    EXPECT_EQ(m_serverP->GetObserved().worldListRequests, 1);

    // Told, and asked to log in again: the console shows the failure and the prompt.
    EXPECT_EQ(W().GetState(), LAUNCHER_LOGIN);
    EXPECT_TRUE(W().GetConsole()->IsWindowVisible());
    EXPECT_FALSE(W().GetWorldList()->IsWindowVisible());
    EXPECT_FALSE(W().GetWorldList()->m_observerAttached);
    EXPECT_EQ(M().GetCurrentStateId(), ZQLOGINSTATE_IDLE);
    EXPECT_EQ(M().GetWorldCount(), 0);
    ASSERT_TRUE(FramesUntil([&] { return W().GetConsole()->IsTypingDone(); }));
    const std::string text = ConsoleText();
    const std::string failure = FormatLauncherString(157, "");
    const size_t at = text.rfind(failure);
    ASSERT_NE(at, std::string::npos) << text;
    // A sentence for the player, never a code's name ("(ERROR)").
    const std::string told = text.substr(at + failure.size(), text.find('\n', at) - at - failure.size());
    EXPECT_NE(told.substr(0, 1), "(") << told;
    EXPECT_GT(told.size(), 20u) << told;
    EXPECT_EQ(text.substr(text.size() - 7), std::string(LoadLauncherString(151)) + " ") << text;

    // The road goes on: a new login reaches the game patch and the list again.
    ASSERT_NO_FATAL_FAILURE(LogIn());
    ASSERT_NO_FATAL_FAILURE(ToList());
    EXPECT_EQ(M().GetWorldCount(), 3);
    EXPECT_TRUE(W().GetWorldList()->m_observerAttached);
}

INSTANTIATE_TEST_SUITE_P(
    ServerFaults, WorldListLoginTest,
    testing::Values(SRefreshFault{"cut", At53(zqauthpeer::Fault::CUT)},
                    SRefreshFault{"oversized", At53(zqauthpeer::Fault::OVERSIZED)},
                    SRefreshFault{"malformed", At53(zqauthpeer::Fault::UNEXPECTED, 54)},
                    SRefreshFault{"unanswered", At53(zqauthpeer::Fault::SILENCE)},
                    SRefreshFault{"closed", At53(zqauthpeer::Fault::CLOSE)}),
    [](const testing::TestParamInfo<SRefreshFault>& info) { return std::string(info.param.m_name); });

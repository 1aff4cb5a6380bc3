// The main window's states without a display: the recording backend, a mediator that counts its
// pumps and answers from a script, and workers whose starts are recorded and whose reports the
// tests make themselves (from this thread or another).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/tempfolder.h"
#include "launcher/crashreport.h"
#include "launcher/editconsole.h"
#include "launcher/launcherapp.h"
#include "launcher/launcherresources.h"
#include "launcher/launcherstrings.h"
#include "launcher/launcherthread.h"
#include "launcher/launcherwnd.h"
#include "launcher/serverlist.h"
#include "libzqclientlogin/zqloginmediator.h"
#include "libpelldockapi/client/pelldockconnectionset.h"
#include "libpelldockapi/rudpmanager.h"
#include "libzqclientlogin/zqpelldockclient.h"
#include "libzqtcp/tests/nullengine.h"
#include "mendrel/mendrel.h"
#include "platform/clock/clock.h"
#include "platform/messagebox/messagebox.h"
#include "platform/registry/registry.h"
#include "platform/shell/shell.h"
#include "platform/ui/alsa/alsasound.h"
#include "platform/ui/sound.h"
#include "platform/ui/uibackend.h"

using namespace zqplatform;

namespace {

// Counts the pumps and answers the window's questions from its fields.
class CFakeMediator : public CZQLoginMediator
{
public:
    void UpdatePelldockClient() override { ++m_pelldockPumps; }
    bool RequestPlaySession() override
    {
        ++m_playRequests;
        return m_playSessionPending;
    }
    ZQRESULT RequestWorldList(bool manual) override
    {
        m_worldListRequests.push_back(manual);
        return ZQ_OK;
    }
    int GetSecondsSinceWorldList() override { return m_secondsSinceList; }
    void OpenAccountPageIfFirstLogin() override { ++m_accountPageChecks; }
    int AddObserver(IZQLoginObserver* observerP) override
    {
        m_observers.push_back(observerP);
        return 0;
    }
    int RemoveObserver(IZQLoginObserver* observerP) override
    {
        std::erase(m_observers, observerP);
        return 0;
    }
    ZQRESULT Login(const ZQLoginCredentials* credentialsP) override
    {
        m_logins.push_back(std::string(credentialsP->UserName) + "/" + credentialsP->Password);
        return m_loginAccepted ? ZQ_OK : ZQ_INVALIDPARAMS;
    }
    uint8_t GetWorldCount() override { return static_cast<uint8_t>(m_worlds.size()); }
    const char* GetWorldName(uint32_t i) override { return i < m_worlds.size() ? m_worlds[i].c_str() : nullptr; }
    // Every world open, every character free to play.
    uint8_t GetWorldStatus(uint32_t i) override { return i < m_worlds.size() ? 1 : 0; }
    uint8_t GetCharacterStatus(uint32_t) override { return 0; }
    uint8_t GetCharacterCount() override { return static_cast<uint8_t>(m_characters.size()); }
    const char* GetCharacterName(uint32_t i) override
    {
        return i < m_characters.size() ? m_characters[i].first.c_str() : nullptr;
    }
    const char* GetCharacterWorldName(uint32_t i) override
    {
        return i < m_characters.size() ? m_characters[i].second.c_str() : nullptr;
    }

    int m_pelldockPumps = 0;
    int m_playRequests = 0;
    bool m_playSessionPending = false;
    std::vector<bool> m_worldListRequests;
    int m_secondsSinceList = 5;
    int m_accountPageChecks = 0;
    std::vector<IZQLoginObserver*> m_observers;
    std::vector<std::string> m_logins;
    bool m_loginAccepted = true;
    std::vector<std::string> m_worlds{"Sarn", "Velk"};
    std::vector<std::pair<std::string, std::string>> m_characters{{"Ilsa", "Velk"}};
};

// The window with its outside calls recorded: "self", "game 0|1", "clear self|game", "recheck",
// "quick", "helper", "quit".
class CTestLauncher : public CLauncher
{
public:
    explicit CTestLauncher(CFakeMediator* mediatorP, IZQTCPEngine* engineP = nullptr) : CLauncher(mediatorP, engineP)
    {
    }

    // The quit goes to the layer as well: one test follows it there.
    void PostQuit() override
    {
        m_log.push_back("quit");
        CLauncher::PostQuit();
    }
    void WakeFrameLoop() override { ++m_wakes; }

    bool StartSelfUpdateWorker() override { return Log("self"); }
    bool StartGamePatchWorker(bool postFix) override { return Log(postFix ? "game 1" : "game 0"); }
    void ClearWorkerRunning(bool game) override { Log(game ? "clear game" : "clear self"); }
    bool PatchRecheckDue() override { return m_recheckDue; }
    bool RunQuickPatchCheck() override { return Log("quick") && m_quickFindsUpdate; }
    bool RunRecheckPatches(int* launcherP, int* gameP) override
    {
        Log("recheck");
        *launcherP = m_recheckLauncher;
        *gameP = m_recheckGame;
        return m_recheckRuns;
    }
    bool RunHelperDialog() override { return Log("helper") && m_helperAnswer; }
    void PumpNetwork() override { ++m_networkPumps; }

    bool Log(const std::string& what)
    {
        m_log.push_back(what);
        return true;
    }
    // The calls recorded since the last look.
    std::vector<std::string> Take()
    {
        std::vector<std::string> log;
        log.swap(m_log);
        return log;
    }

    std::vector<std::string> m_log;
    bool m_recheckDue = false;
    bool m_quickFindsUpdate = false;
    bool m_recheckRuns = true;
    int m_recheckLauncher = MENDRELRESULT_NOUPDATEREQUIRED;
    int m_recheckGame = MENDRELRESULT_NOUPDATEREQUIRED;
    bool m_helperAnswer = false;
    int m_networkPumps = 0;
    std::atomic<int> m_wakes{0};
};

std::string Text(uint32_t id)
{
    return LoadLauncherString(id);
}

class LauncherWindowTest : public testing::Test
{
protected:
    void SetUp() override
    {
        InstallLauncherResources();
        g_LauncherStart.Reset();
        theApp.SetFullSystemCheck(false);
        ClearPlayedSounds();
        m_registry = m_scratch / "registry";
        std::remove(m_registry.c_str());
        SetRegistryFile(m_registry);
        m_shellScope = zqplat::SetShellSink([this](const zqplat::SShellRequest& r) {
            m_opened.push_back(r.m_file);
            return 0;
        });
    }
    void TearDown() override
    {
        m_windowP.reset();
        zqplat::SetShellSink(m_shellScope);
        SetRegistryFile("");
        std::remove(m_registry.c_str());
    }

    CTestLauncher& Make()
    {
        m_windowP = std::make_unique<CTestLauncher>(&m_mediator);
        EXPECT_TRUE(m_windowP->Create());
        m_windowP->ShowWindow(ZQ_SW_SHOW);
        return *m_windowP;
    }
    CTestLauncher& W() { return *m_windowP; }

    // Frames of dt until the condition holds; bounded.
    bool FramesUntil(const std::function<bool()>& done, float dt = 0.05f, int most = 2000)
    {
        for (int i = 0; i < most && !done(); ++i)
            W().Frame(dt);
        return done();
    }
    std::string ConsoleText() { return static_cast<CEdit_Console*>(W().GetConsole())->GetAllText(); }

    // Walks the window's road up to a state, the way the player and the workers would.
    void To(int state)
    {
        Make();
        if (state == LAUNCHER_FADE)
            return;
        ASSERT_TRUE(FramesUntil([&] { return W().GetState() != LAUNCHER_FADE; }));
        if (state == LAUNCHER_TERMS)
            return;
        W().OnEvent(11);
        if (state == LAUNCHER_SELFUPDATE)
            return;
        if (state == LAUNCHER_RESTART || state == LAUNCHER_SELFUPDATEFAILED)
        {
            W().OnSelfUpdateEvent(state == LAUNCHER_RESTART ? PATCHREPORT_PATCHED : PATCHREPORT_FAILED, 0, -47);
            W().Frame(0.01f);
            return;
        }
        W().OnSelfUpdateEvent(PATCHREPORT_UPTODATE, 0, 2);
        W().Frame(0.01f);
        if (state == LAUNCHER_LOGIN)
            return;
        W().OnEvent(7);
        if (state == LAUNCHER_GAMEPATCH)
            return;
        if (state == LAUNCHER_GAMEPATCHFAILED)
        {
            W().OnGamePatchEvent(PATCHREPORT_FAILED, 0, "", -28);
            W().Frame(0.01f);
            return;
        }
        W().OnGamePatchEvent(PATCHREPORT_UPTODATE, 0, "", 2);
        W().Frame(0.01f);
        if (state == LAUNCHER_POSTFIX)
            return;
        W().OnGamePatchEvent(PATCHREPORT_UPTODATE, 0, "", 2);
        W().Frame(0.01f);
        if (state == LAUNCHER_UPTODATE)
            return;
        W().OnEvent(10);
    }

    // Declared first, so it goes last, after the window and the store that write into it.
    const zqtesting::CTempFolder m_scratch{"launcherwnd"};
    CZQRecordingBackend m_backend;
    CZQScopedUIBackend m_backendScope{&m_backend};
    CZQScriptedMessageBoxSink m_boxes;
    CFakeMediator m_mediator;
    std::unique_ptr<CTestLauncher> m_windowP;
    std::string m_registry;
    zqplat::ZQShellSink m_shellScope;
    std::vector<std::string> m_opened;
};

// ---- The road through every state ----------------------------------------------------------------

TEST_F(LauncherWindowTest, RoadVisitsEveryStateWithItsWorkerStartsAndStops)
{
    struct SStep
    {
        int m_state;
        std::vector<std::string> m_calls; // recorded since the previous step
    };
    const SStep road[] = {
        {LAUNCHER_FADE, {}},
        {LAUNCHER_TERMS, {}},
        {LAUNCHER_SELFUPDATE, {"self"}},
        {LAUNCHER_LOGIN, {"clear self"}},
        {LAUNCHER_GAMEPATCH, {"game 0"}},
        {LAUNCHER_POSTFIX, {"clear game", "game 1"}},
        {LAUNCHER_UPTODATE, {"clear game"}},
        {LAUNCHER_WORLDLIST, {}},
    };
    int previous = 0;
    Make();
    for (const SStep& step : road)
    {
        SCOPED_TRACE(step.m_state);
        // Each step is one move of the road from the previous state.
        switch (previous)
        {
        case 0: break;
        case LAUNCHER_FADE: ASSERT_TRUE(FramesUntil([&] { return W().GetState() != LAUNCHER_FADE; })); break;
        case LAUNCHER_TERMS: W().OnEvent(11); break;
        case LAUNCHER_SELFUPDATE: W().OnSelfUpdateEvent(PATCHREPORT_UPTODATE, 0, 2); break;
        case LAUNCHER_LOGIN: W().OnEvent(7); break;
        case LAUNCHER_GAMEPATCH: W().OnGamePatchEvent(PATCHREPORT_UPTODATE, 0, "", 2); break;
        case LAUNCHER_POSTFIX: W().OnGamePatchEvent(PATCHREPORT_PATCHED, 0, "", 1); break;
        case LAUNCHER_UPTODATE: W().OnChar(ZQ_VK_RETURN); break;
        }
        W().Frame(0.01f);
        EXPECT_EQ(W().GetState(), step.m_state);
        EXPECT_EQ(W().Take(), step.m_calls);
        previous = step.m_state;
    }
    // What the states left behind on the way.
    EXPECT_TRUE(W().GetWorldList()->IsWindowVisible());
    EXPECT_FALSE(W().GetConsole()->IsWindowVisible());
    EXPECT_EQ(m_mediator.m_observers.size(), 1u);
    EXPECT_GT(m_mediator.m_pelldockPumps, 8);
}

TEST_F(LauncherWindowTest, FadeEndsInTermsOrWithoutThemInTheSelfUpdate)
{
    for (bool showTerms : {true, false})
    {
        SCOPED_TRACE(showTerms);
        g_LauncherStart.m_showTerms = showTerms;
        Make();
        EXPECT_EQ(W().GetState(), LAUNCHER_FADE);
        EXPECT_TRUE(W().IsFadePlaying());
        // The fade's six steps last 1.602 s.
        W().Frame(1.0f);
        EXPECT_EQ(W().GetState(), LAUNCHER_FADE);
        ASSERT_TRUE(FramesUntil([&] { return W().GetState() != LAUNCHER_FADE; }, 0.1f, 20));
        EXPECT_EQ(W().GetState(), showTerms ? LAUNCHER_TERMS : LAUNCHER_SELFUPDATE);
        EXPECT_FALSE(W().GetFade().IsActive());
    }
}

TEST_F(LauncherWindowTest, KeysAndButtonsByState)
{
    struct SCase
    {
        const char* m_name;
        bool m_showTerms;
        int m_from;
        std::function<void(CTestLauncher&)> m_act;
        int m_to;
        std::vector<std::string> m_calls;
    };
    const SCase cases[] = {
        // Escape and Enter skip the fade to the terms, even when the terms are not to be shown.
        {"escape skips the fade", true, LAUNCHER_FADE, [](CTestLauncher& w) { w.OnChar(ZQ_VK_ESCAPE); }, LAUNCHER_TERMS, {}},
        {"enter skips the fade without terms", false, LAUNCHER_FADE, [](CTestLauncher& w) { w.OnChar(ZQ_VK_RETURN); },
         LAUNCHER_TERMS, {}},
        {"other keys wait", true, LAUNCHER_FADE, [](CTestLauncher& w) { w.OnChar('a'); }, LAUNCHER_FADE, {}},
        {"escape declines", true, LAUNCHER_TERMS, [](CTestLauncher& w) { w.OnChar(ZQ_VK_ESCAPE); }, LAUNCHER_TERMS, {"quit"}},
        {"decline button", true, LAUNCHER_TERMS, [](CTestLauncher& w) { w.GetSecondButton().Press(); }, LAUNCHER_TERMS,
         {"quit"}},
        {"accept button", true, LAUNCHER_TERMS, [](CTestLauncher& w) { w.GetMainButton().Press(); }, LAUNCHER_SELFUPDATE,
         {"self"}},
        {"enter restarts", true, LAUNCHER_RESTART, [](CTestLauncher& w) { w.OnChar(ZQ_VK_RETURN); }, LAUNCHER_RESTART,
         {"quit"}},
        {"restart button", true, LAUNCHER_RESTART, [](CTestLauncher& w) { w.GetMainButton().Press(); }, LAUNCHER_RESTART,
         {"quit"}},
        {"enter quits a failed self-update", true, LAUNCHER_SELFUPDATEFAILED,
         [](CTestLauncher& w) { w.OnChar(ZQ_VK_RETURN); }, LAUNCHER_SELFUPDATEFAILED, {"quit"}},
        {"quit button in the patch", true, LAUNCHER_GAMEPATCH, [](CTestLauncher& w) { w.GetSecondButton().Press(); },
         LAUNCHER_GAMEPATCH, {"quit"}},
        {"enter continues when up to date", true, LAUNCHER_UPTODATE, [](CTestLauncher& w) { w.OnChar(ZQ_VK_RETURN); },
         LAUNCHER_WORLDLIST, {}},
        {"continue button", true, LAUNCHER_UPTODATE, [](CTestLauncher& w) { w.GetMainButton().Press(); },
         LAUNCHER_WORLDLIST, {}},
        {"close", true, LAUNCHER_LOGIN, [](CTestLauncher& w) { w.OnClose(); }, LAUNCHER_LOGIN, {"quit"}},
        {"enter means nothing in the self-update", true, LAUNCHER_SELFUPDATE,
         [](CTestLauncher& w) { w.OnChar(ZQ_VK_RETURN); }, LAUNCHER_SELFUPDATE, {}},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        g_LauncherStart.m_showTerms = c.m_showTerms;
        To(c.m_from);
        ASSERT_EQ(W().GetState(), c.m_from);
        W().Take();
        c.m_act(W());
        EXPECT_EQ(W().GetState(), c.m_to);
        EXPECT_EQ(W().Take(), c.m_calls);
    }
}

// ---- Worker reports ------------------------------------------------------------------------------

TEST_F(LauncherWindowTest, SelfUpdatePrintsTheVersions)
{
    To(LAUNCHER_SELFUPDATE);
    // No version files here: both unknown.
    EXPECT_NE(ConsoleText().find("Launch version: vunknown\nClient version: vunknown\n\n"), std::string::npos)
        << ConsoleText();
    EXPECT_EQ(ConsoleText().rfind(Text(102), 0), 0u) << ConsoleText();
}

TEST_F(LauncherWindowTest, SelfUpdateReports)
{
    struct SCase
    {
        int m_event;
        float m_fraction;
        int m_state;
        const char* m_console; // a line the console gets, or null
    };
    const SCase cases[] = {
        {PATCHREPORT_REQUIRED, 0, LAUNCHER_SELFUPDATE, "Launcher patch required. Patching process initiated...\n"},
        {PATCHREPORT_PATCHED, 0, LAUNCHER_RESTART, "Patch completed.\nPatch complete - restart required.\n"},
        {PATCHREPORT_UPTODATE, 0, LAUNCHER_LOGIN, "Launcher is up to date.\n"},
        {4, 0, LAUNCHER_RESTART, "Patch complete - restart required.\n"},
        {PATCHREPORT_FAILED, 0, LAUNCHER_SELFUPDATEFAILED, "Received unexpected result code from patcher (-47).\n"},
        {PATCHREPORT_UNEXPECTED, 0, LAUNCHER_SELFUPDATEFAILED, "Received unexpected result code from patcher (-47).\n"},
        {PATCHREPORT_DOWNLOAD, 0.5f, LAUNCHER_SELFUPDATE, nullptr},
        {PATCHREPORT_APPLY, 0.25f, LAUNCHER_SELFUPDATE, nullptr},
        {PATCHREPORT_TEXT, 0, LAUNCHER_SELFUPDATE, nullptr},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_event);
        To(LAUNCHER_SELFUPDATE);
        W().OnSelfUpdateEvent(c.m_event, c.m_fraction, -47);
        // Nothing happens before the next frame: reports wait for the window's own thread.
        EXPECT_EQ(W().GetState(), LAUNCHER_SELFUPDATE);
        W().Frame(0.01f);
        EXPECT_EQ(W().GetState(), c.m_state);
        if (c.m_console)
        {
            EXPECT_NE(ConsoleText().find(c.m_console), std::string::npos) << ConsoleText();
        }
        if (c.m_event == PATCHREPORT_DOWNLOAD)
        {
            EXPECT_FLOAT_EQ(W().GetDownloadBar().GetFraction(), 0.5f);
        }
        if (c.m_event == PATCHREPORT_APPLY)
        {
            EXPECT_FLOAT_EQ(W().GetApplyBar().GetFraction(), 0.25f);
        }
        if (c.m_event == PATCHREPORT_PATCHED || c.m_event == PATCHREPORT_UPTODATE)
        {
            EXPECT_FLOAT_EQ(W().GetApplyBar().GetFraction(), 1.0f);
        }
    }
}

TEST_F(LauncherWindowTest, BarsClampTheirFractions)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::pair<float, float> cases[] = {{nan, 0}, {-0.5f, 0}, {0, 0}, {0.3f, 0.3f}, {1.0f, 1.0f}, {7.0f, 1.0f}};
    To(LAUNCHER_GAMEPATCH);
    for (auto [given, shown] : cases)
    {
        SCOPED_TRACE(given);
        W().OnGamePatchEvent(PATCHREPORT_DOWNLOAD, given, "", 0);
        W().OnGamePatchEvent(PATCHREPORT_APPLY, given, "", 0);
        W().Frame(0.01f);
        EXPECT_FLOAT_EQ(W().GetDownloadBar().GetFraction(), shown);
        EXPECT_FLOAT_EQ(W().GetApplyBar().GetFraction(), shown);
    }
}

TEST_F(LauncherWindowTest, ReportsCountOnlyInTheirStates)
{
    // A late self-update report in the login state and game reports outside 8 and 9 change nothing.
    To(LAUNCHER_LOGIN);
    W().OnSelfUpdateEvent(PATCHREPORT_PATCHED, 0, 1);
    W().OnGamePatchEvent(PATCHREPORT_FAILED, 0, "", -1);
    W().OnGamePatchEvent(PATCHREPORT_DOWNLOAD, 0.7f, "", 0);
    W().Frame(0.01f);
    EXPECT_EQ(W().GetState(), LAUNCHER_LOGIN);
    EXPECT_FLOAT_EQ(W().GetDownloadBar().GetFraction(), 1.0f);

    To(LAUNCHER_UPTODATE);
    W().OnGamePatchEvent(PATCHREPORT_FAILED, 0, "", -1);
    W().OnSelfUpdateEvent(PATCHREPORT_FAILED, 0, -1);
    W().Frame(0.01f);
    EXPECT_EQ(W().GetState(), LAUNCHER_UPTODATE);
}

TEST_F(LauncherWindowTest, GamePatchReports)
{
    struct SCase
    {
        const char* m_name;
        int m_from;
        int m_event;
        // The re-check after a patch: ran, launcher result, game result.
        bool m_recheckRuns;
        int m_launcher, m_game;
        int m_to;
        std::vector<std::string> m_calls;
    };
    const int upToDate = MENDRELRESULT_NOUPDATEREQUIRED;
    const SCase cases[] = {
        {"already current", LAUNCHER_GAMEPATCH, PATCHREPORT_UPTODATE, true, upToDate, upToDate, LAUNCHER_POSTFIX,
         {"clear game", "game 1"}},
        {"patched, all current", LAUNCHER_GAMEPATCH, PATCHREPORT_PATCHED, true, upToDate, upToDate, LAUNCHER_POSTFIX,
         {"recheck", "clear game", "game 1"}},
        {"patched, newer launcher", LAUNCHER_GAMEPATCH, PATCHREPORT_PATCHED, true, 1, upToDate, LAUNCHER_RESTART,
         {"recheck", "clear game"}},
        {"patched, re-check failed", LAUNCHER_GAMEPATCH, PATCHREPORT_PATCHED, false, upToDate, upToDate,
         LAUNCHER_RESTART, {"recheck", "clear game"}},
        {"patched, game still behind", LAUNCHER_GAMEPATCH, PATCHREPORT_PATCHED, true, upToDate, 1, LAUNCHER_GAMEPATCH,
         {"recheck", "clear game", "game 0"}},
        {"library too old", LAUNCHER_GAMEPATCH, PATCHREPORT_FAILED, true, 0, 0, LAUNCHER_GAMEPATCHFAILED,
         {"clear game"}},
        {"post-fix patched", LAUNCHER_POSTFIX, PATCHREPORT_PATCHED, true, 0, 0, LAUNCHER_UPTODATE, {"clear game"}},
        {"post-fix current", LAUNCHER_POSTFIX, PATCHREPORT_UPTODATE, true, 0, 0, LAUNCHER_UPTODATE, {"clear game"}},
        {"post-fix library too old", LAUNCHER_POSTFIX, PATCHREPORT_FAILED, true, 0, 0, LAUNCHER_GAMEPATCHFAILED,
         {"clear game"}},
        {"unknown report", LAUNCHER_POSTFIX, 4, true, 0, 0, LAUNCHER_POSTFIX, {}},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        To(c.m_from);
        theApp.SetFullSystemCheck(true);
        W().m_recheckRuns = c.m_recheckRuns;
        W().m_recheckLauncher = c.m_launcher;
        W().m_recheckGame = c.m_game;
        W().Take();
        W().OnGamePatchEvent(c.m_event, 0, "", -28);
        W().Frame(0.01f);
        EXPECT_EQ(W().GetState(), c.m_to);
        EXPECT_EQ(W().Take(), c.m_calls);
        if (c.m_event == PATCHREPORT_PATCHED)
        {
            EXPECT_FALSE(theApp.GetFullSystemCheck());
        }
        if (c.m_event == PATCHREPORT_FAILED)
        {
            EXPECT_EQ(W().GetStatusLabel().GetWindowText(), "Received unexpected result code from patcher (-28).");
        }
    }
}

TEST_F(LauncherWindowTest, GameStillBehindIsPatchedOnceMoreThenGivesUp)
{
    To(LAUNCHER_GAMEPATCH);
    W().m_recheckGame = 1;
    W().Take();
    W().OnGamePatchEvent(PATCHREPORT_PATCHED, 0, "", 1);
    W().Frame(0.01f);
    EXPECT_EQ(W().GetState(), LAUNCHER_GAMEPATCH);
    W().OnGamePatchEvent(PATCHREPORT_PATCHED, 0, "", 1);
    W().Frame(0.01f);
    EXPECT_EQ(W().GetState(), LAUNCHER_GAMEPATCHFAILED);
    EXPECT_EQ(W().Take(), (std::vector<std::string>{"recheck", "clear game", "game 0", "recheck", "clear game"}));
    EXPECT_EQ(W().GetStatusLabel().GetWindowText(), "Received unexpected result code from patcher (1).");
    // Only quitting is left.
    EXPECT_FALSE(W().GetMainButton().IsWindowEnabled());
    EXPECT_EQ(W().GetSecondButton().GetCommandEvent(), 2);
}

TEST_F(LauncherWindowTest, StatusLabelHeadsWorkerTextsWithTheStatusLine)
{
    To(LAUNCHER_GAMEPATCH);
    W().SetPatchStatusText("Patching v1.05:  2.0MB, 3 Files...");
    W().OnGamePatchEvent(PATCHREPORT_TEXT, 0, "Patching: data/a.bin", 0);
    W().Frame(0.01f);
    EXPECT_EQ(W().GetStatusLabel().GetWindowText(), "Patching v1.05:  2.0MB, 3 Files...\nPatching: data/a.bin");
    W().OnGamePatchEvent(PATCHREPORT_REQUIRED, 0, "", 0);
    W().Frame(0.01f);
    EXPECT_EQ(W().GetStatusLabel().GetWindowText(),
              "Patching v1.05:  2.0MB, 3 Files...\nGame patch required. Patching process initiated...");
    // The patch notes are asked for in the same frame.
    EXPECT_FALSE(W().IsBrowserSuppressed());
}

TEST_F(LauncherWindowTest, ReportsFromOtherThreadsArriveInOrderAtTheNextFrame)
{
    To(LAUNCHER_GAMEPATCH);
    W().Frame(0.01f);
    W().m_wakes = 0;
    std::thread worker([&] {
        for (int i = 1; i <= 100; ++i)
            W().OnGamePatchEvent(PATCHREPORT_APPLY, i / 100.0f, "", 0);
        W().OnGamePatchEvent(PATCHREPORT_TEXT, 0, "done", 0);
    });
    worker.join();
    EXPECT_FLOAT_EQ(W().GetApplyBar().GetFraction(), 0.0f);
    W().Frame(0.01f);
    EXPECT_FLOAT_EQ(W().GetApplyBar().GetFraction(), 1.0f);
    EXPECT_EQ(W().GetStatusLabel().GetWindowText(), "\ndone");
    // One wake for the first report: the loop, once up, takes them all.
    EXPECT_EQ(W().m_wakes, 1);
}

// ---- Timers --------------------------------------------------------------------------------------

TEST_F(LauncherWindowTest, RestartCountdownStartsOnceTheConsoleHasTypedEverything)
{
    To(LAUNCHER_RESTART);
    W().Take();
    EXPECT_FLOAT_EQ(W().GetRestartCountdown(), 1.5f);
    // The console's lines take a while to type; the countdown waits for them.
    int frames = 0;
    while (!W().GetConsole()->IsTypingDone() && frames < 1000)
    {
        W().Frame(0.05f);
        ++frames;
        if (!W().GetConsole()->IsTypingDone())
        {
            ASSERT_FLOAT_EQ(W().GetRestartCountdown(), 1.5f);
        }
    }
    ASSERT_GT(frames, 10);
    ASSERT_TRUE(W().GetConsole()->IsTypingDone());
    float before = W().GetRestartCountdown();
    EXPECT_LE(before, 1.5f);
    EXPECT_GT(before, 1.4f);
    for (int i = 0; i < 40 && W().m_log.empty(); ++i)
        W().Frame(0.05f);
    EXPECT_EQ(W().Take(), std::vector<std::string>{"quit"});
    EXPECT_TRUE(g_LauncherStart.m_relaunch);
    EXPECT_EQ(W().GetRestartCountdown(), 0.0f);
    // Once: the countdown stays at 0.
    W().Frame(1.0f);
    EXPECT_TRUE(W().Take().empty());
}

TEST_F(LauncherWindowTest, HelperDialogComesOnceAfterThirtySecondsAtTheNamePrompt)
{
    struct SCase
    {
        const char* m_name;
        bool m_writeValue;
        uint32_t m_value;
        bool m_answer;
        std::vector<std::string> m_calls;
        size_t m_opened;
    };
    const SCase cases[] = {
        {"no value: shown", false, 0, false, {"helper"}, 0},
        {"value 1: shown, account page asked", true, 1, true, {"helper"}, 1},
        {"value 0: never", true, 0, true, {}, 0},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        if (c.m_writeValue)
            RegistryWriteDword(ZQ_HKEY_LOCAL_MACHINE, "Software\\Tessaro Dividizariz\\Quellmark\\", "HelperDlg_ShowAgain",
                               c.m_value);
        m_opened.clear();
        To(LAUNCHER_LOGIN);
        W().m_helperAnswer = c.m_answer;
        W().Take();
        for (int i = 0; i < 29; ++i)
            W().Frame(1.0f);
        EXPECT_TRUE(W().Take().empty());
        for (int i = 0; i < 60; ++i)
            W().Frame(1.0f);
        EXPECT_EQ(W().Take(), c.m_calls);
        EXPECT_EQ(m_opened.size(), c.m_opened);
        EXPECT_LT(W().GetHelperDelay(), 0.0f);
    }
}

TEST_F(LauncherWindowTest, HelperDelayRunsOnlyAtTheNamePrompt)
{
    To(LAUNCHER_LOGIN);
    float delay = W().GetHelperDelay();
    // The password prompt stops the clock.
    for (char ch : std::string("tester"))
        W().OnChar(static_cast<unsigned char>(ch));
    W().OnChar(ZQ_VK_RETURN);
    for (int i = 0; i < 40; ++i)
        W().Frame(1.0f);
    EXPECT_FLOAT_EQ(W().GetHelperDelay(), delay);
}

TEST_F(LauncherWindowTest, WorldListRefreshTimerCooldownAndStaleList)
{
    // A list older than 120 s (or never received: -1 as unsigned) is asked for at once.
    for (int age : {121, -1})
    {
        SCOPED_TRACE(age);
        m_mediator.m_worldListRequests.clear();
        m_mediator.m_secondsSinceList = age;
        To(LAUNCHER_WORLDLIST);
        EXPECT_EQ(m_mediator.m_worldListRequests, std::vector<bool>{false});
        EXPECT_FLOAT_EQ(W().GetRefreshCooldown(), 30.0f);
    }

    m_mediator.m_worldListRequests.clear();
    m_mediator.m_secondsSinceList = 120;
    To(LAUNCHER_WORLDLIST);
    EXPECT_TRUE(m_mediator.m_worldListRequests.empty());
    // F5 within the cooldown does nothing; after it, a manual refresh.
    W().Frame(29.0f);
    W().OnKeyDown(ZQ_VK_F5);
    EXPECT_TRUE(m_mediator.m_worldListRequests.empty());
    W().Frame(1.0f);
    W().OnKeyDown(ZQ_VK_F5);
    EXPECT_EQ(m_mediator.m_worldListRequests, std::vector<bool>{true});
    // The option button refreshes too (after its cooldown); the timer refreshes by itself.
    EXPECT_EQ(W().GetOptionButton().GetCommandEvent(), 19);
    for (int i = 0; i < 119; ++i)
        W().Frame(1.0f);
    EXPECT_EQ(m_mediator.m_worldListRequests.size(), 1u);
    W().Frame(1.0f);
    EXPECT_EQ(m_mediator.m_worldListRequests, (std::vector<bool>{true, false}));
    EXPECT_FLOAT_EQ(W().GetRefreshTimer(), 120.0f);
}

// A login lost under the world list ends there: the next frame goes back to the login, and the
// crash report no longer holds the account.
TEST_F(LauncherWindowTest, ALostWorldListEndsTheLoginAndForgetsTheAccount)
{
    To(LAUNCHER_WORLDLIST);
    CrashReport_SetParams(nullptr, nullptr, "crashname", "crashword", false);
    W().OnWorldListLost();
    W().Frame(0.01f);
    EXPECT_EQ(W().GetState(), LAUNCHER_LOGIN);
    EXPECT_STREQ(CrashReport_GetParams().m_username, "");
    EXPECT_STREQ(CrashReport_GetPassword(), "");
}

// The list keeps the keyboard it was given (on entering the state, or by a click) while the column
// help types itself out and hides: the arrow keys keep moving the selection.
TEST_F(LauncherWindowTest, ListKeepsTheArrowKeysWhileTheColumnHelpComesAndGoes)
{
    m_mediator.m_worlds = {"Sarn", "Velk", "Dross", "Amber"};
    To(LAUNCHER_WORLDLIST);
    CServer_List& list = *static_cast<CServer_List*>(W().GetWorldList());
    CZQListView& view = list.GetListView();
    ASSERT_GE(view.GetItemCount(), 4);
    const ZQRect window = W().GetWindowRect();
    auto rowPoint = [&](int item) {
        return ZQPoint{12 + 40, 48 + view.HeaderHeight() + item * view.RowHeight() + view.RowHeight() / 2};
    };
    auto down = [&] {
        const int before = view.GetNextSelected();
        W().DispatchKeyDown(ZQ_VK_DOWN);
        return view.GetNextSelected() == before + 1;
    };
    // The pointer over the first column: its help types out, and the frames go on.
    auto helpComes = [&](ZQPoint p) {
        m_backend.SetCursorPos(ZQPoint{window.left + p.x, window.top + p.y});
        W().DispatchMouse(EZQMouse::Move, p);
        ASSERT_TRUE(FramesUntil([] { return GetHelpPopup() && GetHelpPopup()->GetPendingText().empty() &&
                                            !GetHelpPopup()->GetWindowText().empty(); },
                                0.05f, 400));
    };

    // Given on entering the state.
    EXPECT_TRUE(down()) << "the list lost the keyboard on entering the state";
    ASSERT_NO_FATAL_FAILURE(helpComes(ZQPoint{12 + 200, rowPoint(1).y}));
    EXPECT_TRUE(down()) << "the column help took the keyboard";

    // Given by a click, kept while the help shows, follows the pointer and hides.
    W().DispatchMouse(EZQMouse::LButtonDown, rowPoint(0));
    W().DispatchMouse(EZQMouse::LButtonUp, rowPoint(0));
    ASSERT_EQ(view.GetNextSelected(), 0);
    ASSERT_NO_FATAL_FAILURE(helpComes(rowPoint(0)));
    EXPECT_TRUE(down()) << "the column help took the keyboard";
    // Past the last column the help goes; the keyboard stays.
    const ZQPoint past{12 + 470, rowPoint(2).y};
    m_backend.SetCursorPos(ZQPoint{window.left + past.x, window.top + past.y});
    W().DispatchMouse(EZQMouse::Move, past);
    FramesUntil([] { return GetHelpPopup()->IsIdle(); }, 0.05f, 100);
    EXPECT_TRUE(down()) << "hiding the help took the keyboard";

    // Another state gives the keyboard back to the window.
    W().SetState(LAUNCHER_UPTODATE);
    EXPECT_EQ(W().GetFocusWnd(), &W());
}

// ---- Pumps ---------------------------------------------------------------------------------------

TEST_F(LauncherWindowTest, MediatorIsPumpedEveryFrameAndTheNetworkOnlyWhileSomeoneListens)
{
    To(LAUNCHER_LOGIN);
    int pelldock = m_mediator.m_pelldockPumps;
    for (int i = 0; i < 10; ++i)
        W().Frame(0.01f);
    EXPECT_EQ(m_mediator.m_pelldockPumps, pelldock + 10);
    EXPECT_EQ(W().m_networkPumps, 0);

    // The console pumps while it waits for the login's outcome.
    for (char ch : std::string("tester"))
        W().OnChar(static_cast<unsigned char>(ch));
    W().OnChar(ZQ_VK_RETURN);
    for (char ch : std::string("pw"))
        W().OnChar(static_cast<unsigned char>(ch));
    W().OnChar(ZQ_VK_RETURN);
    EXPECT_EQ(m_mediator.m_logins, std::vector<std::string>{"tester/pw"});
    EXPECT_EQ(m_mediator.m_observers.size(), 1u);
    W().Frame(0.01f);
    W().Frame(0.01f);
    EXPECT_EQ(W().m_networkPumps, 2);
    // The login's outcome moves the window on and lets the observer go.
    W().GetLoginObserver().OnLoginEvent(ZQLOGINEVENT_AUTHENTICATED);
    EXPECT_EQ(W().GetState(), LAUNCHER_GAMEPATCH);
    EXPECT_TRUE(m_mediator.m_observers.empty());
    W().Frame(0.01f);
    EXPECT_EQ(W().m_networkPumps, 2);

    // The world list listens and pumps until the window leaves it.
    To(LAUNCHER_WORLDLIST);
    EXPECT_EQ(m_mediator.m_observers.size(), 1u);
    W().Frame(0.01f);
    W().Frame(0.01f);
    EXPECT_EQ(W().m_networkPumps, 2);
}

// ---- Frame loop ----------------------------------------------------------------------------------

TEST_F(LauncherWindowTest, FrameLoopRunsFlatOutInTheFadeThenSleepsUntilTheWindowsNextDeadline)
{
    CZQManualClock clock;
    IZQClock* previous = SetClock(&clock);
    Make();
    CLauncherFrameLoop loop(&W());

    // The first call only takes the time; while the fade plays there is no rest.
    EXPECT_EQ(loop.OnIdle(), 0);
    EXPECT_EQ(loop.GetFrames(), 0);
    // Time below the timer's resolution makes no frame.
    EXPECT_EQ(loop.OnIdle(), 0);
    EXPECT_EQ(loop.GetFrames(), 0);
    clock.Advance(40);
    EXPECT_EQ(loop.OnIdle(), 0);
    EXPECT_EQ(loop.GetFrames(), 1);
    EXPECT_FLOAT_EQ(W().GetFade().GetElapsed(), 0.04f);

    // Past the fade, in the terms: the next frame is due when the main button's flash changes.
    clock.Advance(2000);
    int rest = 0;
    for (int i = 0; i < 5 && W().GetState() == LAUNCHER_FADE; ++i)
    {
        rest = loop.OnIdle();
        clock.Advance(10);
    }
    ASSERT_EQ(W().GetState(), LAUNCHER_TERMS);
    rest = loop.OnIdle();
    int frames = loop.GetFrames();
    EXPECT_GE(rest, CLauncherFrameLoop::kFrameRestMs);
    EXPECT_LE(rest, 502);
    // An event 1 ms later waits out the rest between frames: no frame, 4 ms more.
    clock.Advance(1);
    EXPECT_EQ(loop.OnIdle(), CLauncherFrameLoop::kFrameRestMs - 1);
    EXPECT_EQ(loop.GetFrames(), frames);
    // Sleeping the whole answer brings the flash's change; the thread itself never sleeps.
    float phase = W().GetMainButton().GetFlashPhase();
    clock.Advance(static_cast<uint32_t>(rest - 1));
    m_backend.HostOf(W())->m_dirty = ZQRect{};
    loop.OnIdle();
    EXPECT_EQ(loop.GetFrames(), frames + 1);
    EXPECT_TRUE(phase < 0.5f ? W().GetMainButton().GetFlashPhase() >= 0.5f : W().GetMainButton().GetFlashPhase() < 0.5f)
        << phase << " -> " << W().GetMainButton().GetFlashPhase();
    // Only the button is painted again.
    EXPECT_EQ(m_backend.HostOf(W())->m_dirty, W().GetMainButton().GetWindowRect());
    EXPECT_EQ(clock.GetSleptMs(), 0u);

    // A minimised window keeps its frames when they come due: the mediator goes on being pumped.
    W().OnEvent(1);
    int pumps = m_mediator.m_pelldockPumps;
    rest = loop.OnIdle();
    clock.Advance(static_cast<uint32_t>(rest));
    loop.OnIdle();
    EXPECT_EQ(m_mediator.m_pelldockPumps, pumps + 1);

    // The window goes: no frames, and nothing to wake for.
    loop.Detach();
    EXPECT_EQ(loop.OnIdle(), CLauncherFrameLoop::kUntilWoken);
    SetClock(previous);
}

// When the window wants its next frame, state by state, once what was printed has been typed: a
// timer's end, a flash or indicator step, or nothing at all (-1) until something happens.
TEST_F(LauncherWindowTest, NextFrameIsDueAtTheSoonestTimerAnimationOrTypingStep)
{
    struct SCase
    {
        const char* m_name;
        int m_state;
        std::function<void(CTestLauncher&)> m_then;
        float m_low, m_high; // the delay in seconds lies within
    };
    auto typeOut = [this] { ASSERT_TRUE(FramesUntil([&] { return W().GetConsole()->IsTypingDone(); }, 0.01f)); };
    const SCase cases[] = {
        {"terms: the accept button's flash", LAUNCHER_TERMS, nullptr, 0.0f, 0.502f},
        {"self-update: nothing but the worker's reports", LAUNCHER_SELFUPDATE, nullptr, -1, -1},
        {"restart: the countdown", LAUNCHER_RESTART, nullptr, 0.2f, 1.5f},
        {"self-update failed: nothing", LAUNCHER_SELFUPDATEFAILED, nullptr, -1, -1},
        {"login prompt: the cursor's blink", LAUNCHER_LOGIN, nullptr, 0.0f, CEdit_Console::kBlinkSeconds},
        {"password prompt: the cursor's blink", LAUNCHER_LOGIN,
         [](CTestLauncher& w) {
             for (char ch : std::string("tester\r"))
                 w.OnChar(static_cast<unsigned char>(ch));
         },
         0.0f, CEdit_Console::kBlinkSeconds},
        {"world list: the selected character's play button flashes", LAUNCHER_WORLDLIST, nullptr, 0.0f, 0.502f},
        {"game patch: the activity indicator", LAUNCHER_GAMEPATCH, nullptr, 0.0f, 0.34f},
        {"up to date: the continue button's flash", LAUNCHER_UPTODATE, nullptr, 0.0f, 0.502f},
        {"a queued report: at once", LAUNCHER_LOGIN,
         [](CTestLauncher& w) { w.OnGamePatchEvent(PATCHREPORT_APPLY, 0.5f, "", 0); }, 0, 0},
        {"a character to play next frame", LAUNCHER_UPTODATE, [](CTestLauncher&) { g_LauncherStart.m_quickLogin = true; },
         0, 0},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        g_LauncherStart.Reset();
        To(c.m_state);
        typeOut();
        if (c.m_then)
            c.m_then(W());
        typeOut();
        float delay = W().GetNextFrameDelay();
        EXPECT_GE(delay, c.m_low);
        EXPECT_LE(delay, c.m_high);
    }
    g_LauncherStart.Reset();

    // Typing steps one character at a time, and text printed after a long rest starts from the frame
    // that first sees it instead of typing the whole rest's worth at once.
    To(LAUNCHER_LOGIN);
    typeOut();
    W().Frame(20.0f);
    auto* consoleP = static_cast<CEdit_Console*>(W().GetConsole());
    consoleP->Print("abc");
    EXPECT_EQ(W().GetNextFrameDelay(), 0.0f);
    size_t shown = consoleP->GetDisplayedText().size();
    W().Frame(20.0f);
    EXPECT_EQ(consoleP->GetDisplayedText().size(), shown);
    EXPECT_NEAR(W().GetNextFrameDelay(), 0.02f, 1e-4f);
    W().Frame(0.02f);
    EXPECT_EQ(consoleP->GetDisplayedText().size(), shown + 1);
}

// The network wakes a resting loop only where the window listens to it: the world list with its
// observer, the console waiting for a login.
TEST_F(LauncherWindowTest, QueuedNetworkOperationsBringAFrameOnlyWhileTheWindowListens)
{
    CNullEngine engine;
    std::atomic<int> notified{0};
    engine.SetQueuedNotify([&] { ++notified; });
    m_windowP = std::make_unique<CTestLauncher>(&m_mediator, &engine);
    ASSERT_TRUE(m_windowP->Create());
    m_windowP->ShowWindow(ZQ_SW_SHOW);
    ASSERT_TRUE(FramesUntil([&] { return W().GetState() == LAUNCHER_TERMS; }));
    ASSERT_TRUE(FramesUntil([&] { return W().GetConsole()->IsTypingDone(); }));
    auto* connectionP = reinterpret_cast<CZQIPSocket*>(&engine);
    engine.PushCompletedOp(new CZQTCPOperation(OPTYPE_READ), connectionP, false);
    EXPECT_EQ(notified, 1);
    // The terms do not listen: the operation waits and the window sleeps as it would without it.
    EXPECT_GT(W().GetNextFrameDelay(), 0.0f);
    engine.DrainQueue();

    // The world list listens.
    W().OnEvent(11);
    W().OnSelfUpdateEvent(PATCHREPORT_UPTODATE, 0, 2);
    W().Frame(0.01f);
    W().OnEvent(7);
    W().OnGamePatchEvent(PATCHREPORT_UPTODATE, 0, "", 2);
    W().Frame(0.01f);
    W().OnGamePatchEvent(PATCHREPORT_UPTODATE, 0, "", 2);
    W().Frame(0.01f);
    W().OnEvent(10);
    ASSERT_EQ(W().GetState(), LAUNCHER_WORLDLIST);
    ASSERT_TRUE(FramesUntil([&] { return W().GetConsole()->IsTypingDone(); }, 0.01f));
    EXPECT_GT(W().GetNextFrameDelay(), 0.0f);
    engine.PushCompletedOp(new CZQTCPOperation(OPTYPE_READ), connectionP, false);
    EXPECT_EQ(notified, 2);
    EXPECT_EQ(W().GetNextFrameDelay(), 0.0f);
    engine.DrainQueue();
    engine.SetQueuedNotify(nullptr);
    m_windowP.reset();
}

// With the operator client alive the loop rests until the client's own next timer (here its next
// attempt to reach a service that never answers), not 10 ms; a datagram for the client wakes it.
TEST_F(LauncherWindowTest, TheOperatorClientsTimersSetTheRestAndItsDatagramsWakeTheLoop)
{
    const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(0, ::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len));
    g_PelldockHostsVar.SetValue(("127.0.0.1:" + std::to_string(ntohs(a.sin_port))).c_str());

    To(LAUNCHER_SELFUPDATE);
    ASSERT_TRUE(FramesUntil([&] { return W().GetConsole()->IsTypingDone(); }, 0.01f));
    EXPECT_LT(W().GetNextFrameDelay(), 0.0f);
    CZQPelldockClient* clientP = m_mediator.CreatePelldockClient();
    // Before its first update the client has its connections to make.
    EXPECT_EQ(W().GetNextFrameDelay(), 0.0f);
    m_mediator.CZQLoginMediator::UpdatePelldockClient();
    m_mediator.CZQLoginMediator::UpdatePelldockClient();
    const float rest = W().GetNextFrameDelay();
    EXPECT_GT(rest, 0.1f);
    EXPECT_LE(rest, 1.1f);

    const size_t posted = m_backend.PostedCount();
    sockaddr_in to = a;
    to.sin_port = htons(clientP->GetCore()->GetConnectionSet()->GetManager()->GetLocalPort());
    ASSERT_EQ(5, ::sendto(silent, "stray", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
    for (int i = 0; i < 2000 && m_backend.PostedCount() == posted; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(m_backend.PostedCount(), posted);

    clientP->RequestClose();
    m_mediator.CZQLoginMediator::UpdatePelldockClient();
    EXPECT_EQ(nullptr, m_mediator.GetPelldockClient());
    g_PelldockHostsVar.ResetToDefault();
    ::close(silent);
}

// ---- Play ----------------------------------------------------------------------------------------

TEST_F(LauncherWindowTest, PlayRoad)
{
    struct SCase
    {
        const char* m_name;
        bool m_select;
        bool m_recheckDue, m_update;
        bool m_sessionPending;
        std::vector<std::string> m_calls;
        bool m_play, m_relaunch;
        size_t m_boxes;
    };
    const SCase cases[] = {
        {"no worlds to choose: refusal sound", false, false, false, false, {}, false, false, 0},
        {"no operator service: play", true, false, false, false, {"quit"}, true, false, 0},
        {"operator service: the grant comes later", true, false, false, true, {}, false, false, 0},
        {"recheck due, nothing new", true, true, false, false, {"quick", "quit"}, true, false, 0},
        {"recheck due, a new launcher", true, true, true, false, {"quick", "quit"}, false, true, 1},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        g_LauncherStart.m_play = g_LauncherStart.m_relaunch = false;
        ClearPlayedSounds();
        size_t boxes = m_boxes.GetBoxes().size();
        m_mediator.m_worlds = c.m_select ? std::vector<std::string>{"Sarn", "Velk"} : std::vector<std::string>{};
        To(LAUNCHER_WORLDLIST);
        W().m_recheckDue = c.m_recheckDue;
        W().m_quickFindsUpdate = c.m_update;
        m_mediator.m_playSessionPending = c.m_sessionPending;
        int requests = m_mediator.m_playRequests;
        if (c.m_select)
        {
            // The second world's character: the main button becomes Play.
            ASSERT_TRUE(W().GetWorldList()->SelectCharacterByName("Ilsa"));
            EXPECT_EQ(W().GetMainButton().GetCommandEvent(), 8);
            EXPECT_TRUE(W().GetMainButton().IsWindowEnabled());
        }
        W().Take();
        W().OnEvent(8);
        EXPECT_EQ(W().Take(), c.m_calls);
        EXPECT_EQ(g_LauncherStart.m_play, c.m_play);
        EXPECT_EQ(g_LauncherStart.m_relaunch, c.m_relaunch);
        EXPECT_EQ(m_boxes.GetBoxes().size() - boxes, c.m_boxes);
        if (c.m_boxes)
        {
            EXPECT_EQ(m_boxes.GetBoxes().back().m_text, Text(130));
        }
        if (!c.m_select)
        {
            auto sounds = GetPlayedSounds();
            ASSERT_EQ(sounds.size(), 1u);
            EXPECT_EQ(sounds[0].m_waveId, 138u);
        }
        else
        {
            EXPECT_EQ(theApp.m_selectedWorld, 1);
            EXPECT_EQ(theApp.m_selectedCharacter, 0);
        }
        EXPECT_EQ(m_mediator.m_playRequests - requests, c.m_select && !c.m_update ? 1 : 0);
    }
}

TEST_F(LauncherWindowTest, QuickLoginRunsFromThePromptToPlayWithoutAClick)
{
    strcpy(g_LauncherStart.m_quickUser, "tester");
    strcpy(g_LauncherStart.m_quickPassword, "secret");
    strcpy(g_LauncherStart.m_quickCharacter, "Ilsa");
    g_LauncherStart.m_quickLogin = true;
    To(LAUNCHER_LOGIN);
    // The console typed both in and sent the login at once.
    EXPECT_EQ(m_mediator.m_logins, std::vector<std::string>{"tester/secret"});
    EXPECT_EQ(g_LauncherStart.m_quickUser[0], 0);
    W().GetLoginObserver().OnLoginEvent(ZQLOGINEVENT_AUTHENTICATED);
    ASSERT_EQ(W().GetState(), LAUNCHER_GAMEPATCH);
    W().OnGamePatchEvent(PATCHREPORT_UPTODATE, 0, "", 2);
    W().Frame(0.01f);
    W().OnGamePatchEvent(PATCHREPORT_UPTODATE, 0, "", 2);
    W().Take();
    // Up to date, the selection, the character by name, then Play: one frame each.
    W().Frame(0.01f);
    EXPECT_EQ(W().GetState(), LAUNCHER_WORLDLIST);
    W().Frame(0.01f);
    EXPECT_EQ(W().Take(), (std::vector<std::string>{"clear game", "quit"}));
    EXPECT_TRUE(g_LauncherStart.m_play);
    EXPECT_EQ(theApp.m_selectedCharacter, 0);
}

TEST_F(LauncherWindowTest, JustPatchEndsOnceUpToDate)
{
    g_LauncherStart.m_justPatch = true;
    g_LauncherStart.m_showTerms = false;
    To(LAUNCHER_POSTFIX);
    W().Take();
    W().OnGamePatchEvent(PATCHREPORT_UPTODATE, 0, "", 2);
    W().Frame(0.01f);
    EXPECT_EQ(W().GetState(), LAUNCHER_UPTODATE);
    EXPECT_EQ(W().Take(), (std::vector<std::string>{"clear game", "quit"}));
    EXPECT_FALSE(g_LauncherStart.m_play);
}

// ---- Buttons without states ----------------------------------------------------------------------

TEST_F(LauncherWindowTest, PagesMinimizeAndTheFullSystemCheckToggle)
{
    To(LAUNCHER_TERMS);
    W().OnEvent(3);
    W().OnEvent(4);
    W().OnEvent(5);
    EXPECT_EQ(m_opened, (std::vector<std::string>{g_AccountButtonURLVar.GetValue(), g_CommunityButtonURLVar.GetValue(),
                                                  g_SupportButtonURLVar.GetValue()}));
    W().OnEvent(13);
    EXPECT_TRUE(theApp.GetFullSystemCheck());
    EXPECT_EQ(W().GetOptionButton().GetNormalId(), 224u);
    EXPECT_EQ(W().GetOptionButton().GetCommandEvent(), 13);
    W().GetOptionButton().Press();
    EXPECT_FALSE(theApp.GetFullSystemCheck());
    EXPECT_EQ(W().GetOptionButton().GetNormalId(), 226u);
    W().OnEvent(1);
    EXPECT_TRUE(W().IsIconic());
}

TEST_F(LauncherWindowTest, FirstLoginPageIsCheckedOnlyWithTheOperatorService)
{
    int before = g_UsePelldockVar.GetValue();
    for (int use : {1, 0})
    {
        SCOPED_TRACE(use);
        g_UsePelldockVar.SetValue(use);
        m_mediator.m_accountPageChecks = 0;
        Make();
        EXPECT_EQ(m_mediator.m_accountPageChecks, use);
    }
    g_UsePelldockVar.SetValue(before);
}

TEST_F(LauncherWindowTest, CreateFailsWithoutTheBackground)
{
    CZQScopedResourceProvider noBackground([](EZQResourceKind kind, uint32_t id) {
        return id == 186 && kind == EZQResourceKind::Bitmap ? ZQResourceData{} : FindLauncherResource(kind, id);
    });
    CTestLauncher window(&m_mediator);
    EXPECT_FALSE(window.Create());
    EXPECT_TRUE(window.HasCreateFailed());
    EXPECT_FALSE(window.IsReady());
}

// ---- Skin, painting, dragging, sounds ------------------------------------------------------------

// Each state's skin as the window's design gives it: the buttons' bitmaps, events, flash pictures and
// whether they are on, the title and corner pictures, and which controls are shown.
TEST_F(LauncherWindowTest, EveryStateWearsItsSkin)
{
    struct SButton
    {
        uint32_t m_normal, m_pressed, m_disabled; // 0, 0, 0: left as the previous state had them
        int m_event;
        uint32_t m_flash;
        bool m_enabled;
    };
    struct SCase
    {
        int m_state;
        SButton m_main, m_second;
        bool m_option;
        uint32_t m_title, m_corner;
        // bar images, bars, console, list, status label, activity indicator
        std::string m_shown;
    };
    const SCase cases[] = {
        {LAUNCHER_TERMS, {198, 199, 200, 11, 251, true}, {201, 202, 197, 12, 0, true}, true, 196, 250, "I....."},
        {LAUNCHER_SELFUPDATE, {198, 199, 200, 0, 251, false}, {201, 202, 197, 0, 0, false}, true, 218, 254, ".BC..."},
        {LAUNCHER_RESTART, {229, 230, 257, 6, 258, true}, {227, 227, 227, 0, 0, false}, true, 218, 254, ".BC..."},
        {LAUNCHER_SELFUPDATEFAILED, {228, 228, 228, 0, 0, false}, {232, 231, 227, 2, 0, true}, true, 218, 254, ".BC..."},
        {LAUNCHER_LOGIN, {198, 199, 200, 11, 251, false}, {201, 202, 197, 12, 0, false}, true, 217, 254, ".BC..."},
        {LAUNCHER_WORLDLIST, {228, 228, 228, 0, 0, false}, {227, 227, 227, 0, 0, false}, true, 215, 249, ".B.L.."},
        {LAUNCHER_GAMEPATCH, {0, 0, 0, 0, 0, false}, {232, 231, 227, 2, 0, true}, false, 216, 254, ".BC.SA"},
        // The patch notes, asked for with the game found current, take the console's place.
        {LAUNCHER_POSTFIX, {0, 0, 0, 0, 0, false}, {232, 231, 227, 2, 0, true}, false, 216, 254, ".B..SA"},
        {LAUNCHER_GAMEPATCHFAILED, {228, 228, 228, 0, 0, false}, {232, 231, 227, 2, 0, true}, false, 242, 254, ".B..S."},
        {LAUNCHER_UPTODATE, {260, 261, 262, 10, 259, true}, {232, 231, 227, 2, 0, true}, false, 247, 248, ".B..S."},
    };
    auto checkButton = [](CBMP_Button& button, const SButton& want, const char* which) {
        SCOPED_TRACE(which);
        EXPECT_TRUE(button.IsWindowVisible());
        EXPECT_EQ(button.IsWindowEnabled(), want.m_enabled);
        if (want.m_normal == 0)
            return;
        EXPECT_EQ(button.GetNormalId(), want.m_normal);
        EXPECT_EQ(button.GetPressedId(), want.m_pressed);
        EXPECT_EQ(button.GetDisabledId(), want.m_disabled);
        EXPECT_EQ(button.GetCommandEvent(), want.m_event);
        EXPECT_EQ(button.GetFlashId(), want.m_flash);
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_state);
        To(c.m_state);
        ASSERT_EQ(W().GetState(), c.m_state);
        // In the world list the row the list selects at once sets the main and second buttons again
        // (its selection events have their own cases).
        if (c.m_state != LAUNCHER_WORLDLIST)
        {
            checkButton(W().GetMainButton(), c.m_main, "main");
            checkButton(W().GetSecondButton(), c.m_second, "second");
        }
        EXPECT_EQ(W().GetOptionButton().IsWindowVisible(), c.m_option);
        EXPECT_EQ(W().GetOptionButton().IsWindowEnabled(), c.m_option);
        if (c.m_state == LAUNCHER_WORLDLIST)
        {
            EXPECT_EQ(W().GetOptionButton().GetNormalId(), 267u);
            EXPECT_EQ(W().GetOptionButton().GetCommandEvent(), 19);
        }
        else if (c.m_option)
        {
            EXPECT_EQ(W().GetOptionButton().GetNormalId(), 226u);
            EXPECT_EQ(W().GetOptionButton().GetCommandEvent(), 13);
        }
        // The title and corner are children too; the two bar images are told apart by where they sit.
        std::vector<CBMP_Static*> statics;
        for (CZQWnd* childP : W().Children())
            if (auto* labelP = dynamic_cast<CBMP_Static*>(childP); labelP && labelP != &W().GetStatusLabel())
                statics.push_back(labelP);
        ASSERT_EQ(statics.size(), 4u);
        std::map<std::pair<int, int>, CBMP_Static*> at;
        for (CBMP_Static* labelP : statics)
            at[{labelP->GetWindowRect().left, labelP->GetWindowRect().top}] = labelP;
        CBMP_Static* titleP = at[{22, 13}];
        CBMP_Static* cornerP = at[{327, 296}];
        CBMP_Static* lowerP = at[{75, 360}];
        ASSERT_TRUE(titleP && cornerP && lowerP);
        EXPECT_TRUE(titleP->IsWindowVisible());
        EXPECT_EQ(titleP->GetBitmapId(), c.m_title);
        EXPECT_TRUE(cornerP->IsWindowVisible());
        EXPECT_EQ(cornerP->GetBitmapId(), c.m_corner);
        std::string shown;
        shown += lowerP->IsWindowVisible() && lowerP->GetBitmapId() == 245 ? 'I' : '.';
        shown += W().GetDownloadBar().IsWindowVisible() && W().GetApplyBar().IsWindowVisible() ? 'B' : '.';
        shown += W().GetConsole()->IsWindowVisible() ? 'C' : '.';
        shown += W().GetWorldList()->IsWindowVisible() ? 'L' : '.';
        shown += W().GetStatusLabel().IsWindowVisible() ? 'S' : '.';
        shown += W().GetAnimBar().IsWindowVisible() ? 'A' : '.';
        EXPECT_EQ(shown, c.m_shown);
        // Minimize, close and the three page buttons are on in every state.
        std::map<std::pair<int, int>, int> fixed{{{440, 4}, 1}, {{470, 4}, 2}, {{9, 376}, 3}, {{114, 376}, 4}, {{219, 376}, 5}};
        for (CZQWnd* childP : W().Children())
        {
            auto* buttonP = dynamic_cast<CBMP_Button*>(childP);
            auto it = buttonP ? fixed.find({childP->GetWindowRect().left, childP->GetWindowRect().top}) : fixed.end();
            if (it == fixed.end())
                continue;
            EXPECT_TRUE(buttonP->IsWindowVisible() && buttonP->IsWindowEnabled()) << it->second;
            EXPECT_EQ(buttonP->GetCommandEvent(), it->second);
            fixed.erase(it);
        }
        EXPECT_TRUE(fixed.empty());
    }
}

// The background covers the window from the terms on; during the fade the fade alone paints.
TEST_F(LauncherWindowTest, PaintsTheFadeInItsStateAndTheBackgroundAfter)
{
    CZQImage target(500, 420);
    CZQImageDC dc(target);
    {
        // Before its first state the window paints nothing.
        CTestLauncher unmade(&m_mediator);
        unmade.OnEraseBkgnd(dc);
        unmade.OnPaint(dc);
        EXPECT_TRUE(dc.Ops().empty());
    }
    Make();
    ASSERT_EQ(W().GetState(), LAUNCHER_FADE);
    W().OnEraseBkgnd(dc);
    EXPECT_TRUE(dc.Ops().empty());
    W().OnPaint(dc);
    EXPECT_FALSE(dc.Ops().empty());
    dc.ClearOps();

    W().OnChar(ZQ_VK_ESCAPE);
    ASSERT_EQ(W().GetState(), LAUNCHER_TERMS);
    W().OnPaint(dc);
    EXPECT_TRUE(dc.Ops().empty());
    W().OnEraseBkgnd(dc);
    ASSERT_EQ(dc.Ops().size(), 1u);
    const CZQImageDC::SOp& op = dc.Ops()[0];
    EXPECT_EQ(op.m_kind, CZQImageDC::EOp::Blt);
    CZQImage background;
    ASSERT_TRUE(LoadBitmapResource(186, background));
    EXPECT_EQ(op.m_rect, ZQRect::FromSize(0, 0, background.Width(), background.Height()));
    EXPECT_EQ(op.m_src, (ZQPoint{0, 0}));
}

// A press on the window's body drags the window with the pointer; a press on a working control is
// the control's.
TEST_F(LauncherWindowTest, BodyDragsTheWindowControlsDoNot)
{
    To(LAUNCHER_TERMS);
    ZQRect start = W().GetWindowRect();
    m_backend.SetCursorPos(ZQPoint{start.left + 250, start.top + 300});
    W().DispatchMouse(EZQMouse::LButtonDown, ZQPoint{250, 300});
    EXPECT_TRUE(W().IsMoveDragging());
    m_backend.SetCursorPos(ZQPoint{start.left + 290, start.top + 270});
    W().DispatchMouse(EZQMouse::Move, ZQPoint{250, 300});
    EXPECT_EQ(W().GetWindowRect(), start.Offset(40, -30));
    W().DispatchMouse(EZQMouse::LButtonUp, ZQPoint{250, 300});
    EXPECT_FALSE(W().IsMoveDragging());

    // The accept button: pressed, no drag; released over it, its event.
    ZQRect accept = W().GetMainButton().GetWindowRect();
    ZQPoint inside{accept.left + 2, accept.top + 2};
    W().DispatchMouse(EZQMouse::LButtonDown, inside);
    EXPECT_FALSE(W().IsMoveDragging());
    W().DispatchMouse(EZQMouse::LButtonUp, inside);
    EXPECT_EQ(W().GetState(), LAUNCHER_SELFUPDATE);
}

TEST_F(LauncherWindowTest, InterfaceSoundsByNumber)
{
    struct SCase
    {
        int m_sound;
        float m_x;
        uint32_t m_wave;
    };
    const SCase cases[] = {
        {0, 0, 243},     {1, 0, 244},      {2, 0, 245},     {3, 0, 138},      {4, 0, 134},  {5, 0.0f, 136},
        {5, 0.2499f, 136}, {5, 0.25f, 137}, {5, 0.5f, 138},  {5, 0.7499f, 138}, {5, 0.75f, 140}, {5, 0.9999f, 140},
        {6, 0, 148},     {7, 0, 0},        {-1, 0, 0},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(InterfaceSoundResource(c.m_sound, c.m_x), c.m_wave) << c.m_sound << " at " << c.m_x;

    // The random pick stays below 1, so all four footsteps of sound 5 come up.
    srand(7);
    std::map<uint32_t, int> picked;
    for (int i = 0; i < 400; ++i)
    {
        float x = RandomFloat(0, 1);
        ASSERT_GE(x, 0.0f);
        ASSERT_LT(x, 1.0f);
        ++picked[InterfaceSoundResource(5, x)];
    }
    EXPECT_EQ(picked.size(), 4u);
    EXPECT_FLOAT_EQ(RandomFloat(3, 3), 3.0f);

    Make();
    ClearPlayedSounds();
    W().PlayInterfaceSound(6);
    W().PlayInterfaceSound(9);
    auto sounds = GetPlayedSounds();
    ASSERT_EQ(sounds.size(), 1u);
    EXPECT_EQ(sounds[0].m_waveId, 148u);
}

// ---- Closing, activation, the quit -----------------------------------------------------------------

// The window manager's close (its button, Alt+F4) ends the session as the close button does, through
// the layer's quit; activation gives the window the focus.
TEST_F(LauncherWindowTest, WindowManagerCloseEndsTheSessionAndActivationTakesTheFocus)
{
    To(LAUNCHER_LOGIN);
    m_backend.ClearQuit();
    W().Take();
    W().GetMainButton().SetFocus();
    W().DispatchActivate(true);
    EXPECT_EQ(W().GetFocusWnd(), &W()) << "the main window itself has the focus";
    EXPECT_FALSE(m_backend.IsQuitPosted());
    W().DispatchClose();
    EXPECT_EQ(W().Take(), std::vector<std::string>{"quit"});
    int code = -1;
    EXPECT_TRUE(m_backend.IsQuitPosted(&code));
    EXPECT_EQ(code, 0);
    // The window stays until the user-interface thread ends it.
    EXPECT_TRUE(W().IsCreated());
    m_backend.ClearQuit();
}

// With the operator's service, Play asks for a session and the window waits in the list; the grant
// arriving through the list's observer ends the window with the play flag, as quitting would.
TEST_F(LauncherWindowTest, OperatorPlayGrantEndsTheWindowWithThePlayFlag)
{
    m_backend.ClearQuit();
    To(LAUNCHER_WORLDLIST);
    m_mediator.m_playSessionPending = true;
    ASSERT_TRUE(W().GetWorldList()->SelectCharacterByName("Ilsa"));
    W().Take();
    W().OnEvent(8);
    EXPECT_EQ(m_mediator.m_playRequests, 1);
    EXPECT_TRUE(W().Take().empty());
    EXPECT_FALSE(g_LauncherStart.m_play);
    EXPECT_FALSE(m_backend.IsQuitPosted());
    // The request went out; frames go on pumping the list's observer meanwhile.
    W().GetLoginObserver().OnLoginEvent(ZQLOGINEVENT_PLAYREQUESTSENT);
    W().Frame(0.01f);
    EXPECT_EQ(W().GetState(), LAUNCHER_WORLDLIST);
    EXPECT_FALSE(g_LauncherStart.m_play);
    W().GetLoginObserver().OnLoginEvent(ZQLOGINEVENT_PLAYGRANTED);
    EXPECT_TRUE(g_LauncherStart.m_play);
    EXPECT_EQ(W().Take(), std::vector<std::string>{"quit"});
    EXPECT_TRUE(m_backend.IsQuitPosted());
    m_backend.ClearQuit();
}

} // namespace

// ---- Sounds without a sound device ------------------------------------------------------------------

// With no sound device the window's frames keep their pace: every key typed at the login prompt asks
// for its sound within its own frame and the frames go on, all while the player's thread is held
// (here in its log line of the missing device, which is logged once): no frame waits on it.
TEST_F(LauncherWindowTest, WithoutASoundDeviceEveryKeyAsksForItsSoundAndTheFramesGoOn)
{
    const std::string config = m_scratch / "nosound.conf";
    {
        std::ofstream(config) << "# no sound devices\n";
    }
    setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
    std::mutex logMutex;
    std::condition_variable logChanged;
    bool logEntered = false, logReleased = false;
    std::vector<std::string> logged;
    auto releaseLog = [&] {
        std::lock_guard<std::mutex> guard(logMutex);
        logReleased = true;
        logChanged.notify_all();
    };
    CZQAlsaSoundPlayer player([&](const std::string& line) {
        std::unique_lock<std::mutex> lock(logMutex);
        logged.push_back(line);
        logEntered = true;
        logChanged.notify_all();
        logChanged.wait(lock, [&] { return logReleased; });
    });
    SetSoundOutput(&player);

    To(LAUNCHER_LOGIN);
    ASSERT_TRUE(FramesUntil([&] { return W().GetConsole()->IsTypingDone(); }));
    ClearPlayedSounds();
    uint64_t askedBefore = player.GetStats().m_asked;
    const int kKeys = 80;
    int frames = 0;
    // Frames that wait on the player would wait until this releases it, long after the keys.
    bool waitedOnThePlayer = false;
    std::mutex watchMutex;
    std::condition_variable watchChanged;
    bool keysDone = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(watchMutex);
        if (!watchChanged.wait_for(lock, std::chrono::seconds(60), [&] { return keysDone; })) {
            waitedOnThePlayer = true;
            lock.unlock();
            releaseLog();
        }
    });
    for (int i = 0; i < kKeys; ++i)
    {
        size_t before = GetPlayedSounds().size();
        W().OnChar(static_cast<unsigned>('a' + i % 26));
        W().Frame(0.01f);
        ++frames;
        // The key's sound was handed to the player before the frame ended.
        EXPECT_GT(GetPlayedSounds().size(), before) << i;
        if (i == 0)
        {
            // The first key's sound finds no device: the player's thread is held from here on.
            std::unique_lock<std::mutex> lock(logMutex);
            EXPECT_TRUE(logChanged.wait_for(lock, std::chrono::seconds(30), [&] { return logEntered; }));
        }
    }
    {
        std::lock_guard<std::mutex> guard(watchMutex);
        keysDone = true;
        watchChanged.notify_all();
    }
    watchdog.join();
    EXPECT_FALSE(waitedOnThePlayer);
    releaseLog();
    SetSoundOutput(nullptr);
    EXPECT_EQ(frames, kKeys);
    size_t sounds = GetPlayedSounds().size();
    EXPECT_GE(sounds, static_cast<size_t>(kKeys));
    EXPECT_EQ(player.GetStats().m_asked - askedBefore, sounds);

    ASSERT_TRUE(player.WaitUntilIdle(30000));
    CZQAlsaSoundPlayer::SStats stats = player.GetStats();
    EXPECT_EQ(stats.m_played, 0u);
    EXPECT_EQ(stats.m_unheard + stats.m_replaced + stats.m_refused, stats.m_asked);
    std::lock_guard<std::mutex> guard(logMutex);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("cannot be used"), std::string::npos) << logged[0];
    std::remove(config.c_str());
}

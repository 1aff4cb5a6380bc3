// The login console against the real mediator and engine and the fake auth server over loopback:
// the player types at the prompts, the frames pump the network, and the console prints what the
// server's answer means. The fake refuses one account with each status the console has a text for,
// and leaves one unanswered.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "launcher/editconsole.h"
#include "launcher/launcherapp.h"
#include "launcher/launcherresources.h"
#include "launcher/launcherstrings.h"
#include "launcher/launcherwnd.h"
#include "libzqclientlogin/tests/logintestutil.h"
#include "libzqclientlogin/zqloginmediator.h"
#include "libzqclientlogin/zqloginobserver.h"
#include "libzqtcp/zqthreadperclienttcpengine.h"
#include "peers/authserver/authserver.h"
#include "platform/clock/clock.h"
#include "platform/ui/uibackend.h"

using namespace zqplatform;
using logintest::M;


namespace {

namespace fs = std::filesystem;

// The console's parent window and panel owner in one. It records the events and pages the console
// asks for so that tests can compare them, drops sounds, and hands out the global mediator
// together with its own observer.
class CHost : public CZQFrameWnd, public ILauncherPanelOwner
{
public:
    explicit CHost(IZQTCPEngine* engineP) : m_observer(engineP, nullptr, nullptr) {}
    // Closes the window while CHost's overrides still exist; in the base destructor they would
    // already be gone.
    ~CHost() override { DestroyWindow(); }

    void OnEvent(int event, bool) override { m_events.push_back(event); }
    IZQLoginMediator* GetMediator() override { return &M(); }
    CZQLoginObserver_PassThrough& GetLoginObserver() override { return m_observer; }
    // As the window's frame does: the mediator's deadlines, then the engine's queue.
    void PumpNetwork() override
    {
        M().UpdatePelldockClient();
        m_observer.RunNetworkQueue();
    }
    void PlayInterfaceSound(int) override {}
    void OpenPage(const char* urlP) override { m_pages.push_back(urlP ? urlP : ""); }

    CZQLoginObserver_PassThrough m_observer;
    std::vector<int> m_events;
    std::vector<std::string> m_pages;
};

class ConsoleLoginTest : public testing::Test
{
protected:
    void SetUp() override
    {
        InstallLauncherResources();
        g_LauncherStart.Reset();
        m_oldDir = fs::current_path();
        // Process id and test name keep runs side by side out of each other's directory; a
        // leftover of the same name is cleared first.
        m_dir = fs::temp_directory_path() / ("zqconsole_" + std::to_string(getpid()) + "_" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        // Files opened by relative path now land in the scratch directory.
        fs::current_path(m_dir);
        g_UsePelldockVar.SetValue(0);
        // The order matters: the host's observer takes the engine pointer, and the console needs
        // the host as its parent.
        m_engineP = std::make_unique<CZQThreadPerClientTCPEngine>(0);
        m_hostP = std::make_unique<CHost>(m_engineP.get());
        ASSERT_TRUE(m_hostP->Create("console", ZQRect::FromSize(0, 0, 501, 400)));
        ASSERT_TRUE(m_console.Create(12, 48, 477, 232, m_hostP.get()));
    }
    void TearDown() override
    {
        // Log out first, then keep pumping until the authentication connection is gone or 5
        // seconds pass, since closing it needs a running engine.
        M().Logout();
        logintest::PumpEngine(*m_engineP, [] { return !M().GetAuthConnection(); }, 5000);
        m_console.DestroyWindow();
        // The mediator is global and outlives this fixture, while the observer lives inside the
        // host. Left attached, it would leave the mediator with a dangling pointer for the next
        // test.
        if (m_console.IsObserverAttached())
            M().RemoveObserver(&m_hostP->m_observer);
        m_engineP.reset();
        M().Term();
        // Null in the test that runs without a server.
        if (m_serverP)
            m_serverP->Stop();
        // These variables are shared by the whole process, so a changed value would reach later
        // tests.
        g_AuthServerDNSNameVar.ResetToDefault();
        g_AuthServerPortVar.ResetToDefault();
        g_UsePelldockVar.ResetToDefault();
        g_LoginRequestTimeoutVar.ResetToDefault();
        // Leaves the directory before deleting it.
        fs::current_path(m_oldDir);
        fs::remove_all(m_dir);
    }

    // Adds the given account lines to the demo data, starts the fake server and points the
    // mediator at it. A failing ASSERT only returns from this function, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void Start(const std::string& extraAccounts)
    {
        zqauthpeer::Options options = logintest::DemoData();
        fs::path data = m_dir / "accounts.dat";
        {
            FILE* f = fopen(data.c_str(), "w");
            ASSERT_NE(f, nullptr);
            fputs(extraAccounts.c_str(), f);
            // Closing flushes the lines to disk before LoadDataFile reads them.
            fclose(f);
        }
        std::string error;
        ASSERT_TRUE(zqauthpeer::LoadDataFile(data.string(), options, error)) << error;
        options.keepOpen = true;
        m_serverP = std::make_unique<zqauthpeer::CAuthServer>(options);
        // Port 0 lets the system pick a free port; GetPort tells which one it was.
        ASSERT_TRUE(m_serverP->Start(logintest::SourcePath("peers/authserver/keys/root_demo_private.pem"), 0, error))
            << error;
        InitMediator(m_serverP->GetPort());
    }
    void InitMediator(uint16_t port)
    {
        // The address is in place before Init, so it does not matter whether the mediator reads it
        // there or on connecting.
        g_AuthServerDNSNameVar.SetValue("127.0.0.1");
        g_AuthServerPortVar.SetValue(port);
        ASSERT_EQ(ZQ_OK, M().Init(m_engineP.get()));
    }

    // Types a login at the prompts and runs frames until the console leaves the waiting state.
    bool LogIn(const std::string& name, const std::string& password)
    {
        // The previous try's connection closes first, as it would while the player types.
        logintest::PumpEngine(*m_engineP, [] { return !M().GetAuthConnection(); }, 5000);
        // After a refusal the console is already back at the name prompt; after a success it is
        // idle and has to be sent there.
        if (m_console.GetPromptState() != CONSOLE_NAMEPROMPT)
            m_console.SetPromptState(CONSOLE_NAMEPROMPT);
        // Each carriage return completes one prompt, so "player" and "secret" are typed as player,
        // return, secret, return. The cast keeps characters above 127 from turning negative.
        for (char c : name + "\r" + password + "\r")
            m_console.OnConsoleChar(static_cast<unsigned char>(c));
        // False here means the typing never started a login.
        if (m_console.GetPromptState() != CONSOLE_AUTHENTICATING)
            return false;
        // Caps the wait at 30 seconds, so a missing answer fails the test instead of hanging it.
        uint64_t until = GetTickCount64() + 30000;
        while (m_console.GetPromptState() == CONSOLE_AUTHENTICATING && GetTickCount64() < until)
        {
            // The loop has no network call of its own: the console's frame reaches the host's
            // PumpNetwork, which delivers the answer. The wait below keeps the loop from spinning
            // between frames.
            m_console.Update(0.02f);
            m_engineP->WaitForCompletedOps(20);
        }
        // True only says that the console got an outcome, be it success or refusal; callers check
        // the text or the prompt state.
        return m_console.GetPromptState() != CONSOLE_AUTHENTICATING;
    }
    // What the console printed since the mark.
    std::string Since(size_t mark) { return m_console.GetAllText().substr(mark); }

    CZQRecordingBackend m_backend;
    CZQScopedUIBackend m_backendScope{&m_backend};
    fs::path m_oldDir, m_dir;
    std::unique_ptr<CZQThreadPerClientTCPEngine> m_engineP;
    std::unique_ptr<zqauthpeer::CAuthServer> m_serverP;
    std::unique_ptr<CHost> m_hostP;
    // Declared last and so destroyed first, before the host that is its parent.
    CEdit_Console m_console;
};

// Builds the line the console prints for a failure: string 157 is the frame, and the string with
// the given id is filled in as the reason.
std::string FailureLine(uint32_t id)
{
    return FormatLauncherString(157, LoadLauncherString(id)) + "\n";
}

TEST_F(ConsoleLoginTest, EveryRefusalOfTheServerShowsItsText)
{
    struct SCase
    {
        const char* m_status;
        uint32_t m_string;
    };
    const SCase cases[] = {
        {"ACCOUNTINUSE", 115},
        {"ACCOUNTINACTIVE", 128},
        {"ADMINNOTINSECUREZONE", 213},
        {"INCORRECTTOKENCODE", 214},
        {"SECURIDSUPPORTDISABLED", 218},
        {"RADIUSTIMEOUT", 217},
        {"RADIUSMAXATTEMPTS", 216},
        {"DATABASECONNDOWN", 116},
        {"INCOMPATIBLECLIENTVERSION", 117},
        {"MISSINGORINVALIDTOKENCODE", 215},
        {"USERNAMEPASSWORDMISMATCH", 114},
    };
    std::string accounts;
    // Gives each status its own account, for example "account rACCOUNTINUSE secret refuse
    // ACCOUNTINUSE", so the name typed selects the refusal.
    for (const SCase& c : cases)
        accounts += std::string("account r") + c.m_status + " secret refuse " + c.m_status + "\n";
    ASSERT_NO_FATAL_FAILURE(Start(accounts));
    m_console.SetPromptState(CONSOLE_NAMEPROMPT);
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_status);
        // The console's text keeps growing, so only what follows the mark counts; an earlier
        // refusal cannot satisfy this check.
        size_t mark = m_console.GetAllText().size();
        ASSERT_TRUE(LogIn(std::string("r") + c.m_status, "secret"));
        EXPECT_NE(Since(mark).find(FailureLine(c.m_string)), std::string::npos) << Since(mark);
        EXPECT_EQ(m_console.GetPromptState(), CONSOLE_NAMEPROMPT);
    }
    // The whole list is compared: of the eleven refusals just one may open a page, and it must be
    // the inactive-account one.
    EXPECT_EQ(m_hostP->m_pages, std::vector<std::string>{g_InactiveAccountURLVar.GetValue()});

    // The fake's own refusals: a wrong password (with Caps Lock on, its own text), a ban.
    size_t mark = m_console.GetAllText().size();
    // Held for the whole login, so it counts whether the console looks at the key while typing or
    // when the answer comes, then released so that the next login is not affected.
    m_backend.SetCapsLock(true);
    ASSERT_TRUE(LogIn("player", "SECRET"));
    m_backend.SetCapsLock(false);
    EXPECT_NE(Since(mark).find(FailureLine(225)), std::string::npos) << Since(mark);
    mark = m_console.GetAllText().size();
    ASSERT_TRUE(LogIn("banned", "secret"));
    EXPECT_NE(Since(mark).find(FailureLine(274)), std::string::npos) << Since(mark);

    // After all of that the right password still logs in.
    ASSERT_TRUE(LogIn("player", "secret"));
    EXPECT_EQ(m_console.GetPromptState(), CONSOLE_IDLE);
    // The exact list also shows that none of the refusals before raised an event.
    EXPECT_EQ(m_hostP->m_events, std::vector<int>{7});
    EXPECT_FALSE(m_console.IsObserverAttached());
}

TEST_F(ConsoleLoginTest, SilenceTimesOut)
{
    // Set before the mediator starts, and short enough that the login's own timeout comes before
    // LogIn's 30-second cap.
    g_LoginRequestTimeoutVar.SetValue(1);
    ASSERT_NO_FATAL_FAILURE(Start("account quiet secret refuse silence\n"));
    size_t mark = m_console.GetAllText().size();
    ASSERT_TRUE(LogIn("quiet", "secret"));
    EXPECT_NE(Since(mark).find(FailureLine(146)), std::string::npos) << Since(mark);
}

TEST_F(ConsoleLoginTest, NoServerListening)
{
    // A port that was just free: nothing answers there.
    zqauthpeer::CAuthServer probe(logintest::DemoData());
    std::string error;
    ASSERT_TRUE(probe.Start(logintest::SourcePath("peers/authserver/keys/root_demo_private.pem"), 0, error)) << error;
    uint16_t port = probe.GetPort();
    probe.Stop();
    InitMediator(port);
    size_t mark = m_console.GetAllText().size();
    // LogIn still returns true, since a failed connection also takes the console out of the
    // waiting state.
    ASSERT_TRUE(LogIn("player", "secret"));
    EXPECT_NE(Since(mark).find(FailureLine(124)), std::string::npos) << Since(mark);
}

} // namespace

// The login console in a real window under a private X server, with the real mediator and engine
// pumped by the frame loop against the fake auth server over loopback. Keys come from xdotool (Caps
// Lock included) and the clipboard from xclip; every step is kept as a screenshot
// (<build>/artefacts/ui/console_*.png).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "launcher/editconsole.h"
#include "launcher/launcherapp.h"
#include "launcher/launcherresources.h"
#include "launcher/launcherstrings.h"
#include "libzqclientlogin/tests/logintestutil.h"
#include "libzqclientlogin/zqloginmediator.h"
#include "libzqclientlogin/zqloginobserver.h"
#include "libzqtcp/zqthreadperclienttcpengine.h"
#include "peers/authserver/authserver.h"
#include "platform/process/process.h"
#include "platform/ui/resources.h"
#include "platform/ui/testing/xsession.h"
#include "platform/ui/wx/wxui.h"

using namespace zqplatform;
using logintest::M;
using zquitest::CXSession;
using zquitest::WaitFor;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The main window's part: its background, the console where the window puts it, typed characters
// forwarded while a prompt waits, and the frame's network pump.
class CWindow : public CZQFrameWnd, public ILauncherPanelOwner
{
public:
    explicit CWindow(IZQTCPEngine* engineP) : m_observer(engineP, nullptr, nullptr) {}

    void OnEvent(int event, bool) override
    {
        // The console reports a finished login to its owner as event 7. Other events are ignored
        // here.
        if (event == 7)
            m_loggedIn = true;
    }
    IZQLoginMediator* GetMediator() override { return &M(); }
    CZQLoginObserver_PassThrough& GetLoginObserver() override { return m_observer; }
    // The console calls this from Update while it is authenticating, so the queue runs inside the
    // frame, on the GUI thread that owns the console.
    void PumpNetwork() override { m_observer.RunNetworkQueue(); }
    void PlayInterfaceSound(int) override {}
    void OpenPage(const char*) override {}
    // Every code is passed on without looking at the prompt state, because the console itself
    // ignores characters while it is idle or authenticating.
    void OnChar(unsigned code) override { m_console.OnConsoleChar(code); }
    void OnEraseBkgnd(CZQDC& dc) override
    {
        dc.BitBlt(0, 0, m_background.Width(), m_background.Height(), m_background, 0, 0);
    }

    CZQLoginObserver_PassThrough m_observer;
    CEdit_Console m_console;
    CZQImage m_background;
    // Atomic because OnEvent sets it on the GUI thread while the test body polls it from its own
    // thread.
    std::atomic<bool> m_loggedIn{false};
};

// The test body runs on its own thread and the window lives on the GUI thread. Anything that
// touches the window, the console or the mediator during a test therefore goes through
// CallOnGuiThread or OnGui.
struct ConsoleWindowTest : testing::Test
{
    void SetUp() override
    {
        static bool s_used = false;
        if (s_used)
            GTEST_SKIP() << "the toolkit starts once a process: run one window test a process (as CTest does)";
        // Set before the session starts, so a second test in the same process is skipped even if
        // the first one got no further than this.
        s_used = true;
        // Start returns an empty string on success and otherwise the reason. A missing Xvfb skips
        // the test, any other reason fails it.
        std::string why = session.Start();
        if (why == "Xvfb is not installed")
            GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
        InstallLauncherResources();
        g_LauncherStart.Reset();
        m_oldDir = fs::current_path();
        // The process id keeps test processes running side by side out of each other's directory.
        // A leftover from an earlier process with the same id is removed first.
        m_dir = fs::temp_directory_path() / ("zqconsolex_" + std::to_string(getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        fs::current_path(m_dir);

        zqauthpeer::Options options = logintest::DemoData();
        options.keepOpen = true;
        m_serverP = std::make_unique<zqauthpeer::CAuthServer>(options);
        std::string error;
        // Port 0 leaves the choice of a free port to the system. GetPort gives the chosen one to
        // the client's settings below.
        ASSERT_TRUE(m_serverP->Start(logintest::SourcePath("peers/authserver/keys/root_demo_private.pem"), 0, error))
            << error;
        g_UsePelldockVar.SetValue(0);
        g_AuthServerDNSNameVar.SetValue("127.0.0.1");
        g_AuthServerPortVar.SetValue(m_serverP->GetPort());
        m_engineP = std::make_unique<CZQThreadPerClientTCPEngine>(0);
        ASSERT_EQ(ZQ_OK, M().Init(m_engineP.get()));

        ASSERT_TRUE(InstallWxUI());
        m_windowP = std::make_unique<CWindow>(m_engineP.get());
        bool created = false;
        // A fatal assertion inside the lambda would only leave the lambda, so the outcome goes
        // into a flag that is asserted on the test's thread.
        CallOnGuiThread([&] {
            // The order matters: the frame has to exist before the console is created as its
            // child, and a failed step stops the ones after it.
            created = LoadBitmapResource(186, m_windowP->m_background) &&
                      m_windowP->Create("Quellmark", ZQRect::FromSize(100, 100, 500, 420)) &&
                      m_windowP->m_console.Create(12, 48, 477, 232, m_windowP.get());
            if (!created)
                return;
            m_windowP->ShowWindow(ZQ_SW_SHOW);
            m_windowP->m_console.ShowWindow(ZQ_SW_SHOW);
            m_windowP->SetForegroundWindow();
            // Comes after Create, since a console that has not been created ignores a change of
            // prompt.
            m_windowP->m_console.SetPromptState(CONSOLE_NAMEPROMPT);
        });
        ASSERT_TRUE(created);
        // The frame loop: the mediator's deadlines, the console by the elapsed time, a 5 ms sleep.
        auto previous = std::make_shared<Clock::time_point>(Clock::now());
        // The handler keeps running after SetUp has returned, so the time of the previous frame
        // lives in a shared pointer that the lambda holds, not in a local variable.
        SetGuiIdleHandler([this, previous] {
            auto now = Clock::now();
            float dt = std::chrono::duration<float>(now - *previous).count();
            *previous = now;
            M().UpdatePelldockClient();
            m_windowP->m_console.Update(dt);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return true;
        });
    }
    void TearDown() override
    {
        // TearDown also runs after a skipped or failed SetUp, so each part is checked before it is
        // taken down.
        if (IsGuiThreadRunning())
        {
            // The idle handler uses the window and the console, so it has to be gone before they
            // are destroyed.
            SetGuiIdleHandler(nullptr);
            CallOnGuiThread([&] {
                if (!m_windowP)
                    return;
                M().Logout();
                // The observer is a member of the window. If a login was left unfinished, the
                // mediator would otherwise keep a pointer to it.
                if (m_windowP->m_console.IsObserverAttached())
                    M().RemoveObserver(&m_windowP->m_observer);
                m_windowP->m_console.DestroyWindow();
                m_windowP->DestroyWindow();
            });
        }
        UninstallWxUI();
        StopGuiThread();
        if (m_engineP)
        {
            // The frame loop no longer pumps the network, so this thread does, until the mediator
            // has let go of its auth connection or 5000 ms have passed. Only then is the engine
            // destroyed.
            logintest::PumpEngine(*m_engineP, [] { return !M().GetAuthConnection(); }, 5000);
            m_engineP.reset();
        }
        M().Term();
        if (m_serverP)
            m_serverP->Stop();
        session.Stop();
        g_AuthServerDNSNameVar.ResetToDefault();
        g_AuthServerPortVar.ResetToDefault();
        g_UsePelldockVar.ResetToDefault();
        // Empty when SetUp ended before it changed directory. Otherwise the process leaves the
        // temporary directory before it is removed.
        if (!m_oldDir.empty())
            fs::current_path(m_oldDir);
        std::error_code ec;
        // The overload with an error code does not throw, so a file that cannot be deleted does
        // not fail the test.
        fs::remove_all(m_dir, ec);
    }

    template <class T, class F>
    T OnGui(F read)
    {
        // The lambda writes to this local by reference, which relies on CallOnGuiThread returning
        // only after the lambda has run. T cannot be deduced from the call, so callers name it.
        T value{};
        CallOnGuiThread([&] { value = read(); });
        return value;
    }
    int Prompt()
    {
        return OnGui<int>([&] { return m_windowP->m_console.GetPromptState(); });
    }
    std::string Shown()
    {
        // GetAllText includes characters the typewriter has not shown yet, so waiting for a text
        // does not depend on typing speed.
        return OnGui<std::string>([&] { return m_windowP->m_console.GetAllText(); });
    }
    bool TypedOut()
    {
        return OnGui<bool>([&] { return m_windowP->m_console.IsTypingDone(); });
    }
    // xdotool sends its keys to the window that has the focus, so Type and Key activate this one
    // first each time.
    bool Activate() { return session.XDoTool("search --sync --name Quellmark windowactivate --sync"); }
    bool Type(const std::string& text) { return Activate() && session.XDoTool("type --delay 40 " + text); }
    bool Key(const std::string& keys) { return Activate() && session.XDoTool("key --delay 40 " + keys); }
    // Puts text on the clipboard through xclip, which serves it until the X server ends.
    bool Clip(const std::string& text)
    {
        fs::path file = m_dir / "clip.txt";
        // The temporary stream closes at the end of this statement, so the text is completely
        // written before xclip reads the file.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        std::string xclip = zquitest::FindProgram("xclip");
        zqplat::CPlatProcess p;
        if (xclip.empty() || p.Start(xclip, "-selection clipboard -i " + file.string()) != 0 || !p.WaitForExit(10000))
            return false;
        std::string back;
        // The new selection may not be visible to the toolkit at once, so the text is read back
        // until it matches.
        return WaitFor([&] { return GetUIBackend().GetClipboardText(back) && back == text; });
    }
    void Shoot(const std::string& name)
    {
        // Let the typewriter finish and the cursor settle before the picture.
        WaitFor([&] { return TypedOut(); }, 20000);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        CZQImage shot;
        EXPECT_TRUE(session.Screenshot("console_" + name, shot));
    }
    // Waits for the console to leave the waiting state.
    bool Answered(int timeoutMs = 30000)
    {
        return WaitFor([&] { return Prompt() != CONSOLE_AUTHENTICATING; }, timeoutMs);
    }

    CXSession session;
    fs::path m_oldDir, m_dir;
    std::unique_ptr<zqauthpeer::CAuthServer> m_serverP;
    std::unique_ptr<CZQThreadPerClientTCPEngine> m_engineP;
    std::unique_ptr<CWindow> m_windowP;
};

} // namespace

TEST_F(ConsoleWindowTest, RefusedWithCapsLockThenPastedAndTypedLogsIn)
{
    if (zquitest::FindProgram("xclip").empty())
        GTEST_SKIP() << "xclip is not installed";
    ASSERT_TRUE(WaitFor([&] { return Shown().find(LoadLauncherString(151)) != std::string::npos; }));
    Shoot("1_prompt");

    // A character past Latin-1 reaches the console and is kept as its Windows-1252 byte.
    auto input = [&] { return OnGui<std::string>([&] { return m_windowP->m_console.GetInputLine(); }); };
    ASSERT_TRUE(Key("EuroSign"));
    ASSERT_TRUE(WaitFor([&] { return input() == "\x80"; })) << input();
    // Empties the line again, so that the name typed next does not start with the euro sign.
    ASSERT_TRUE(Key("BackSpace"));
    ASSERT_TRUE(WaitFor([&] { return input().empty(); }));

    // A wrong password with Caps Lock on: the refusal names Caps Lock.
    ASSERT_TRUE(Type("player"));
    ASSERT_TRUE(Key("Return"));
    ASSERT_TRUE(WaitFor([&] { return Prompt() == CONSOLE_PASSWORDPROMPT; }));
    ASSERT_TRUE(Key("Caps_Lock"));
    // The failure text depends on Caps Lock: a wrong password gives string 225 with it on and 114
    // with it off. The light must be on before the login is sent.
    ASSERT_TRUE(WaitFor([&] { return IsCapsLockLit(); }));
    ASSERT_TRUE(Type("wrong"));
    ASSERT_TRUE(Key("Return"));
    ASSERT_TRUE(Answered());
    ASSERT_TRUE(Key("Caps_Lock"));
    std::string refused = FormatLauncherString(157, LoadLauncherString(225));
    ASSERT_TRUE(WaitFor([&] { return Shown().find(refused) != std::string::npos; })) << Shown();
    EXPECT_EQ(Prompt(), CONSOLE_NAMEPROMPT);
    Shoot("2_refused_capslock");

    // The name pasted (its line end does not submit it), the password typed.
    ASSERT_TRUE(Clip("player\nsecret"));
    ASSERT_TRUE(Key("ctrl+v"));
    // The paste stops at the line feed: of "player\nsecret" only "player" enters the line, and the
    // rest is dropped instead of reaching the password prompt.
    ASSERT_TRUE(WaitFor([&] { return input() == "player"; })) << Shown();
    EXPECT_EQ(Prompt(), CONSOLE_NAMEPROMPT);
    Shoot("3_pasted");
    ASSERT_TRUE(Key("Return"));
    ASSERT_TRUE(WaitFor([&] { return Prompt() == CONSOLE_PASSWORDPROMPT; }));
    ASSERT_TRUE(Type("secret"));
    ASSERT_TRUE(Key("Return"));
    ASSERT_TRUE(Answered());
    ASSERT_TRUE(WaitFor([&] { return m_windowP->m_loggedIn.load(); }));
    // The login event and the change to idle happen in one callback on the GUI thread. Prompt
    // reads on that same thread, so it cannot see the state in between.
    EXPECT_EQ(Prompt(), CONSOLE_IDLE);
    // The worlds and the characters arrived with the login.
    EXPECT_EQ(OnGui<int>([] { return int(M().GetWorldCount()); }), 3);
    EXPECT_EQ(OnGui<int>([] { return int(M().GetCharacterCount()); }), 2);
    // The server saw the password exactly as typed, from the second login and not the refused one.
    EXPECT_EQ(m_serverP->GetObserved().password, "secret");
    Shoot("4_logged_in");
}

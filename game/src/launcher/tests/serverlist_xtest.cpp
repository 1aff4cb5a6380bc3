// The launcher's window in its world-selection state under a private X server, logged in with the
// login mediator against the fake auth and margin servers: the list shows the account's worlds and
// characters, a double-click plays the chosen character, and the delete button removes a character
// on the margin server and from the list. Screenshots are kept under <build>/artefacts/ui.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <functional>
#include <thread>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "launcher/helppopup.h"
#include "launcher/launcherapp.h"
#include "launcher/launcherresources.h"
#include "launcher/launcherstrings.h"
#include "launcher/launcherwnd.h"
#include "launcher/serverlist.h"
#include "libzqclientlogin/tests/logintestutil.h"
#include "libzqclientlogin/zqloginmediator.h"
#include "libzqtcp/zqthreadperclienttcpengine.h"
#include "peers/authserver/authserver.h"
#include "peers/marginserver/marginserver.h"
#include "platform/clock/clock.h"
#include "platform/messagebox/messagebox.h"
#include "platform/registry/registry.h"
#include "platform/sockets/zqwinsock.h"
#include "platform/ui/resources.h"
#include "platform/ui/testing/xsession.h"
#include "platform/ui/wx/wxui.h"

namespace fs = std::filesystem;
using namespace zqplatform;
using zquitest::CXSession;
using zquitest::WaitFor;
using namespace logintest;

namespace {

class ServerListWindow : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string why = m_session.Start();
        if (why == "Xvfb is not installed")
            GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
        InstallLauncherResources();
        ASSERT_TRUE(InstallWxUI());
        g_LauncherStart.Reset();

        // The login keeps the auth server's key in the working directory.
        m_oldDir = fs::current_path();
        std::string tmpl = (fs::temp_directory_path() / "zqserverlistx.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_dir = tmpl;
        fs::current_path(m_dir);
        SetRegistryFile((m_dir / "registry").string());
        zqsock::SetHostResolver(&DemoHostResolver);
        g_UsePelldockVar.SetValue(0);
        g_MarginServerDNSSuffixVar.SetValue("");

        zqauthpeer::Options data = DemoData();
        ASSERT_FALSE(data.accounts.empty());
        // Brenna may play; Aldric was never finished, so he can only be deleted.
        for (zqauthpeer::AccountEntry& account : data.accounts)
            for (zqauthpeer::CharacterEntry& character : account.characters)
                character.status = character.name == "Aldric" ? 3 : 0;
        AdjustData(data);
        m_auth = std::make_unique<zqauthpeer::CAuthServer>(data);
        std::string error;
        ASSERT_TRUE(m_auth->Start(SourcePath("peers/authserver/keys/root_demo_private.pem"), 0, error)) << error;
        zqmarginpeer::Options margin;
        margin.data = data;
        margin.authPublicKeyPem = m_auth->GetServerPublicKeyPem();
        margin.listeners = {{"127.0.0.2", {}}, {"127.0.0.3", {}}, {"127.0.0.4", {}}};
        m_margin = std::make_unique<zqmarginpeer::CMarginServer>(margin);
        ASSERT_TRUE(m_margin->Start(0, error)) << error;
        g_AuthServerDNSNameVar.SetValue("127.0.0.1");
        g_AuthServerPortVar.SetValue(m_auth->GetPort());
        g_MarginServerPortVar.SetValue(m_margin->GetPort());

        m_engine = std::make_unique<CZQThreadPerClientTCPEngine>(0);
        ASSERT_EQ(ZQ_OK, M().Init(m_engine.get()));
        const ZQLoginCredentials c = Credentials("player", "secret");
        ASSERT_EQ(ZQ_OK, M().Login(&c));
        ASSERT_TRUE(PumpEngine(*m_engine, [] { return !M().IsRequestPending() && !M().GetAuthConnection(); }, 60000));
        size_t characters = 0;
        for (const zqauthpeer::AccountEntry& account : data.accounts)
            if (account.name == "player")
                characters += account.characters.size();
        ASSERT_EQ(M().GetCharacterCount(), characters);
    }
    void TearDown() override
    {
        if (IsGuiThreadRunning())
            CallOnGuiThread([&] { m_window.reset(); });
        UninstallWxUI();
        StopGuiThread();
        if (m_engine)
        {
            M().Logout();
            PumpEngine(*m_engine, [] { return !M().GetAuthConnection() && !M().HasMarginConnection(); }, 5000);
            m_engine.reset();
            M().Term();
        }
        if (m_margin)
            m_margin->Stop();
        if (m_auth)
            m_auth->Stop();
        logintest::ResetServerSettings();
        SetRegistryFile("");
        m_session.Stop();
        if (!m_oldDir.empty())
            fs::current_path(m_oldDir);
        std::error_code ec;
        if (!m_dir.empty() && !HasFailure())
            fs::remove_all(m_dir, ec);
    }

    // What a fixture changes in the demo's worlds and characters before the login.
    virtual void AdjustData(zqauthpeer::Options&) {}

    CServer_List& List() { return *static_cast<CServer_List*>(m_window->GetWorldList()); }

    // "world|character" of each displayed row, read on the GUI thread.
    std::vector<std::string> Rows()
    {
        std::vector<std::string> rows;
        CallOnGuiThread([&] {
            CZQListView& v = List().GetListView();
            for (int i = 0; i < v.GetItemCount(); ++i)
                rows.push_back(v.GetItemText(i, 0) + "|" + v.GetItemText(i, 1));
        });
        return rows;
    }
    // The middle of the row at an index on the screen.
    ZQPoint RowPointOf(int item)
    {
        ZQPoint p{};
        CallOnGuiThread([&] {
            CZQListView& v = List().GetListView();
            p = {m_origin.x + 12 + 100, m_origin.y + 48 + v.HeaderHeight() + (item - v.GetTopIndex()) * v.RowHeight() +
                                            v.RowHeight() / 2};
        });
        return p;
    }
    // The middle of a row ("world|character") on the screen.
    ZQPoint RowPoint(const std::string& row)
    {
        std::vector<std::string> rows = Rows();
        return RowPointOf(static_cast<int>(std::find(rows.begin(), rows.end(), row) - rows.begin()));
    }
    // The row of the character whose name starts so, or -1.
    int RowOf(const std::string& start)
    {
        std::vector<std::string> rows = Rows();
        for (size_t i = 0; i < rows.size(); ++i)
            if (rows[i].find("|" + start) != std::string::npos)
                return static_cast<int>(i);
        return -1;
    }
    // The launcher's window made and shown in the world-list state; false when it cannot be made.
    bool OpenWorldList()
    {
        bool made = false;
        CallOnGuiThread([&] {
            m_window = std::make_unique<CLauncher>(&M(), m_engine.get());
            made = m_window->Create();
            if (!made)
                return;
            m_window->ShowWindow(ZQ_SW_SHOW);
            m_window->SetState(LAUNCHER_WORLDLIST);
            m_origin = {m_window->GetWindowRect().left, m_window->GetWindowRect().top};
        });
        return made;
    }
    // A move with --sync waits for the pointer to move: to where it already is, only the action.
    bool Mouse(ZQPoint p, const std::string& action)
    {
        const bool there = m_pointer.x == p.x && m_pointer.y == p.y;
        m_pointer = p;
        return m_session.XDoTool(there ? action
                                       : "mousemove --sync " + std::to_string(p.x) + " " + std::to_string(p.y) + " " +
                                             action);
    }
    std::string SelectedRow()
    {
        std::string row;
        CallOnGuiThread([&] {
            CZQListView& v = List().GetListView();
            int i = v.GetNextSelected();
            if (i >= 0)
                row = v.GetItemText(i, 0) + "|" + v.GetItemText(i, 1);
        });
        return row;
    }

    CXSession m_session;
    fs::path m_oldDir, m_dir;
    std::unique_ptr<zqauthpeer::CAuthServer> m_auth;
    std::unique_ptr<zqmarginpeer::CMarginServer> m_margin;
    std::unique_ptr<CZQThreadPerClientTCPEngine> m_engine;
    std::unique_ptr<CLauncher> m_window;
    ZQPoint m_origin;
    ZQPoint m_pointer{-1, -1};
};

} // namespace

TEST_F(ServerListWindow, ShowsTheAccountPlaysByDoubleClickAndDeletesACharacter)
{
    CZQScriptedMessageBoxSink boxes({ZQ_IDYES});
    ASSERT_TRUE(OpenWorldList());
    ASSERT_TRUE(m_session.XDoTool("search --sync --name Quellmark windowactivate --sync"));

    // The characters first, then the open worlds' free slots from the least loaded, then the
    // world that is down.
    EXPECT_EQ(Rows(), (std::vector<std::string>{"Amberfall|Aldric", "Brightwater|Brenna", "Brightwater|- - -",
                                                "Amberfall|- - -", "Cindermoor|- - -"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    CZQImage shot;
    EXPECT_TRUE(m_session.Screenshot("serverlist_worlds", shot));

    // A click chooses Brenna; a double-click on her plays: the window's Play stores the choice
    // for the game client and ends the user-interface session with the play flag.
    ASSERT_TRUE(Mouse(RowPoint("Brightwater|Brenna"), "click 1"));
    ASSERT_TRUE(WaitFor([&] { return SelectedRow() == "Brightwater|Brenna"; }));
    ASSERT_TRUE(Mouse(RowPoint("Brightwater|Brenna"), "click --repeat 2 --delay 80 1"));
    // What the window wrote is read on its thread.
    auto played = [&] {
        bool play = false;
        CallOnGuiThread([&] { play = g_LauncherStart.m_play; });
        return play;
    };
    ASSERT_TRUE(WaitFor(played, 20000));
    int world = -1, character = -1;
    CallOnGuiThread([&] {
        world = theApp.m_selectedWorld;
        character = theApp.m_selectedCharacter;
        g_LauncherStart.m_play = false;
    });
    EXPECT_EQ(world, 1);
    EXPECT_EQ(character, 1);
    char last[512] = {};
    EXPECT_EQ(RegistryReadString(ZQ_HKEY_LOCAL_MACHINE, "Software\\Tessaro Dividizariz\\Quellmark\\", "Last_WorldName",
                                 last, sizeof(last)),
              ZQREG_OK);
    EXPECT_STREQ(last, "Brightwater");

    // Choose Aldric, then the delete button; the question is answered Yes.
    fs::create_directories(m_dir / "Profiles" / "player" / "Aldric");
    ASSERT_TRUE(Mouse(RowPoint("Amberfall|Aldric"), "click 1"));
    ASSERT_TRUE(WaitFor([&] { return SelectedRow() == "Amberfall|Aldric"; }));
    // An unfinished character: Play is off, delete is on.
    bool playOn = true, deleteOn = false;
    CallOnGuiThread([&] {
        playOn = m_window->GetMainButton().IsWindowEnabled();
        deleteOn = m_window->GetSecondButton().IsWindowEnabled();
    });
    EXPECT_FALSE(playOn);
    EXPECT_TRUE(deleteOn);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(m_session.Screenshot("serverlist_chosen", shot));
    ASSERT_TRUE(Mouse({m_origin.x + 339 + 40, m_origin.y + 379 + 15}, "click 1"));
    ASSERT_TRUE(WaitFor([&] { return Rows().size() == 4; }, 90000));
    EXPECT_EQ(Rows(), (std::vector<std::string>{"Brightwater|Brenna", "Brightwater|- - -", "Amberfall|- - -",
                                                "Cindermoor|- - -"}));
    const zqmarginpeer::Observed seen = m_margin->GetObserved();
    EXPECT_EQ(seen.deletedCharacters, (std::vector<uint64_t>{1001}));
    EXPECT_FALSE(fs::exists(m_dir / "Profiles" / "player" / "Aldric"));
    auto shown = boxes.GetBoxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].m_text.find("'Aldric'"), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(m_session.Screenshot("serverlist_deleted", shot));
}

namespace {

// Names the game's code page writes with bytes above 0x7F, names wider than their column, and a
// name with a line feed, a control byte and bytes the code page leaves undefined in it.
class ServerListNamesWindow : public ServerListWindow
{
protected:
    void AdjustData(zqauthpeer::Options& data) override
    {
        data.worlds[0].name = "Caf\xE9 Zo\xEB";
        data.worlds[1].name = "WWWWWWWWWWWWWW'MMMM"; // as long as the record holds
        data.worlds[2].name = "Line\nFeed\x01\x81\x9D!";
        data.accounts[0].characters[0].name = "Zo\xEB";
        data.accounts[0].characters[1].name = "MMMMMMMMMMMMMMMMMMMMMMMMMM";
    }
};

} // namespace

TEST_F(ServerListNamesWindow, NamesShowAsTextOnOneLineAndTheArrowKeysWorkUnderTheHelp)
{
    ASSERT_TRUE(OpenWorldList());
    // The window's frames, as the user-interface thread runs them: the help types itself out.
    uint64_t previous = GetTickCount64();
    SetGuiRestingIdleHandler([&] {
        const uint64_t now = GetTickCount64();
        if (m_window && now > previous)
            m_window->Frame(float(now - previous) / 1000.0f);
        previous = now;
        return 10;
    });
    ASSERT_TRUE(m_session.XDoTool("search --sync --name Quellmark windowactivate --sync"));
    EXPECT_EQ(Rows(), (std::vector<std::string>{"WWWWWWWWWWWWWW'MMMM|MMMMMMMMMMMMMMMMMMMMMMMMMM", "Café Zoë|Zoë",
                                                "WWWWWWWWWWWWWW'MMMM|- - -", "Café Zoë|- - -", "Line\nFeed\x01\u0081\u009D!|- - -"}));
    CZQImage shot;
    // Every cell drew something: the text colour shows in the middle of each named cell.
    auto inked = [&](int item, int left, int right) {
        CZQListView* viewP = nullptr;
        int top = 0, height = 0;
        CallOnGuiThread([&] {
            viewP = &List().GetListView();
            top = 48 + viewP->HeaderHeight() + item * viewP->RowHeight();
            height = viewP->RowHeight();
        });
        const ZQPoint frame{m_origin.x, m_origin.y};
        int ink = 0;
        for (int y = top; y < top + height; ++y)
            for (int x = 12 + left; x < 12 + right; ++x)
            {
                COLORREF p = shot.GetPixel(frame.x + x, frame.y + y);
                if (GetGValue(p) > 120)
                    ++ink;
            }
        return ink;
    };
    // The rows are drawn some time after the list holds them: screenshots are taken until both
    // names show (or the time is up), and the last one is judged.
    bool taken = false;
    WaitFor(
        [&] {
            taken = m_session.Screenshot("serverlist_names", shot);
            return taken && inked(1, 0, 150) > 20 && inked(1, 150, 300) > 10;
        },
        20000);
    EXPECT_TRUE(taken);
    EXPECT_GT(inked(1, 0, 150), 20) << "the world name in the code page drew nothing";
    EXPECT_GT(inked(1, 150, 300), 10) << "the character name in the code page drew nothing";

    // A click gives the list the keyboard; the pointer rests and the column's help types itself out
    // beside it; the arrow keys still move the selection.
    ASSERT_TRUE(Mouse(RowPoint("Café Zoë|Zoë"), "click 1"));
    ASSERT_TRUE(WaitFor([&] { return SelectedRow() == "Café Zoë|Zoë"; }));
    auto helpShown = [&] {
        bool shown = false;
        CallOnGuiThread([&] {
            shown = GetHelpPopup() && GetHelpPopup()->IsWindowVisible() && GetHelpPopup()->GetPendingText().empty();
        });
        return shown;
    };
    ASSERT_TRUE(WaitFor(helpShown, 20000));
    ASSERT_TRUE(m_session.XDoTool("key Down"));
    EXPECT_TRUE(WaitFor([&] { return SelectedRow() == "WWWWWWWWWWWWWW'MMMM|- - -"; }, 5000)) << SelectedRow();
    ASSERT_TRUE(m_session.XDoTool("key Down"));
    EXPECT_TRUE(WaitFor([&] { return SelectedRow() == "Café Zoë|- - -"; }, 5000)) << SelectedRow();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(m_session.Screenshot("serverlist_keys_under_help", shot));
    SetGuiRestingIdleHandler(nullptr);
}

namespace {

// Characters whose names hold the code page's undefined bytes and control bytes, and one named with
// 60 wide letters.
class ServerListQuestionWindow : public ServerListWindow
{
protected:
    void AdjustData(zqauthpeer::Options& data) override
    {
        std::vector<zqauthpeer::CharacterEntry>& characters = data.accounts[0].characters;
        characters[0].name = "Bad\x81\x8d\x8f\x90\x9dZ";
        characters[1].name = "Tab\x01\x02\x03Y\x7fZ";
        zqauthpeer::CharacterEntry wide = characters[1];
        wide.name = std::string(60, 'W');
        wide.globalId = characters[1].globalId + 100;
        characters.push_back(wide);
    }

    // The part of the screen where two shots differ, empty when they do not.
    static ZQRect Changed(const CZQImage& before, const CZQImage& after)
    {
        ZQRect r{INT_MAX, INT_MAX, INT_MIN, INT_MIN};
        for (int y = 0; y < std::min(before.Height(), after.Height()); ++y)
            for (int x = 0; x < std::min(before.Width(), after.Width()); ++x)
                if (before.GetPixel(x, y) != after.GetPixel(x, y))
                    r = {std::min(r.left, x), std::min(r.top, y), std::max(r.right, x + 1), std::max(r.bottom, y + 1)};
        return r.left == INT_MAX ? ZQRect{} : r;
    }
    // A shot of a box that has come over the screen and settled, kept as name; its rectangle (window
    // manager's frame and all) in box. False when none came.
    bool ShotOfBox(const CZQImage& before, const std::string& name, CZQImage& shot, ZQRect& box)
    {
        return zquitest::WaitForSettled(
            [&](CZQImage& capture) {
                if (!m_session.Screenshot(name, capture))
                    return false;
                box = Changed(before, capture);
                return !box.IsEmpty();
            },
            shot, 30000);
    }
    // The box answered with Escape (the safe answer) and gone from the screen.
    bool Dismiss(const CZQImage& before)
    {
        if (!m_session.XDoTool("key Escape"))
            return false;
        CZQImage shot;
        return WaitFor([&] { return m_session.Screenshot("serverlist_question_gone", shot) && Changed(before, shot).Width() < 200; },
                       20000);
    }
};

} // namespace

// The delete question shows a name as the list does (the code page's undefined bytes and control
// bytes as spaces, never as boxes of hex digits) and shows the whole question however long the
// name: the box is judged on the screen.
TEST_F(ServerListQuestionWindow, TheDeleteQuestionShowsTheNameAsTheListDoesAndWhole)
{
    ASSERT_TRUE(OpenWorldList());
    ASSERT_TRUE(m_session.XDoTool("search --sync --name Quellmark windowactivate --sync"));
    ASSERT_TRUE(WaitFor([&] { return RowOf("Bad") >= 0 && RowOf("Tab") >= 0 && RowOf("WWW") >= 0; }));

    // Each question beside the one asked of the name as the list shows it: the same pixels.
    const std::pair<const char*, std::string> named[] = {{"Bad", "Bad     Z"}, {"Tab", "Tab   Y Z"}};
    for (const auto& [start, shown] : named)
    {
        SCOPED_TRACE(start);
        ASSERT_TRUE(Mouse(RowPointOf(RowOf(start)), "click 1"));
        ASSERT_TRUE(WaitFor([&] { return SelectedRow().find(std::string("|") + start) != std::string::npos; }));
        Mouse({m_pointer.x, m_pointer.y + 300}, "");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        CZQImage before, asked, expected;
        ZQRect askedBox, expectedBox;
        ASSERT_TRUE(m_session.Screenshot("serverlist_question_before", before));

        // The question as the list shows the name, asked from another thread (a box that does not
        // hold the window).
        const std::string text = FormatLauncherString(108, shown.c_str());
        std::thread reference([&] { MessageBox(text.c_str(), LoadLauncherString(170), ZQ_MB_YESNO | ZQ_MB_ICONQUESTION | ZQ_MB_DEFBUTTON2); });
        const bool referenceShown = ShotOfBox(before, std::string("serverlist_question_expected_") + start, expected, expectedBox);
        const bool referenceGone = Dismiss(before);
        reference.join();
        ASSERT_TRUE(referenceShown);
        ASSERT_TRUE(referenceGone);

        // The delete button asks the question of the name itself.
        ASSERT_TRUE(Mouse({m_origin.x + 339 + 40, m_origin.y + 379 + 15}, "click 1"));
        const bool askedShown = ShotOfBox(before, std::string("serverlist_question_") + start, asked, askedBox);
        Mouse({m_pointer.x, m_pointer.y + 300}, "");
        ASSERT_TRUE(Dismiss(before));
        ASSERT_TRUE(askedShown);
        EXPECT_EQ(askedBox.Width(), expectedBox.Width());
        EXPECT_EQ(askedBox.Height(), expectedBox.Height());
        // The question's text, above the buttons (whose focus ring comes and goes).
        const ZQRect question{askedBox.left, askedBox.top, askedBox.right, askedBox.bottom - 60};
        if (askedBox.Width() == expectedBox.Width() && askedBox.Height() == expectedBox.Height()) {
            EXPECT_EQ(zquitest::CountDifferent(asked, question, expected, expectedBox.left - askedBox.left,
                                               expectedBox.top - askedBox.top, 16),
                      0);
        }
    }

    // The long name: the box stays on the screen, narrower than it, and breaks the name over lines.
    ASSERT_TRUE(Mouse(RowPointOf(RowOf("WWW")), "click 1"));
    ASSERT_TRUE(WaitFor([&] { return SelectedRow().find("|WWW") != std::string::npos; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    CZQImage before, asked;
    ZQRect box;
    ASSERT_TRUE(m_session.Screenshot("serverlist_question_before", before));
    ASSERT_TRUE(Mouse({m_origin.x + 339 + 40, m_origin.y + 379 + 15}, "click 1"));
    const bool shown = ShotOfBox(before, "serverlist_question_long_name", asked, box);
    ASSERT_TRUE(Dismiss(before));
    ASSERT_TRUE(shown);
    EXPECT_GT(box.left, 0);
    EXPECT_LT(box.right, CXSession::kWidth);
    EXPECT_LT(box.Width(), CXSession::kWidth * 3 / 4);
    EXPECT_EQ(Rows().size(), 6u) << "nothing was deleted";
}

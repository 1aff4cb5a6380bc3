// The help pop-up, the window's hover help and the helper dialog without a display: the recording
// backend (a character is half the font height wide, a line the height), frames of a chosen length
// in place of the clock, and the dialog driven by a test driver.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/tempfolder.h"
#include "launcher/helperdlg.h"
#include "launcher/helppopup.h"
#include "launcher/serverlist.h"
#include "launcher/launcherresources.h"
#include "launcher/launcherstrings.h"
#include "launcher/launcherwnd.h"
#include "libzqclientlogin/zqloginmediator.h"
#include "libzqclientlogin/zqpelldockclient.h"
#include "platform/registry/registry.h"
#include "platform/shell/shell.h"
#include "platform/ui/dialog.h"
#include "platform/ui/uibackend.h"

using namespace zqplatform;

namespace {

const char kKey[] = "Software\\Tessaro Dividizariz\\Quellmark\\";

// A main window in front of the desktop at 100, 100, 500 x 400, which records what the help sends it.
class COwner : public CZQFrameWnd, public CHelpOwner
{
public:
    CZQFrameWnd* GetHelpFrame() override { return this; }
    void OnEvent(int event, bool = false) override { m_events.push_back(event); }
    void HideHelp() override
    {
        ++m_hides;
        SetHelpText("");
        OnEvent(HELP_EVENT_TAKEFOCUS);
    }
    std::vector<int> m_events;
    int m_hides = 0;
};

class HelpPopupTest : public testing::Test
{
protected:
    void SetUp() override
    {
        InstallLauncherResources();
        ASSERT_TRUE(m_owner.Create("Quellmark", ZQRect::FromSize(100, 100, 500, 400)));
        m_owner.ShowWindow(ZQ_SW_SHOW);
        m_owner.SetForegroundWindow();
        Pointer(300, 300);
        ASSERT_TRUE(StartHelpPopup(&m_owner));
        ASSERT_NE(GetHelpPopup(), nullptr);
    }
    void TearDown() override { ShutdownHelpPopup(); }

    CPopup_HelpText& P() { return *GetHelpPopup(); }
    std::string Shown() { return P().GetWindowText(); }
    void Pointer(int x, int y) { m_backend.SetCursorPos(ZQPoint{x, y}); }
    // Frames of dt until t seconds have passed since the last text was set.
    void RunTo(float t, float dt = 0.01f)
    {
        for (; m_clock + dt / 2 < t; m_clock += dt)
            UpdateHelpPopup(dt);
    }
    void NewText(const std::string& text)
    {
        EXPECT_TRUE(SetHelpText(text));
        m_clock = 0;
    }

    CZQRecordingBackend m_backend;
    CZQScopedUIBackend m_scope{&m_backend};
    COwner m_owner;
    float m_clock = 0;
};

TEST_F(HelpPopupTest, IsAHiddenTopmostWindowThatNeverTakesTheKeyboard)
{
    EXPECT_TRUE(P().IsCreated());
    EXPECT_FALSE(P().IsWindowVisible());
    EXPECT_EQ(P().GetStyle(), unsigned(ZQ_FRAME_TOPMOST | ZQ_FRAME_NOACTIVATE | ZQ_FRAME_NOTASKBAR));
    EXPECT_EQ(P().GetFont(), (ZQFont{"Lucida Sans Unicode", 16, 400}));
    EXPECT_EQ(GetHelpOwner(), &m_owner);
}

TEST_F(HelpPopupTest, TypesAfterTheDelayThenFiftyCharactersASecond)
{
    const std::string text(40, 'x');
    NewText(text);
    // Nothing for the first 1.75 s: the pop-up stays hidden.
    RunTo(1.74f);
    EXPECT_EQ(Shown(), "");
    EXPECT_FALSE(P().IsWindowVisible());
    // Then one character each 0.02 s (a frame's rounding either way).
    for (float t : {1.85f, 2.0f, 2.25f, 2.45f})
    {
        RunTo(t);
        int expected = static_cast<int>(std::lround((t - 1.75f) / 0.02f));
        EXPECT_NEAR(static_cast<int>(Shown().size()), expected, 1) << "at " << t;
        EXPECT_TRUE(P().IsWindowVisible());
    }
    RunTo(2.53f);
    EXPECT_LT(Shown().size(), text.size());
    RunTo(2.57f);
    EXPECT_EQ(Shown(), text);
    EXPECT_EQ(P().GetPendingText(), "");
}

TEST_F(HelpPopupTest, AsksForAFrameOnlyWhenItsNextStepIsDue)
{
    // Idle: no frame needed.
    EXPECT_LT(GetHelpPopupDelay(), 0);
    NewText("abc");
    RunTo(0.5f);
    // Waiting for typing to start: due when the delay ends.
    EXPECT_NEAR(GetHelpPopupDelay(), 1.25f, 0.011f);
    RunTo(1.80f);
    float delay = GetHelpPopupDelay();
    EXPECT_GE(delay, 0);
    EXPECT_LE(delay, CPopup_HelpText::kCharSeconds);
    // A shown text follows the pointer: frames keep coming while it shows.
    RunTo(2.0f);
    EXPECT_EQ(Shown(), "abc");
    EXPECT_GT(GetHelpPopupDelay(), 0);
    // Emptied: idle again once the next step has hidden it.
    EXPECT_TRUE(SetHelpText(""));
    EXPECT_EQ(GetHelpPopupDelay(), 0);
    UpdateHelpPopup(0.01f);
    EXPECT_LT(GetHelpPopupDelay(), 0);
}

TEST_F(HelpPopupTest, TheSameTextDoesNotRestartButANewOneDoes)
{
    NewText("View account details");
    RunTo(1.95f);
    std::string partly = Shown();
    ASSERT_FALSE(partly.empty());
    // The pointer moving within the same control sets the same text again: typing goes on.
    EXPECT_TRUE(SetHelpText("View account details"));
    UpdateHelpPopup(0.1f);
    EXPECT_GT(Shown().size(), partly.size());
    UpdateHelpPopup(1.0f);
    EXPECT_EQ(Shown(), "View account details");
    EXPECT_TRUE(SetHelpText("View account details"));
    UpdateHelpPopup(0.01f);
    EXPECT_EQ(Shown(), "View account details");
    EXPECT_EQ(P().GetPendingText(), "");

    // A different text empties the pop-up at the next frame and waits 1.75 s again.
    NewText("Open support site");
    UpdateHelpPopup(0.01f);
    EXPECT_EQ(Shown(), "");
    EXPECT_FALSE(P().IsWindowVisible());
    m_clock = 0.01f;
    RunTo(1.7f);
    EXPECT_EQ(Shown(), "");
    RunTo(3.0f);
    EXPECT_EQ(Shown(), "Open support site");

    // An empty text hides it.
    NewText("");
    UpdateHelpPopup(0.01f);
    EXPECT_EQ(Shown(), "");
    EXPECT_FALSE(P().IsWindowVisible());
}

TEST_F(HelpPopupTest, SizeIsTheWidestLineAndTheSumOfTheLineHeights)
{
    struct SCase
    {
        std::string m_text;
        int m_width, m_height; // recording metrics: 8 x 16 a character
    };
    const SCase cases[] = {
        {"abc", 3 * 8 + 3 + 8, 16 + 2},
        {"ab\ncdef", 4 * 8 + 3 + 8, 2 * 16 + 2},
        {"a\n\nbb", 2 * 8 + 3 + 8, 3 * 16 + 2},
        {LoadLauncherString(207), 28 * 8 + 3 + 8, 16 + 2},
        // Ends in a line of two spaces, which still counts.
        {LoadLauncherString(209), 63 * 8 + 3 + 8, 8 * 16 + 2},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_text);
        NewText(c.m_text);
        UpdateHelpPopup(0.01f);
        UpdateHelpPopup(1.75f + 0.02f * static_cast<float>(c.m_text.size()) + 0.05f);
        ASSERT_EQ(Shown(), c.m_text);
        EXPECT_EQ(P().GetWindowRect().Width(), c.m_width);
        EXPECT_EQ(P().GetWindowRect().Height(), c.m_height);
    }
}

TEST_F(HelpPopupTest, FollowsThePointerSevenPixelsRightAndAbove)
{
    NewText("Percentage of files patched.");
    RunTo(2.0f);
    EXPECT_EQ(P().GetWindowRect().left, 307);
    EXPECT_EQ(P().GetWindowRect().top, 293);
    int width = P().GetWindowRect().Width();

    m_owner.m_events.clear();
    Pointer(150, 420);
    UpdateHelpPopup(0.001f);
    EXPECT_EQ(P().GetWindowRect().left, 157);
    EXPECT_EQ(P().GetWindowRect().top, 413);
    EXPECT_EQ(P().GetWindowRect().Width(), width);
    // The move hands the keyboard back to the main window.
    EXPECT_EQ(m_owner.m_events, std::vector<int>{HELP_EVENT_TAKEFOCUS});
    // Where it already is, it is left alone.
    m_owner.m_events.clear();
    UpdateHelpPopup(0.001f);
    EXPECT_TRUE(m_owner.m_events.empty());
}

TEST_F(HelpPopupTest, LeavingTheWindowOrAnotherApplicationInFrontHidesTheHelp)
{
    struct SCase
    {
        const char* m_name;
        ZQPoint m_pointer;
        bool m_foreground;
    };
    // The window spans 100..599 x 100..499: its right and bottom edges are outside.
    const SCase cases[] = {
        {"pointer right of the window", {600, 300}, true},
        {"pointer below the window", {300, 500}, true},
        {"pointer left of the window", {99, 300}, true},
        {"another application in front", {300, 300}, false},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.m_name);
        Pointer(300, 300);
        m_backend.HostOf(m_owner)->m_foreground = true;
        NewText(c.m_name);
        RunTo(3.0f);
        ASSERT_TRUE(P().IsWindowVisible());
        int hides = m_owner.m_hides;
        Pointer(c.m_pointer.x, c.m_pointer.y);
        m_backend.HostOf(m_owner)->m_foreground = c.m_foreground;
        UpdateHelpPopup(0.01f);
        EXPECT_GT(m_owner.m_hides, hides);
        UpdateHelpPopup(0.01f);
        EXPECT_EQ(Shown(), "");
        EXPECT_FALSE(P().IsWindowVisible());
    }
    // The last corner inside still shows it.
    m_backend.HostOf(m_owner)->m_foreground = true;
    Pointer(599, 499);
    NewText("inside");
    RunTo(3.0f);
    EXPECT_EQ(Shown(), "inside");
}

TEST_F(HelpPopupTest, PaintsAFramedDarkBoxWithShadowedGreenText)
{
    NewText("ab\ncd");
    RunTo(3.0f);
    CZQImage image(P().GetWindowRect().Width(), P().GetWindowRect().Height());
    CZQImageDC dc(image);
    P().Paint(dc);
    EXPECT_EQ(image.GetPixel(0, 0), RGB(67, 84, 35));
    EXPECT_EQ(image.GetPixel(image.Width() - 1, image.Height() - 1), RGB(67, 84, 35));
    EXPECT_EQ(image.GetPixel(image.Width() - 2, image.Height() - 2), RGB(40, 40, 40));
    std::vector<CZQImageDC::SOp> text = dc.TextOps();
    ASSERT_EQ(text.size(), 4u);
    // Shadow first, one pixel right and down, then the text at 4, 1 inside the box.
    EXPECT_EQ(text[0].m_colour, RGB(0, 0, 0));
    EXPECT_EQ(text[0].m_rect.left, 5);
    EXPECT_EQ(text[0].m_rect.top, 2);
    EXPECT_EQ(text[2].m_colour, RGB(115, 149, 59));
    EXPECT_EQ(text[2].m_rect.left, 4);
    EXPECT_EQ(text[2].m_rect.top, 1);
    EXPECT_EQ(text[3].m_text, "cd");
}

TEST_F(HelpPopupTest, NoHelpAfterShutdownOrWhenDisabled)
{
    EXPECT_FALSE(ShowHelpString(99999));
    EXPECT_TRUE(ShowHelpString(201));
    EXPECT_EQ(P().GetPendingText(), LoadLauncherString(201));

    P().EnableWindow(false);
    EXPECT_FALSE(SetHelpText("other"));
    // A disabled pop-up does not type.
    UpdateHelpPopup(5.0f);
    EXPECT_EQ(Shown(), "");
    P().EnableWindow(true);

    ShutdownHelpPopup();
    EXPECT_EQ(GetHelpPopup(), nullptr);
    EXPECT_EQ(GetHelpOwner(), nullptr);
    EXPECT_FALSE(SetHelpText("after"));
    EXPECT_FALSE(ShowHelpString(201));
    m_owner.m_events.clear();
    UpdateHelpPopup(1.0f);
    HideHelpOfOwner();
    EXPECT_TRUE(m_owner.m_events.empty());
    EXPECT_EQ(m_owner.m_hides, 0);
}

// ---- The main window's hover help ----------------------------------------------------------------

// The main window with its workers left out.
class CQuietLauncher : public CLauncher
{
public:
    explicit CQuietLauncher(IZQLoginMediator* mediatorP) : CLauncher(mediatorP, nullptr) {}
    void PostQuit() override {}
    bool StartSelfUpdateWorker() override { return true; }
    bool StartGamePatchWorker(bool) override { return true; }
    void ClearWorkerRunning(bool) override {}
};

class HoverHelpTest : public testing::Test
{
protected:
    void SetUp() override
    {
        InstallLauncherResources();
        m_registry = m_scratch / "registry";
        std::remove(m_registry.c_str());
        SetRegistryFile(m_registry);
        m_shellScope = zqplat::SetShellSink([this](const zqplat::SShellRequest& r) {
            m_opened.push_back(r.m_file);
            return 0;
        });
        m_windowP = std::make_unique<CQuietLauncher>(&m_mediator);
        ASSERT_TRUE(m_windowP->Create());
        m_windowP->ShowWindow(ZQ_SW_SHOW);
        ASSERT_EQ(GetHelpOwner(), m_windowP.get());
    }
    void TearDown() override
    {
        SetDialogDriver(nullptr);
        m_windowP.reset();
        zqplat::SetShellSink(m_shellScope);
        SetRegistryFile("");
        std::remove(m_registry.c_str());
    }

    CLauncher& W() { return *m_windowP; }
    // The pointer at a point of the window's client area, as the window system moves it.
    void Hover(int x, int y)
    {
        ZQRect r = W().GetWindowRect();
        m_backend.SetCursorPos(ZQPoint{r.left + x, r.top + y});
        W().DispatchMouse(EZQMouse::Move, ZQPoint{x, y});
    }
    std::string Help() { return GetHelpPopup() ? GetHelpPopup()->GetPendingText() : "<none>"; }

    // Declared first, so it goes last, after the window and the store that write into it.
    const zqtesting::CTempFolder m_scratch{"helppopup"};
    CZQRecordingBackend m_backend;
    CZQScopedUIBackend m_scope{&m_backend};
    CZQLoginMediator m_mediator;
    std::unique_ptr<CQuietLauncher> m_windowP;
    std::string m_registry;
    zqplat::ZQShellSink m_shellScope;
    std::vector<std::string> m_opened;
};

TEST_F(HoverHelpTest, EachAreaShowsItsTextAndEverythingElseHidesIt)
{
    struct SCase
    {
        int m_state;
        int m_x, m_y;
        uint32_t m_text; // 0: none
    };
    const SCase cases[] = {
        // The buttons, by the event each carries in the state.
        {LAUNCHER_TERMS, 339 + 30, 324 + 10, 196},
        {LAUNCHER_TERMS, 339 + 30, 379 + 10, 197},
        {LAUNCHER_TERMS, 9 + 20, 376 + 10, 201},
        {LAUNCHER_TERMS, 114 + 20, 376 + 10, 203},
        {LAUNCHER_TERMS, 219 + 20, 376 + 10, 202},
        {LAUNCHER_TERMS, 9 + 5, 307 + 5, 204},
        {LAUNCHER_TERMS, 470 + 5, 4 + 5, 0},
        {LAUNCHER_UPTODATE, 339 + 30, 324 + 10, 0},
        // The labels left of the bars: right and bottom edges are outside. In the terms the bars
        // are covered by pictures, which the pointer passes through.
        {LAUNCHER_TERMS, 8, 358, 206},
        {LAUNCHER_TERMS, 68, 369, 206},
        {LAUNCHER_TERMS, 69, 365, 0},
        {LAUNCHER_TERMS, 30, 370, 0},
        {LAUNCHER_TERMS, 8, 342, 207},
        {LAUNCHER_TERMS, 68, 353, 207},
        {LAUNCHER_TERMS, 69, 345, 0},
        {LAUNCHER_TERMS, 30, 354, 0},
        {LAUNCHER_TERMS, 7, 360, 0},
        // The bars only while they show.
        {LAUNCHER_TERMS, 150, 364, 0},
        {LAUNCHER_SELFUPDATE, 150, 364, 206},
        {LAUNCHER_SELFUPDATE, 75, 344, 207},
        {LAUNCHER_SELFUPDATE, 312, 352, 207},
        {LAUNCHER_SELFUPDATE, 313, 352, 0},
        {LAUNCHER_SELFUPDATE, 150, 353, 0},
        {LAUNCHER_SELFUPDATE, 250, 300, 0},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "state " << c.m_state << " at " << c.m_x << "," << c.m_y);
        if (W().GetState() != c.m_state)
            W().SetState(c.m_state);
        // Something else first, so a hidden help shows as a change.
        SetHelpText("before");
        Hover(c.m_x, c.m_y);
        EXPECT_EQ(Help(), c.m_text ? LoadLauncherString(c.m_text) : "");
    }
}

TEST_F(HoverHelpTest, MainButtonInTheListTellsCreateFromPlayByItsPicture)
{
    W().SetState(LAUNCHER_WORLDLIST);
    struct SCase
    {
        int m_selection; // the list's event: a world without a character, or a character
        uint32_t m_text;
    };
    for (const SCase& c : {SCase{16, 198}, SCase{17, 200}, SCase{16, 198}})
    {
        W().OnEvent(c.m_selection);
        Hover(339 + 30, 324 + 10);
        EXPECT_EQ(Help(), LoadLauncherString(c.m_text)) << "after event " << c.m_selection;
    }
    // The button's create and play commands by number.
    W().ShowButtonHelp(17);
    EXPECT_EQ(Help(), LoadLauncherString(198));
    W().ShowButtonHelp(9);
    EXPECT_EQ(Help(), LoadLauncherString(199));
}

// A state change gives the buttons other meanings: the help shown for the old one goes.
TEST_F(HoverHelpTest, AStateChangeTakesTheHelpAway)
{
    W().SetState(LAUNCHER_TERMS);
    Hover(339 + 30, 324 + 10);
    EXPECT_EQ(Help(), LoadLauncherString(196));
    W().SetState(LAUNCHER_UPTODATE);
    EXPECT_EQ(Help(), "");
}

// Over the world list (its header too) each column explains itself; right of the last one the
// window takes the help away.
TEST_F(HoverHelpTest, EachColumnOfTheWorldListExplainsItself)
{
    W().SetState(LAUNCHER_WORLDLIST);
    auto& list = static_cast<CServer_List&>(*W().GetWorldList());
    CZQListView& view = list.GetListView();
    ASSERT_EQ(view.GetColumnCount(), 4);
    // The list's top left corner in the window.
    const ZQPoint kList{12, 48};
    const uint32_t texts[] = {205, 208, 209, 210};
    int left = 0;
    for (int column = 0; column < 4; ++column)
    {
        int right = left + view.GetColumnWidth(column);
        for (int x : {left, right - 1})
            for (int y : {2, 60})
            {
                SetHelpText("before");
                Hover(kList.x + x, kList.y + y);
                EXPECT_EQ(Help(), LoadLauncherString(texts[column])) << "column " << column << " at " << x << "," << y;
            }
        left = right;
    }
    if (left < view.GetClientRect().Width())
    {
        SetHelpText("before");
        Hover(kList.x + left, kList.y + 60);
        EXPECT_EQ(Help(), "");
    }
}

TEST_F(HoverHelpTest, HelpTypesBesideThePointerAndLeavesWithIt)
{
    W().SetState(LAUNCHER_TERMS);
    Hover(9 + 20, 376 + 10);
    for (int i = 0; i < 300 && GetHelpPopup()->GetPendingText() != ""; ++i)
        W().Frame(0.02f);
    CPopup_HelpText& popup = *GetHelpPopup();
    EXPECT_EQ(popup.GetWindowText(), LoadLauncherString(201));
    EXPECT_TRUE(popup.IsWindowVisible());
    ZQRect r = W().GetWindowRect();
    EXPECT_EQ(popup.GetWindowRect().left, r.left + 29 + 7);
    EXPECT_EQ(popup.GetWindowRect().top, r.top + 386 - 7);
    // The pointer leaves the window.
    m_backend.SetCursorPos(ZQPoint{r.right + 5, r.top + 10});
    W().Frame(0.02f);
    W().Frame(0.02f);
    EXPECT_FALSE(popup.IsWindowVisible());
    // Leaving the user interface ends the help.
    W().OnEvent(2);
    EXPECT_EQ(GetHelpPopup(), nullptr);
}

// ---- The helper dialog ---------------------------------------------------------------------------

TEST_F(HoverHelpTest, HelperDialogRemembersATickedBoxWhicheverButtonClosesIt)
{
    struct SCase
    {
        bool m_tick;
        int m_button;
        int m_result;
        bool m_showAgain;
    };
    const SCase cases[] = {
        {false, ZQ_IDC_OK, ZQ_IDC_OK, true},
        {false, ZQ_IDC_CANCEL, ZQ_IDC_CANCEL, true},
        {true, ZQ_IDC_OK, ZQ_IDC_OK, false},
        {true, ZQ_IDC_CANCEL, ZQ_IDC_CANCEL, false},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "ticked " << c.m_tick << ", button " << c.m_button);
        RegistryDeleteValue(ZQ_HKEY_LOCAL_MACHINE, kKey, "HelperDlg_ShowAgain");
        CHelper_Dlg dialog(&W());
        std::string title, check, ok, close;
        int focus = -1;
        SetDialogDriver([&](CZQDialog& d) {
            title = d.Layout().m_title;
            check = d.GetDlgItemText(CHelper_Dlg::IDC_DONTSHOWAGAIN);
            ok = d.GetDlgItemText(ZQ_IDC_OK);
            close = d.GetDlgItemText(ZQ_IDC_CANCEL);
            focus = RecordedFocusItem(d);
            if (c.m_tick)
                d.CheckDlgButton(CHelper_Dlg::IDC_DONTSHOWAGAIN, true);
            d.OnCommand(c.m_button);
        });
        EXPECT_EQ(dialog.DoModal(), c.m_result);
        EXPECT_EQ(title, "Quellmark: Info Mesage...");
        EXPECT_EQ(check, "Don't show this dialog again.");
        EXPECT_EQ(ok, "Take me there now");
        EXPECT_EQ(close, "Close");
        EXPECT_TRUE(focus == 0 || focus == ZQ_IDC_OK) << focus;
        EXPECT_EQ(HelperDlgShowAgain(), c.m_showAgain);
        uint32_t value = 7;
        int read = RegistryReadDword(ZQ_HKEY_LOCAL_MACHINE, kKey, "HelperDlg_ShowAgain", value);
        if (c.m_tick)
            EXPECT_EQ(value, 0u);
        else
            EXPECT_EQ(read, ZQREG_NOTFOUND);
    }
}

TEST_F(HoverHelpTest, MissingOrUnreadableValueCountsAsShow)
{
    EXPECT_TRUE(HelperDlgShowAgain());
    ASSERT_EQ(RegistryWriteString(ZQ_HKEY_LOCAL_MACHINE, kKey, "HelperDlg_ShowAgain", "0"), ZQREG_OK);
    EXPECT_TRUE(HelperDlgShowAgain());
    ASSERT_EQ(RegistryWriteDword(ZQ_HKEY_LOCAL_MACHINE, kKey, "HelperDlg_ShowAgain", 2), ZQREG_OK);
    EXPECT_TRUE(HelperDlgShowAgain());
    ASSERT_EQ(RegistryWriteDword(ZQ_HKEY_LOCAL_MACHINE, kKey, "HelperDlg_ShowAgain", 0), ZQREG_OK);
    EXPECT_FALSE(HelperDlgShowAgain());
    // A store that cannot be read at all.
    const std::string folder = m_scratch / "folder";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    SetRegistryFile(folder);
    EXPECT_TRUE(HelperDlgShowAgain());
    SetRegistryFile(m_registry);
}

TEST_F(HoverHelpTest, HelperDialogComesThirtySecondsIntoTheNamePromptOnceAndLeadsToTheAccountPage)
{
    int runs = 0;
    SetDialogDriver([&](CZQDialog& d) {
        ++runs;
        d.CheckDlgButton(CHelper_Dlg::IDC_DONTSHOWAGAIN, true);
        d.OnCommand(ZQ_IDC_OK);
    });
    m_opened.clear();
    W().SetState(LAUNCHER_LOGIN);
    for (int i = 0; i < 29; ++i)
        W().Frame(1.0f);
    EXPECT_EQ(runs, 0);
    for (int i = 0; i < 30; ++i)
        W().Frame(1.0f);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(m_opened, std::vector<std::string>{g_AccountButtonURLVar.GetValue()});
    // Ticked: the next visit of the prompt offers nothing.
    W().SetState(LAUNCHER_LOGIN);
    for (int i = 0; i < 40; ++i)
        W().Frame(1.0f);
    EXPECT_EQ(runs, 1);
}

} // namespace

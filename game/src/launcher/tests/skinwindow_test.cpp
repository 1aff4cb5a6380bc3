// The skinned controls and the opening fade in a real window under a private X server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/desktopfade.h"
#include "launcher/launcherresources.h"
#include "launcher/skincontrols.h"
#include "platform/ui/dialog.h"
#include "platform/ui/resources.h"
#include "platform/ui/sound.h"
#include "platform/ui/testing/xsession.h"
#include "platform/ui/wx/wxui.h"

using namespace zqplatform;
using zquitest::CXSession;
using zquitest::WaitFor;

namespace {

// The main window's part: the fade while opening, then the background bitmap.
class CWindow : public CZQFrameWnd, public CSkinOwner
{
public:
    CZQWnd* GetSkinWindow() override { return this; }
    void OnEvent(int event, bool) override { m_Events.push_back(event); }
    void ShowButtonHelp(int event) override { m_Help.push_back(event); }
    void PlayInterfaceSound(int sound) override
    {
        m_Sounds.push_back(sound);
        // Every request is recorded, but only sound 0 becomes a played resource, which the button
        // test reads back through GetPlayedSounds.
        if (sound == 0)
            PlaySoundResource(243);
    }
    void OnEraseBkgnd(CZQDC& dc) override
    {
        // Erasing and painting share the work: while m_Opening holds, only OnPaint draws, and
        // afterwards only this does, so the fade is never overdrawn by the finished background.
        if (!m_Opening)
            dc.BitBlt(0, 0, m_Background.Width(), m_Background.Height(), m_Background, 0, 0);
    }
    void OnPaint(CZQDC& dc) override
    {
        if (m_Opening)
            m_Fade.Render(dc);
    }

    bool m_Opening = true;
    CZQImage m_Background;
    CDesktopFade m_Fade;
    std::vector<int> m_Events, m_Help, m_Sounds;
};

struct SkinWindowTest : testing::Test
{
    void SetUp() override
    {
        // gtest builds a new fixture for each test, so only a static can remember that an earlier
        // test in this process already got this far.
        static bool s_Used = false;
        if (s_Used)
            GTEST_SKIP() << "the toolkit starts once a process: run one window test a process (as CTest does)";
        s_Used = true;
        std::string why = session.Start();
        // Start answers with a reason, empty on success. A machine without Xvfb skips the test,
        // while any other reason fails it.
        if (why == "Xvfb is not installed")
            GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
        InstallLauncherResources();
        ASSERT_TRUE(InstallWxUI());
    }
    void TearDown() override
    {
        // gtest runs TearDown even when SetUp skipped or failed, so the GUI thread may not exist.
        // The window goes first, on its own thread, then the toolkit, the thread, and last the X
        // session they were using.
        if (IsGuiThreadRunning())
            CallOnGuiThread([&] { window.DestroyWindow(); });
        UninstallWxUI();
        StopGuiThread();
        session.Stop();
    }

    // What the window shows now, painted without a display.
    CZQImage Expected()
    {
        CZQImage image(500, 420);
        CZQImageDC dc(image);
        // Paints the window's current state into memory, so a change made through CallOnGuiThread
        // has to come before this call for the picture to include it.
        CallOnGuiThread([&] { window.Paint(dc); });
        return image;
    }

    // Waits until the screen under the window shows the expected picture; the last screenshot is kept.
    bool ScreenShows(const CZQImage& expected, const std::string& name, int tolerance = 2)
    {
        // The position comes from the fade even in the button test, which has already called Stop
        // on it, so Stop must leave left and top as they were.
        int left = window.m_Fade.GetLeft(), top = window.m_Fade.GetTop();
        // Drawing reaches the screen some time after the GUI call returns, so the capture is
        // repeated until no pixel differs by more than the tolerance.
        bool same = WaitFor([&] {
            CZQImage captured;
            CaptureRootWindow(ZQRect::FromSize(left, top, 500, 420), captured);
            return zquitest::CountDifferent(expected, ZQRect{0, 0, 500, 420}, captured, 0, 0, tolerance) == 0;
        });
        CZQImage shot;
        EXPECT_TRUE(session.Screenshot(name, shot));
        // The screenshot covers the whole screen, hence the left and top offset here. It is
        // compared only after a match, so a timeout is reported once, by the caller, and still
        // leaves a picture to look at.
        if (same) {
            EXPECT_EQ(zquitest::CountDifferent(expected, ZQRect{0, 0, 500, 420}, shot, left, top, tolerance), 0) << name;
        }
        return same;
    }

    CXSession session;
    CWindow window;
};

} // namespace

TEST_F(SkinWindowTest, FadeOpensOverTheDesktopAndEndsOnTheBackground)
{
    // The fade is started before the window exists because it supplies the position the window is
    // created at.
    ASSERT_TRUE(window.m_Fade.Start(185, 185, 186, 188, 0.45f, 0.25f, 0.1f, 0.8f, 0.001f, 0.001f));
    EXPECT_EQ(window.m_Fade.GetLeft(), (CXSession::kWidth - 500) / 2);
    EXPECT_EQ(window.m_Fade.GetTop(), (CXSession::kHeight - 420) / 2);
    const ZQRect where = ZQRect::FromSize(window.m_Fade.GetLeft(), window.m_Fade.GetTop(), 500, 420);
    ASSERT_TRUE(CallOnGuiThread([&] {
        window.Create("Quellmark", where);
        window.SetIcon(131);
        window.ShowWindow(ZQ_SW_SHOW);
        window.SetForegroundWindow();
    }));

    // t = 0: the window is invisible against the desktop it captured.
    EXPECT_TRUE(ScreenShows(CZQImage(500, 420, CXSession::kRootColour), "fade_0_000", 0));

    for (float t : {0.3f, 0.8f, 1.0f, 1.4f}) {
        CallOnGuiThread([&] {
            // Advance takes a step, not a time. Subtracting what has elapsed lands on t itself:
            // going from 0.3 to 0.8 steps by 0.5.
            window.m_Fade.Advance(t - window.m_Fade.GetElapsed());
            window.Invalidate(false);
        });
        std::string name = "fade_" + std::to_string(int(t * 1000));
        EXPECT_TRUE(ScreenShows(Expected(), name)) << t;
    }

    // The end: exactly the background picture.
    CallOnGuiThread([&] {
        window.m_Fade.Advance(1.7f - window.m_Fade.GetElapsed());
        window.Invalidate(false);
    });
    CZQImage background;
    // The last frame is compared with the bitmap resource itself and not with Expected(), so a
    // mistake in the fade's own drawing can't appear on both sides and cancel out.
    ASSERT_TRUE(LoadBitmapResource(186, background));
    EXPECT_TRUE(ScreenShows(background, "fade_end", 0));
}

TEST_F(SkinWindowTest, ButtonsShowEveryStateAndClickByRelease)
{
    ASSERT_TRUE(window.m_Fade.Start(185, 185, 186, 188, 0.45f, 0.25f, 0.1f, 0.8f, 0.001f, 0.001f));
    const ZQRect where = ZQRect::FromSize(window.m_Fade.GetLeft(), window.m_Fade.GetTop(), 500, 420);
    CBMP_Button close, main, second;
    CProgress_Bar download;
    CAnim_Bar anim;
    CBMP_Static title;
    // Window objects go on the GUI thread, however the test ends.
    struct SDestroyOnGui
    {
        // The holder is declared after the controls, so its destructor runs before theirs, also
        // when an ASSERT leaves the test early. The parent window follows later, in TearDown.
        std::vector<CZQWnd*> m_Controls;
        ~SDestroyOnGui()
        {
            CallOnGuiThread([&] {
                for (CZQWnd* controlP : m_Controls)
                    controlP->DestroyWindow();
            });
        }
    } destroyOnGui{{&close, &main, &second, &download, &anim, &title}};
    ASSERT_TRUE(LoadBitmapResource(186, window.m_Background));
    bool created = false;
    CallOnGuiThread([&] {
        // Cleared before Create, so that the very first erase already draws the background.
        window.m_Opening = false;
        window.m_Fade.Stop();
        // The parent comes first because the controls are created on it, and the chain stops at
        // the first failure. The result is carried out in a flag since an ASSERT inside the lambda
        // would leave only the lambda, not the test.
        created = window.Create("Quellmark", where) && close.Create("", 470, 4, &window, 193, 194, 193, 2, 0) &&
                  main.Create("", 339, 324, &window, 198, 199, 200, 11, 251) &&
                  second.Create("", 339, 379, &window, 201, 202, 197, 12, 0) &&
                  download.Create(75, 360, 238, 9, &window, 220, 219) && anim.Create(274, 309, &window) &&
                  title.Create(0, 196, 22, 13, &window, RGB(255, 255, 255), 18, true, 10000);
        download.SetFraction(0.5f);
        anim.Update(1.0f);
        second.EnableWindow(false);
        window.ShowWindow(ZQ_SW_SHOW);
    });
    ASSERT_TRUE(created);
    EXPECT_TRUE(ScreenShows(Expected(), "skin_normal", 0));

    // Flash half of the second.
    CallOnGuiThread([&] { main.Update(0.6f); });
    EXPECT_TRUE(ScreenShows(Expected(), "skin_flash", 0));

    // Press the main button with the pointer: pressed picture, sound 0; the release clicks.
    int left = where.left, top = where.top;
    // Empties the record so that the single sound expected below can only come from this press.
    ClearPlayedSounds();
    ASSERT_TRUE(session.XDoTool("mousemove --sync " + std::to_string(left + 339 + 20) + " " + std::to_string(top + 324 + 20) +
                                " mousedown 1"));
    // The pointer event travels through the X server to the GUI thread, so the pressed state is
    // polled, and read on the thread that changes it.
    ASSERT_TRUE(WaitFor([&] {
        bool pressed = false;
        CallOnGuiThread([&] { pressed = main.IsPressed(); });
        return pressed;
    }));
    CZQImage pressed;
    ASSERT_TRUE(LoadBitmapResource(199, pressed));
    CZQImage expected = Expected();
    // Ties the expected picture to bitmap 199: its pixel (75, 3) must appear at (414, 327) in the
    // window. The screen check alone would only prove that screen and memory agree, even if both
    // showed the wrong state.
    EXPECT_EQ(expected.GetPixel(339 + 75, 324 + 3), pressed.GetPixel(75, 3));
    EXPECT_TRUE(ScreenShows(expected, "skin_pressed", 0));
    ASSERT_TRUE(session.XDoTool("mouseup 1"));
    std::vector<int> events;
    ASSERT_TRUE(WaitFor([&] {
        CallOnGuiThread([&] { events = window.m_Events; });
        return events.size() >= 2;
    }));
    // Order matters here: the focus event arrives first, then 11, the event number main was
    // created with.
    EXPECT_EQ(events, (std::vector<int>{SKIN_EVENT_TAKEFOCUS, 11}));
    auto sounds = GetPlayedSounds();
    ASSERT_EQ(sounds.size(), 1u);
    EXPECT_EQ(sounds[0].m_waveId, 243u);

    // The disabled second button: its picture, and a click on it reaches only the window.
    ASSERT_TRUE(session.XDoTool("mousemove --sync " + std::to_string(left + 339 + 20) + " " + std::to_string(top + 379 + 10) +
                                " click 1"));
    CallOnGuiThread([&] { events = window.m_Events; });
    EXPECT_EQ(events.size(), 2u);

    // A label that gets a text: drawn in the stand-in face with its shadow.
    CallOnGuiThread([&] {
        title.SetBitmap(0);
        title.SetText("Patching v1.2: 3.4MB, 5 Files...");
    });
    CZQImage shot;
    ASSERT_TRUE(WaitFor([&] {
        CaptureRootWindow(ZQRect::FromSize(left + 22, top + 13, 300, 20), shot);
        // Counts pixels of the label's exact text colour instead of comparing pictures, so the
        // check doesn't depend on glyph shapes. Blended edge pixels don't count, and more than 20
        // full white ones are taken as text.
        int white = 0;
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 300; ++x)
                white += shot.GetPixel(x, y) == RGB(255, 255, 255);
        return white > 20;
    }));
    EXPECT_TRUE(session.Screenshot("skin_label", shot));
}

TEST_F(SkinWindowTest, GeneratedDialogsKeepEveryItemInItsPlace)
{
    // Every dialog layout the program carries, shown as the toolkit lays it out.
    int checked = 0;
    // Probes every id from 1 to 999 and skips those without data, so a new dialog in that range is
    // covered without touching the test.
    for (uint32_t id = 1; id < 1000; ++id) {
        if (!FindResourceData(EZQResourceKind::Dialog, id).m_dataP)
            continue;
        CZQDialog dialog(id);
        std::vector<std::string> faults;
        bool created = false;
        CallOnGuiThread([&] {
            created = dialog.Create();
            if (created)
                dialog.ShowWindow(ZQ_SW_SHOW);
        });
        ASSERT_TRUE(created) << id;
        ++checked;
        // Laid out and drawn before it is measured and shot.
        EXPECT_TRUE(WaitFor([&] {
            bool shown = false;
            // A layout marked m_popup passes without being in the foreground; the others have to
            // get there first.
            CallOnGuiThread([&] { shown = dialog.IsForeground() || dialog.Layout().m_popup; });
            return shown;
        })) << id;
        CZQImage shot;
        EXPECT_TRUE(session.Screenshot("dialog_" + std::to_string(id), shot));
        faults = DialogLayoutFaults(dialog);
        // Each fault is a failure of its own and doesn't stop the loop, so one run reports them
        // for all dialogs.
        for (const std::string& fault : faults)
            ADD_FAILURE() << "dialog " << id << ": " << fault;
        // Gone before the next id is tried, so dialogs don't pile up in later screenshots.
        CallOnGuiThread([&] { dialog.DestroyWindow(); });
    }
    // Keeps the loop from passing by finding nothing to check.
    EXPECT_GE(checked, 3);
}

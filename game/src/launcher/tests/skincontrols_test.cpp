/*
 * Paints the launcher's skinned buttons, labels, progress bar and activity strip into an image in
 * memory and compares single pixels, so a control's look is checked through the bitmap or colour
 * that reaches the picture. The fixture gives the tests a recording user-interface backend, a set
 * of test bitmaps found by id, and an owner window that keeps what the controls report. A test
 * creates controls on that owner, drives them with mouse input or elapsed seconds, then paints and
 * reads the pixels, the recorded text operations or the owner's lists. Bitmaps must be added
 * before the control that uses them is created, because a missing id makes creation fail.
 */
#include "launcher/skincontrols.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "launcher/launcherstrings.h"
#include "skinfixture.h"

using namespace zqplatform;
using skintest::ColourOf;

namespace {

// The main window's part: a frame that owns the controls and logs what they send.
class COwner : public CZQFrameWnd, public CSkinOwner
{
public:
    CZQWnd* GetSkinWindow() override { return this; }
    // Events are kept in order of arrival, since the tests check that the focus event comes before
    // the command. The flag is not recorded.
    void OnEvent(int event, bool) override { m_Events.push_back(event); }
    void ShowButtonHelp(int event) override { m_Help.push_back(event); }
    void PlayInterfaceSound(int sound) override { m_Sounds.push_back(sound); }
    // Fills the whole client area first, so a pixel that still has this colour proves that no
    // control drew there.
    void OnEraseBkgnd(CZQDC& dc) override { dc.FillSolidRect(GetClientRect(), kBackground); }

    // Differs from the strip's gap and block colours and from both progress bar pictures, so
    // background is not mistaken for them.
    static constexpr COLORREF kBackground = RGB(9, 9, 9);
    std::vector<int> m_Events, m_Help, m_Sounds;
};

// Member order matters: the scope takes the backend's address, so the backend comes first, and the
// owner comes last of the windows' needs, so it is destroyed while backend, scope and bitmaps
// still exist. Controls local to a test body are gone before the owner.
struct SkinTest : testing::Test
{
    void SetUp() override
    {
        // Each picture is 20 by 10, which is where the buttons get their size; Create is given
        // only a position.
        for (uint32_t id : {198u, 199u, 200u, 251u, 234u, 235u, 236u, 252u})
            bitmaps.Add(id, 20, 10);
        ASSERT_TRUE(owner.Create("Quellmark", ZQRect::FromSize(0, 0, 400, 60)));
        owner.ShowWindow(ZQ_SW_SHOW);
    }

    // Paints the owner with its controls into a fresh image of the owner's size. The text
    // operations of this paint replace those of the one before, so lastTexts must be read after
    // the Paint it belongs to.
    CZQImage Paint()
    {
        CZQImage image(400, 60);
        CZQImageDC dc(image);
        owner.Paint(dc);
        lastTexts = dc.TextOps();
        return image;
    }
    // A running total for the owner's host, where the controls' repaints are counted too. Tests
    // take the value beforehand and compare the difference.
    int Invalidations() { return backend.HostOf(owner)->m_invalidations; }

    CZQRecordingBackend backend;
    CZQScopedUIBackend backendScope{&backend};
    skintest::CBitmapSet bitmaps;
    COwner owner;
    std::vector<CZQImageDC::SOp> lastTexts;
};

} // namespace

TEST_F(SkinTest, ButtonShowsTheImageOfItsState)
{
    CBMP_Button button;
    // After the position and owner come the normal, pressed and disabled pictures, the event sent
    // by a click, and the flash picture.
    ASSERT_TRUE(button.Create("Play", 30, 20, &owner, 198, 199, 200, 11, 251));
    EXPECT_EQ(button.GetWindowRect(), ZQRect::FromSize(30, 20, 20, 10));
    EXPECT_EQ(button.GetWindowText(), "Play");

    EXPECT_EQ(Paint().GetPixel(30, 20), ColourOf(198));
    button.Update(0.5f); // second half of the second: flash picture
    // The button's last pixel, 30 + 20 - 1 and 20 + 10 - 1, so the flash picture reaches the far
    // corner.
    EXPECT_EQ(Paint().GetPixel(49, 29), ColourOf(251));
    button.EnableWindow(false);
    // The disabled picture wins over the flash, although the clock had just reached the flashing
    // half.
    EXPECT_EQ(Paint().GetPixel(30, 20), ColourOf(200));
    button.EnableWindow(true);
    owner.DispatchMouse(EZQMouse::LButtonDown, {35, 25});
    EXPECT_TRUE(button.IsPressed());
    EXPECT_EQ(Paint().GetPixel(30, 20), ColourOf(199));
    // Pressed and disabled at once: the pressed picture wins.
    button.EnableWindow(false);
    EXPECT_EQ(Paint().GetPixel(30, 20), ColourOf(199));
    // Outside the button the background stays.
    EXPECT_EQ(Paint().GetPixel(29, 20), COwner::kBackground);
}

TEST_F(SkinTest, ButtonFlashesInTheSecondHalfOfEachSecondWhileVisibleAndEnabled)
{
    CBMP_Button button;
    ASSERT_TRUE(button.Create("", 0, 0, &owner, 198, 199, 200, 11, 251));
    // Taken after creation, so repaints caused by creating the button do not count.
    int before = Invalidations();
    struct Step { float dt; COLORREF shown; int repaints; };
    // Repaints: crossing 0.5, and passing 1 (back to 0).
    for (Step s : {Step{0.3f, ColourOf(198), 0}, Step{0.19f, ColourOf(198), 0}, Step{0.02f, ColourOf(251), 1},
                   Step{0.3f, ColourOf(251), 1}, Step{0.15f, ColourOf(251), 1}, Step{0.1f, ColourOf(198), 2}}) {
        button.Update(s.dt);
        EXPECT_EQ(Paint().GetPixel(0, 0), s.shown) << button.GetFlashPhase();
        EXPECT_EQ(Invalidations() - before, s.repaints) << button.GetFlashPhase();
    }
    // The last step went from 0.96 to 1.06 seconds. The surplus 0.06 is dropped and not carried
    // over, so the phase is exactly 0.
    EXPECT_EQ(button.GetFlashPhase(), 0.0f);

    button.ShowWindow(ZQ_SW_HIDE);
    button.Update(0.7f);
    button.ShowWindow(ZQ_SW_SHOW);
    button.EnableWindow(false);
    button.Update(0.7f);
    EXPECT_EQ(button.GetFlashPhase(), 0.0f);

    CBMP_Button plain;
    ASSERT_TRUE(plain.Create("", 40, 0, &owner, 198, 199, 200, 11, 0));
    // 40 steps of 0.07 make 2.8 seconds, which passes through several second halves; with a flash
    // id of 0 the normal picture stays throughout.
    for (int i = 0; i < 40; ++i) {
        plain.Update(0.07f);
        EXPECT_EQ(Paint().GetPixel(40, 0), ColourOf(198)) << i;
    }
}

TEST_F(SkinTest, ButtonClickIsTheReleaseWithSoundHelpAndEvents)
{
    CBMP_Button button, silent;
    ASSERT_TRUE(button.Create("", 0, 0, &owner, 198, 199, 200, 11, 0));
    // With event 0 the button still asks for help, as event 0, and still takes the focus, but its
    // click sends no command.
    ASSERT_TRUE(silent.Create("", 40, 0, &owner, 198, 199, 200, 0, 0));

    owner.DispatchMouse(EZQMouse::Move, {5, 5});
    owner.DispatchMouse(EZQMouse::Move, {45, 5});
    EXPECT_EQ(owner.m_Help, (std::vector<int>{11, 0}));

    owner.DispatchMouse(EZQMouse::LButtonDown, {5, 5});
    // The press plays the sound and takes the capture at once; events wait for the release.
    EXPECT_EQ(owner.m_Sounds, (std::vector<int>{0}));
    EXPECT_TRUE(button.HasCapture());
    EXPECT_TRUE(owner.m_Events.empty());
    // Dragged off, the button lets go of its pressed look; the release still reaches it.
    owner.DispatchMouse(EZQMouse::Move, {80, 50});
    EXPECT_FALSE(button.IsPressed());
    // The capture is still held, so coming back over the button restores the pressed look without
    // a new press.
    owner.DispatchMouse(EZQMouse::Move, {6, 6});
    EXPECT_TRUE(button.IsPressed());
    owner.DispatchMouse(EZQMouse::LButtonUp, {6, 6});
    EXPECT_FALSE(button.IsPressed());
    EXPECT_FALSE(button.HasCapture());
    EXPECT_EQ(owner.m_Events, (std::vector<int>{SKIN_EVENT_TAKEFOCUS, 11}));

    // Released away from the button: the press is called off, only the focus event goes out.
    owner.m_Events.clear();
    // The point (80, 50) used next is outside both buttons, which cover x 0 to 19 and 40 to 59 and
    // are 10 high.
    owner.DispatchMouse(EZQMouse::LButtonDown, {5, 5});
    owner.DispatchMouse(EZQMouse::Move, {80, 50});
    owner.DispatchMouse(EZQMouse::LButtonUp, {80, 50});
    EXPECT_FALSE(button.IsPressed());
    EXPECT_FALSE(button.HasCapture());
    EXPECT_EQ(owner.m_Events, (std::vector<int>{SKIN_EVENT_TAKEFOCUS}));

    owner.m_Events.clear();
    owner.DispatchMouse(EZQMouse::LButtonDown, {45, 5});
    owner.DispatchMouse(EZQMouse::LButtonUp, {45, 5});
    EXPECT_EQ(owner.m_Events, (std::vector<int>{SKIN_EVENT_TAKEFOCUS}));

    // A disabled button reports nothing; its input belongs to the window.
    owner.m_Events.clear();
    owner.m_Help.clear();
    button.EnableWindow(false);
    owner.DispatchMouse(EZQMouse::Move, {5, 5});
    owner.DispatchMouse(EZQMouse::LButtonDown, {5, 5});
    owner.DispatchMouse(EZQMouse::LButtonUp, {5, 5});
    EXPECT_TRUE(owner.m_Events.empty());
    EXPECT_TRUE(owner.m_Help.empty());

    // Enter on the button: its event only while it is enabled.
    button.Press();
    EXPECT_TRUE(owner.m_Events.empty());
    button.EnableWindow(true);
    button.Press();
    // The command alone: Press sends no focus event, unlike a release of the mouse.
    EXPECT_EQ(owner.m_Events, (std::vector<int>{11}));
}

TEST_F(SkinTest, SetBitmapsReloadsOnlyChangedIdsAndFailsOnMissingOnes)
{
    CBMP_Button button;
    ASSERT_TRUE(button.Create("", 0, 0, &owner, 198, 199, 200, 11, 251));
    EXPECT_EQ(bitmaps.TotalLoads(), 4);

    // Play becomes Create: normal, pressed and disabled change, the flash changes too.
    ASSERT_TRUE(button.SetBitmaps(234, 199, 236, 8, 252));
    EXPECT_EQ(bitmaps.Loads(234), 1);
    // Still the one load from Create: 199 kept its place as the pressed picture, so only three new
    // ids are loaded and the total goes from 4 to 7.
    EXPECT_EQ(bitmaps.Loads(199), 1);
    EXPECT_EQ(bitmaps.Loads(236), 1);
    EXPECT_EQ(bitmaps.Loads(252), 1);
    EXPECT_EQ(button.GetCommandEvent(), 8);
    EXPECT_EQ(Paint().GetPixel(0, 0), ColourOf(234));

    // The same set again loads nothing; a flash id of 0 drops the flash.
    ASSERT_TRUE(button.SetBitmaps(234, 199, 236, 8, 0));
    EXPECT_EQ(bitmaps.TotalLoads(), 7);
    // 0.75 seconds lies in the flashing half, so a flash picture still held would show here.
    button.Update(0.75f);
    EXPECT_EQ(Paint().GetPixel(0, 0), ColourOf(234));
    ASSERT_TRUE(button.SetBitmaps(234, 199, 236, 8, 252));
    // Dropping the flash also forgot its id, so asking for 252 again loads it a second time.
    EXPECT_EQ(bitmaps.Loads(252), 2);

    EXPECT_FALSE(button.SetBitmaps(777, 199, 236, 8, 0));

    CBMP_Button missing;
    // The first three pictures exist; the missing flash picture alone makes Create fail and leaves
    // the button uncreated.
    EXPECT_FALSE(missing.Create("", 0, 0, &owner, 198, 199, 200, 11, 778));
    EXPECT_FALSE(missing.IsCreated());
}

TEST_F(SkinTest, LabelSizesItselfByBitmapAndTextAndCutsAtMaxWidth)
{
    bitmaps.Add(225, 40, 20);
    // Part of the width a label gives its text: text width + check mark width + 8. The backend
    // measures a character as 8 wide at font height 15 and as 9 at height 18.
    int check = backend.MenuCheckMarkWidth();
    CBMP_Static status, title;
    // Status label: bitmap, no string.
    ASSERT_TRUE(status.Create(0, 225, 9, 7, &owner, RGB(96, 221, 96), 15, false, 303));
    EXPECT_EQ(status.GetWindowRect(), ZQRect::FromSize(9, 7, 40, 20));
    EXPECT_FALSE(status.HasText());

    // A short text: the bitmap's size still holds (text 2 x 8 + check + 8 < 40).
    status.SetText("ab");
    EXPECT_EQ(status.GetFont(), (ZQFont{"Lucida Sans Unicode", 15, 400}));
    EXPECT_EQ(status.GetWindowRect(), ZQRect::FromSize(9, 7, 40, 20));
    // A longer one grows the label; the label never shrinks back.
    status.SetText("0123456789");
    EXPECT_EQ(status.GetWindowRect().Width(), 10 * 8 + check + 8);
    status.SetText("a");
    EXPECT_EQ(status.GetWindowRect().Width(), 10 * 8 + check + 8);
    // Past maxWidth it stops there.
    status.SetText(std::string(60, 'x'));
    // 60 characters would need 480 pixels for the text alone.
    EXPECT_EQ(status.GetWindowRect().Width(), 303);

    // A label made from the string table, with a shadow.
    ASSERT_TRUE(title.Create(IDS_LAUNCHER_CAPTION, 0, 0, 30, &owner, RGB(255, 255, 255), 18, true, 10000));
    std::string caption = LoadLauncherString(IDS_LAUNCHER_CAPTION);
    EXPECT_EQ(title.GetWindowText(), caption);
    // With no bitmap the text alone sets the size, and the height is the font height.
    EXPECT_EQ(title.GetWindowRect(), ZQRect::FromSize(0, 30, int(caption.size()) * 9 + check + 8, 18));

    Paint();
    // One operation from the status label, then two from the title, its shadow and its text.
    ASSERT_EQ(lastTexts.size(), 3u);
    // The status text: shifted 2 right, 1 up; cut where the label ends (303).
    EXPECT_EQ(lastTexts[0].m_rect.left, 9 + 2);
    EXPECT_EQ(lastTexts[0].m_rect.top, 7 - 1);
    EXPECT_EQ(lastTexts[0].m_clip.right, 9 + 303);
    EXPECT_EQ(lastTexts[0].m_colour, RGB(96, 221, 96));
    // The shadow first, black, 2 right and 2 down of the text.
    EXPECT_EQ(lastTexts[1].m_colour, RGB(0, 0, 0));
    // The text's own shift of 2 right and 1 up applies to the shadow as well: 0 + 2 + 2 across and
    // 30 - 1 + 2 down.
    EXPECT_EQ(lastTexts[1].m_rect.left, 4);
    EXPECT_EQ(lastTexts[1].m_rect.top, 31);
    EXPECT_EQ(lastTexts[2].m_colour, RGB(255, 255, 255));
    EXPECT_EQ(lastTexts[2].m_rect.left, 2);
    EXPECT_EQ(lastTexts[2].m_rect.top, 29);
    EXPECT_EQ(lastTexts[2].m_text, caption);

    // A bitmap change: 0 clears it, a missing id fails.
    ASSERT_TRUE(status.SetBitmap(0));
    EXPECT_FALSE(status.HasBitmap());
    EXPECT_FALSE(status.SetBitmap(999));
    CBMP_Static broken;
    EXPECT_FALSE(broken.Create(0, 999, 0, 0, &owner, 0, 15, false, 100));
}

TEST_F(SkinTest, LabelTextWiderThanMaxWidthIsCutAtMaxWidth)
{
    CBMP_Static label;
    // Neither string nor bitmap is given: such a label is valid and gets its text later.
    ASSERT_TRUE(label.Create(0, 0, 10, 10, &owner, RGB(1, 1, 1), 10, false, 30));
    label.SetText("a very long label text");
    EXPECT_EQ(label.GetWindowRect(), ZQRect::FromSize(10, 10, 30, 10));
    Paint();
    ASSERT_EQ(lastTexts.size(), 1u);
    EXPECT_GT(lastTexts[0].m_rect.right, 10 + 30); // the text itself is wider...
    EXPECT_EQ(lastTexts[0].m_clip.right, 10 + 30); // ...and is cut at maxWidth
}

TEST_F(SkinTest, ProgressBarFractionsAndDrawing)
{
    bitmaps.Add(220, CZQImage(238, 9, RGB(0, 200, 0)));
    bitmaps.Add(219, CZQImage(238, 9, RGB(50, 50, 50)));
    CZQFrameWnd* frameP = &owner;
    // The same size as the images painted below; the bar covers x 75 to 312 and leaves a few
    // background pixels on its right.
    frameP->MoveWindow(ZQRect::FromSize(0, 0, 320, 60));
    CProgress_Bar bar;
    ASSERT_TRUE(bar.Create(75, 40, 238, 9, &owner, 220, 219));

    struct Case { float value; float stored; int filled; };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Values below 0 and NaN are stored as 0, values above 1 as 1. Between the ends the widths fit
    // 2 + fraction * 234 cut to whole pixels: 0.01 gives 4.34, so 4, and 0.999 gives 235.8, so
    // 235. The ends themselves are exactly 0 and 238.
    for (Case c : {Case{-0.5f, 0, 0}, Case{nan, 0, 0}, Case{0, 0, 0}, Case{0.01f, 0.01f, 4}, Case{0.5f, 0.5f, 119},
                   Case{0.999f, 0.999f, 235}, Case{1, 1, 238}, Case{1.7f, 1, 238}}) {
        bar.SetFraction(c.value);
        EXPECT_EQ(bar.GetFraction(), c.stored) << c.value;
        EXPECT_EQ(bar.FilledWidth(), c.filled) << c.value;
        CZQImage image(320, 60);
        CZQImageDC dc(image);
        owner.Paint(dc);
        if (c.filled > 0) {
            // The last filled column, on the bar's bottom row (40 + 9 - 1); the check after it
            // takes the first unfilled column on the top row.
            EXPECT_EQ(image.GetPixel(75 + c.filled - 1, 48), RGB(0, 200, 0)) << c.value;
        }
        if (c.filled < 238) {
            EXPECT_EQ(image.GetPixel(75 + c.filled, 40), RGB(50, 50, 50)) << c.value;
        }
        EXPECT_EQ(image.GetPixel(75 + 238, 40), COwner::kBackground);
    }

    CProgress_Bar missing;
    EXPECT_FALSE(missing.Create(0, 0, 10, 9, &owner, 220, 555));
    EXPECT_FALSE(missing.IsCreated());
}

TEST_F(SkinTest, ActivityIndicatorLightsBlocksOverTwoSeconds)
{
    CAnim_Bar anim;
    ASSERT_TRUE(anim.Create(10, 10, &owner));
    // Five blocks 5 wide at a pitch of 8: 4 * 8 + 5 = 37, with no gap after the last block.
    EXPECT_EQ(anim.GetWindowRect(), ZQRect::FromSize(10, 10, 37, 5));
    const COLORREF gap = RGB(6, 33, 7);

    int before = Invalidations();
    struct Step { float dt; int lit; int repaints; };
    // 1/3 s per block; the sixth sixth lights nothing new (at most 5); past 2 s all go dark.
    for (Step s : {Step{0.3f, 0, 0}, Step{0.05f, 1, 1}, Step{0.34f, 2, 2}, Step{0.7f, 4, 3}, Step{0.5f, 5, 4},
                   Step{0.1f, 5, 4}, Step{0.008f, 5, 4}, Step{0.1f, 0, 5}}) {
        // The phase adds up over the steps: 0.3, 0.35, 0.69, 1.39, 1.89, 1.99, 1.998, 2.098. The
        // step to 1.39 passes two thirds of a second at once, so two blocks light up with a single
        // repaint.
        anim.Update(s.dt);
        EXPECT_EQ(anim.LitBlocks(), s.lit) << anim.GetPhase();
        EXPECT_EQ(Invalidations() - before, s.repaints) << anim.GetPhase();
        CZQImage image = Paint();
        for (int i = 0; i < 5; ++i) {
            // Lit blocks get brighter to the right, from (27, 80, 25) for the first to (135, 168,
            // 125) for the fifth; a dark block has the gap's colour.
            COLORREF block = i < s.lit ? RGB(27 * (i + 1), 80 + 22 * i, 25 * (i + 1)) : gap;
            EXPECT_EQ(image.GetPixel(10 + 8 * i, 10), block) << i << " at " << anim.GetPhase();
            // The block's opposite corner, so both its width and its height of 5 are covered.
            EXPECT_EQ(image.GetPixel(10 + 8 * i + 4, 14), block) << i;
            if (i < 4) {
                EXPECT_EQ(image.GetPixel(10 + 8 * i + 5, 12), gap) << i;
            }
        }
        EXPECT_EQ(image.GetPixel(47, 10), COwner::kBackground); // the strip is cut at 37 pixels
    }
}

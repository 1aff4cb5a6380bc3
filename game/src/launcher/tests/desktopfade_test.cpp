/*
 * Checks the frames CDesktopFade makes as the desktop dissolves into a target picture: an overlay
 * fades in and partly out, a masked wipe uncovers the target, and a brief white flash ends it. The
 * fixture puts a known screen into a recording backend and registers small bitmaps, so Start finds
 * its input without a display. Tests start a fade, step it with Advance where time matters, then
 * look at the factors, the computed frame or the active and finished flags. The last test
 * recomputes the expected bytes itself from pseudo-random pictures. Frames hold B, G, R bytes with
 * the bottom row first.
 */
#include "launcher/desktopfade.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "skinfixture.h"

using namespace zqplatform;

namespace {

// Pictures of 4 x 3 pixels centred on a 10 x 8 screen: left 3, top 2.
struct FadeTest : testing::Test
{
    enum : uint32_t
    {
        kOverlay = 185,
        kOverlayMask = 190,
        kTarget = 186,
        kTargetMask = 188,
        kBlackMask = 191,
        kOdd = 192,
    };

    // Red encodes the column and green the row, so an expected colour can be read off the
    // coordinates: picture pixel (0, 0) lies at screen (3, 2), which is RGB(60, 40, 100). The
    // largest values are 180 and 140, so no channel overflows.
    void SetUp() override
    {
        CZQImage screen(10, 8);
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 10; ++x)
                screen.SetPixel(x, y, RGB(x * 20, y * 20, 100));
        }
        backend.SetScreen(screen);
        bitmaps.Add(kOverlay, CZQImage(4, 3, RGB(255, 0, 0)));
        // A mask pixel weighs as much as its largest channel, so this one counts as 255 / 255 = 1
        // whatever its other channels say.
        bitmaps.Add(kOverlayMask, CZQImage(4, 3, RGB(0, 255, 40)));
        bitmaps.Add(kBlackMask, CZQImage(4, 3, RGB(0, 0, 0)));
        CZQImage target(4, 3, RGB(30, 60, 90));
        target.SetPixel(3, 0, RGB(200, 201, 202)); // the top-right pixel: last in storage order
        bitmaps.Add(kTarget, target);
        // Mask: weight 0.2 on the left half, 0.9 on the right half.
        CZQImage mask(4, 3, RGB(51, 0, 0));
        mask.Fill(ZQRect{2, 0, 4, 3}, RGB(0, 0, 230));
        bitmaps.Add(kTargetMask, mask);
        // One column narrower than the other pictures, for the size mismatch that Start has to
        // refuse.
        bitmaps.Add(kOdd, CZQImage(3, 3, 0));
    }

    // The six durations put the phase ends at 0.45, 0.70, 0.80, 1.60, 1.601 and 1.602, and the
    // tests choose their times around these.
    bool StartLauncherTiming(uint32_t overlayMask = kOverlayMask)
    {
        return fade.Start(kOverlay, overlayMask, kTarget, kTargetMask, 0.45f, 0.25f, 0.1f, 0.8f, 0.001f, 0.001f);
    }

    // The frame's pixel at picture coordinates (x, y from the top) as B, G, R.
    const uint8_t* Pixel(int x, int y) { return fade.Output().data() + ((2 - y) * 4 + x) * 3; }

    CZQRecordingBackend backend;
    // Members are destroyed in reverse order, so the fade and the bitmaps go first, and the scope
    // goes before the backend it points to.
    CZQScopedUIBackend backendScope{&backend};
    skintest::CBitmapSet bitmaps;
    CDesktopFade fade;
};

// Takes the expected colour in the frame's byte order: blue, green, red. One step of difference is
// allowed because the frame is computed in floats and truncated to bytes.
void ExpectNear(const uint8_t* p, int b, int g, int r, const char* where)
{
    EXPECT_LE(std::abs(p[0] - b), 1) << where << " blue " << int(p[0]) << " want " << b;
    EXPECT_LE(std::abs(p[1] - g), 1) << where << " green " << int(p[1]) << " want " << g;
    EXPECT_LE(std::abs(p[2] - r), 1) << where << " red " << int(p[2]) << " want " << r;
}

} // namespace

TEST_F(FadeTest, FactorsOverThePhases)
{
    ASSERT_TRUE(StartLauncherTiming());
    EXPECT_EQ(fade.GetLeft(), 3);
    EXPECT_EQ(fade.GetTop(), 2);
    EXPECT_EQ(fade.GetWidth(), 4);
    EXPECT_EQ(fade.GetHeight(), 3);

    // A time and the factors expected there: o scales the overlay, m is how far the wipe has come,
    // b is the brightness added to the target.
    struct Case { float t, o, m, b; };
    const double t4 = 1.6, t5 = 1.601;
    // Worked from the phase ends: at 0.575 the second phase is half over, so o is halfway from 1
    // to 0.4, which is 0.7. At 1.0 a quarter of the wipe has passed, so m = sqrt(0.25) = 0.5 and o
    // = 0.4 * 0.75^0.25. At 1.6005 half the flash's rise has passed, giving b = 0.35 * 0.25.
    for (Case c : {Case{0, 0, 0, 0}, Case{0.225f, 0.5f, 0, 0}, Case{0.45f, 1, 0, 0}, Case{0.575f, 0.7f, 0, 0},
                   Case{0.75f, 0.4f, 0, 0}, Case{0.8f, 0.4f, 0, 0},
                   Case{1.0f, float(0.4 * std::pow(0.75, 0.25)), 0.5f, 0},
                   Case{1.4f, float(0.4 * std::pow(0.25, 0.25)), float(std::sqrt(0.75)), 0},
                   Case{1.6005f, 0, 1, float(0.35 * std::pow((1.6005 - t4) / 0.001, 2))},
                   Case{1.6012f, 0, 1, float(0.35 * std::pow(1 - (1.6012 - t5) / 0.001, 2))},
                   Case{1.7f, 0, 1, 0}}) {
        // Advance takes a step, not a point in time, so the difference is passed; the cases ascend
        // to keep each step from going backwards.
        fade.Advance(c.t - fade.GetElapsed());
        float o, m, b;
        fade.GetFactors(o, m, b);
        EXPECT_NEAR(o, c.o, 2e-3) << "t=" << c.t;
        EXPECT_NEAR(m, c.m, 2e-3) << "t=" << c.t;
        // The tolerance is wider here because the flash phases last 0.001: a rounding error in the
        // time grows a thousandfold when divided by that length.
        EXPECT_NEAR(b, c.b, 2e-2) << "t=" << c.t;
    }

    // Stopped, or with no first phase, nothing is overlaid or wiped.
    fade.Stop();
    float o, m, b;
    fade.GetFactors(o, m, b);
    EXPECT_EQ(o, 0);
    EXPECT_EQ(m, 1);
    EXPECT_EQ(b, 0);
    ASSERT_TRUE(fade.Start(kOverlay, kOverlayMask, kTarget, kTargetMask, 0, 0.25f, 0.1f, 0.8f, 0.001f, 0.001f));
    fade.GetFactors(o, m, b);
    EXPECT_EQ(m, 1);
}

TEST_F(FadeTest, FramesFromDesktopThroughWipeToTarget)
{
    ASSERT_TRUE(StartLauncherTiming());

    // t = 0: the desktop behind the rectangle, exactly.
    fade.ComputeFrame();
    CZQImage behind;
    backend.CaptureScreen(ZQRect::FromSize(3, 2, 4, 3), behind);
    EXPECT_EQ(fade.Output(), behind.ReadDib24());
    // The arguments are blue, green, red, so screen pixel (3, 2) reads 100, 40, 60.
    ExpectNear(Pixel(0, 0), 100, 40, 60, "t=0 top-left");

    // t = 0.8: no wipe yet, the overlay's red at 40 %; its mask weight is 1 (green 255).
    fade.Advance(0.8f);
    fade.ComputeFrame();
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 4; ++x)
            ExpectNear(Pixel(x, y), 100, (y + 2) * 20, std::min(255, (x + 3) * 20 + 102), "t=0.8");
    }

    // t = 1.0: m = 0.5. The lower 6 pixels in storage order still show the desktop and overlay.
    CDesktopFade wipe;
    // The black mask gives the overlay weight 0, so only the wipe is left to see.
    ASSERT_TRUE(wipe.Start(kOverlay, kBlackMask, kTarget, kTargetMask, 0.45f, 0.25f, 0.1f, 0.8f, 0.001f, 0.001f));
    wipe.Advance(1.0f);
    wipe.ComputeFrame();
    auto at = [&](int x, int y) { return wipe.Output().data() + ((2 - y) * 4 + x) * 3; };
    // With m = 0.5, (1 - 0.5) * 12 = 6 pixels are still untouched: the four of the bottom row and
    // the first two of the middle row. Pixel (1, 1) is the last of them and (2, 1) the first one
    // wiped, so the checks sit on both sides of the edge.
    ExpectNear(at(3, 2), 100, 80, 120, "bottom row");
    ExpectNear(at(1, 1), 100, 60, 80, "second row, sixth pixel");
    // Upper part: weight 0.9 > m keeps the desktop, weight 0.2 shows the target; both glow green.
    const int glow9 = int(0.9 * 0.5 * 1.5 * 255), glow2 = int(0.2 * 0.5 * 1.5 * 255);
    ExpectNear(at(2, 1), 100, 60 + glow9, 100, "second row, right");
    ExpectNear(at(3, 0), 100, 40 + glow9, 120, "top row, right");
    ExpectNear(at(0, 0), 90, 60 + glow2, 30, "top row, left");

    // After the end: the plain target, every pixel including the last one in storage order.
    fade.Advance(0.9f);
    fade.ComputeFrame();
    CZQImage target;
    ASSERT_TRUE(LoadBitmapResource(kTarget, target));
    EXPECT_EQ(fade.Output(), target.ReadDib24());
    ExpectNear(fade.Output().data() + fade.Output().size() - 3, 202, 201, 200, "last pixel");
}

TEST_F(FadeTest, RenderDrawsTheFrameAtTheOriginOnlyWhileActive)
{
    ASSERT_TRUE(StartLauncherTiming());
    CZQImage window(4, 3, RGB(1, 1, 1));
    CZQImageDC dc(window);
    fade.Render(dc);
    CZQImage behind;
    backend.CaptureScreen(ZQRect::FromSize(3, 2, 4, 3), behind);
    EXPECT_EQ(window.Pixels(), behind.Pixels());

    fade.Stop();
    EXPECT_FALSE(fade.IsActive());
    EXPECT_TRUE(fade.Output().empty());
    // Drops what the first Render recorded, so the empty list below speaks for the stopped fade
    // alone.
    dc.ClearOps();
    fade.Render(dc);
    EXPECT_TRUE(dc.Ops().empty());
}

TEST_F(FadeTest, FinishesOneCallAfterTheEnd)
{
    ASSERT_TRUE(StartLauncherTiming());
    EXPECT_FALSE(fade.IsFinished());
    fade.Advance(1.0f);
    EXPECT_FALSE(fade.IsFinished());
    // Asking changes the state: past the end the first IsFinished still answers false and later
    // calls answer true. An extra call anywhere in between would shift the result.
    fade.Advance(0.7f);
    EXPECT_FALSE(fade.IsFinished()); // the last frame still gets painted
    EXPECT_TRUE(fade.IsFinished());
    EXPECT_TRUE(fade.IsFinished());

    // Also when nothing asked before the end.
    CDesktopFade late;
    ASSERT_TRUE(late.Start(kOverlay, kOverlayMask, kTarget, kTargetMask, 0.45f, 0.25f, 0.1f, 0.8f, 0.001f, 0.001f));
    late.Advance(5);
    EXPECT_FALSE(late.IsFinished());
    EXPECT_TRUE(late.IsFinished());
}

TEST_F(FadeTest, StartFailsOnMissingOrMismatchedBitmaps)
{
    // No bitmap is registered under 999.
    EXPECT_FALSE(fade.Start(kOverlay, kOverlayMask, kTarget, 999, 0.45f, 0.25f, 0.1f, 0.8f, 0.001f, 0.001f));
    EXPECT_FALSE(fade.IsActive());
    EXPECT_FALSE(fade.Start(kOverlay, kOverlayMask, kOdd, kTargetMask, 0.45f, 0.25f, 0.1f, 0.8f, 0.001f, 0.001f));
    EXPECT_FALSE(fade.IsActive());
    // A failed start stops one that ran.
    ASSERT_TRUE(StartLauncherTiming());
    EXPECT_FALSE(fade.Start(999, kOverlayMask, kTarget, kTargetMask, 0.45f, 0.25f, 0.1f, 0.8f, 0.001f, 0.001f));
    EXPECT_FALSE(fade.IsActive());
}

TEST_F(FadeTest, RectangleLeavingTheScreenCapturesBlackThere)
{
    CZQImage small(3, 2, RGB(50, 60, 70));
    // The screen is replaced before Start, because Start places the picture by the screen's size.
    backend.SetScreen(small);
    // 4 x 3 pictures on a 3 x 2 screen: left = top = 0 (integer halves of -1), the rest off screen.
    ASSERT_TRUE(StartLauncherTiming());
    EXPECT_EQ(fade.GetLeft(), 0);
    EXPECT_EQ(fade.GetTop(), 0);
    fade.ComputeFrame();
    ExpectNear(Pixel(0, 0), 70, 60, 50, "on screen");
    ExpectNear(Pixel(3, 0), 0, 0, 0, "right of the screen");
    ExpectNear(Pixel(0, 2), 0, 0, 0, "below the screen");
}

// Every pixel of random pictures over the phases against the formula written out pixel by pixel.
TEST(FadeFormulaTest, EveryPixelFollowsTheFormula)
{
    CZQRecordingBackend backend;
    CZQScopedUIBackend backendScope{&backend};
    skintest::CBitmapSet bitmaps;
    // A row of 24 bytes is a multiple of 4 and needs no DIB padding, so pixel i starts at byte i *
    // 3.
    const int w = 8, h = 5; // rows of 24 bytes
    // The fixed seed yields the same pictures on each run, so a failure can be repeated.
    uint32_t seed = 12345;
    auto next = [&] { return (seed = seed * 1103515245u + 12345u) >> 16 & 0xFF; };
    auto random = [&](int width, int height) {
        CZQImage image(width, height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                image.SetPixel(x, y, RGB(next(), next(), next()));
        return image;
    };
    CZQImage screen = random(12, 9), overlay = random(w, h), overlayMask = random(w, h), target = random(w, h),
             targetMask = random(w, h);
    backend.SetScreen(screen);
    bitmaps.Add(1, overlay);
    bitmaps.Add(2, overlayMask);
    bitmaps.Add(3, target);
    bitmaps.Add(4, targetMask);
    CDesktopFade fade;
    ASSERT_TRUE(fade.Start(1, 2, 3, 4, 0.45f, 0.25f, 0.1f, 0.8f, 0.001f, 0.001f));

    auto channel = [](COLORREF c, int ch) { return (ch == 0 ? GetBValue(c) : ch == 1 ? GetGValue(c) : GetRValue(c)) / 255.0f; };
    auto weight = [](COLORREF c) { return std::max({GetRValue(c), GetGValue(c), GetBValue(c)}) / 255.0f; };
    for (float t : {0.0f, 0.2f, 0.5f, 0.79f, 0.8f, 0.81f, 1.0f, 1.3f, 1.599f, 1.6005f, 1.6015f, 2.0f}) {
        fade.Advance(t - fade.GetElapsed());
        fade.ComputeFrame();
        float o, m, b;
        fade.GetFactors(o, m, b);
        const int count = w * h;
        // The small-m case keeps the whole picture unwiped when the wipe has barely begun: m =
        // 0.002 would otherwise give int(0.998 * 40) = 39 and wipe the last pixel. At m = 0.5 the
        // count is 20, and at m = 1 it is 0.
        const int lower = m < 0.0025f ? count : static_cast<int>((1 - m) * static_cast<float>(count));
        for (int i = 0; i < count; ++i) {
            int x = i % w, y = h - 1 - i / w; // storage order: bottom row first
            COLORREF d = screen.GetPixel(fade.GetLeft() + x, fade.GetTop() + y);
            COLORREF ov = overlay.GetPixel(x, y), tg = target.GetPixel(x, y);
            float ow = weight(overlayMask.GetPixel(x, y)), tw = weight(targetMask.GetPixel(x, y));
            for (int ch = 0; ch < 3; ++ch) {
                float base;
                if (i < lower)
                    base = channel(d, ch);
                else if (m >= 1)
                    base = std::min(b + channel(tg, ch), 1.0f);
                else
                    base = (tw > m ? channel(d, ch) : channel(tg, ch)) + (ch == 1 ? tw * ((1 - m) * 1.5f) : 0.0f);
                float k = o * ow;
                // Compared without tolerance, so a change in the order of the float operations,
                // the cap at 1 or the truncation can fail this even when the picture looks the
                // same.
                auto want = static_cast<uint8_t>(std::min(base + k * channel(ov, ch), 1.0f) * 255.0f);
                ASSERT_EQ(fade.Output()[i * 3 + ch], want) << "t=" << t << " pixel " << i << " channel " << ch;
            }
        }
    }
}

/*
 * Checks the window layer through a recording backend, along with text wrapping, the BMP code and
 * the sound log. Tests dispatch input to a frame in the frame's own coordinates; the frame hands
 * it to a child, to the capturing child or to itself, and the probe classes write what they
 * receive into string logs. Painting goes into an in-memory image whose pixels are read back. What
 * a frame asks of the platform, such as capture, moves and repaint areas, is read from the record
 * that HostOf returns for it.
 */
#include "platform/ui/wnd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/ui/resources.h"
#include "platform/ui/sound.h"

using namespace zqplatform;

namespace {

// A child that logs its input and paints a solid block.
class CProbe : public CZQWnd
{
public:
    explicit CProbe(COLORREF colour) : m_Colour(colour) {}
    // Fills well past the child's edges on purpose, so that only the clipping done by the caller
    // keeps the colour inside its rectangle.
    void OnPaint(CZQDC& dc) override { dc.FillSolidRect(ZQRect{-5, -5, 100, 100}, m_Colour); }
    void OnMouseMove(ZQPoint p) override { Log("move", p); }
    void OnLButtonDown(ZQPoint p) override { Log("down", p); }
    void OnLButtonUp(ZQPoint p) override { Log("up", p); }
    void OnChar(unsigned code) override { m_Log.push_back("char " + std::to_string(code)); }
    // Points are logged as received, in the child's own coordinates, which lets a test check the
    // translation from the frame.
    void Log(const char* what, ZQPoint p)
    {
        m_Log.push_back(std::string(what) + " " + std::to_string(p.x) + "," + std::to_string(p.y));
    }
    COLORREF m_Colour;
    std::vector<std::string> m_Log;
};

// Logs input that ends at the frame itself, so a test can tell it from input a child took. Its
// background colour differs from those of the probes.
class CProbeFrame : public CZQFrameWnd
{
public:
    void OnEraseBkgnd(CZQDC& dc) override { dc.FillSolidRect(GetClientRect(), RGB(1, 2, 3)); }
    void OnLButtonDown(ZQPoint p) override { m_Log.push_back("frame down " + std::to_string(p.x) + "," + std::to_string(p.y)); }
    void OnChar(unsigned code) override { m_Log.push_back("frame char " + std::to_string(code)); }
    std::vector<std::string> m_Log;
};

struct Fixture : testing::Test
{
    // The scope keeps the address of the backend, so the backend must come first and be destroyed
    // last.
    CZQRecordingBackend backend;
    CZQScopedUIBackend scope{&backend};
};

} // namespace

using WndTest = Fixture;

TEST_F(WndTest, ChildrenPaintOverBackgroundClippedInZOrder)
{
    CProbeFrame frame;
    ASSERT_TRUE(frame.Create("T", ZQRect::FromSize(100, 50, 40, 30)));
    // The first child covers pixels 5 to 14 and the second 10 to 19, so (12,12) lies in both and
    // shows which is on top. Right and bottom edges are exclusive: (19,19) is still green, (20,20)
    // is background.
    CProbe low(RGB(255, 0, 0)), high(RGB(0, 255, 0)), hidden(RGB(0, 0, 255));
    ASSERT_TRUE(low.CreateChild(&frame, ZQRect::FromSize(5, 5, 10, 10), ""));
    ASSERT_TRUE(high.CreateChild(&frame, ZQRect::FromSize(10, 10, 10, 10), ""));
    ASSERT_TRUE(hidden.CreateChild(&frame, ZQRect::FromSize(0, 0, 40, 30), ""));
    // Created last and as large as the frame, it would cover everything if hidden windows were
    // painted.
    hidden.ShowWindow(ZQ_SW_HIDE);

    CZQImage image(40, 30);
    CZQImageDC dc(image);
    frame.Paint(dc);
    EXPECT_EQ(image.GetPixel(0, 0), RGB(1, 2, 3));
    EXPECT_EQ(image.GetPixel(4, 4), RGB(1, 2, 3)); // the child's fill is cut at its rectangle
    EXPECT_EQ(image.GetPixel(5, 5), RGB(255, 0, 0));
    EXPECT_EQ(image.GetPixel(12, 12), RGB(0, 255, 0));
    EXPECT_EQ(image.GetPixel(19, 19), RGB(0, 255, 0));
    EXPECT_EQ(image.GetPixel(20, 20), RGB(1, 2, 3));

    low.BringWindowToTop();
    frame.Paint(dc);
    EXPECT_EQ(image.GetPixel(12, 12), RGB(255, 0, 0));
}

TEST_F(WndTest, MouseGoesToTopChildOrCaptureAndDisabledChildPassesToParent)
{
    CProbeFrame frame;
    ASSERT_TRUE(frame.Create("T", ZQRect::FromSize(0, 0, 100, 100)));
    CProbe a(0), b(0);
    ASSERT_TRUE(a.CreateChild(&frame, ZQRect::FromSize(10, 10, 20, 20), ""));
    ASSERT_TRUE(b.CreateChild(&frame, ZQRect::FromSize(20, 20, 20, 20), ""));

    // Both children contain (25,25); the later one is on top and gets 25 - 20 = 5 on each axis.
    // Only the first contains (11,12), which becomes (1,2).
    frame.DispatchMouse(EZQMouse::LButtonDown, {25, 25});
    frame.DispatchMouse(EZQMouse::LButtonDown, {11, 12});
    EXPECT_EQ(b.m_Log, (std::vector<std::string>{"down 5,5"}));
    EXPECT_EQ(a.m_Log, (std::vector<std::string>{"down 1,2"}));

    b.EnableWindow(false);
    // Only the disabled child lies under this point, so the frame gets the click in its own
    // coordinates.
    frame.DispatchMouse(EZQMouse::LButtonDown, {35, 35});
    EXPECT_EQ(frame.m_Log, (std::vector<std::string>{"frame down 35,35"}));
    EXPECT_EQ(b.m_Log.size(), 1u);

    // With the capture, input outside goes to the capturing child in its coordinates.
    a.SetCapture();
    EXPECT_TRUE(backend.HostOf(frame)->m_captured);
    // Translated without clamping: 90 - 10 = 80 and 5 - 10 = -5, so a capturing child must expect
    // points outside its rectangle, negative ones included.
    frame.DispatchMouse(EZQMouse::Move, {90, 5});
    frame.DispatchMouse(EZQMouse::LButtonUp, {90, 5});
    EXPECT_EQ(a.m_Log.back(), "up 80,-5");
    a.ReleaseCapture();
    EXPECT_FALSE(backend.HostOf(frame)->m_captured);

    // A destroyed child drops the capture.
    a.SetCapture();
    a.DestroyWindow();
    EXPECT_EQ(frame.GetCaptureWnd(), nullptr);
    // This point was inside the destroyed child; with neither child nor capture left there, it
    // reaches the frame.
    frame.DispatchMouse(EZQMouse::LButtonDown, {15, 15});
    EXPECT_EQ(frame.m_Log.back(), "frame down 15,15");
}

TEST_F(WndTest, KeysGoToVisibleFocusElseFrame)
{
    CProbeFrame frame;
    ASSERT_TRUE(frame.Create("T", ZQRect::FromSize(0, 0, 100, 100)));
    frame.ShowWindow(ZQ_SW_SHOW);
    CProbe a(0);
    ASSERT_TRUE(a.CreateChild(&frame, ZQRect::FromSize(10, 10, 20, 20), ""));
    frame.DispatchChar(ZQ_VK_RETURN);
    a.SetFocus();
    frame.DispatchChar(ZQ_VK_PASTE);
    // The focus is not moved by hand: hiding the focused child is enough to send the next key to
    // the frame.
    a.ShowWindow(ZQ_SW_HIDE);
    frame.DispatchChar(ZQ_VK_ESCAPE);
    EXPECT_EQ(frame.m_Log, (std::vector<std::string>{"frame char 13", "frame char 27"}));
    EXPECT_EQ(a.m_Log, (std::vector<std::string>{"char 22"}));
}

TEST_F(WndTest, FrameHostCallsAreRecorded)
{
    CProbeFrame frame;
    ASSERT_TRUE(frame.Create("Title", ZQRect::FromSize(262, 174, 500, 420)));
    frame.SetForegroundWindow();
    frame.SetIcon(131);
    frame.ShowWindow(ZQ_SW_SHOW);
    frame.ShowWindow(ZQ_SW_MINIMIZE);
    EXPECT_TRUE(frame.IsIconic());
    // Fetched while the window exists, because the last check reads the log after DestroyWindow.
    auto host = backend.HostOf(frame);
    ASSERT_TRUE(host);
    // Create alone accounts for the first two entries; the rest follow in call order, with
    // ShowWindow logged by the number of its command.
    EXPECT_EQ(host->m_calls, (std::vector<std::string>{"title Title", "move 262,174,500,420", "foreground", "icon 131",
                                                        "show 5", "show 6"}));
    frame.DestroyWindow();
    EXPECT_EQ(host->m_calls.back(), "destroy");
}

TEST(ImageTest, BmpRoundTripAndPaddedRowsAndRefusals)
{
    // 3 x 2: rows carry a 3-byte pad in the file.
    CZQImage image(3, 2);
    // Two opposite corners with three different channel values each, so swapped rows, columns or
    // channels would show up.
    image.SetPixel(0, 0, RGB(10, 20, 30));
    image.SetPixel(2, 1, RGB(200, 100, 50));
    std::vector<uint8_t> bmp = image.EncodeBmp();
    // The headers take 54 bytes. A row is 3 x 3 = 9 bytes, padded to a multiple of four, which
    // gives 12.
    EXPECT_EQ(bmp.size(), 54u + 12u * 2);
    CZQImage back;
    ASSERT_TRUE(back.DecodeBmp(bmp.data(), bmp.size()));
    EXPECT_EQ(back.Pixels(), image.Pixels());
    // The bottom row comes first in a DIB.
    std::vector<uint8_t> dib = image.ReadDib24();
    // Bytes 6 to 8 are the third pixel of the bottom row in blue, green, red order: 50, 100, 200.
    // Byte 12 starts the top row with the blue 30 of pixel (0,0).
    EXPECT_EQ(dib[6], 50);
    EXPECT_EQ(dib[8], 200);
    EXPECT_EQ(dib[12], 30);

    // Cut to nothing, inside the headers, one byte short of the full headers, and one byte short
    // of the pixels.
    for (size_t cut : {size_t(0), size_t(10), size_t(53), bmp.size() - 1})
        EXPECT_FALSE(back.DecodeBmp(bmp.data(), cut)) << cut;
    std::vector<uint8_t> huge = bmp;
    // Bytes 18 to 21 hold the width, low byte first, here 0x7FFFFFFF. Three bytes a pixel at that
    // width no longer fit in 32 bits, so the size check must not wrap around and accept it.
    huge[18] = 0xFF, huge[19] = 0xFF, huge[20] = 0xFF, huge[21] = 0x7F;
    EXPECT_FALSE(back.DecodeBmp(huge.data(), huge.size()));
}

TEST(SoundTest, SoundsAreLoggedWithClockTimeOnlyWhenTheResourceExists)
{
    // Being static, the array can be named in the lambda without a capture, and it stays alive for
    // the data pointing at it.
    static const uint8_t wave[4] = {'R', 'I', 'F', 'F'};
    CZQScopedResourceProvider resources([](EZQResourceKind kind, uint32_t id) {
        return kind == EZQResourceKind::Wave && id == 243 ? ZQResourceData{wave, sizeof(wave)} : ZQResourceData{};
    });
    CZQManualClock clock(5000);
    CZQScopedClock clockScope(&clock);
    // The log is shared by the whole process, so entries from earlier tests would upset the count
    // below.
    ClearPlayedSounds();
    EXPECT_TRUE(PlaySoundResource(243));
    clock.Advance(250);
    // No resource has this id, so the call fails and leaves no entry: three calls, two sounds
    // logged.
    EXPECT_FALSE(PlaySoundResource(185));
    EXPECT_TRUE(PlaySoundResource(243));
    auto played = GetPlayedSounds();
    ASSERT_EQ(played.size(), 2u);
    EXPECT_EQ(played[0].m_tickMs, 5000u);
    EXPECT_EQ(played[1].m_tickMs, 5250u);
}

TEST_F(WndTest, MoveDragFollowsTheCursorUntilRelease)
{
    class CDragFrame : public CZQFrameWnd
    {
    public:
        void OnLButtonDown(ZQPoint) override { BeginMoveDrag(); }
    } frame;
    ASSERT_TRUE(frame.Create("D", ZQRect::FromSize(100, 100, 50, 40)));
    // The drag starts with the cursor at (110,110) in screen coordinates, and later positions are
    // measured from there.
    backend.SetCursorPos({110, 110});
    frame.DispatchMouse(EZQMouse::LButtonDown, {10, 10});
    EXPECT_TRUE(frame.IsMoveDragging());
    EXPECT_TRUE(backend.HostOf(frame)->m_captured);
    backend.SetCursorPos({130, 90});
    frame.DispatchMouse(EZQMouse::Move, {30, -10});
    // The cursor went from (110,110) to (130,90), so the origin moves by +20 and -20, from
    // (100,100) to (120,80). The window and its host must agree.
    EXPECT_EQ(frame.GetWindowRect(), ZQRect::FromSize(120, 80, 50, 40));
    EXPECT_EQ(backend.HostOf(frame)->m_rect, ZQRect::FromSize(120, 80, 50, 40));
    // The cursor has moved again, but no move is dispatched before the release, which ends the
    // drag without applying the new position.
    backend.SetCursorPos({90, 95});
    frame.DispatchMouse(EZQMouse::LButtonUp, {10, 15});
    EXPECT_FALSE(frame.IsMoveDragging());
    EXPECT_FALSE(backend.HostOf(frame)->m_captured);
    // After the release the window stays where the last move put it.
    backend.SetCursorPos({0, 0});
    frame.DispatchMouse(EZQMouse::Move, {0, 0});
    EXPECT_EQ(frame.GetWindowRect(), ZQRect::FromSize(120, 80, 50, 40));
}

TEST_F(WndTest, WrappedTextBreaksAtSpacesNewlinesAndCutsLongWords)
{
    // The recording backend measures 8 pixels a character at height 16: 5 characters fit in 40.
    const ZQFont font{"Lucida Sans Unicode", 16, 400};
    struct SCase
    {
        const char* m_text;
        int m_width;
        std::vector<std::string> m_lines;
    };
    // "aa bb" is 5 x 8 = 40 wide and just fits in 40, so only "cc" wraps. Spaces at a break are
    // dropped, empty text still gives one line, and a width below one character still takes one
    // per line, so wrapping cannot stall. In the last case the two-character word is 48 wide: it
    // leaves the "x" line first and is then cut, although its first character would have fitted
    // beside the "x".
    for (const SCase& c : std::vector<SCase>{
             {"aa bb cc", 40, {"aa bb", "cc"}},
             {"aa bb cc", 64, {"aa bb cc"}},
             {"abcdefghijkl", 40, {"abcde", "fghij", "kl"}},
             {"a\n\nb", 40, {"a", "", "b"}},
             {"aa   bb", 24, {"aa", "bb"}},
             {"", 40, {""}},
             {"abc", 1, {"a", "b", "c"}},
             {"one\r\ntwo", 40, {"one", "two"}},
             // A long word is cut between characters, never inside one (the backend measures bytes:
             // each two-byte character is 16 wide), and a character wider than the line stands alone.
             {"\xC3\xA9\xC3\xA9\xC3\xA9", 24, {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"}},
             {"a\xC3\xA9" "b", 16, {"a", "\xC3\xA9", "b"}},
             {"\xC3\xA9", 8, {"\xC3\xA9"}},
             {"x \xE2\x82\xAC\xE2\x82\xAC", 40, {"x", "\xE2\x82\xAC", "\xE2\x82\xAC"}},
         }) {
        ZQTextLines lines = WrapText(c.m_text, font, c.m_width);
        EXPECT_EQ(lines.m_lines, c.m_lines) << c.m_text << " at " << c.m_width;
        EXPECT_EQ(lines.m_lineHeight, 16);
        EXPECT_EQ(lines.Height(), 16 * lines.Count());
    }

    // Drawn from a given line, one line height apart, stopping at the rectangle's bottom.
    ZQTextLines lines = WrapText("l0 l1 l2 l3 l4", font, 16);
    ASSERT_EQ(lines.Count(), 5);
    CZQImage picture(100, 100);
    CZQImageDC dc(picture);
    dc.DrawTextLines(lines, 2, ZQRect{10, 10, 60, 10 + 2 * 16 + 4}, RGB(1, 1, 1), font);
    std::vector<CZQImageDC::SOp> ops = dc.TextOps();
    ASSERT_EQ(ops.size(), 3u);
    EXPECT_EQ(ops[0].m_text, "l2");
    EXPECT_EQ(ops[0].m_rect.top, 10);
    EXPECT_EQ(ops[1].m_rect.top, 26);
    EXPECT_EQ(ops[2].m_text, "l4");
    EXPECT_EQ(ops[2].m_clip.bottom, 10 + 36);
}

// Control bytes (C0, DEL, and the C1 controls as UTF-8's two bytes) show as one space each; line
// feeds stay only when asked; every other character, broken UTF-8 included, passes as it is.
TEST_F(WndTest, ShownTextBlanksControlCharactersAndKeepsLineFeedsOnlyWhenAsked)
{
    struct SCase
    {
        std::string m_text;
        std::string m_kept;   // keepLineFeeds true
        std::string m_joined; // keepLineFeeds false
    };
    // A carriage return turns into a space even when line feeds are kept, so "\r\n" gives a space
    // and a feed, or two spaces when joined. The pair C2 9F is the last C1 control and is blanked,
    // while C2 A0 right after it passes. A C2 at the very end has no second byte and stays.
    for (const SCase& c : std::vector<SCase>{
             {"a\nb", "a\nb", "a b"},
             {"a\r\nb", "a \nb", "a  b"},
             {"\x01\t\x1F\x7F", "    ", "    "},
             {"x\xC2\x85y\xC2\x9F", "x y ", "x y "},
             {"\xC2\xA0\xC3\xA9\xE2\x82\xAC", "\xC2\xA0\xC3\xA9\xE2\x82\xAC", "\xC2\xA0\xC3\xA9\xE2\x82\xAC"},
             {"end\xC2", "end\xC2", "end\xC2"},
             {"", "", ""},
         }) {
        EXPECT_EQ(ShownText(c.m_text, true), c.m_kept) << c.m_text;
        EXPECT_EQ(ShownText(c.m_text, false), c.m_joined) << c.m_text;
    }
}

TEST_F(WndTest, InvalidationCoversOnlyTheWindowsThatChanged)
{
    CProbeFrame frame;
    ASSERT_TRUE(frame.Create("T", ZQRect::FromSize(100, 50, 200, 100)));
    CProbe panel(RGB(1, 1, 1)), inner(RGB(2, 2, 2));
    ASSERT_TRUE(panel.CreateChild(&frame, ZQRect::FromSize(10, 20, 50, 40), ""));
    ASSERT_TRUE(inner.CreateChild(&panel, ZQRect::FromSize(30, 30, 40, 40), ""));
    auto host = backend.HostOf(frame);
    // Clears the recorded area before each change so that results don't add up. The windows
    // themselves keep their changes, so the order of the checks below matters.
    auto dirtyAfter = [&](auto change) {
        host->m_dirty = ZQRect{};
        change();
        return host->m_dirty;
    };
    // (what changes, the frame's area it asks to repaint)
    EXPECT_EQ(dirtyAfter([&] { panel.Invalidate(); }), ZQRect::FromSize(10, 20, 50, 40));
    // A child sticking out of its parent repaints only what shows.
    EXPECT_EQ(dirtyAfter([&] { inner.Invalidate(false); }), (ZQRect{40, 50, 60, 60}));
    // The rectangle is given in the panel's coordinates and shifted by the panel's origin (10,20)
    // into the frame's.
    EXPECT_EQ(dirtyAfter([&] { panel.Invalidate(ZQRect{5, 5, 8, 9}); }), (ZQRect{15, 25, 18, 29}));
    // One rectangle covers both the place left, 10 to 60 across, and the new one, 100 to 150.
    EXPECT_EQ(dirtyAfter([&] { panel.MoveWindow(ZQRect::FromSize(100, 20, 50, 40)); }), (ZQRect{10, 20, 150, 60}));
    // Reported from (0,0), not from the frame's screen position (100,50).
    EXPECT_EQ(dirtyAfter([&] { frame.Invalidate(); }), (ZQRect{0, 0, 200, 100}));
    // The panel now starts at (100,20), which puts this child at (130,50); the panel's edge at
    // (150,60) cuts the area it leaves behind.
    EXPECT_EQ(dirtyAfter([&] { inner.DestroyWindow(); }), (ZQRect{130, 50, 150, 60}));

    // A paint clipped to the dirty area draws nothing outside it.
    CZQImage picture(200, 100, RGB(9, 9, 9));
    CZQImageDC dc(picture);
    // The panel covers 100 to 149 across, so the clip runs through it: column 104 takes its
    // colour, while 105 keeps the picture's initial one. Column 50 shows the erased background, as
    // the panel has moved away.
    dc.SetClip(ZQRect{0, 0, 105, 100});
    frame.Paint(dc);
    EXPECT_EQ(picture.GetPixel(104, 30), RGB(1, 1, 1));
    EXPECT_EQ(picture.GetPixel(105, 30), RGB(9, 9, 9));
    EXPECT_EQ(picture.GetPixel(50, 30), RGB(1, 2, 3));
}

// The main window's status label in a real window under a private X server, measured with the face
// the program draws with: every text it can be given is read in full on its two lines, clear of the
// activity indicator and the progress bars. The worst is kept as a screenshot
// (<build>/artefacts/ui/status_label_worst.png).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "launcher/launcherresources.h"
#include "launcher/skincontrols.h"
#include "launcher/statustext.h"
#include "platform/ui/resources.h"
#include "platform/ui/testing/xsession.h"
#include "platform/ui/uibackend.h"
#include "platform/ui/wx/wxui.h"
#include "statustexts_testutil.h"

using namespace zqplatform;
using zquitest::CXSession;
using zquitest::WaitFor;

namespace {

class CWindow : public CZQFrameWnd, public CSkinOwner
{
public:
    CZQWnd* GetSkinWindow() override { return this; }
    void OnEvent(int, bool) override {}
    void ShowButtonHelp(int) override {}
    void PlayInterfaceSound(int) override {}
    void OnEraseBkgnd(CZQDC& dc) override
    {
        dc.BitBlt(0, 0, m_Background.Width(), m_Background.Height(), m_Background, 0, 0);
    }

    CZQImage m_Background;
};

struct StatusLabelWindowTest : testing::Test
{
    void SetUp() override
    {
        static bool s_Used = false;
        if (s_Used)
            GTEST_SKIP() << "the toolkit starts once a process: run one window test a process (as CTest does)";
        s_Used = true;
        std::string why = session.Start();
        if (why == "Xvfb is not installed")
            GTEST_SKIP() << why;
        ASSERT_EQ(why, "");
        InstallLauncherResources();
        ASSERT_TRUE(InstallWxUI());
    }
    void TearDown() override
    {
        if (IsGuiThreadRunning())
            CallOnGuiThread([&] {
                for (CZQWnd* controlP : std::vector<CZQWnd*>{&label, &upper, &lower, &anim})
                    controlP->DestroyWindow();
                window.DestroyWindow();
            });
        UninstallWxUI();
        StopGuiThread();
        session.Stop();
    }

    CXSession session;
    CWindow window;
    CBMP_Static label;
    CProgress_Bar upper, lower;
    CAnim_Bar anim;
};

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (true) {
        size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            return lines;
        start = end + 1;
    }
}

} // namespace

TEST_F(StatusLabelWindowTest, EveryTextIsReadInFullOnTwoLinesClearOfTheBars)
{
    const ZQRect where = ZQRect::FromSize(40, 30, 500, 420);
    ASSERT_TRUE(LoadBitmapResource(186, window.m_Background));
    bool created = false;
    CallOnGuiThread([&] {
        // As the main window makes them, in its order.
        created = window.Create("Quellmark", where) &&
                  label.Create(0, 225, 9, 307, &window, RGB(96, 221, 96), 15, false, 303) &&
                  lower.Create(75, 360, 238, 9, &window, 220, 219) && upper.Create(75, 344, 238, 9, &window, 222, 221) &&
                  anim.Create(274, 309, &window);
        if (!created)
            return;
        upper.SetFraction(0.4f);
        lower.SetFraction(0.7f);
        anim.Update(1.9f);
        window.ShowWindow(ZQ_SW_SHOW);
    });
    ASSERT_TRUE(created);

    const SStatusBox box = MainWindowStatusBox();
    int checked = 0, smallest = kStatusFontHeight, headingDropped = 0;
    size_t worstChars = 0;
    statustest::SCase worst;
    for (const statustest::SCase& c : statustest::AllStatusTexts()) {
        SCOPED_TRACE(c.m_heading + " | " + c.m_message);
        SStatusLayout layout;
        ZQRect labelRect;
        CallOnGuiThread([&] {
            layout = SetStatusLabelText(label, c.m_headed, c.m_heading, c.m_message);
            labelRect = label.GetWindowRect();
        });
        ++checked;
        // Two lines at most, each within its room, in a face no smaller than the smallest.
        ASSERT_LE(layout.m_lines, 2);
        ASSERT_GE(layout.m_fontHeight, kStatusSmallestFontHeight);
        ZQFont font{CBMP_Static::kFontFace, layout.m_fontHeight, 400};
        std::vector<std::string> lines = Lines(layout.m_text);
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_LE(GetUIBackend().MeasureText(font, lines[i]).cx, i == 0 ? box.m_firstWidth : box.m_width) << lines[i];
        // The label, as tall as its text, ends above the apply bar.
        EXPECT_LE(labelRect.bottom, 344);
        EXPECT_TRUE(labelRect.Intersect(ZQRect::FromSize(75, 344, 238, 9)).IsEmpty());
        // The message is there word for word; only a file name of any length may be shortened.
        if (!c.m_unbounded) {
            EXPECT_FALSE(layout.m_shortened);
            EXPECT_EQ(statustest::Words(layout.m_text),
                      statustest::Words(layout.m_headingDropped ? c.m_message : c.m_heading + " " + c.m_message));
        }
        // The patch pass's ordinary lines keep an ordinary status line at the full face.
        if (c.m_message.rfind(LoadLauncherString(192), 0) == 0 && c.m_heading.size() < 40) {
            EXPECT_FALSE(layout.m_headingDropped);
            EXPECT_EQ(layout.m_fontHeight, kStatusFontHeight);
        }
        headingDropped += layout.m_headingDropped;
        smallest = std::min(smallest, layout.m_fontHeight);
        size_t chars = c.m_heading.size() + c.m_message.size();
        if (!c.m_unbounded && (layout.m_fontHeight < kStatusFontHeight || layout.m_headingDropped) && chars > worstChars) {
            worstChars = chars;
            worst = c;
        }
    }
    std::printf("%d texts: smallest face %d, status line given way %d times\n", checked, smallest, headingDropped);
    EXPECT_GT(checked, 150);

    // The worst one as the player sees it.
    ASSERT_FALSE(worst.m_message.empty());
    CallOnGuiThread([&] { SetStatusLabelText(label, worst.m_headed, worst.m_heading, worst.m_message); });
    CZQImage shot;
    ASSERT_TRUE(WaitFor([&] {
        CaptureRootWindow(ZQRect::FromSize(where.left, where.top + 300, 320, 75), shot);
        int green = 0;
        for (int y = 0; y < shot.Height(); ++y)
            for (int x = 0; x < shot.Width(); ++x)
                green += shot.GetPixel(x, y) == RGB(96, 221, 96);
        return green > 40;
    }));
    CZQImage screen;
    EXPECT_TRUE(session.Screenshot("status_label_worst", screen));
    std::printf("worst: %s | %s\n", worst.m_heading.c_str(), worst.m_message.c_str());
}

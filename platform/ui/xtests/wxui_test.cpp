#include "platform/ui/wx/wxui.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include "platform/messagebox/messagebox.h"
#include "platform/ui/dialog.h"
#include "platform/ui/resources.h"
#include "platform/ui/testing/xsession.h"
#include "platform/ui/wnd.h"

using namespace zqplatform;
using zquitest::CXSession;
using zquitest::WaitFor;

namespace {

class CProbe : public CZQWnd
{
public:
    void OnPaint(CZQDC& dc) override
    {
        dc.FillSolidRect(GetClientRect(), RGB(200, 40, 40));
        // A label: shadow first, then the text, cut 30 pixels in.
        ZQFont font{"Lucida Sans Unicode", 16, 400};
        dc.DrawText("WWWWWWWW", ZQRect{6, 6, 30, 30}, RGB(0, 0, 0), font);
        dc.DrawText("WWWWWWWW", ZQRect{4, 4, 30, 30}, RGB(255, 255, 255), font);
    }
    void OnLButtonDown(ZQPoint p) override { m_Downs.push_back(p); }
    void OnLButtonUp(ZQPoint p) override { m_Ups.push_back(p); }
    std::vector<ZQPoint> m_Downs, m_Ups;
};

class CFrame : public CZQFrameWnd
{
public:
    void OnEraseBkgnd(CZQDC& dc) override
    {
        CZQImage gradient(200, 120);
        for (int y = 0; y < 120; ++y)
            for (int x = 0; x < 200; ++x)
                gradient.SetPixel(x, y, RGB(x, y * 2, 60));
        dc.BitBlt(0, 0, 200, 120, gradient, 0, 0);
    }
    void OnChar(unsigned code) override { m_Chars.push_back(code); }
    void OnKeyDown(unsigned code) override { m_Keys.push_back(code); }
    std::vector<unsigned> m_Chars, m_Keys;
};

struct WxUITest : testing::Test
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
        ASSERT_TRUE(InstallWxUI());
    }
    void TearDown() override
    {
        UninstallWxUI();
        StopGuiThread();
        session.Stop();
    }

    // Runs on the GUI thread and returns its result.
    template <class F>
    auto Gui(F f)
    {
        decltype(f()) result{};
        EXPECT_TRUE(CallOnGuiThread([&] { result = f(); }));
        return result;
    }

    COLORREF ScreenPixel(int x, int y)
    {
        CZQImage one;
        CaptureRootWindow(ZQRect::FromSize(x, y, 1, 1), one);
        return one.GetPixel(0, 0);
    }

    CXSession session;
};

} // namespace

TEST_F(WxUITest, CallsRunOnTheGuiThreadAndIdleNeverNests)
{
    EXPECT_FALSE(IsGuiThread());
    bool nestedAtOnce = false;
    EXPECT_TRUE(Gui([&] {
        bool inner = false;
        CallOnGuiThread([&] { inner = IsGuiThread(); });
        nestedAtOnce = inner;
        return IsGuiThread();
    }));
    EXPECT_TRUE(nestedAtOnce);

    // The third idle call opens a modal box; idle time inside its loop must not start another call.
    std::atomic<int> calls{0}, depth{0}, deepest{0}, answer{0};
    SetGuiIdleHandler([&] {
        int d = ++depth;
        deepest = std::max(deepest.load(), d);
        if (++calls == 3)
            answer = MessageBox("Shown from a frame", "Nesting", ZQ_MB_YESNO | ZQ_MB_DEFBUTTON2);
        --depth;
        return calls < 10;
    });
    ASSERT_TRUE(session.XDoTool("search --sync --name Nesting"));
    ASSERT_TRUE(session.XDoTool("search --sync --name Nesting windowactivate --sync"));
    ASSERT_TRUE(session.XDoTool("key Return"));
    ASSERT_TRUE(WaitFor([&] { return answer != 0 && calls >= 10; })) << answer << " " << calls;
    EXPECT_EQ(answer, ZQ_IDNO);
    EXPECT_EQ(deepest, 1);
    SetGuiIdleHandler(nullptr);

    // A posted call that opens a modal box does not hold up the calls posted after it.
    std::atomic<int> boxAnswer{0};
    ASSERT_TRUE(PostToGuiThread([&] { boxAnswer = MessageBox("Posted box", "Held", ZQ_MB_OK); }));
    ASSERT_TRUE(session.XDoTool("search --sync --name Held"));
    std::atomic<bool> ran{false};
    EXPECT_TRUE(CallOnGuiThread([&] { ran = true; }));
    EXPECT_TRUE(ran);
    ASSERT_TRUE(session.XDoTool("search --sync --name Held windowactivate --sync"));
    ASSERT_TRUE(session.XDoTool("key Return"));
    EXPECT_TRUE(WaitFor([&] { return boxAnswer == ZQ_IDOK; }));
}

TEST_F(WxUITest, BoxFromAWorkerLeavesTheWindowRunningAndShutdownAnswersSafely)
{
    std::atomic<int> frames{0};
    SetGuiIdleHandler([&] {
        ++frames;
        return true;
    });
    std::future<int> first, second;
    // Declared after the futures, so it goes first: a failed check ends the GUI, whose open boxes then
    // answer, and the futures' waits end.
    struct SStopGuiFirst
    {
        ~SStopGuiFirst()
        {
            UninstallWxUI();
            StopGuiThread();
        }
    } stopFirst;
    first = std::async(std::launch::async, [] {
        return MessageBox("Delete this character?", "Question", ZQ_MB_YESNO | ZQ_MB_ICONQUESTION | ZQ_MB_DEFBUTTON2);
    });
    ASSERT_TRUE(session.XDoTool("search --sync --name Question"));
    // The GUI loop keeps running its frames while the box is up.
    int before = frames;
    EXPECT_TRUE(WaitFor([&] { return frames > before + 20; }));
    CZQImage shot;
    EXPECT_TRUE(session.Screenshot("worker_box", shot));
    ASSERT_TRUE(session.XDoTool("search --sync --name Question windowactivate --sync"));
    ASSERT_TRUE(session.XDoTool("key Return"));
    ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(first.get(), ZQ_IDNO);

    // A box still open when the interface ends gets the answer that commits to nothing.
    second = std::async(std::launch::async, [] { return MessageBox("Keep retrying?", "Pending", ZQ_MB_OKCANCEL); });
    ASSERT_TRUE(session.XDoTool("search --sync --name Pending"));
    SetGuiIdleHandler(nullptr);
    UninstallWxUI();
    StopGuiThread();
    ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(second.get(), ZQ_IDCANCEL);
}

TEST_F(WxUITest, FrameOnScreenMatchesTheHeadlessRender)
{
    CFrame frame;
    CProbe probe;
    const ZQRect where = ZQRect::FromSize(100, 80, 200, 120);
    ASSERT_TRUE(Gui([&] {
        return frame.Create("Probe", where) && probe.CreateChild(&frame, ZQRect::FromSize(150, 70, 40, 40), "");
    }));
    CallOnGuiThread([&] { frame.ShowWindow(ZQ_SW_SHOW); });
    bool shown = WaitFor([&] { return ScreenPixel(100 + 160, 80 + 105) == RGB(200, 40, 40); });
    ASSERT_TRUE(shown);
    CZQImage shot;
    ASSERT_TRUE(session.Screenshot("frame_probe", shot));
    CZQImage expected(200, 120);
    {
        CZQImageDC dc(expected);
        CallOnGuiThread([&] { frame.Paint(dc); });
    }
    // Everything but the text matches exactly (the recording render leaves text out).
    ZQRect window{0, 0, 200, 120};
    int differentOutsideText = 0;
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 200; ++x) {
            if (ZQRect{150 + 4, 70 + 4, 150 + 30, 70 + 30}.Contains(ZQPoint{x, y}))
                continue;
            if (zquitest::CountDifferent(expected, ZQRect::FromSize(x, y, 1, 1), shot, 100, 80, 2))
                ++differentOutsideText;
        }
    EXPECT_EQ(differentOutsideText, 0);
    (void)window;
    // The text is drawn, in white (anti-aliased), and never past its cut at 30 pixels into the probe.
    int white = 0;
    for (int y = 80 + 70; y < 80 + 110; ++y)
        for (int x = 100 + 150; x < 100 + 190; ++x) {
            COLORREF c = shot.GetPixel(x, y);
            if (GetRValue(c) > 200 && GetGValue(c) > 200 && GetBValue(c) > 200) {
                ++white;
                EXPECT_LT(x, 100 + 150 + 30) << y;
            }
        }
    EXPECT_GT(white, 10);
    // Around the window: the root colour.
    EXPECT_EQ(shot.GetPixel(99, 79), CXSession::kRootColour);
    EXPECT_EQ(shot.GetPixel(300, 200), CXSession::kRootColour);

    // Our own capture agrees with ImageMagick's.
    CZQImage captured;
    ASSERT_TRUE(CaptureRootWindow(where, captured));
    EXPECT_EQ(zquitest::CountDifferent(captured, ZQRect{0, 0, 200, 120}, shot, 100, 80, 0), 0);

    // A rectangle leaving the screen: the part outside is black.
    ASSERT_TRUE(CaptureRootWindow(ZQRect::FromSize(-10, -10, 30, 30), captured));
    EXPECT_EQ(captured.GetPixel(0, 0), RGB(0, 0, 0));
    EXPECT_EQ(captured.GetPixel(9, 29), RGB(0, 0, 0));
    EXPECT_EQ(captured.GetPixel(10, 10), CXSession::kRootColour);
    ASSERT_TRUE(CaptureRootWindow(ZQRect::FromSize(CXSession::kWidth - 5, 0, 10, 1), captured));
    EXPECT_EQ(captured.GetPixel(4, 0), CXSession::kRootColour);
    EXPECT_EQ(captured.GetPixel(5, 0), RGB(0, 0, 0));
    ZQSize size;
    ASSERT_TRUE(GetRootWindowSize(size));
    EXPECT_EQ(size, (ZQSize{CXSession::kWidth, CXSession::kHeight}));

    CallOnGuiThread([&] { frame.DestroyWindow(); });
}

TEST_F(WxUITest, MouseAndKeysArriveWithWin32Codes)
{
    CFrame frame;
    CProbe probe;
    ASSERT_TRUE(Gui([&] {
        return frame.Create("Input", ZQRect::FromSize(100, 80, 200, 120)) &&
               probe.CreateChild(&frame, ZQRect::FromSize(150, 70, 40, 40), "");
    }));
    CallOnGuiThread([&] { frame.ShowWindow(ZQ_SW_SHOW); });
    ASSERT_TRUE(WaitFor([&] { return ScreenPixel(100 + 160, 80 + 105) == RGB(200, 40, 40); }));

    ASSERT_TRUE(session.XDoTool("mousemove --sync 265 165 click 1"));
    ASSERT_TRUE(WaitFor([&] { return Gui([&] { return probe.m_Ups.size(); }) == 1; }));
    std::vector<ZQPoint> downs = Gui([&] { return probe.m_Downs; });
    ASSERT_EQ(downs.size(), 1u);
    EXPECT_EQ(downs[0], (ZQPoint{15, 15}));

    // Click the frame itself for the focus, then type.
    ASSERT_TRUE(session.XDoTool("mousemove --sync 110 90 click 1"));
    ASSERT_TRUE(session.XDoTool("key Return Escape BackSpace Tab ctrl+v a F5"));
    const std::vector<unsigned> chars{13, 27, 8, 9, 22, 'a'};
    EXPECT_TRUE(WaitFor([&] { return Gui([&] { return frame.m_Chars; }) == chars; }))
        << Gui([&] { return frame.m_Chars.size(); });
    std::vector<unsigned> keys = Gui([&] { return frame.m_Keys; });
    EXPECT_NE(std::find(keys.begin(), keys.end(), ZQ_VK_F5), keys.end());

    // Dragging the frame by its background moves it with the pointer.
    class CDrag : public CFrame
    {
    public:
        void OnLButtonDown(ZQPoint) override { BeginMoveDrag(); }
    };
    CDrag dragged;
    ASSERT_TRUE(Gui([&] { return dragged.Create("Drag", ZQRect::FromSize(500, 400, 200, 120)); }));
    CallOnGuiThread([&] { dragged.ShowWindow(ZQ_SW_SHOW); });
    ASSERT_TRUE(WaitFor([&] { return ScreenPixel(500 + 100, 400 + 50) == RGB(100, 100, 60); }));
    ASSERT_TRUE(session.XDoTool("mousemove --sync 510 410 mousedown 1"));
    ASSERT_TRUE(WaitFor([&] { return Gui([&] { return dragged.IsMoveDragging(); }); }));
    ASSERT_TRUE(session.XDoTool("mousemove --sync 560 430"));
    ASSERT_TRUE(session.XDoTool("mousemove --sync 610 450"));
    // The window follows the pointer before the button goes up. On a busy machine a motion that
    // comes while the window is still being moved can be dropped, and the window then waits for
    // the pointer's next motion, as it does for a player: a small wiggle back to the same place.
    const ZQRect target = ZQRect::FromSize(600, 440, 200, 120);
    bool followed = WaitFor([&] { return Gui([&] { return dragged.GetWindowRect(); }) == target; }, 3000);
    for (int wiggle = 0; wiggle < 3 && !followed; ++wiggle)
    {
        ASSERT_TRUE(session.XDoTool("mousemove --sync 612 452"));
        ASSERT_TRUE(session.XDoTool("mousemove --sync 610 450"));
        followed = WaitFor([&] { return Gui([&] { return dragged.GetWindowRect(); }) == target; }, 3000);
    }
    EXPECT_TRUE(followed);
    ASSERT_TRUE(session.XDoTool("mouseup 1"));
    EXPECT_TRUE(WaitFor([&] { return !Gui([&] { return dragged.IsMoveDragging(); }); }));
    EXPECT_EQ(Gui([&] { return dragged.GetWindowRect(); }), ZQRect::FromSize(600, 440, 200, 120));
    EXPECT_TRUE(WaitFor([&] { return ScreenPixel(600 + 100, 440 + 50) == RGB(100, 100, 60); }));
    CallOnGuiThread([&] { dragged.DestroyWindow(); });

    // Caps Lock state and the clipboard through the backend.
    EXPECT_FALSE(GetUIBackend().IsCapsLockOn());
    ASSERT_TRUE(session.XDoTool("key Caps_Lock"));
    EXPECT_TRUE(WaitFor([&] { return GetUIBackend().IsCapsLockOn(); }));
    ASSERT_TRUE(session.XDoTool("key Caps_Lock"));
    EXPECT_TRUE(WaitFor([&] { return !GetUIBackend().IsCapsLockOn(); }));
    ASSERT_TRUE(GetUIBackend().SetClipboardText("secret/123456"));
    std::string pasted;
    EXPECT_TRUE(GetUIBackend().GetClipboardText(pasted));
    EXPECT_EQ(pasted, "secret/123456");

    // A minimised window reports itself iconic.
    CallOnGuiThread([&] { frame.ShowWindow(ZQ_SW_MINIMIZE); });
    EXPECT_TRUE(WaitFor([&] { return Gui([&] { return frame.IsIconic(); }); }));
    CallOnGuiThread([&] { frame.DestroyWindow(); });
}

TEST_F(WxUITest, LayoutDialogRunsModalAndReportsItsControls)
{
    static const char layout[] = "DIALOG 264 0 0 360 170 modal \"Helper\"\n"
                                 "STATIC 1029 12 12 336 90 \"If you need assistance...\"\n"
                                 "CHECKBOX 1030 12 108 336 18 \"Don't show this dialog again.\"\n"
                                 "DEFBUTTON 1 120 134 120 24 \"Take me there now\"\n"
                                 "BUTTON 2 250 134 98 24 \"Close\"\n";
    CZQScopedResourceProvider resources([](EZQResourceKind kind, uint32_t id) {
        if (kind == EZQResourceKind::Dialog && id == 264)
            return ZQResourceData{reinterpret_cast<const uint8_t*>(layout), sizeof(layout) - 1};
        return ZQResourceData{};
    });
    struct CHelper : CZQDialog
    {
        CHelper() : CZQDialog(264) {}
        bool OnInitDialog() override
        {
            CheckDlgButton(1030, true);
            return true;
        }
        void OnOK() override
        {
            m_DontShow = IsDlgButtonChecked(1030);
            m_Text = GetDlgItemText(1029);
            CZQDialog::OnOK();
        }
        bool m_DontShow = false;
        std::string m_Text;
    } helper;
    std::future<int> result;
    struct SStopGuiFirst
    {
        ~SStopGuiFirst()
        {
            UninstallWxUI();
            StopGuiThread();
        }
    } stopFirst;
    result = std::async(std::launch::async, [&] { return helper.DoModal(); });
    ASSERT_TRUE(session.XDoTool("search --sync --name Helper windowactivate --sync"));
    CZQImage shot;
    EXPECT_TRUE(session.Screenshot("layout_dialog", shot));
    ASSERT_TRUE(session.XDoTool("key Return"));
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), ZQ_IDC_OK);
    EXPECT_TRUE(helper.m_DontShow);
    EXPECT_EQ(helper.m_Text, "If you need assistance...");

    // Escape is Cancel.
    result = std::async(std::launch::async, [&] { return helper.DoModal(); });
    ASSERT_TRUE(session.XDoTool("search --sync --name Helper windowactivate --sync"));
    ASSERT_TRUE(session.XDoTool("key Escape"));
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(result.get(), ZQ_IDC_CANCEL);
}

TEST_F(WxUITest, PostsRacingTheShutdownAreRunRefusedOrAnsweredSafely)
{
    // Four threads keep posting, calling and asking while the GUI ends under them: each call either
    // ran or said it did not, and every box got an answer.
    std::atomic<bool> stop{false};
    std::atomic<int> posted{0}, postsRan{0}, callsClaimed{0}, callsRan{0}, boxes{0}, safeAnswers{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 100000 && !stop; ++i) {
                if (PostToGuiThread([&] { ++postsRan; }))
                    ++posted;
                if (CallOnGuiThread([&] { ++callsRan; }))
                    ++callsClaimed;
                if (t == 0 && i % 50 == 0) {
                    ++boxes;
                    if (MessageBox("Still there?", "Late", ZQ_MB_OKCANCEL) == ZQ_IDCANCEL)
                        ++safeAnswers;
                }
            }
        });
    }
    struct SJoin
    {
        std::atomic<bool>& m_Stop;
        std::vector<std::thread>& m_Threads;
        ~SJoin()
        {
            m_Stop = true;
            StopGuiThread();
            for (std::thread& thread : m_Threads)
                thread.join();
        }
    } join{stop, threads};
    ASSERT_TRUE(WaitFor([&] { return callsRan > 200 && boxes > 0; }));
    // The first box is up: the worker that asked waits for it.
    ASSERT_TRUE(session.XDoTool("search --sync --name Late"));
    StopGuiThread();
    EXPECT_FALSE(PostToGuiThread([] {}));
    EXPECT_FALSE(CallOnGuiThread([] {}));
    stop = true;
    for (std::thread& thread : threads)
        thread.join();
    threads.clear();
    EXPECT_EQ(callsClaimed.load(), callsRan.load());
    EXPECT_LE(postsRan.load(), posted.load());
    // Nobody pressed a button: every box the worker asked for ended with the safe answer.
    EXPECT_EQ(safeAnswers.load(), boxes.load());
}

TEST_F(WxUITest, FramesHearCloseAndActivationAndAHelpPopupLeavesTheKeyboardAlone)
{
    class CCloser : public CFrame
    {
    public:
        void OnClose() override { ++m_Closes; }
        void OnActivate(bool active) override { m_Activations.push_back(active); }
        int m_Closes = 0;
        std::vector<bool> m_Activations;
    };
    CCloser main;
    CFrame popup, plain;
    struct SDestroy
    {
        std::vector<CZQFrameWnd*> m_Frames;
        ~SDestroy()
        {
            CallOnGuiThread([&] {
                for (CZQFrameWnd* frameP : m_Frames)
                    frameP->DestroyWindow();
            });
        }
    } destroy{{&main, &popup, &plain}};
    ASSERT_TRUE(Gui([&] { return main.Create("Closer", ZQRect::FromSize(100, 80, 200, 120)); }));
    CallOnGuiThread([&] { main.ShowWindow(ZQ_SW_SHOW); });
    ASSERT_TRUE(session.XDoTool("search --sync --name Closer windowactivate --sync"));
    EXPECT_TRUE(WaitFor([&] { return Gui([&] { return main.IsForeground(); }); }));
    EXPECT_TRUE(WaitFor([&] { return Gui([&] { return !main.m_Activations.empty() && main.m_Activations.back(); }); }));

    // Alt+F4 reaches the window, which decides to stay.
    ASSERT_TRUE(session.XDoTool("key alt+F4"));
    ASSERT_TRUE(WaitFor([&] { return Gui([&] { return main.m_Closes; }) == 1; }));
    EXPECT_TRUE(Gui([&] { return main.IsWindowVisible(); }));

    // A topmost pop-up without activation and task bar entry: shown over the window, the keyboard stays.
    ASSERT_TRUE(Gui([&] {
        return popup.Create("Popup", ZQRect::FromSize(150, 100, 200, 120),
                            ZQ_FRAME_TOPMOST | ZQ_FRAME_NOACTIVATE | ZQ_FRAME_NOTASKBAR);
    }));
    CallOnGuiThread([&] { popup.ShowWindow(ZQ_SW_SHOW); });
    ASSERT_TRUE(WaitFor([&] { return ScreenPixel(150 + 190, 100 + 110) == RGB(190, 220, 60); }));
    CZQImage shot;
    EXPECT_TRUE(session.Screenshot("frame_popup_over_main", shot));
    ASSERT_TRUE(session.XDoTool("key x"));
    EXPECT_TRUE(WaitFor([&] { return Gui([&] { return main.m_Chars; }) == std::vector<unsigned>{'x'}; }));
    EXPECT_TRUE(Gui([&] { return popup.m_Chars.empty() && main.IsForeground() && !popup.IsForeground(); }));

    // A frame that keeps the default: the window manager's close destroys it.
    ASSERT_TRUE(Gui([&] { return plain.Create("Plain", ZQRect::FromSize(500, 400, 200, 120)); }));
    CallOnGuiThread([&] { plain.ShowWindow(ZQ_SW_SHOW); });
    ASSERT_TRUE(session.XDoTool("search --sync --name Plain windowactivate --sync"));
    EXPECT_TRUE(WaitFor([&] { return Gui([&] { return plain.IsForeground(); }); }));
    ASSERT_TRUE(session.XDoTool("key alt+F4"));
    EXPECT_TRUE(WaitFor([&] { return !Gui([&] { return plain.IsCreated(); }); }));
    // Bringing the main window back to the front gives it the keyboard.
    CallOnGuiThread([&] { main.SetForegroundWindow(); });
    EXPECT_TRUE(WaitFor([&] { return Gui([&] { return main.IsForeground(); }); }));
}

TEST_F(WxUITest, DialogEndedInItsInitialisationNeverShows)
{
    static const char layout[] = "DIALOG 102 0 0 300 120 modal \"NoDumps\"\n"
                                 "STATIC 1000 12 12 276 60 \"Nothing to send.\"\n"
                                 "DEFBUTTON 1 100 84 100 24 \"OK\"\n";
    CZQScopedResourceProvider resources([](EZQResourceKind kind, uint32_t id) {
        if (kind == EZQResourceKind::Dialog && id == 102)
            return ZQResourceData{reinterpret_cast<const uint8_t*>(layout), sizeof(layout) - 1};
        return ZQResourceData{};
    });
    struct CNothing : CZQDialog
    {
        CNothing() : CZQDialog(102) {}
        bool OnInitDialog() override
        {
            m_OnGui = IsGuiThread();
            EndDialog(ZQ_IDC_OK);
            return false;
        }
        bool m_OnGui = false;
    } dialog;
    std::future<int> result = std::async(std::launch::async, [&] { return dialog.DoModal(); });
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(result.get(), ZQ_IDC_OK);
    EXPECT_TRUE(dialog.m_OnGui);
}

TEST_F(WxUITest, NativeAreaLiesOverThePaintingAtItsRectangle)
{
    CFrame frame;
    CZQNativeArea area;
    struct SDestroy
    {
        CFrame& m_Frame;
        CZQNativeArea& m_Area;
        ~SDestroy()
        {
            CallOnGuiThread([&] {
                m_Area.Destroy();
                m_Frame.DestroyWindow();
            });
        }
    } destroy{frame, area};
    ASSERT_TRUE(Gui([&] { return frame.Create("Browser", ZQRect::FromSize(100, 80, 200, 120)); }));
    ASSERT_TRUE(Gui([&] { return area.Create(frame, ZQRect::FromSize(20, 30, 60, 40), RGB(200, 40, 160)); }));
    EXPECT_NE(area.GetNativeHandle(), 0u);
    CallOnGuiThread([&] { frame.ShowWindow(ZQ_SW_SHOW); });
    // The child's own colour over the gradient, exactly at its rectangle.
    ASSERT_TRUE(WaitFor([&] { return ScreenPixel(100 + 50, 80 + 50) == RGB(200, 40, 160); }));
    EXPECT_EQ(ScreenPixel(100 + 20, 80 + 30), RGB(200, 40, 160));
    EXPECT_EQ(ScreenPixel(100 + 79, 80 + 69), RGB(200, 40, 160));
    EXPECT_EQ(ScreenPixel(100 + 80, 80 + 69), RGB(80, 138, 60));
    EXPECT_EQ(ScreenPixel(100 + 19, 80 + 30), RGB(19, 60, 60));
    CZQImage shot;
    EXPECT_TRUE(session.Screenshot("native_area", shot));
    // Moved, the old place shows the painting again.
    CallOnGuiThread([&] { area.Move(ZQRect::FromSize(120, 60, 60, 40)); });
    EXPECT_TRUE(WaitFor([&] { return ScreenPixel(100 + 50, 80 + 50) == RGB(50, 100, 60); }));
    EXPECT_EQ(ScreenPixel(100 + 150, 80 + 80), RGB(200, 40, 160));
}

// Last in the file: it leaves the toolkit unable to start in this process.
TEST(WxUINoDisplayTest, WindowsFailToBeCreatedAndSaySo)
{
    const char* display = std::getenv("DISPLAY");
    std::string saved = display ? display : "";
    unsetenv("DISPLAY");
    testing::internal::CaptureStderr();
    bool installed = InstallWxUI();
    CZQFrameWnd frame;
    bool created = frame.Create("Nowhere", ZQRect::FromSize(0, 0, 10, 10));
    std::string said = testing::internal::GetCapturedStderr();
    UninstallWxUI();
    if (!saved.empty())
        setenv("DISPLAY", saved.c_str(), 1);
    EXPECT_FALSE(installed);
    EXPECT_FALSE(created);
    EXPECT_NE(said.find("No display"), std::string::npos) << said;
    EXPECT_NE(said.find("Nowhere"), std::string::npos) << said;
}

TEST_F(WxUITest, EndingTheInterfaceNeverWaitsForTheGuiThreadsExitHandlers)
{
    // A library that ran on the GUI thread ends its share of it in a thread-exit handler that can
    // wait for one of its own threads (the web engine's does, and can hang there): ending the
    // interface must not depend on it. Here the handler waits until the test lets it go.
    static std::atomic<bool> s_Release{false};
    static std::atomic<bool> s_Ran{false};
    pthread_key_t key;
    ASSERT_EQ(pthread_key_create(&key,
                                 [](void*) {
                                     s_Ran = true;
                                     for (int i = 0; i < 3000 && !s_Release; ++i)
                                         usleep(10000);
                                 }),
              0);
    ASSERT_TRUE(CallOnGuiThread([&] { pthread_setspecific(key, &s_Ran); }));
    UninstallWxUI();
    auto stopped = std::async(std::launch::async, [] { StopGuiThread(); });
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(IsGuiThreadRunning());
    EXPECT_FALSE(PostToGuiThread([] {}));
    s_Release = true;
    stopped.wait();
    EXPECT_FALSE(s_Ran);
}

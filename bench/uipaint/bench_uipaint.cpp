// Times one whole paint of a launcher-sized skinned window (background, buttons, a progress bar, the
// activity indicator and a label) through the window layer, against the same window drawn straight
// with the toolkit from bitmaps prepared once, in the same run on a private Xvfb. Then the frame loop
// (an idle handler that steps the window and rests until its next picture change) runs for a while idle
// and with the indicator and the flash animating, and its share of one processor is printed. The
// paint sides take turns in paired rounds; the ratio ours / toolkit (the median of the rounds'
// ratios) is last.
//   bench_uipaint [paints] [seconds per loop run]
#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/window.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "bench/common/wxpicture.h"
#include "launcher/launcherresources.h"
#include "launcher/skincontrols.h"
#include "platform/ui/resources.h"
#include "platform/ui/testing/xsession.h"
#include "platform/ui/wx/wxui.h"
#include "bench/common/benchargs.h"
#include "bench/common/pairedrounds.h"

using namespace zqplatform;

namespace {

using Clock = std::chrono::steady_clock;

class CBenchWindow : public CZQFrameWnd, public CSkinOwner
{
public:
    CZQWnd* GetSkinWindow() override { return this; }
    void OnEvent(int, bool) override {}
    void ShowButtonHelp(int) override {}
    void PlayInterfaceSound(int) override {}
    void OnEraseBkgnd(CZQDC& dc) override { dc.BitBlt(0, 0, m_Background.Width(), m_Background.Height(), m_Background, 0, 0); }

    CZQImage m_Background;
    CBMP_Button m_Close, m_Main, m_Second;
    CProgress_Bar m_Download;
    CAnim_Bar m_Anim;
    CBMP_Static m_Title;
};

double ProcessCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// Milliseconds per call over one round of calls, run on the GUI thread.
template <class F>
double RoundMs(F paint, int paints)
{
    double ms = 0;
    CallOnGuiThread([&] {
        auto start = Clock::now();
        for (int i = 0; i < paints; ++i)
            paint();
        ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / paints;
    });
    return ms;
}

constexpr int kRounds = 15;

} // namespace

int main(int argc, char** argv)
{
    const zqbench::CBenchArgs args(argc, argv,
        "One whole paint of a launcher-sized skinned window (background, buttons, a progress bar, the\n"
        "activity indicator and a label) through the window layer, against the same window drawn straight\n"
        "with the toolkit from bitmaps prepared once, in the same run on a private Xvfb. Then the frame\n"
        "loop runs idle and with the indicator and the flash animating, and its share of one processor is\n"
        "printed. The ratio ours / toolkit is the last line. Needs Xvfb.",
        {{"PAINTS", nullptr, "paints each side (default 100)"},
         {"SECONDS", nullptr, "seconds each frame-loop run (default 10, at least 1)"}});
    const int paints = static_cast<int>(args.Integer("PAINTS", 100, 1));
    const double seconds = args.Number("SECONDS", 10.0, 1.0);
    zquitest::CXSession session;
    std::string why = session.Start();
    if (!why.empty()) {
        std::fprintf(stderr, "no display for the benchmark: %s\n", why.c_str());
        return 1;
    }
    InstallLauncherResources();
    if (!InstallWxUI())
        return 1;

    CBenchWindow window;
    bool created = false;
    CallOnGuiThread([&] {
        created = LoadBitmapResource(186, window.m_Background) &&
                  window.Create("Bench", ZQRect::FromSize(40, 40, 500, 420)) &&
                  window.m_Close.Create("", 470, 4, &window, 193, 194, 193, 2, 0) &&
                  window.m_Main.Create("", 339, 324, &window, 198, 199, 200, 11, 251) &&
                  window.m_Second.Create("", 339, 379, &window, 201, 202, 197, 12, 0) &&
                  window.m_Download.Create(75, 360, 238, 9, &window, 220, 219) && window.m_Anim.Create(274, 309, &window) &&
                  window.m_Title.Create(0, 0, 22, 13, &window, RGB(255, 255, 255), 18, true, 400);
        if (!created)
            return;
        window.m_Title.SetText("Patching v1.2: 3.4MB, 5 Files...");
        window.m_Download.SetFraction(0.5f);
        window.ShowWindow(ZQ_SW_SHOW);
    });
    if (!created) {
        std::fprintf(stderr, "the window could not be made\n");
        return 1;
    }

    // The same window with the toolkit alone: its pictures converted once, drawn through a back buffer.
    wxFrame* frameP = nullptr;
    wxWindow* canvasP = nullptr;
    wxBitmap background, close, main, second, filled, empty, back(500, 420, 24);
    CallOnGuiThread([&] {
        CZQImage image;
        LoadBitmapResource(193, image);
        close = ToWxBitmap(image);
        LoadBitmapResource(198, image);
        main = ToWxBitmap(image);
        LoadBitmapResource(197, image);
        second = ToWxBitmap(image);
        LoadBitmapResource(220, image);
        filled = ToWxBitmap(image);
        LoadBitmapResource(219, image);
        empty = ToWxBitmap(image);
        background = ToWxBitmap(window.m_Background);
        frameP = new wxFrame(nullptr, wxID_ANY, "Straight", wxPoint(560, 40), wxSize(500, 420), wxBORDER_NONE);
        canvasP = new wxWindow(frameP, wxID_ANY, wxPoint(0, 0), wxSize(500, 420));
        frameP->Show();
    });
    wxFont font(wxFontInfo(wxSize(0, 18)).FaceName(StandInFontFace()));
    auto straight = [&] {
        wxClientDC client(canvasP);
        wxMemoryDC memory(back);
        memory.DrawBitmap(background, 0, 0, false);
        memory.DrawBitmap(close, 470, 4, false);
        memory.DrawBitmap(main, 339, 324, false);
        memory.DrawBitmap(second, 339, 379, false);
        {
            wxDCClipper clip(memory, wxRect(75, 360, 119, 9));
            memory.DrawBitmap(filled, 75, 360, false);
        }
        {
            wxDCClipper clip(memory, wxRect(194, 360, 119, 9));
            memory.DrawBitmap(empty, 194 - 119, 360, false);
        }
        memory.SetPen(*wxTRANSPARENT_PEN);
        for (int i = 0; i < 5; ++i) {
            memory.SetBrush(wxBrush(wxColour(27 * (i + 1), 80 + 22 * i, 25 * (i + 1))));
            memory.DrawRectangle(274 + 8 * i, 309, 5, 5);
        }
        memory.SetFont(font);
        memory.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
        memory.SetTextForeground(*wxBLACK);
        memory.DrawText("Patching v1.2: 3.4MB, 5 Files...", 26, 14);
        memory.SetTextForeground(*wxWHITE);
        memory.DrawText("Patching v1.2: 3.4MB, 5 Files...", 24, 12);
        client.Blit(0, 0, 500, 420, &memory, 0, 0);
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    PaintFrameNow(window); // the first paint converts the pictures
    uint64_t conversionsBefore = ConvertedBitmapCount();
    // The two sides take turns, round by round.
    zqbench::CPairedRounds rounds;
    for (int round = 0; round < kRounds; ++round) {
        double oursRound = 0, baselineRound = 0;
        zqbench::TakeTurns(
            round,
            [&] {
                oursRound = RoundMs([&] { PaintFrameNow(window); }, paints);
                return true;
            },
            [&] {
                baselineRound = RoundMs(straight, paints);
                return true;
            });
        rounds.Add(oursRound, baselineRound);
    }
    uint64_t conversionsDuring = ConvertedBitmapCount() - conversionsBefore;

    // The frame loop: step the window by the elapsed time, then rest until the indicator or the flash
    // shows another picture (at least 5 ms); idle, nothing is due and the loop sleeps until woken.
    auto loopShare = [&](bool animate) {
        auto previous = Clock::now();
        SetGuiRestingIdleHandler([&, animate] {
            auto now = Clock::now();
            float dt = std::chrono::duration<float>(now - previous).count();
            previous = now;
            if (!animate)
                return -1;
            if (dt > 0) {
                window.m_Anim.Update(dt);
                window.m_Main.Update(dt);
            }
            float next = std::min(window.m_Anim.GetNextChange(), window.m_Main.GetNextFlashChange());
            return std::max(5, static_cast<int>(std::ceil(next * 1000)));
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        double cpu0 = ProcessCpuSeconds();
        auto wall0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        double share = (ProcessCpuSeconds() - cpu0) /
                       std::chrono::duration<double>(Clock::now() - wall0).count() * 100;
        SetGuiIdleHandler(nullptr);
        return share;
    };
    // The floor of a loop that wakes every 5 ms on this machine: a bare thread that only sleeps 5 ms a turn.
    double floorShare = 0;
    {
        std::atomic<bool> stop{false};
        std::thread bare([&] {
            while (!stop)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
        double cpu0 = ProcessCpuSeconds();
        auto wall0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        floorShare = (ProcessCpuSeconds() - cpu0) / std::chrono::duration<double>(Clock::now() - wall0).count() * 100;
        stop = true;
        bare.join();
    }
    double idleShare = loopShare(false);
    double animShare = loopShare(true);

    CallOnGuiThread([&] {
        window.DestroyWindow();
        frameP->Destroy();
    });
    UninstallWxUI();
    StopGuiThread();

    std::printf("whole-window paint 500x420, %d paired rounds of %d paints each side, taking turns\n", kRounds, paints);
    std::printf("frame loop, %.0f s a run: idle %.2f %% of a processor (goal <= 1 %%), activity bar and flash %.2f %% "
                "(goal <= 5 %%)\n",
                seconds, idleShare, animShare);
    std::printf("a loop waking every 5 ms (a bare thread sleeping 5 ms a turn): %.2f %% of a processor\n", floorShare);
    std::printf("pictures converted during the timed paints: %llu\n", static_cast<unsigned long long>(conversionsDuring));
    std::printf("round ratios: %s\n", rounds.RatiosText().c_str());
    std::printf("toolkit straight: %.3f ms/paint (median of rounds)\n", rounds.MedianBaseline());
    std::printf("window layer: %.3f ms/paint (median of rounds, goal <= 1.5x)\n", rounds.MedianOurs());
    std::printf("ratio (ours / toolkit, median of paired rounds): %.2f\n", rounds.MedianRatio());
    return 0;
}

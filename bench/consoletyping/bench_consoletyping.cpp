// The login console in a launcher-sized window on a private Xvfb, stepped by the frame loop (an idle
// handler that steps by the elapsed time and sleeps 5 ms) while it types a long text out at 50
// characters a second: the paints it gets a second. The baseline is the same window repainted by a
// plain 50 Hz timer in the same loop. The ratio ours / baseline is last (goal: 1.0, 50 paints a second).
//   bench_consoletyping [seconds per run]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "launcher/editconsole.h"
#include "launcher/launcherresources.h"
#include "libzqclientlogin/zqloginobserver.h"
#include "platform/ui/testing/xsession.h"
#include "platform/ui/wx/wxui.h"
#include "bench/common/benchargs.h"

using namespace zqplatform;

namespace {

using Clock = std::chrono::steady_clock;

class CBenchWindow : public CZQFrameWnd, public ILauncherPanelOwner
{
public:
    void OnEvent(int, bool) override {}
    IZQLoginMediator* GetMediator() override { return nullptr; }
    CZQLoginObserver_PassThrough& GetLoginObserver() override { return m_Observer; }
    void PumpNetwork() override {}
    void PlayInterfaceSound(int) override {}
    void OpenPage(const char*) override {}
    void OnEraseBkgnd(CZQDC& dc) override { dc.FillSolidRect(GetClientRect(), RGB(0, 0, 0)); }

    CZQLoginObserver_PassThrough m_Observer{nullptr, nullptr, nullptr};
};

// The console with its paints counted.
class CCountedConsole : public CEdit_Console
{
public:
    void OnPaint(CZQDC& dc) override
    {
        ++m_Paints;
        CEdit_Console::OnPaint(dc);
    }
    std::atomic<int> m_Paints{0};
};

} // namespace

int main(int argc, char** argv)
{
    const zqbench::CBenchArgs args(argc, argv,
        "The login console in a launcher-sized window on a private Xvfb, stepped by the frame loop while it\n"
        "types a long text at 50 characters a second: the paints it gets a second. Baseline in the same\n"
        "run: the same window repainted by a plain 50 Hz timer in the same loop. The ratio ours / baseline\n"
        "is the last line (goal 1.0, 50 paints a second). Needs Xvfb.",
        {{"SECONDS", nullptr, "seconds each side runs (default 8, at least 1)"}});
    const double seconds = args.Number("SECONDS", 8.0, 1.0);
    zquitest::CXSession session;
    std::string why = session.Start();
    if (!why.empty())
    {
        std::fprintf(stderr, "no display for the benchmark: %s\n", why.c_str());
        return 1;
    }
    InstallLauncherResources();
    if (!InstallWxUI())
        return 1;

    CBenchWindow window;
    CCountedConsole console;
    bool created = false;
    CallOnGuiThread([&] {
        created = window.Create("Bench", ZQRect::FromSize(40, 40, 501, 400)) &&
                  console.Create(12, 48, 477, 232, &window);
        if (!created)
            return;
        window.ShowWindow(ZQ_SW_SHOW);
        console.ShowWindow(ZQ_SW_SHOW);
    });
    if (!created)
    {
        std::fprintf(stderr, "the window could not be made\n");
        return 1;
    }

    // Paints a second of the console over one run of the frame loop; step(dt) is the frame's work.
    auto run = [&](auto step) {
        auto previous = Clock::now();
        SetGuiIdleHandler([&] {
            auto now = Clock::now();
            float dt = std::chrono::duration<float>(now - previous).count();
            previous = now;
            step(dt);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        int paints0 = console.m_Paints;
        auto wall0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        double rate = (console.m_Paints - paints0) / std::chrono::duration<double>(Clock::now() - wall0).count();
        SetGuiIdleHandler(nullptr);
        return rate;
    };

    // Baseline: a plain 50 Hz timer invalidates the console.
    float timer = 0;
    double baseline = run([&](float dt) {
        timer += dt;
        if (timer >= 0.02f)
        {
            timer -= 0.02f;
            console.Invalidate();
        }
    });

    // Ours: the console types a text longer than the run out, line after line.
    CallOnGuiThread([&] {
        std::string text;
        for (int i = 0; text.size() < (seconds + 2) * 60; ++i)
            text += "Patching file " + std::to_string(i) + " of many, please wait...\n";
        console.Print(text);
    });
    size_t typedBefore = 0;
    CallOnGuiThread([&] { typedBefore = console.GetDisplayedText().size(); });
    auto start = Clock::now();
    double ours = run([&](float dt) { console.Update(dt); });
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    size_t typed = 0;
    CallOnGuiThread([&] { typed = console.GetDisplayedText().size() - typedBefore; });

    CallOnGuiThread([&] {
        console.DestroyWindow();
        window.DestroyWindow();
    });
    UninstallWxUI();
    StopGuiThread();

    std::printf("console 477x232 in a 501x400 window, frame loop with 5 ms sleeps, %.0f s a run\n", seconds);
    std::printf("characters typed: %.1f a second (goal 50)\n", typed / elapsed);
    std::printf("plain 50 Hz timer: %.1f paints a second\n", baseline);
    std::printf("console typing: %.1f paints a second (goal 50)\n", ours);
    std::printf("ratio (ours / baseline): %.2f\n", baseline > 0 ? ours / baseline : 0.0);
    return 0;
}

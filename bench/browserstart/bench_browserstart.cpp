// The launcher's window from its start to the terms page in the embedded browser (the real
// dllWebBrowser.dll over the web engine), on a private Xvfb with openbox: how long the GUI thread is
// held at a stretch once the window shows, and the longest gap between frames while the opening fade
// plays and as it ends. Each run is a fresh process, as a player's start is, so the library and the
// engine load anew every time. Three kinds of run take turns, in the order below in even rounds and
// the reverse in odd ones:
//   with the window  the browser made before the window first shows (the launcher as it is);
//   at the page      the browser made when the terms ask for it, after the fade;
//   no browser       SkipLauncherWebBrowse 1: the baseline, the window and its frames alone.
// The ratio (longest hold with the window / longest hold with no browser, the median of the rounds'
// own ratios) is last.
//   bench_browserstart [--rounds N]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/common/benchargs.h"
#include "bench/common/benchlauncher.h"
#include "bench/common/loadaverage.h"
#include "bench/common/pairedrounds.h"
#include "launcher/launcherapp.h"
#include "launcher/launcherresources.h"
#include "launcher/launcherthread.h"
#include "launcher/launcherwnd.h"
#include "libzqclientlogin/zqloginmediator.h"
#include "platform/registry/registry.h"
#include "platform/ui/testing/enginestorage.h"
#include "platform/ui/testing/xsession.h"
#include "platform/ui/wx/wxui.h"

namespace fs = std::filesystem;
using namespace zqplatform;

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// The terms page's background, looked for in the browser's rectangle.
constexpr COLORREF kTermsColour = RGB(0x1c, 0x24, 0x30);

// The window notes when each frame ends; for a run "at the page" the browser cannot be made with
// the window, so the terms make it.
class CBenchLauncher : public zqbench::CQuietLauncher
{
public:
    CBenchLauncher(CZQLoginMediator* mediatorP, bool refuseFirstBrowser)
        : CQuietLauncher(mediatorP, nullptr), m_refuseFirstBrowser(refuseFirstBrowser)
    {
    }

    // GUI thread.
    std::vector<std::pair<Clock::time_point, int>> m_frames; // the end of each frame, and its state

protected:
    void UpdateHelpPopup(float dt) override
    {
        CLauncher::UpdateHelpPopup(dt);
        m_frames.emplace_back(Clock::now(), GetState());
    }
    Browser::IControl* CreateBrowserControl(uintptr_t parent, unsigned style) override
    {
        if (m_refuseFirstBrowser)
        {
            m_refuseFirstBrowser = false;
            return nullptr;
        }
        return CLauncher::CreateBrowserControl(parent, style);
    }

private:
    bool m_refuseFirstBrowser;
};

// Posts an empty call to the GUI thread every few milliseconds and keeps the longest wait for it to
// run: the longest the thread was held, when nothing could be drawn, dragged or closed.
class CGuiProbe
{
public:
    void Start()
    {
        m_thread = std::thread([this] { Run(); });
    }
    double Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        return m_longestMs;
    }

private:
    void Run()
    {
        while (!m_stop)
        {
            auto ran = std::make_shared<std::atomic<bool>>(false);
            const Clock::time_point posted = Clock::now();
            if (!PostToGuiThread([ran] { *ran = true; }))
                return;
            // Bounded: a thread held for a minute is a result of its own.
            while (!*ran && Clock::now() - posted < std::chrono::seconds(60))
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            m_longestMs = std::max(m_longestMs, Ms(Clock::now() - posted));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    double m_longestMs = 0;
};

// One start of the window in this process; prints its figures on one line.
int RunOnce(const std::string& kind, const fs::path& gameDir)
{
    zquitest::CXSession session;
    const std::string why = session.Start();
    if (!why.empty())
    {
        std::fprintf(stderr, "no display for the benchmark: %s\n", why.c_str());
        return 1;
    }
    std::string tmpl = (fs::temp_directory_path() / "browserstart.XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        return 1;
    const fs::path dir = tmpl;
    // The engine's caches and storage start empty, as on a first start.
    if (!zquitest::UseEngineStorageIn(dir))
        return 1;
    std::error_code error;
    fs::create_directories(dir / "player");
    fs::copy_file(gameDir / "dllWebBrowser.dll", dir / "player" / "dllWebBrowser.dll", error);
    if (!error)
        fs::copy_file(gameDir / "Terms of Conduct.html", dir / "player" / "Terms of Conduct.html", error);
    if (error || chdir((dir / "player").c_str()) != 0)
    {
        std::fprintf(stderr, "the browser library or the terms page is missing from %s\n", gameDir.c_str());
        return 1;
    }
    SetRegistryFile((dir / "registry").string());
    InstallLauncherResources();
    if (!InstallWxUI())
        return 1;
    g_LauncherStart.Reset();
    g_SkipLauncherWebBrowseVar.SetValue(kind == "none" ? 1 : 0);

    CZQLoginMediator mediator;
    std::unique_ptr<CBenchLauncher> windowP;
    std::unique_ptr<CLauncherFrameLoop> loopP;
    bool created = false;
    double createMs = 0;
    Clock::time_point shown;
    CallOnGuiThread([&] {
        windowP = std::make_unique<CBenchLauncher>(&mediator, kind == "page");
        const Clock::time_point start = Clock::now();
        created = windowP->Create();
        createMs = Ms(Clock::now() - start);
        if (!created)
            return;
        windowP->ShowWindow(ZQ_SW_SHOW);
        shown = Clock::now();
        loopP = std::make_unique<CLauncherFrameLoop>(windowP.get());
    });
    if (!created)
    {
        std::fprintf(stderr, "the launcher's window could not be made\n");
        return 1;
    }
    CGuiProbe probe;
    probe.Start();
    SetGuiRestingIdleHandler([&] { return loopP->OnIdle(); });

    // Until the terms page shows (or, with no browser, the terms), then one second more.
    ZQPoint origin;
    CallOnGuiThread([&] { origin = {windowP->GetFade().GetLeft(), windowP->GetFade().GetTop()}; });
    const ZQRect area = ZQRect::FromSize(origin.x + 11, origin.y + 47, 479, 234);
    CZQImage page(area.Width(), area.Height());
    for (int y = 0; y < area.Height(); ++y)
        for (int x = 0; x < area.Width(); ++x)
            page.SetPixel(x, y, kTermsColour);
    double pageMs = -1;
    for (const Clock::time_point end = shown + std::chrono::seconds(60); Clock::now() < end && pageMs < 0;)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        int state = 0;
        CallOnGuiThread([&] { state = windowP->GetState(); });
        if (state != LAUNCHER_TERMS)
            continue;
        CZQImage captured;
        const bool showsPage = kind == "none" ||
                               (CaptureRootWindow(area, captured) &&
                                zquitest::CountDifferent(page, ZQRect{0, 0, area.Width(), area.Height()}, captured, 0, 0,
                                                         6) < area.Width() * area.Height() / 5);
        if (showsPage)
            pageMs = Ms(Clock::now() - shown);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double heldMs = probe.Stop();

    // Frame to frame while the fade plays, up to the frame that ends it.
    double fadeGapMs = 0;
    SetGuiIdleHandler(nullptr);
    CallOnGuiThread([&] {
        const auto& frames = windowP->m_frames;
        for (size_t i = 1; i < frames.size() && frames[i - 1].second == LAUNCHER_FADE; ++i)
            fadeGapMs = std::max(fadeGapMs, Ms(frames[i].first - frames[i - 1].first));
        loopP->Detach();
        windowP.reset();
    });
    UninstallWxUI();
    StopGuiThread();
    SetRegistryFile("");
    zquitest::RemoveScratchWithEngineStorage(dir);
    if (pageMs < 0)
    {
        std::fprintf(stderr, "the terms page did not show within a minute\n");
        return 1;
    }
    std::printf("%.1f %.1f %.1f %.1f\n", createMs, heldMs, fadeGapMs, pageMs);
    return 0;
}

struct SRun
{
    double m_createMs, m_heldMs, m_fadeGapMs, m_pageMs;
};

// This program again with --run KIND; its one line of figures.
bool RunChild(const char* selfP, const std::string& kind, SRun& run)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return false;
    const pid_t pid = fork();
    if (pid == 0)
    {
        dup2(out[1], 1);
        execl(selfP, selfP, "--run", kind.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof(buffer))) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    // The figures are the last line: the window manager of the private display writes here too.
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    const size_t lineStart = text.rfind('\n');
    const std::string last = lineStart == std::string::npos ? text : text.substr(lineStart + 1);
    return std::sscanf(last.c_str(), "%lf %lf %lf %lf", &run.m_createMs, &run.m_heldMs, &run.m_fadeGapMs,
                       &run.m_pageMs) == 4;
}

} // namespace

int main(int argc, char** argv)
{
    const zqbench::CBenchArgs args(argc, argv,
        "The launcher's window from its start to the terms page in the embedded browser (the real\n"
        "dllWebBrowser.dll), on a private Xvfb with openbox, each start a fresh process: the time before\n"
        "the window shows, the longest the GUI thread is held at a stretch once it shows (nothing can be\n"
        "drawn, dragged or closed meanwhile; goal <= 100 ms), the longest gap between frames while the\n"
        "opening fade plays and as it ends, and when the page shows. Runs take turns, the order reversed\n"
        "every other round: the browser made with the window (as the launcher does), made when the terms\n"
        "ask for it (after the fade), and the baseline in the same run, no browser (SkipLauncherWebBrowse\n"
        "1). The ratio of the longest hold, with the window / baseline, the median of the rounds' own\n"
        "ratios, is the last line.",
        {{"--rounds", "N", "starts of each kind (default 3)"},
         {"--run", "KIND", "one start in this process: window, page or none (the benchmark runs itself so)"}});
    const fs::path gameDir = ZQ_BENCH_GAME_DIR;
    if (args.Has("--run"))
        return RunOnce(args.Choice("--run", "window|page|none", "window"), gameDir);
    const long rounds = args.Integer("--rounds", 3, 1);

    const std::vector<std::pair<std::string, std::string>> kinds = {
        {"window", "browser made with the window"}, {"page", "browser made at the page"}, {"none", "no browser (baseline)"}};
    std::map<std::string, std::vector<SRun>> runs;
    zqbench::CPairedRounds held;
    for (long round = 0; round < rounds; ++round)
    {
        // Neither the browser's runs nor the baseline always start on what the other left warm.
        std::vector<std::pair<std::string, std::string>> order = kinds;
        if (round % 2)
            std::reverse(order.begin(), order.end());
        for (const auto& kind : order)
        {
            SRun run{};
            if (!RunChild("/proc/self/exe", kind.first, run))
            {
                std::fprintf(stderr, "a start (%s) failed\n", kind.second.c_str());
                return 1;
            }
            runs[kind.first].push_back(run);
        }
        held.Add(runs["window"].back().m_heldMs, runs["none"].back().m_heldMs);
    }

    std::printf("load average %s; %ld starts of each kind, medians (worst)\n", zqbench::LoadAverage().c_str(), rounds);
    auto column = [&](const std::string& kind, double SRun::*field) {
        std::vector<double> values;
        for (const SRun& run : runs[kind])
            values.push_back(run.*field);
        return std::make_pair(zqbench::Median(values), *std::max_element(values.begin(), values.end()));
    };
    for (const auto& kind : kinds)
    {
        auto create = column(kind.first, &SRun::m_createMs), held = column(kind.first, &SRun::m_heldMs),
             gap = column(kind.first, &SRun::m_fadeGapMs), page = column(kind.first, &SRun::m_pageMs);
        std::printf("%-30s before the window shows %6.0f ms (%4.0f); GUI thread held at most %6.1f ms (%6.1f); "
                    "fade frame gap %6.1f ms (%6.1f); %s %5.0f ms (%5.0f) after showing\n",
                    kind.second.c_str(), create.first, create.second, held.first, held.second, gap.first, gap.second,
                    kind.first == "none" ? "terms" : "page", page.first, page.second);
    }
    const double ours = column("window", &SRun::m_heldMs).second;
    std::printf("goal: the GUI thread held at most 100 ms once the window shows, browser made with the window, worst "
                "start: %.1f ms, %s\n",
                ours, ours <= 100 ? "met" : "NOT met");
    std::printf("each round's longest hold, browser made with the window / no browser: %s\n",
                held.RatiosText().c_str());
    std::printf("ratio (longest hold, browser made with the window / no browser, median of paired rounds): %.2f\n",
                held.MedianRatio());
    return 0;
}

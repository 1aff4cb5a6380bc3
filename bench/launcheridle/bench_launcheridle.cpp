// The launcher's window with its frame loop, resting in its quiet states (the terms with the accept
// button's flash, the login prompt, the world list with a row selected, the Play button
// flashing, as the player has it) and with the activity indicator running (the game
// patch), against the same window shown by an event-driven toolkit program that only paints when it
// is asked to; both on a private Xvfb with openbox, taking turns in paired rounds. The launcher runs as
// it ships, dllWebBrowser.dll loaded from the player's folder and showing its pages. The share of one
// processor counts this process, its web helper processes, the X server and the window manager. The
// ratio ours / toolkit (the median of the rounds' ratios) is last. With --operator the window's
// mediator holds an operator client logged in to zq_operatorserver (a process of its own, not
// counted) in every state, as UsePelldock 1 has it from the login on; the client's wake-ups are
// counted too.
//   bench_launcheridle [--operator] [seconds per state]     (default 5; --long or ZQ_BENCH_LONG=1: 60)
#include <wx/bitmap.h>
#include <wx/dcclient.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/window.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "launcher/launcherapp.h"
#include "bench/common/wxpicture.h"
#include "platform/ui/testing/enginestorage.h"
#include "launcher/launcherresources.h"
#include "launcher/launcherthread.h"
#include "launcher/launcherwnd.h"
#include "launcher/patchworkers.h"
#include "launcher/serverlist.h"
#include "libzqclientlogin/zqloginmediator.h"
#include "libzqclientlogin/zqpelldockclient.h"
#include "platform/ui/dc.h"
#include "platform/ui/testing/xsession.h"
#include "platform/ui/uibackend.h"
#include "platform/ui/wx/wxui.h"
#include "bench/common/benchargs.h"
#include "bench/common/benchlauncher.h"
#include "bench/common/loadaverage.h"
#include "bench/common/pairedrounds.h"

using namespace zqplatform;

namespace {

using Clock = std::chrono::steady_clock;

// Paired rounds a state: the launcher and the toolkit's window take turns.
constexpr int kRounds = 3;

// Two worlds and a character, and no server behind them.
class CBenchMediator : public CZQLoginMediator
{
public:
    ZQRESULT RequestWorldList(bool) override { return ZQ_OK; }
    int GetSecondsSinceWorldList() override { return 5; }
    int AddObserver(IZQLoginObserver*) override { return 0; }
    int RemoveObserver(IZQLoginObserver*) override { return 0; }
    uint8_t GetWorldCount() override { return 2; }
    const char* GetWorldName(uint32_t i) override { return i == 0 ? "Sarn" : i == 1 ? "Velk" : nullptr; }
    uint8_t GetCharacterCount() override { return 1; }
    const char* GetCharacterName(uint32_t i) override { return i == 0 ? "Ilsa" : nullptr; }
    const char* GetCharacterWorldName(uint32_t i) override { return i == 0 ? "Velk" : nullptr; }
    // Both worlds up, so a selected row can be played and the Play button flashes.
    uint8_t GetWorldStatus(uint32_t i) override { return i < 2 ? 1 : 0; }
    uint8_t GetCharacterStatus(uint32_t) override { return 0; }
};

using CBenchLauncher = zqbench::CQuietLauncher;

// zq_operatorserver with the player's account, its standard input a pipe whose end stops it.
struct SOperatorServer
{
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_port = 0;

    bool Start()
    {
#ifdef ZQ_OPERATORSERVER_PATH
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return false;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            execl(ZQ_OPERATORSERVER_PATH, ZQ_OPERATORSERVER_PATH, "--account", "player", "secret",
                  "--until-stdin-closes", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_stdin = in[1];
        FILE* outP = fdopen(out[0], "r");
        unsigned port = 0;
        if (!outP || std::fscanf(outP, "port %u", &port) != 1)
            return false;
        m_port = static_cast<int>(port);
        return true;
#else
        return false;
#endif
    }
    void Stop()
    {
        if (m_stdin >= 0)
            close(m_stdin);
        m_stdin = -1;
        if (m_pid > 0)
            waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
};

// Voluntary and involuntary context switches of all this process's threads so far: its wake-ups.
long ContextSwitches()
{
    long total = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream in(task.path() / "status");
        std::string word;
        while (in >> word)
            if (word == "voluntary_ctxt_switches:" || word == "nonvoluntary_ctxt_switches:") {
                long n = 0;
                in >> n;
                total += n;
            }
    }
    return total;
}

// Processor seconds of another process (user and system), 0 when it cannot be read.
double OtherCpuSeconds(pid_t pid)
{
    if (pid <= 0)
        return 0;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return 0;
    size_t close = line.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::strtoull(field.c_str(), nullptr, 10);
        if (i == 15)
            stime = std::strtoull(field.c_str(), nullptr, 10);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Processor seconds of this process's descendants now running (the browser engine's web and
// network helpers), read from /proc.
double DescendantsCpuSeconds()
{
    std::map<pid_t, pid_t> parents;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(entry.path() / "stat");
        std::string line;
        if (!std::getline(in, line) || line.rfind(')') == std::string::npos)
            continue;
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string state;
        long parent = 0;
        fields >> state >> parent;
        parents[static_cast<pid_t>(std::stol(name))] = static_cast<pid_t>(parent);
    }
    double total = 0;
    const pid_t self = getpid();
    for (const auto& [pid, parent] : parents) {
        // Up the chain, bounded, to this process or the root.
        pid_t p = parent;
        for (int depth = 0; depth < 16 && p > 1 && p != self; ++depth) {
            auto it = parents.find(p);
            p = it == parents.end() ? 0 : it->second;
        }
        if (p == self)
            total += OtherCpuSeconds(pid);
    }
    return total;
}

double OwnCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// Waits for a condition looked at on the GUI thread; bounded.
bool WaitOnGui(const std::function<bool()>& condition, int seconds = 60)
{
    auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        bool done = false;
        CallOnGuiThread([&] { done = condition(); });
        if (done)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = 5;
    bool withOperator = false;
    const char* longRun = std::getenv("ZQ_BENCH_LONG");
    if (longRun && std::strcmp(longRun, "0") != 0 && *longRun)
        seconds = 60;
    const zqbench::CBenchArgs args(argc, argv,
        "The launcher's window with its frame loop resting in its quiet states (the terms with the accept\n"
        "button's flash, the login prompt, the world list with a row selected, as the player has it, the\n"
        "Play button flashing) and with the activity indicator running (the\n"
        "game patch): the share of one processor taken by this process, the X server and the window\n"
        "manager, and the browser library's web helper processes (the launcher runs as it ships, with\n"
        "dllWebBrowser.dll). Baseline: the same window shown by an event-driven toolkit program that only\n"
        "paints when asked, the two taking turns in paired rounds on a private Xvfb with openbox. The ratio\n"
        "ours / toolkit (median of the rounds' ratios) is the last line. ZQ_BENCH_LONG=1 in the environment\n"
        "is the same as --long.",
        {{"--long", nullptr, "60 seconds a state"},
         {"--operator", nullptr, "keep an operator client logged in to zq_operatorserver in every state"},
         {"SECONDS", nullptr, "seconds a state (default 5)"}});
    if (args.Has("--long"))
        seconds = 60;
    withOperator = args.Has("--operator");
    seconds = args.Number("SECONDS", seconds, 0.1);

    zquitest::CXSession session;
    std::string why = session.Start();
    if (!why.empty()) {
        std::fprintf(stderr, "no display for the benchmark: %s\n", why.c_str());
        return 1;
    }
    const pid_t server = session.GetServerPid(), windowManager = session.GetWindowManagerPid();
    double ownShare = 0, helperShare = 0; // of the last measure: this process alone, its web helpers
    auto measure = [&] {
        // Let what the last change started settle first.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        double own0 = OwnCpuSeconds(), helpers0 = DescendantsCpuSeconds();
        double cpu0 = own0 + helpers0 + OtherCpuSeconds(server) + OtherCpuSeconds(windowManager);
        auto wall0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        double helpers = DescendantsCpuSeconds();
        double cpu = OwnCpuSeconds() + helpers + OtherCpuSeconds(server) + OtherCpuSeconds(windowManager) - cpu0;
        double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
        ownShare = (OwnCpuSeconds() - own0) / wall * 100;
        helperShare = std::max(0.0, helpers - helpers0) / wall * 100;
        return cpu / wall * 100;
    };

    InstallLauncherResources();
    if (!InstallWxUI())
        return 1;
    g_LauncherStart.Reset();

    CBenchMediator mediator;
    SOperatorServer operatorServer;
    // The launcher as it ships: the player's folder holds the browser library and the terms page,
    // and the engine keeps its caches and storage there too. The operator client's first login
    // leaves its marker file there.
    std::string tmpl = (std::filesystem::temp_directory_path() / "launcheridle.XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        return 1;
    const std::string playerDir = tmpl;
    // The folder goes on every way out, the run's own files before the engine's storage.
    struct SScratch
    {
        std::string m_dir;
        void Remove()
        {
            if (!m_dir.empty())
                zquitest::RemoveScratchWithEngineStorage(m_dir);
            m_dir.clear();
        }
        ~SScratch() { Remove(); }
    } scratch{playerDir};
    {
        std::error_code error;
        for (const char* nameP : {"dllWebBrowser.dll", "Terms of Conduct.html"})
            std::filesystem::copy_file(std::filesystem::path(ZQ_GAME_DIR) / nameP,
                                       std::filesystem::path(playerDir) / nameP, error);
        if (!zquitest::UseEngineStorageIn(playerDir))
            return 1;
    }
    if (chdir(playerDir.c_str()) != 0)
        return 1;
    g_SkipLauncherWebBrowseVar.SetValue(0);
    if (withOperator) {
        if (!operatorServer.Start()) {
            std::fprintf(stderr, "the operator service did not start\n");
            return 1;
        }
        g_UsePelldockVar.SetValue(1);
        g_PelldockHostsVar.SetValue(("127.0.0.1:" + std::to_string(operatorServer.m_port)).c_str());
    }
    std::unique_ptr<CBenchLauncher> windowP;
    std::unique_ptr<CLauncherFrameLoop> loopP;
    bool created = false;
    CallOnGuiThread([&] {
        windowP = std::make_unique<CBenchLauncher>(&mediator, nullptr);
        created = windowP->Create();
        if (!created)
            return;
        windowP->ShowWindow(ZQ_SW_SHOW);
        loopP = std::make_unique<CLauncherFrameLoop>(windowP.get());
    });
    if (!created) {
        std::fprintf(stderr, "the launcher's window could not be made\n");
        return 1;
    }
    auto runLoop = [&](bool run) {
        if (run)
            SetGuiRestingIdleHandler([&] { return loopP->OnIdle(); });
        else
            SetGuiIdleHandler(nullptr);
    };
    auto frames = [&] {
        int n = 0;
        CallOnGuiThread([&] { n = loopP->GetFrames(); });
        return n;
    };
    runLoop(true);
    if (!WaitOnGui([&] { return windowP->GetState() == LAUNCHER_TERMS; })) {
        std::fprintf(stderr, "the fade did not end\n");
        return 1;
    }
    if (withOperator) {
        // The window's frames update the client: it connects, logs in and keeps its session.
        CZQPelldockClient* clientP = nullptr;
        CallOnGuiThread([&] { clientP = mediator.CreatePelldockClient(); });
        if (!WaitOnGui([&] { return clientP->IsConnected(); })) {
            std::fprintf(stderr, "the operator client did not connect\n");
            return 1;
        }
        CallOnGuiThread([&] { clientP->RequestLogin("player", "secret", ZQ_PELLDOCK_NAMESPACE, nullptr); });
        if (!WaitOnGui([&] { return clientP->GetTouchDeadline() != 0; })) {
            std::fprintf(stderr, "the operator login did not come through\n");
            return 1;
        }
    }

    // The same window from the toolkit alone: its picture taken once, painted when the server asks.
    runLoop(false);
    wxBitmap picture;
    ZQRect rect;
    CallOnGuiThread([&] {
        rect = windowP->GetWindowRect();
        CZQImage image(rect.Width(), rect.Height());
        CZQImageDC dc(image);
        windowP->Paint(dc);
        picture = ToWxBitmap(image);
        windowP->ShowWindow(ZQ_SW_HIDE);
    });
    wxFrame* frameP = nullptr;
    CallOnGuiThread([&] {
        frameP = new wxFrame(nullptr, wxID_ANY, "Quellmark", wxPoint(rect.left, rect.top),
                             wxSize(rect.Width(), rect.Height()), wxBORDER_NONE);
        auto* canvasP = new wxWindow(frameP, wxID_ANY, wxPoint(0, 0), wxSize(rect.Width(), rect.Height()));
        canvasP->Bind(wxEVT_PAINT, [canvasP, &picture](wxPaintEvent&) {
            wxPaintDC dc(canvasP);
            dc.DrawBitmap(picture, 0, 0, false);
        });
        windowP->ShowWindow(ZQ_SW_SHOW);
    });

    // A window that only paints when asked costs next to nothing: the floor keeps a ratio finite.
    const double floor = 0.01;
    struct SResult
    {
        const char* m_name;
        double m_share, m_baseline, m_ratio; // medians of the paired rounds
        std::string m_ratios;
        double m_framesPerSecond;
        double m_wakesPerSecond;
        double m_ownShare, m_helperShare;
    };
    std::vector<SResult> results;
    // The state in paired rounds: the launcher with its loop, then the toolkit's window with the
    // launcher's hidden (or the other way round), the same processes counted on both sides.
    auto measureState = [&](const char* name) {
        zqbench::CPairedRounds rounds, floored;
        std::vector<double> fps, wakes, own, helpers;
        for (int round = 0; round < kRounds; ++round) {
            double oursShare = 0, baselineShare = 0;
            zqbench::TakeTurns(
                round,
                [&] {
                    CallOnGuiThread([&] { windowP->ShowWindow(ZQ_SW_SHOW); });
                    runLoop(true);
                    int before = frames();
                    long switches = ContextSwitches();
                    auto wall0 = Clock::now();
                    oursShare = measure();
                    double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
                    fps.push_back((frames() - before) / wall);
                    wakes.push_back((ContextSwitches() - switches) / wall);
                    own.push_back(ownShare);
                    helpers.push_back(helperShare);
                    return true;
                },
                [&] {
                    runLoop(false);
                    CallOnGuiThread([&] {
                        windowP->ShowWindow(ZQ_SW_HIDE);
                        frameP->Show();
                    });
                    baselineShare = measure();
                    CallOnGuiThread([&] { frameP->Hide(); });
                    return true;
                });
            rounds.Add(oursShare, baselineShare);
            floored.Add(std::max(oursShare, floor), std::max(baselineShare, floor));
        }
        CallOnGuiThread([&] { windowP->ShowWindow(ZQ_SW_SHOW); });
        runLoop(true);
        results.push_back({name, rounds.MedianOurs(), rounds.MedianBaseline(), floored.MedianRatio(),
                           floored.RatiosText(), zqbench::Median(fps), zqbench::Median(wakes), zqbench::Median(own),
                           zqbench::Median(helpers)});
    };

    measureState("state 2, terms (the accept button flashes)");
    CallOnGuiThread([&] {
        windowP->OnEvent(11);
        windowP->OnSelfUpdateEvent(PATCHREPORT_UPTODATE, 0, 2);
    });
    if (!WaitOnGui([&] { return windowP->GetState() == LAUNCHER_LOGIN && windowP->GetConsole()->IsTypingDone(); })) {
        std::fprintf(stderr, "the login prompt did not come\n");
        return 1;
    }
    measureState("state 6, login prompt");
    CallOnGuiThread([&] { windowP->OnEvent(7); });
    measureState("state 8, game patch (activity indicator)");
    CallOnGuiThread([&] { windowP->OnGamePatchEvent(PATCHREPORT_UPTODATE, 0, "", 2); });
    WaitOnGui([&] { return windowP->GetState() == LAUNCHER_POSTFIX; });
    CallOnGuiThread([&] { windowP->OnGamePatchEvent(PATCHREPORT_UPTODATE, 0, "", 2); });
    if (!WaitOnGui([&] { return windowP->GetState() == LAUNCHER_UPTODATE; })) {
        std::fprintf(stderr, "the up-to-date screen did not come\n");
        return 1;
    }
    CallOnGuiThread([&] { windowP->OnEvent(10); });
    if (!WaitOnGui([&] { return windowP->GetState() == LAUNCHER_WORLDLIST && windowP->GetConsole() != nullptr; })) {
        std::fprintf(stderr, "the world list did not come\n");
        return 1;
    }
    // As the player has it: a row selected, the Play button enabled and flashing.
    bool selected = false;
    CallOnGuiThread([&] {
        if (auto* listP = dynamic_cast<CServer_List*>(windowP->GetWorldList()))
            selected = listP->GetListView().GetItemCount() > 0 && listP->GetListView().SetItemSelected(0, true);
    });
    if (!selected || !WaitOnGui([&] {
            auto* listP = dynamic_cast<CServer_List*>(windowP->GetWorldList());
            return listP && listP->GetSelectedRow() >= 0;
        })) {
        std::fprintf(stderr, "no row of the world list could be selected\n");
        return 1;
    }
    measureState("state 7, world list, a row selected (Play flashes)");

    runLoop(false);
    CallOnGuiThread([&] {
        loopP->Detach();
        windowP.reset();
    });
    if (withOperator) {
        // The client goes at its next update once asked to.
        CallOnGuiThread([&] {
            if (CZQPelldockClient* clientP = mediator.GetPelldockClient()) {
                clientP->RequestClose();
                mediator.UpdatePelldockClient();
            }
        });
        operatorServer.Stop();
    }
    UninstallWxUI();
    StopGuiThread();
    scratch.Remove();

    CallOnGuiThread([&] { frameP->Destroy(); });
    std::printf("load average %s; %.0f s a run, %d paired rounds a state; shares of one processor: this process, its web "
                "helpers, Xvfb and openbox%s\n",
                zqbench::LoadAverage().c_str(), seconds, kRounds, withOperator ? "; an operator client logged in throughout" : "");
    double worstIdle = 0;
    for (const SResult& r : results) {
        bool busy = std::strstr(r.m_name, "state 8") != nullptr;
        std::printf("launcher %s: %.3f %% (goal <= %d %%; the launcher alone %.3f %%, its web helpers %.3f %%), %.1f "
                    "frames and %.1f wake-ups a second; event-driven toolkit window, same picture: %.3f %%; round "
                    "ratios %s\n",
                    r.m_name, r.m_share, busy ? 5 : 1, r.m_ownShare, r.m_helperShare, r.m_framesPerSecond,
                    r.m_wakesPerSecond, r.m_baseline, r.m_ratios.c_str());
        if (!busy)
            worstIdle = std::max(worstIdle, r.m_ratio);
    }
    std::printf("ratio (launcher at rest / event-driven window, median of paired rounds, each side at least %.2f %%; worst "
                "of states 2, 6, 7): %.2f\n",
                floor, worstIdle);
    return 0;
}

// The user-interface thread of the launcher: the window lives on the process's one GUI thread, whose
// idle time runs the frame loop; the main thread starts it, waits for it and gets the play flag back.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "launcher/launcherapp.h"
#include "launcher/launcherresources.h"
#include "launcher/launcherseams.h"
#include "launcher/launcherstrings.h"
#include "launcher/launcherthread.h"
#include "launcher/launcherwnd.h"
#include "libzqbase/outputredir.h"
#include "libzqtcp/izqtcpengine.h"
#include "platform/clock/clock.h"
#include "platform/ui/alsa/alsasound.h"
#include "platform/ui/sound.h"
#include "platform/ui/uibackend.h"
#include "platform/ui/wx/wxui.h"

using namespace zqplatform;

namespace {

constexpr uint32_t kPollMs = 10;
constexpr uint32_t kStartupSoundId = 189;

} // namespace

// ---- Frame loop ----------------------------------------------------------------------------------

CLauncherFrameLoop::CLauncherFrameLoop(CLauncher* windowP) : m_windowP(windowP)
{
}

int CLauncherFrameLoop::OnIdle()
{
    if (!m_windowP)
        return kUntilWoken;
    uint32_t now = GetTickCount();
    if (m_first)
    {
        m_previous = now;
        m_first = false;
    }
    if (m_windowP->IsReady())
    {
        uint32_t elapsed = now - m_previous;
        // An event or a post soon after a frame waits for the rest to end.
        if (!m_windowP->IsFadePlaying() && elapsed < static_cast<uint32_t>(kFrameRestMs))
            return kFrameRestMs - static_cast<int>(elapsed);
        // Below the timer's resolution no time has passed: no frame.
        if (elapsed > 0)
        {
            m_previous = now;
            m_inFrame = true;
            m_windowP->Frame(static_cast<float>(elapsed) * 0.001f);
            m_inFrame = false;
            ++m_frames;
        }
    }
    // The fade repaints every frame and runs flat out.
    if (m_windowP->IsFadePlaying())
    {
        m_windowP->Invalidate(false);
        return 0;
    }
    float delay = m_windowP->GetNextFrameDelay();
    if (delay < 0)
        return kUntilWoken;
    // Whole milliseconds, rounded up so the deadline has passed when the frame comes.
    return std::max(kFrameRestMs, static_cast<int>(std::min(std::ceil(delay * 1000.0f), 86400000.0f)));
}

// ---- The thread's driver -------------------------------------------------------------------------

namespace {

struct SLauncherThread
{
    std::unique_ptr<CLauncher> m_windowP;
    std::unique_ptr<CLauncherFrameLoop> m_loopP;
    std::atomic<bool> m_published{false};
    std::atomic<bool> m_createFailed{false};
    // Set last by the exit handling; the main thread waits for it.
    std::mutex m_doneMutex;
    std::condition_variable m_doneChanged;
    bool m_done = false;
    // The GUI thread's loop ended (with or without the done mark); under m_doneMutex.
    bool m_loopEnded = false;
};

void MarkDone(const std::shared_ptr<SLauncherThread>& threadP)
{
    {
        std::lock_guard<std::mutex> guard(threadP->m_doneMutex);
        threadP->m_done = true;
    }
    threadP->m_doneChanged.notify_all();
}

// The thread's exit handling once the window posted its quit, on the GUI thread and never inside a
// frame (idle calls do not nest): the frame loop stops, the window goes (its workers let go of it
// first), then the done mark.
void ExitInstance(const std::shared_ptr<SLauncherThread>& threadP)
{
    SetGuiIdleHandler(nullptr);
    if (g_LauncherEngineP)
        g_LauncherEngineP->SetQueuedNotify(nullptr);
    // The loop stays for the main thread's looks until the driver returns.
    if (threadP->m_loopP)
        threadP->m_loopP->Detach();
    threadP->m_windowP.reset();
    MarkDone(threadP);
}

void InitInstance(const std::shared_ptr<SLauncherThread>& threadP)
{
    auto windowP = std::make_unique<CLauncher>(g_LauncherLoginMediatorP, g_LauncherEngineP);
    if (!windowP->Create())
    {
        threadP->m_createFailed = true;
        return;
    }
    windowP->ShowWindow(ZQ_SW_SHOW);
    threadP->m_loopP = std::make_unique<CLauncherFrameLoop>(windowP.get());
    threadP->m_windowP = std::move(windowP);
    threadP->m_published = true;
}

// Polls every 10 ms until the condition holds or the GUI thread is gone; false then.
template <typename F>
bool PollUntil(F done)
{
    while (!done())
    {
        if (!IsGuiThreadRunning())
            return false;
        Sleep(kPollMs);
    }
    return true;
}

// The window's sounds are heard while it is up: a player thread owns the sound device from the
// window's start to its end, so the game client that follows finds the device free.
class CLauncherSounds
{
public:
    CLauncherSounds()
        : m_player([](const std::string& line) {
              ZQ_LOG_ERROR(ZQCHANNEL_DEFAULT, ZQLOG_WARNING, "%s\n", line.c_str());
          })
    {
        SetSoundOutput(&m_player);
    }
    ~CLauncherSounds() { SetSoundOutput(nullptr); }

private:
    CZQAlsaSoundPlayer m_player;
};

// The string table has no text for a window that cannot be made; this one follows the form of the
// table's start-up failures. A window lost later (its display went away) has no one to tell.
constexpr char kNoWindowText[] = "Error: Could not create the launcher window.  The application will now close.";

bool FailUI(CLauncherApp* appP, const char* whyP, bool tellPlayer = true)
{
    ZQ_LOG_ERROR(ZQCHANNEL_DEFAULT, ZQLOG_WARNING, "RunLauncherUI(): %s\n", whyP);
    if (tellPlayer)
        ShowLauncherMessage(kNoWindowText);
    if (appP)
        appP->SetExitStatus(1);
    return false;
}

} // namespace

__attribute__((weak)) bool RunLauncherUI(CLauncherApp* appP)
{
    if (!InstallWxUI())
    {
        // Without a display no box can show: the text goes where the layer's own boxes go.
        UninstallWxUI();
        return FailUI(appP, "no display to open the window on");
    }
    InstallLauncherResources();
    CLauncherSounds sounds;
    auto threadP = std::make_shared<SLauncherThread>();
    if (!PostToGuiThread([threadP] { InitInstance(threadP); }))
        return FailUI(appP, "the user-interface thread is not running");
    // Until the thread has a window, or could not make one.
    if (!PollUntil([&] { return threadP->m_published || threadP->m_createFailed; }) || threadP->m_createFailed)
        return FailUI(appP, "the main window could not be created");

    // The loop sleeps between frames; network news wakes it (the window pumps when it listens).
    if (g_LauncherEngineP)
        g_LauncherEngineP->SetQueuedNotify([] { PostToUIThread([] {}); });
    CLauncherFrameLoop* loopP = threadP->m_loopP.get();
    SetGuiRestingIdleHandler([threadP, loopP] {
        if (GetUIBackend().IsQuitPosted())
        {
            ExitInstance(threadP);
            return CLauncherFrameLoop::kUntilWoken;
        }
        return loopP->OnIdle();
    });
    PlaySoundResource(kStartupSoundId);

    // The main thread has no messages of its own here: it sleeps until the done mark, or until the
    // GUI thread's loop ends without one (it tells that itself), with no time-out.
    SetGuiLoopEndHandler([threadP] {
        {
            std::lock_guard<std::mutex> guard(threadP->m_doneMutex);
            threadP->m_loopEnded = true;
        }
        threadP->m_doneChanged.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(threadP->m_doneMutex);
        // A loop that ended before the handler was set is seen here; one that ends later tells.
        threadP->m_doneChanged.wait(
            lock, [&] { return threadP->m_done || threadP->m_loopEnded || !IsGuiThreadRunning(); });
        lock.unlock();
        SetGuiLoopEndHandler(nullptr);
        lock.lock();
        if (!threadP->m_done)
        {
            lock.unlock();
            if (g_LauncherEngineP)
                g_LauncherEngineP->SetQueuedNotify(nullptr);
            return FailUI(appP, "the user-interface thread ended before the window", false);
        }
    }
    return g_LauncherStart.m_play;
}

__attribute__((weak)) void EndLauncherUI()
{
    UninstallWxUI();
    StopGuiThread();
}

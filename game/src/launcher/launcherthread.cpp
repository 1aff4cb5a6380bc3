// The user-interface thread of the launcher: the window lives on the process's one GUI thread, whose
// idle time runs the frame loop; the main thread starts it, waits for it and gets the play flag back.
#include <atomic>
#include <memory>

#include "launcher/launcherapp.h"
#include "launcher/launcherresources.h"
#include "launcher/launcherseams.h"
#include "launcher/launcherstrings.h"
#include "launcher/launcherthread.h"
#include "launcher/launcherwnd.h"
#include "libzqbase/outputredir.h"
#include "platform/clock/clock.h"
#include "platform/ui/sound.h"
#include "platform/ui/wx/wxui.h"

using namespace zqplatform;

namespace {

constexpr uint32_t kPollMs = 10;
constexpr uint32_t kFrameSleepMs = 5;
constexpr uint32_t kStartupSoundId = 189;

} // namespace

// ---- Frame loop ----------------------------------------------------------------------------------

CLauncherFrameLoop::CLauncherFrameLoop(CLauncher* windowP) : m_windowP(windowP)
{
}

bool CLauncherFrameLoop::OnIdle()
{
    if (!m_windowP)
        return false;
    uint32_t now = GetTickCount();
    if (m_first)
    {
        m_previous = now;
        m_first = false;
    }
    if (m_windowP->IsReady())
    {
        float dt = static_cast<float>(now - m_previous) * 0.001f;
        m_previous = now;
        // Below the timer's resolution no time has passed: no frame.
        if (dt > 0)
        {
            m_inFrame = true;
            m_windowP->Frame(dt);
            m_inFrame = false;
            ++m_frames;
        }
    }
    // The fade repaints every frame and runs flat out; everything else gets about 200 frames a second.
    if (m_windowP->IsFadePlaying())
        m_windowP->Invalidate(false);
    else
        Sleep(kFrameSleepMs);
    m_iconic = m_windowP->IsIconic();
    return !m_iconic;
}

// ---- The thread's driver -------------------------------------------------------------------------

namespace {

struct SLauncherThread
{
    std::unique_ptr<CLauncher> m_windowP;
    std::unique_ptr<CLauncherFrameLoop> m_loopP;
    std::atomic<bool> m_published{false};
    std::atomic<bool> m_createFailed{false};
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_quitPosted{false};
};

// The thread's exit handling, on the GUI thread and never inside a frame: the frame loop stops, the
// window goes (its workers let go of it first), then the done mark.
void ExitInstance(const std::shared_ptr<SLauncherThread>& threadP)
{
    if (threadP->m_loopP && threadP->m_loopP->IsInFrame())
    {
        // A box opened by the frame runs the loop meanwhile: come back after the frame.
        PostToGuiThread([threadP] { ExitInstance(threadP); });
        return;
    }
    SetGuiIdleHandler(nullptr);
    // The loop stays for the main thread's looks until the driver returns.
    if (threadP->m_loopP)
        threadP->m_loopP->Detach();
    threadP->m_windowP.reset();
    threadP->m_done = true;
}

void PostQuit(const std::shared_ptr<SLauncherThread>& threadP)
{
    if (threadP->m_quitPosted.exchange(true))
        return;
    if (!PostToGuiThread([threadP] { ExitInstance(threadP); }))
        threadP->m_done = true;
}

void InitInstance(const std::shared_ptr<SLauncherThread>& threadP)
{
    auto windowP = std::make_unique<CLauncher>(g_LauncherLoginMediatorP, g_LauncherEngineP);
    std::weak_ptr<SLauncherThread> weakP = threadP;
    windowP->m_postQuit = [weakP] {
        if (auto selfP = weakP.lock())
            PostQuit(selfP);
    };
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

bool FailUI(CLauncherApp* appP, const char* whyP)
{
    ZQ_LOG_ERROR(ZQCHANNEL_DEFAULT, ZQLOG_WARNING, "RunLauncherUI(): %s\n", whyP);
    ShowLauncherMessage(LoadLauncherString(IDS_LAUNCHER_NONETWORK));
    if (appP)
        appP->SetExitStatus(1);
    return false;
}

} // namespace

__attribute__((weak)) bool RunLauncherUI(CLauncherApp* appP)
{
    if (!InstallWxUI())
        return FailUI(appP, "no display to open the window on");
    InstallLauncherResources();
    auto threadP = std::make_shared<SLauncherThread>();
    if (!PostToGuiThread([threadP] { InitInstance(threadP); }))
        return FailUI(appP, "the user-interface thread is not running");
    // Until the thread has a window, or could not make one.
    if (!PollUntil([&] { return threadP->m_published || threadP->m_createFailed; }) || threadP->m_createFailed)
        return FailUI(appP, "the main window could not be created");

    CLauncherFrameLoop* loopP = threadP->m_loopP.get();
    SetGuiIdleHandler([loopP] { return loopP->OnIdle(); });
    PlaySoundResource(kStartupSoundId);

    // A minimised window gets no idle time of its own; a nudge every 10 ms keeps its frames, and so
    // the operator client and the network, going.
    while (!threadP->m_done && IsGuiThreadRunning())
    {
        Sleep(kPollMs);
        if (!threadP->m_done && loopP->IsIconic())
            PostToGuiThread([] {});
    }
    if (!threadP->m_done)
        return FailUI(appP, "the user-interface thread ended before the window");
    return g_LauncherStart.m_play;
}

__attribute__((weak)) void EndLauncherUI()
{
    UninstallWxUI();
    StopGuiThread();
}

// The one GUI thread of the process: wx is initialised on it, its loop runs there until StopGuiThread.
#include <wx/app.h>
#include <wx/font.h>
#include <wx/init.h>
#include <wx/timer.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "platform/ui/wx/wxprivate.h"
#include "platform/ui/wx/wxui.h"

namespace zqplatform {

namespace {

std::mutex s_Mutex;
std::condition_variable s_Changed;
std::thread s_Thread;
std::thread::id s_GuiThreadId;
enum class EState
{
    Stopped,
    Starting,
    Running,
    Ending, // the loop has ended: posts are refused while the toolkit is torn down
    Failed,
    Ended, // wx does not start twice in one process
} s_State = EState::Stopped;
// Work posted to the GUI thread, run in order by one toolkit call; under s_Mutex.
std::deque<std::function<void()>> s_Posted;
std::mutex s_StopMutex; // one StopGuiThread at a time
std::function<void()> s_LoopEndHandler; // under s_Mutex

std::mutex s_IdleMutex;
std::shared_ptr<std::function<int()>> s_IdleHandler;
bool s_InIdle = false;     // GUI thread only
bool s_NestedIdle = false; // GUI thread only: a loop inside the handler went idle

// Brings the next idle call when a handler asked for one after a rest; GUI thread only.
class CZQIdleTimer : public wxTimer
{
public:
    void Notify() override { wxWakeUpIdle(); }
};
CZQIdleTimer* s_IdleTimerP = nullptr;

class CZQWxApp : public wxApp
{
public:
    bool OnInit() override
    {
        // The loop lives until StopGuiThread, with or without windows.
        SetExitOnFrameDelete(false);
        return true;
    }
    // An exception in a handler must not take the loop down with it.
    bool OnExceptionInMainLoop() override { return true; }

    void OnIdle(wxIdleEvent& event)
    {
        event.Skip();
        if (s_InIdle) {
            s_NestedIdle = true;
            return;
        }
        std::shared_ptr<std::function<int()>> handler;
        {
            std::lock_guard<std::mutex> guard(s_IdleMutex);
            handler = s_IdleHandler;
        }
        if (!handler || !*handler) {
            if (s_IdleTimerP)
                s_IdleTimerP->Stop();
            return;
        }
        s_InIdle = true;
        s_NestedIdle = false;
        int restMs = (*handler)();
        s_InIdle = false;
        if (restMs == 0) {
            event.RequestMore();
            // A modal loop inside the handler may have retired the idle source.
            if (s_NestedIdle)
                wxWakeUpIdle();
        } else if (s_IdleTimerP) {
            // Events before the rest is over bring an earlier call, which sets the timer anew.
            if (restMs > 0)
                s_IdleTimerP->StartOnce(restMs);
            else
                s_IdleTimerP->Stop();
        }
    }
};

// The free face that stands in for the faces the programs name: next to the
// program in the installation tree, else in the source tree.
void AddStandInFont()
{
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    for (std::filesystem::path dir : {exe.parent_path() / "fonts", std::filesystem::path(ZQ_UI_FONT_DIR)}) {
        std::filesystem::path font = dir / "DejaVuSans.ttf";
        if (std::filesystem::exists(font, ec)) {
            wxFont::AddPrivateFont(font.string());
            return;
        }
    }
}

void GuiThreadMain()
{
    static int argc = 1;
    static char name[] = "zqui";
    static char* argv[] = {name, nullptr};
    AddStandInFont();
    wxApp::SetInstance(new CZQWxApp);
    bool ok = wxEntryStart(argc, argv) && wxTheApp && wxTheApp->CallOnInit();
    {
        std::lock_guard<std::mutex> guard(s_Mutex);
        s_State = ok ? EState::Running : EState::Failed;
        s_GuiThreadId = std::this_thread::get_id();
    }
    s_Changed.notify_all();
    if (!ok) {
        wxEntryCleanup();
        return;
    }
    wxTheApp->Bind(wxEVT_IDLE, &CZQWxApp::OnIdle, static_cast<CZQWxApp*>(wxTheApp));
    s_IdleTimerP = new CZQIdleTimer;
    wxTheApp->OnRun();
    delete s_IdleTimerP;
    s_IdleTimerP = nullptr;
    // From here on nobody reaches the toolkit: posts are refused, and what was
    // posted but not run is dropped, which tells a waiting caller it did not happen.
    std::deque<std::function<void()>> dropped;
    std::function<void()> loopEnded;
    {
        std::lock_guard<std::mutex> guard(s_Mutex);
        s_State = EState::Ending;
        dropped.swap(s_Posted);
        loopEnded.swap(s_LoopEndHandler);
    }
    s_Changed.notify_all();
    dropped.clear();
    if (loopEnded)
        loopEnded();
    AnswerPendingBoxes();
    wxTheApp->OnExit();
    wxEntryCleanup();
    {
        // Told under the lock: StopGuiThread returns, and the process may end and destroy these,
        // only once this thread has let go of them.
        std::lock_guard<std::mutex> guard(s_Mutex);
        s_State = EState::Ended;
        s_Changed.notify_all();
    }
    // The thread itself stays until the process ends. Libraries that ran on it end their share of it
    // in its thread-exit handlers, and the web engine's can wait there for one of its own threads
    // that is waiting to hand work to this one: a GUI thread that returned could hang for ever, and
    // whoever joined it with it. It touches nothing from here on.
    for (;;)
        pause();
}

// Runs the oldest posted call on the GUI thread. The next one gets its own toolkit event first, so a
// call that opens a modal loop does not hold up the calls behind it.
void RunPosted()
{
    std::function<void()> fn;
    {
        std::lock_guard<std::mutex> guard(s_Mutex);
        if (s_Posted.empty() || s_State != EState::Running)
            return;
        fn = std::move(s_Posted.front());
        s_Posted.pop_front();
        if (!s_Posted.empty())
            wxTheApp->CallAfter([] { RunPosted(); });
    }
    fn();
}

} // namespace

bool StartGuiThread()
{
    std::unique_lock<std::mutex> lock(s_Mutex);
    if (s_State == EState::Running)
        return true;
    if (s_State == EState::Failed || s_State == EState::Ended)
        return false;
    if (s_State == EState::Stopped) {
        if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) {
            // Windows that nobody can see must not pass for shown ones.
            std::fputs("No display: DISPLAY is not set, the windows cannot be shown\n", stderr);
            s_State = EState::Failed;
            return false;
        }
        s_State = EState::Starting;
        s_Thread = std::thread(GuiThreadMain);
    }
    s_Changed.wait(lock, [] { return s_State != EState::Starting; });
    if (s_State == EState::Failed)
        std::fprintf(stderr, "No display: cannot open the display \"%s\", the windows cannot be shown\n",
                     std::getenv("DISPLAY"));
    return s_State == EState::Running;
}

bool IsGuiThreadRunning()
{
    std::lock_guard<std::mutex> guard(s_Mutex);
    return s_State == EState::Running;
}

bool IsGuiThread()
{
    std::lock_guard<std::mutex> guard(s_Mutex);
    return s_State == EState::Running && std::this_thread::get_id() == s_GuiThreadId;
}

bool PostToGuiThread(std::function<void()> fn)
{
    // The state is checked and the toolkit woken under one lock, and the loop
    // marks itself ending under that lock before it tears the toolkit down.
    std::lock_guard<std::mutex> guard(s_Mutex);
    if (s_State != EState::Running || !wxTheApp)
        return false;
    s_Posted.push_back(std::move(fn));
    if (s_Posted.size() == 1)
        wxTheApp->CallAfter([] { RunPosted(); });
    return true;
}

bool CallOnGuiThread(const std::function<void()>& fn)
{
    if (IsGuiThread()) {
        fn();
        return true;
    }
    // A call the loop drops at its end breaks the promise: the call did not happen.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    if (!PostToGuiThread([done, &fn] {
            fn();
            done->set_value();
        }))
        return false;
    done.reset();
    finished.wait();
    try {
        finished.get();
    } catch (const std::future_error&) {
        return false;
    }
    return true;
}

void SetGuiIdleHandler(std::function<bool()> handler)
{
    if (!handler) {
        SetGuiRestingIdleHandler(nullptr);
        return;
    }
    SetGuiRestingIdleHandler([handler = std::move(handler)] { return handler() ? 0 : -1; });
}

void SetGuiRestingIdleHandler(std::function<int()> handler)
{
    {
        std::lock_guard<std::mutex> guard(s_IdleMutex);
        s_IdleHandler = handler ? std::make_shared<std::function<int()>>(std::move(handler)) : nullptr;
    }
    PostToGuiThread([] { wxWakeUpIdle(); });
}

void SetGuiLoopEndHandler(std::function<void()> handler)
{
    std::lock_guard<std::mutex> guard(s_Mutex);
    s_LoopEndHandler = std::move(handler);
}

void StopGuiThread()
{
    std::lock_guard<std::mutex> stopGuard(s_StopMutex);
    {
        std::unique_lock<std::mutex> lock(s_Mutex);
        if (s_State == EState::Running) {
            wxTheApp->CallAfter([] {
                CloseAllBoxes();
                CloseAllFrameHosts();
                wxTheApp->ExitMainLoop();
            });
        }
    }
    if (!s_Thread.joinable())
        return;
    if (s_Thread.get_id() == std::this_thread::get_id()) {
        // Asked from a handler: the loop ends when the handler returns.
        s_Thread.detach();
        return;
    }
    // Until the toolkit is torn down; a thread that ended its loop never returns (see GuiThreadMain),
    // one that could not start the toolkit does.
    bool started;
    {
        std::unique_lock<std::mutex> lock(s_Mutex);
        s_Changed.wait(lock, [] { return s_State == EState::Ended || s_State == EState::Failed; });
        started = s_State == EState::Ended;
    }
    if (started)
        s_Thread.detach();
    else
        s_Thread.join();
}

} // namespace zqplatform

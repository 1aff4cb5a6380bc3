// The one GUI thread of the process: wx is initialised on it, its loop runs there until StopGuiThread.
#include <wx/app.h>
#include <wx/font.h>
#include <wx/init.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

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
    Failed,
    Ended, // wx does not start twice in one process
} s_State = EState::Stopped;

std::mutex s_IdleMutex;
std::function<bool()> s_IdleHandler;
bool s_InIdle = false; // GUI thread only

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
        if (s_InIdle)
            return;
        std::function<bool()> handler;
        {
            std::lock_guard<std::mutex> guard(s_IdleMutex);
            handler = s_IdleHandler;
        }
        if (!handler)
            return;
        s_InIdle = true;
        bool more = handler();
        s_InIdle = false;
        if (more) {
            event.RequestMore();
            // A modal loop inside the handler may have retired the idle source.
            wxWakeUpIdle();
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
    wxTheApp->OnRun();
    AnswerPendingBoxes();
    wxTheApp->OnExit();
    wxEntryCleanup();
    std::lock_guard<std::mutex> guard(s_Mutex);
    s_State = EState::Ended;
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
            s_State = EState::Failed;
            return false;
        }
        s_State = EState::Starting;
        s_Thread = std::thread(GuiThreadMain);
    }
    s_Changed.wait(lock, [] { return s_State != EState::Starting; });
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
    std::lock_guard<std::mutex> guard(s_Mutex);
    if (s_State != EState::Running || !wxTheApp)
        return false;
    wxTheApp->CallAfter(std::move(fn));
    return true;
}

bool CallOnGuiThread(const std::function<void()>& fn)
{
    if (IsGuiThread()) {
        fn();
        return true;
    }
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    if (!PostToGuiThread([done, &fn] {
            fn();
            done->set_value();
        }))
        return false;
    // The loop may end before it runs the call; then the call did not happen.
    while (finished.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (!IsGuiThreadRunning())
            return false;
    }
    return true;
}

void SetGuiIdleHandler(std::function<bool()> handler)
{
    {
        std::lock_guard<std::mutex> guard(s_IdleMutex);
        s_IdleHandler = std::move(handler);
    }
    PostToGuiThread([] { wxWakeUpIdle(); });
}

void StopGuiThread()
{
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
    s_Thread.join();
}

} // namespace zqplatform

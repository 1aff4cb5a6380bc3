// The launcher's own user-interface driver (RunLauncherUI) for real under a private Xvfb: while
// the window rests, the thread that called it sleeps until the interface ends, without waking.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "launcher/launcherapp.h"
#include "launcher/launcherseams.h"
#include "launcher/launcherthread.h"
#include "launcher/launcherwnd.h"
#include "libzqclientlogin/zqloginmediator.h"
#include "platform/ui/testing/xsession.h"
#include "platform/ui/uibackend.h"
#include "platform/ui/wx/wxui.h"

using namespace zqplatform;

namespace {

class CQuietMediator : public CZQLoginMediator
{
public:
    void UpdatePelldockClient() override {}
    void OpenAccountPageIfFirstLogin() override {}
};

// A thread's voluntary context switches so far (each time it went to sleep): -1 when unreadable.
long VoluntarySwitches(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string word;
    while (in >> word)
        if (word == "voluntary_ctxt_switches:") {
            long n = -1;
            in >> n;
            return n;
        }
    return -1;
}

TEST(LauncherThreadX, TheCallingThreadSleepsWithoutWakingWhileTheWindowRests)
{
    zquitest::CXSession session;
    std::string why = session.Start();
    if (why == "Xvfb is not installed")
        GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    const int skipBefore = g_SkipLauncherWebBrowseVar.GetValue();
    g_SkipLauncherWebBrowseVar.SetValue(1);
    CQuietMediator mediator;
    g_LauncherLoginMediatorP = &mediator;
    g_LauncherEngineP = nullptr;
    g_LauncherStart.Reset();

    std::atomic<pid_t> tid{0};
    std::atomic<bool> returned{false};
    std::thread caller([&] {
        tid = static_cast<pid_t>(syscall(SYS_gettid));
        RunLauncherUI(nullptr);
        returned = true;
    });
    ASSERT_TRUE(zquitest::WaitFor([&] { return tid != 0 && IsGuiThreadRunning(); }, 60000));
    // Until the start is over: the caller looks for the window every 10 ms until it is made, so a
    // tenth of a second with at most one sleep means it waits for the end.
    long settled = -1;
    for (int i = 0; i < 600; ++i) {
        long before = VoluntarySwitches(tid);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        long after = VoluntarySwitches(tid);
        ASSERT_GE(after, 0);
        if (after - before <= 1) {
            settled = after;
            break;
        }
    }
    ASSERT_GE(settled, 0) << "the caller never stopped looking for the window";
    // Two seconds of rest: a caller that looks now and then wakes several times.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long wakes = VoluntarySwitches(tid) - settled;
    EXPECT_LE(wakes, 1) << "the calling thread woke " << wakes << " times in 2 s of rest";
    EXPECT_FALSE(returned.load());

    // The window's quit ends the wait at once.
    PostQuitMessage(0);
    PostToGuiThread([] {});
    EXPECT_TRUE(zquitest::WaitFor([&] { return returned.load(); }, 30000));
    // Ending the interface lets a caller still waiting go too.
    EndLauncherUI();
    caller.join();
    g_LauncherLoginMediatorP = nullptr;
    g_SkipLauncherWebBrowseVar.SetValue(skipBefore);
    session.Stop();
}

} // namespace

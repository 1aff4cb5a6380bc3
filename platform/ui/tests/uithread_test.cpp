// Posting to the UI thread through the recording backend, and the rule that window objects are
// touched on the UI thread alone.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/uibackend.h"
#include "platform/ui/wnd.h"

using namespace zqplatform;

namespace {

struct UIThreadTest : testing::Test
{
    CZQRecordingBackend backend;
    CZQScopedUIBackend scope{&backend};
};

} // namespace

TEST_F(UIThreadTest, PostedWorkRunsInOrderOnTheThreadThatRunsThePosts)
{
    std::vector<std::string> ran;
    std::thread::id ranOn;
    ASSERT_TRUE(PostToUIThread([&] { ran.push_back("a"); }));
    // A worker's post lands in the same queue; nothing runs until the UI thread asks.
    std::thread worker([&] {
        PostToUIThread([&] {
            ran.push_back("b");
            ranOn = std::this_thread::get_id();
            // Posted from a posted call: runs in the same turn, after the rest.
            PostToUIThread([&] { ran.push_back("d"); });
        });
    });
    worker.join();
    ASSERT_TRUE(PostToUIThread([&] { ran.push_back("c"); }));
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(backend.PostedCount(), 3u);
    EXPECT_EQ(backend.RunPosted(), 4);
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(backend.RunPosted(), 0);
}

TEST_F(UIThreadTest, QuitKeepsTheFirstCodeFromAnyThread)
{
    int code = -1;
    EXPECT_FALSE(backend.IsQuitPosted(&code));
    EXPECT_EQ(code, -1);
    std::thread([] { PostQuitMessage(3); }).join();
    PostQuitMessage(0);
    EXPECT_TRUE(backend.IsQuitPosted(&code));
    EXPECT_EQ(code, 3);
    backend.ClearQuit();
    EXPECT_FALSE(backend.IsQuitPosted());
}

TEST_F(UIThreadTest, WorkerChangesReachTheWindowOnlyThroughPosts)
{
    CZQFrameWnd frame;
    ASSERT_TRUE(frame.Create("T", ZQRect::FromSize(0, 0, 50, 50)));
    CZQWnd label;
    ASSERT_TRUE(label.CreateChild(&frame, ZQRect::FromSize(1, 1, 10, 10), ""));
    std::atomic<bool> workerWasUIThread{true};
    std::thread worker([&] {
        workerWasUIThread = GetUIBackend().IsUIThread();
        for (int i = 0; i < 100; ++i)
            PostToUIThread([&label, i] { label.SetWindowText(std::to_string(i)); });
    });
    worker.join();
    EXPECT_FALSE(workerWasUIThread);
    EXPECT_EQ(label.GetWindowText(), "");
    EXPECT_EQ(backend.RunPosted(), 100);
    EXPECT_EQ(label.GetWindowText(), "99");
}

#ifndef NDEBUG
TEST_F(UIThreadTest, DebugBuildsStopAWindowTouchedOffTheUIThread)
{
    CZQFrameWnd frame;
    ASSERT_TRUE(frame.Create("T", ZQRect::FromSize(0, 0, 50, 50)));
    CZQWnd label;
    ASSERT_TRUE(label.CreateChild(&frame, ZQRect::FromSize(1, 1, 10, 10), ""));
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(std::thread([&] { label.SetWindowText("from a worker"); }).join(), "IsUIThread");
    EXPECT_DEATH(std::thread([&] { label.MoveWindow(ZQRect::FromSize(2, 2, 10, 10)); }).join(), "IsUIThread");
    EXPECT_DEATH(std::thread([&] { frame.Invalidate(); }).join(), "IsUIThread");
    // A test may hand the UI to another thread.
    std::thread([&] {
        backend.SetUIThread();
        label.SetWindowText("now the UI thread");
    }).join();
    EXPECT_EQ(label.GetWindowText(), "now the UI thread");
    backend.SetUIThread();
}
#endif

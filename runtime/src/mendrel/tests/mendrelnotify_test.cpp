// The notification dispatcher: defaults, dispatcher-set fields, cancel by a false answer.
#include "mendrel/mendrelnotify.h"
#include "mendrel/mendrelrunstate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// The strings are copied during the call, so a test can still compare them after the dispatcher
// has moved on to later events.
struct CSeen {
    int event;
    CMendrelNotifyInfo info;
    std::string fileName, sourceFile, versionText, resultText;
};

std::vector<CSeen> g_seen;
bool g_answer = true;
int g_falseOnEvent = -1;

// The event is stored before it is answered, so a refused one is in g_seen as well.
bool Record(int event, CMendrelNotifyInfo* info)
{
    g_seen.push_back({event, *info, info->fileName, info->sourceFile, info->versionText, info->resultText});
    return g_answer && event != g_falseOnEvent;
}

class MendrelNotifyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        MendrelResetNotify();
        // TearDown does not clear the abort, and while it is set the senders return false, so one
        // left by an earlier test would fail the next.
        MendrelClearAbort();
        g_seen.clear();
        g_answer = true;
        g_falseOnEvent = -1;
        MendrelSetNotifyUserContext(&m_context);
        Mendrel_SetNotifyFunction(Record);
    }
    void TearDown() override { MendrelResetNotify(); }
    int m_context = 0;
};

TEST_F(MendrelNotifyTest, RecordCarriesDefaultsAndSenderFields)
{
    ASSERT_TRUE(NotifyApplyStart("data/a.pak", MENDRELAPPLY_PATCH, 1234, "dl/a.rtp"));
    ASSERT_TRUE(NotifyDownloadQueued(7, 5000, -300));
    ASSERT_EQ(g_seen.size(), 2u);

    const CSeen& start = g_seen[0];
    EXPECT_EQ(start.event, MENDRELNOTIFY_APPLYSTART);
    EXPECT_EQ(start.info.size, static_cast<int32_t>(sizeof(CMendrelNotifyInfo)));
    EXPECT_EQ(start.info.userContext, &m_context);
    EXPECT_EQ(start.info.result, 1);
    EXPECT_EQ(start.fileName, "data/a.pak");
    EXPECT_EQ(start.sourceFile, "dl/a.rtp");
    EXPECT_EQ(start.info.applyKind, 3);
    EXPECT_EQ(start.info.bytesRemaining, 1234);
    // The 1234 given by the sender went to bytesRemaining. Where the sender gives no value,
    // bytesDone and reserved1 read 0 and the other numbers below read -1.
    EXPECT_EQ(start.info.bytesDone, 0);
    EXPECT_EQ(start.info.expectedBytes, -1);
    EXPECT_EQ(start.info.reserved1, 0);
    EXPECT_EQ(start.info.reserved2, -1);
    EXPECT_EQ(start.info.reserved3, -1);
    EXPECT_EQ(start.info.count, -1);
    EXPECT_EQ(start.resultText, "");
    EXPECT_EQ(start.versionText, "");

    const CSeen& queued = g_seen[1];
    EXPECT_EQ(queued.event, MENDRELNOTIFY_DOWNLOADQUEUED);
    EXPECT_EQ(queued.info.count, 7);
    EXPECT_EQ(queued.info.bytesRemaining, 5000);
    // A negative value passes through unchanged, so expectedBytes below zero does not by itself
    // mean "not set".
    EXPECT_EQ(queued.info.expectedBytes, -300);
    EXPECT_EQ(queued.fileName, "");
}

TEST_F(MendrelNotifyTest, NegativeResultsCarryTheirTextAndVersionSticks)
{
    ASSERT_TRUE(NotifyFileError(MENDRELRESULT_FILEREMOVE, "x.dat"));
    ASSERT_TRUE(NotifyVersion("1.2.3"));
    ASSERT_TRUE(NotifyConnectRetry(MENDRELRESULT_SERVERNOTFOUND));
    ASSERT_TRUE(NotifySliceProcess());
    ASSERT_EQ(g_seen.size(), 4u);
    EXPECT_EQ(g_seen[0].event, MENDRELNOTIFY_FILEERROR);
    EXPECT_EQ(g_seen[0].info.result, -29);
    EXPECT_EQ(g_seen[0].resultText, "Unable to remove a file (security or read-only).");
    EXPECT_EQ(g_seen[0].versionText, "");
    EXPECT_EQ(g_seen[1].event, MENDRELNOTIFY_VERSION);
    EXPECT_EQ(g_seen[1].versionText, "1.2.3");
    EXPECT_EQ(g_seen[2].resultText, "Server not found.  (Server name cannot be resolved.)");
    // The version set by the second event stays on later records, though this sender passes none.
    // The result text goes with its own event, so the fourth record has an empty one.
    EXPECT_EQ(g_seen[2].versionText, "1.2.3");
    EXPECT_EQ(g_seen[3].versionText, "1.2.3");
    EXPECT_EQ(g_seen[3].resultText, "");
}

TEST_F(MendrelNotifyTest, FalseAnswerCancelsAndUnregisters)
{
    g_falseOnEvent = MENDRELNOTIFY_APPLYSTART;
    EXPECT_TRUE(NotifyApplyCount(3));
    EXPECT_FALSE(NotifyApplyStart("f", MENDRELAPPLY_DIGESTCHECK, 10, nullptr));
    EXPECT_TRUE(MendrelIsAborted());
    EXPECT_EQ(MendrelAbortReason(), MENDRELRESULT_CANCELLED);
    // Nothing reaches the function any more, and every sender says "stop".
    EXPECT_FALSE(NotifyApplyFinish("f", MENDRELAPPLY_DIGESTCHECK, 10, nullptr));
    EXPECT_FALSE(NotifyConnectRetry(MENDRELRESULT_URLOPEN));
    // The two are ApplyCount and the refused ApplyStart; the senders after them returned false
    // without reaching Record.
    EXPECT_EQ(g_seen.size(), 2u);
    // Registering again is not enough: the abort holds until the next run clears it.
    Mendrel_SetNotifyFunction(Record);
    g_falseOnEvent = -1;
    EXPECT_FALSE(NotifySliceProcess());
    MendrelClearAbort();
    EXPECT_TRUE(NotifySliceProcess());
}

TEST_F(MendrelNotifyTest, NoFunctionMeansGoOn)
{
    Mendrel_SetNotifyFunction(nullptr);
    EXPECT_TRUE(NotifyConnectRetry(MENDRELRESULT_URLOPEN));
    EXPECT_TRUE(NotifyError());
    EXPECT_TRUE(g_seen.empty());
    // The abort counts even with no function registered, so a run without notifications can still
    // be stopped.
    MendrelSetAbort(MENDRELRESULT_DOWNLOADTRUNCATED);
    EXPECT_FALSE(NotifySliceProcess());
}

std::atomic<int> g_inside{0};
std::atomic<int> g_overlaps{0};
std::atomic<int> g_calls{0};

// fetch_add returns the count before this call, so anything but 0 means another thread is inside.
// The yield gives a second thread the chance to enter at that moment, which makes a missing lock
// likely to show.
bool Exclusive(int, CMendrelNotifyInfo*)
{
    if (g_inside.fetch_add(1) != 0)
        ++g_overlaps;
    std::this_thread::yield();
    g_inside.fetch_sub(1);
    ++g_calls;
    return true;
}

TEST_F(MendrelNotifyTest, CallsNeverOverlap)
{
    Mendrel_SetNotifyFunction(Exclusive);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 2000; ++i)
                NotifyDownloadProgress("f", i, 2000 - i, 1);
        });
    for (auto& t : threads)
        t.join();
    // 4 threads times 2000 events; reaching 8000 also shows that a call arriving during another
    // one waits and is not dropped.
    EXPECT_EQ(g_calls, 8000);
    EXPECT_EQ(g_overlaps, 0);
}

int g_othersSeen = 0;
bool Other(int, CMendrelNotifyInfo*)
{
    ++g_othersSeen;
    return true;
}
// Registers from inside the dispatcher's call, so a dispatcher holding a non-recursive lock that
// registration also takes would block itself here.
bool Replacing(int, CMendrelNotifyInfo*)
{
    Mendrel_SetNotifyFunction(&Other);
    return true;
}

// A notification function may register another one from within; the next event goes there.
TEST_F(MendrelNotifyTest, FunctionMayReplaceItselfFromWithin)
{
    Mendrel_SetNotifyFunction(&Replacing);
    g_othersSeen = 0;
    // Shared with the detached thread, which in a deadlock outlives this test; a promise on the
    // stack would be destroyed while the thread still refers to it.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    // On its own thread, so a deadlock fails the test instead of hanging it.
    std::thread([done] {
        NotifyApplyCount(1);
        NotifyApplyCount(2);
        done->set_value();
    }).detach();
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the dispatcher deadlocked";
    // The first event goes to Replacing and is not sent again to Other; the second one reaches
    // Other. Waiting on the future orders this read after the thread's writes.
    EXPECT_EQ(g_othersSeen, 1);
}

} // namespace

/*
 * Drives real threads through the runtime's thread class, its thread-local slots and the
 * process-wide suspend. A test passes its body as a lambda to a small thread subclass, starts it,
 * and follows it through atomics while it runs. Results the thread leaves in plain containers are
 * read only after Wait has returned. Spinning bodies must be released by their flag before they
 * are waited for, and a suspended thread must be resumed first, or the wait would not end.
 */
#include "libzqbase/logcapture.h"
#include "libzqkernel/zqsysthread.h"
#include "libzqkernel/zqthreadlocal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

using namespace std::chrono_literals;


namespace {

// Waits (bounded) for a condition; false when it never came true.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s)
{
    // The condition is tested before the clock, so it gets at least one try even with a limit of
    // zero. It runs on the calling thread while others work, so it should read only atomics or
    // calls that may be made from outside the thread.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Runs a given function as the thread's body and records which hooks were called, in order.
class CFunctionThread : public CZQSysThread
{
public:
    CFunctionThread(const char* name, std::function<void(CFunctionThread&)> body)
        : CZQSysThread(name), m_Body(std::move(body))
    {
    }
    // Waits here and not only in a base class, because the hooks use m_Body and m_Events, which
    // are destroyed as soon as this destructor ends.
    ~CFunctionThread() override { Wait(); }
    int OnThreadStart() override
    {
        m_Events.push_back("start");
        return 0;
    }
    int ThreadRun() override
    {
        m_Events.push_back("run");
        m_Body(*this);
        return 0;
    }
    void OnThreadExit() override
    {
        m_Events.push_back("exit");
        CZQSysThread::OnThreadExit();
    }

    std::function<void(CFunctionThread&)> m_Body;
    // Has no lock of its own: read it only after Wait.
    std::vector<std::string> m_Events;
};

} // namespace

TEST(SysThread, RunsHooksInOrderAndLogsStartAndEnd)
{
    g_VerboseVar.SetValue(7);
    CZQLogCapture capture;
    std::atomic<uint32_t> bodyTid{0};
    {
        CFunctionThread thread("Worker", [&](CFunctionThread& self) {
            bodyTid = ZQGetCurrentThreadId();
            EXPECT_TRUE(self.IsCurrentThread());
        });
        EXPECT_FALSE(thread.IsCurrentThread());
        ASSERT_EQ(thread.Start(ZQTHREAD_PRIORITY_NORMAL), ZQ_OK);
        thread.Wait();
        EXPECT_FALSE(thread.IsThreadActive());
        EXPECT_EQ(thread.m_Events, (std::vector<std::string>{"start", "run", "exit"}));
        EXPECT_EQ(thread.GetThreadId(), bodyTid.load());
        EXPECT_STREQ(thread.GetName(), "Worker");
    }
    // The level is global to the process, so it goes back to 0 for the tests that follow.
    g_VerboseVar.SetValue(0);
    EXPECT_EQ(capture.Texts(), (std::vector<std::string>{"I'm a Worker.\n", "Worker exiting.\n"}));
}

TEST(SysThread, SecondStartWhileRunningIsRefusedAndEndedThreadStartsAgain)
{
    std::atomic<bool> release{false};
    std::atomic<int> runs{0};
    CFunctionThread thread("Twice", [&](CFunctionThread&) {
        ++runs;
        // Keeps the first run alive, so the second Start is sure to meet a running thread. The
        // flag stays true afterwards, which lets the restarted run end at once.
        while (!release)
            std::this_thread::sleep_for(1ms);
    });
    ASSERT_EQ(thread.Start(2), ZQ_OK);
    EXPECT_TRUE(thread.IsThreadActive());
    EXPECT_EQ(thread.Start(2), ZQKERNEL_THREADALREADYRUNNING);
    release = true;
    thread.Wait();
    // The refused Start must not have queued another run of the body.
    EXPECT_EQ(runs, 1);
    ASSERT_EQ(thread.Start(2), ZQ_OK);
    thread.Wait();
    EXPECT_EQ(runs, 2);
}

TEST(SysThread, PrioritiesMapOntoTheThreadsNiceValue)
{
    errno = 0;
    int base = getpriority(PRIO_PROCESS, 0);
    struct Case { int priority; int offset; };
    // Raising may be refused without privileges; lowering always works.
    for (Case c : {Case{0, 10}, Case{1, 5}, Case{2, 0}, Case{7, 0}}) {
        // Lies outside the nice range of -20 to 19, so a body that never ran cannot pass the
        // check.
        std::atomic<int> seen{-100};
        // On Linux this call with id 0 reads the nice value of the calling thread, so it has to be
        // made inside the body.
        CFunctionThread thread("Prio", [&](CFunctionThread&) { seen = getpriority(PRIO_PROCESS, 0); });
        ASSERT_EQ(thread.Start(c.priority), ZQ_OK);
        thread.Wait();
        // Nice values stop at 19. From a base of 0, priority 0 gives 10; from a base of 12 it
        // would give 22, which is cut to 19. Priority 7 is expected to leave the base as it is,
        // like priority 2.
        EXPECT_EQ(seen.load(), std::min(19, base + c.offset)) << c.priority;
    }
}

TEST(SysThread, StackSizeIsTheBuildSetting)
{
    std::atomic<size_t> stack{0};
    CFunctionThread thread("Stack", [&](CFunctionThread&) {
        pthread_attr_t attributes;
        // Asks for the attributes of the running thread, so the size is the one really in use; the
        // attribute object must be destroyed afterwards.
        pthread_getattr_np(pthread_self(), &attributes);
        size_t size = 0;
        pthread_attr_getstacksize(&attributes, &size);
        pthread_attr_destroy(&attributes);
        stack = size;
    });
    ASSERT_EQ(thread.Start(2), ZQ_OK);
    thread.Wait();
    EXPECT_GE(stack.load(), static_cast<size_t>(ZQ_THREAD_STACK_SIZE));
    EXPECT_LT(stack.load(), static_cast<size_t>(ZQ_THREAD_STACK_SIZE) + 64 * 1024);
}

TEST(SysThread, SelfResumeCancelsTheNextSelfSuspend)
{
    std::atomic<bool> passed{false};
    CFunctionThread thread("SelfResume", [&](CFunctionThread& self) {
        // A resume with nothing suspended is remembered, so the Suspend after it returns at once
        // instead of blocking.
        EXPECT_EQ(self.Resume(), 0);
        EXPECT_EQ(self.Suspend(), 0);
        passed = true;
    });
    ASSERT_EQ(thread.Start(2), ZQ_OK);
    ASSERT_TRUE(WaitFor([&] { return !thread.IsThreadActive(); }));
    EXPECT_TRUE(passed);
}

TEST(SysThread, SuspendFromAnotherThreadStopsItUntilResumed)
{
    std::atomic<long> counter{0};
    std::atomic<bool> stop{false};
    CFunctionThread thread("Spinner", [&](CFunctionThread&) {
        while (!stop)
            ++counter;
    });
    ASSERT_EQ(thread.Start(2), ZQ_OK);
    ASSERT_TRUE(WaitFor([&] { return counter > 1000; }));
    // Suspend returns how many suspends were already in force, 0 and then 1, and each needs its
    // own Resume. Resume returns 0 both times, so its result does not tell whether the thread runs
    // again.
    EXPECT_EQ(thread.Suspend(), 0);
    EXPECT_EQ(thread.Suspend(), 1); // nested
    // Read after Suspend has returned: the thread must already be stopped by then, or the counter
    // would move past this value.
    long frozen = counter;
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(counter.load(), frozen);
    EXPECT_EQ(thread.Resume(), 0);
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(counter.load(), frozen); // still held once
    EXPECT_EQ(thread.Resume(), 0);
    EXPECT_TRUE(WaitFor([&] { return counter > frozen; }));
    stop = true;
    thread.Wait();
}

TEST(SysThread, SelfSuspendWaitsForResumeFromOutside)
{
    std::atomic<int> stage{0};
    CFunctionThread thread("SelfSuspend", [&](CFunctionThread& self) {
        stage = 1;
        self.Suspend();
        stage = 2;
    });
    ASSERT_EQ(thread.Start(2), ZQ_OK);
    ASSERT_TRUE(WaitFor([&] { return stage == 1; }));
    // Stage 1 is set before the call to Suspend, so this leaves the thread time to get into it and
    // shows that it does not come out unaided.
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(stage.load(), 1);
    EXPECT_EQ(thread.Resume(), 0);
    thread.Wait();
    EXPECT_EQ(stage.load(), 2);
}

TEST(SysThread, TerminateFromOutsideWaitsForTheEnd)
{
#if defined(__SANITIZE_ADDRESS__)
    // A cancelled thread unwinds from inside the C library without a throw;
    // this sanitizer then misreads the stale scope marks of unwound frames.
    GTEST_SKIP() << "cancellation is not supported under the address sanitizer";
#endif
    std::atomic<bool> entered{false};
    CFunctionThread sleeper("Sleeper", [&](CFunctionThread&) {
        entered = true;
        // Sleeps for at least 100 seconds in total, so the thread is still busy when Terminate
        // arrives and its end comes from the cancellation.
        for (int i = 0; i < 100000; ++i)
            usleep(1000); // a cancellation point
    });
    ASSERT_EQ(sleeper.Start(2), ZQ_OK);
    ASSERT_TRUE(WaitFor([&] { return entered.load(); }));
    // With true the call returns only after the thread has ended, which is why it must be inactive
    // on the next line without a Wait.
    EXPECT_EQ(sleeper.Terminate(true), 0);
    EXPECT_FALSE(sleeper.IsThreadActive());
}

TEST(SysThread, TerminateFromInsideEndsAtOnce)
{
    std::atomic<bool> after{false};
    CFunctionThread quitter("Quitter", [&](CFunctionThread& self) {
        self.Terminate(false);
        after = true;
    });
    ASSERT_EQ(quitter.Start(2), ZQ_OK);
    quitter.Wait();
    EXPECT_FALSE(after);
    // No "exit" entry: a thread that terminates itself skips OnThreadExit, and the rest of its
    // body as well.
    EXPECT_EQ(quitter.m_Events, (std::vector<std::string>{"start", "run"}));

    CFunctionThread never("Never", [](CFunctionThread&) {});
    EXPECT_EQ(never.Terminate(true), 0); // nothing started
    EXPECT_EQ(never.Resume(), 1);
}

namespace {
// Filled by the destructors on the ending thread, in the order they run; the prefix tells which
// slot's destructor was called.
std::vector<std::string> s_Destroyed;
std::mutex s_DestroyedMutex;
void DestroyA(void* valueP)
{
    std::lock_guard<std::mutex> guard(s_DestroyedMutex);
    s_Destroyed.push_back(std::string("A:") + static_cast<const char*>(valueP));
}
void DestroyB(void* valueP)
{
    std::lock_guard<std::mutex> guard(s_DestroyedMutex);
    s_Destroyed.push_back(std::string("B:") + static_cast<const char*>(valueP));
}
} // namespace

TEST(ThreadLocal, DestructorsRunInSlotOrderWhenARuntimeThreadEnds)
{
    uint32_t a, b, unused;
    ASSERT_EQ(AllocThreadLocalSlot(&a, DestroyA), 0);
    ASSERT_EQ(AllocThreadLocalSlot(&b, DestroyB), 0);
    // Has a destructor but is never given a value, so the expected lists also show that an empty
    // slot is passed over.
    ASSERT_EQ(AllocThreadLocalSlot(&unused, DestroyB), 0);
    ASSERT_LT(a, b);
    s_Destroyed.clear();
    // Static, as the slots hold bare pointers that the destructors still read while the thread
    // ends.
    static char valueA[] = "a-value";
    static char valueB[] = "b-value";
    CFunctionThread thread("Tls", [&](CFunctionThread&) {
        EXPECT_EQ(GetThreadLocalValue(a), nullptr);
        // Sets b before a, the reverse of the slot order, so the expected A then B cannot come
        // from the order of setting.
        EXPECT_EQ(SetThreadLocalValue(b, valueB), 0);
        EXPECT_EQ(SetThreadLocalValue(a, valueA), 0);
        EXPECT_EQ(GetThreadLocalValue(a), valueA);
    });
    ASSERT_EQ(thread.Start(2), ZQ_OK);
    thread.Wait();
    EXPECT_EQ(s_Destroyed, (std::vector<std::string>{"A:a-value", "B:b-value"}));

    // A plain thread does not run them; nor does the value of one thread
    // show in another.
    s_Destroyed.clear();
    SetThreadLocalValue(a, valueA);
    std::thread([&] { EXPECT_EQ(GetThreadLocalValue(a), nullptr); SetThreadLocalValue(b, valueB); }).join();
    EXPECT_TRUE(s_Destroyed.empty());
    EXPECT_EQ(GetThreadLocalValue(a), valueA);
    SetThreadLocalValue(a, nullptr);

    // A freed slot's destructor no longer runs.
    EXPECT_EQ(FreeThreadLocalSlot(a), 0);
    CFunctionThread second("Tls2", [&](CFunctionThread&) { SetThreadLocalValue(b, valueB); });
    ASSERT_EQ(second.Start(2), ZQ_OK);
    second.Wait();
    EXPECT_EQ(s_Destroyed, (std::vector<std::string>{"B:b-value"}));
    FreeThreadLocalSlot(b);
    FreeThreadLocalSlot(unused);
}

// The thread sanitizer runs a thread of its own in every process.
#if defined(__SANITIZE_THREAD__)
#define SKIP_WHEN_THE_SANITIZER_HAS_THREADS() GTEST_SKIP() << "the sanitizer's own thread would be suspended too"
#else
// A macro and not a function, because GTEST_SKIP returns from the function it stands in, which has
// to be the test itself.
#define SKIP_WHEN_THE_SANITIZER_HAS_THREADS() (void)0
#endif

TEST(SuspendOtherThreads, AloneItSuspendsNothing)
{
    SKIP_WHEN_THE_SANITIZER_HAS_THREADS();
    // The count covers the whole process, so this holds only if earlier tests have ended all their
    // threads.
    EXPECT_EQ(SuspendOtherThreads(), 0);
    ResumeOtherThreads();
}

TEST(SuspendOtherThreads, HoldsEveryOtherThreadUntilReleased)
{
    SKIP_WHEN_THE_SANITIZER_HAS_THREADS();
    std::atomic<long> plain{0}, runtime{0};
    std::atomic<bool> stop{false};
    std::thread plainThread([&] {
        while (!stop)
            ++plain;
    });
    CFunctionThread runtimeThread("Held", [&](CFunctionThread&) {
        while (!stop)
            ++runtime;
    });
    ASSERT_EQ(runtimeThread.Start(2), ZQ_OK);
    ASSERT_TRUE(WaitFor([&] { return plain > 1000 && runtime > 1000; }));
    // Counts both kinds of thread: one plain std::thread and one runtime thread. Until
    // ResumeOtherThreads, this thread must not wait for anything a held thread may own, such as a
    // lock.
    EXPECT_EQ(SuspendOtherThreads(), 2);
    long p = plain, r = runtime;
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(plain.load(), p);
    EXPECT_EQ(runtime.load(), r);
    ResumeOtherThreads();
    EXPECT_TRUE(WaitFor([&] { return plain > p && runtime > r; }));
    // Must come after the resume, since held threads could not see the flag and the join would
    // never return.
    stop = true;
    plainThread.join();
    runtimeThread.Wait();
}

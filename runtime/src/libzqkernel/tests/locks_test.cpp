/*
 * Checks mutual exclusion and signalling with real threads, first on a lock that its owner may
 * enter again, then on a condition that carries its own lock. Wait is called with that lock held,
 * gives it up while blocked and holds it again on return, with 0 for a signal and 3 for a timeout.
 */
#include "libzqkernel/zqcriticalsection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

TEST(CriticalSection, ReentersAndExcludesOtherThreads)
{
    CZQCriticalSection lock;
    EXPECT_EQ(lock.Lock(), 0);
    EXPECT_EQ(lock.Lock(), 0); // the owner may enter again
    std::atomic<bool> entered{false};
    std::thread other([&] {
        CZQAutoLock guard(lock);
        entered = true;
    });
    lock.Unlock();
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(entered); // still held once
    lock.Unlock();
    other.join();
    EXPECT_TRUE(entered);

    // A plain long, so only the lock keeps increments from being lost: 4 threads times 10000
    // rounds must give exactly 40000.
    long total = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                CZQAutoLock guard(lock);
                ++total;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(total, 40000);
}

TEST(Condition, WaitTimesOutWithTheLockHeldAgain)
{
    CZQSysCondition condition;
    condition.Lock();
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(condition.Wait(10), 3);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 10ms);
    std::atomic<bool> entered{false};
    std::thread other([&] {
        condition.Lock();
        entered = true;
        condition.Unlock();
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(entered);
    condition.Unlock();
    other.join();
    EXPECT_TRUE(entered);
}

TEST(Condition, SignalBeforeWaitIsKeptAndResetsAfterOneWaiter)
{
    CZQSysCondition condition;
    EXPECT_EQ(condition.Signal(), 0);
    EXPECT_EQ(condition.Signal(), 0); // no count: still one signal
    condition.Lock();
    EXPECT_EQ(condition.Wait(ZQ_INFINITE), 0);
    // The wait before took the one kept signal, so two Signal calls wake one wait and this one
    // runs out after 5 ms.
    EXPECT_EQ(condition.Wait(5), 3);
    condition.Unlock();
}

TEST(Condition, WaiterReleasesTheLockWhileBlocked)
{
    CZQSysCondition condition;
    std::atomic<int> woken{0};
    std::thread waiter([&] {
        condition.Lock();
        if (condition.Wait(10000) == 0)
            ++woken;
        condition.Unlock();
    });
    // The signaller can take the lock while the waiter waits.
    for (int i = 0; i < 10000 && woken == 0; ++i) {
        // Signals repeat until woken changes, so it does not matter whether the waiter has reached
        // Wait yet.
        condition.Lock();
        condition.Signal();
        condition.Unlock();
        std::this_thread::sleep_for(1ms);
    }
    waiter.join();
    EXPECT_EQ(woken, 1);
}

#include "libzqtcp/zqspinwait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace {

constexpr int64_t kCap = CZQSpinWait::CAP_NS;
constexpr int64_t kMin = CZQSpinWait::MIN_NS;

struct LearnCase
{
    const char* m_Name;
    std::vector<int64_t> m_Gaps;
    int64_t m_Budget;
};

// The budget after a series of gaps: twice a gap within the cap, halved by a longer one, and none
// once it halves below the shortest spin worth starting.
TEST(SpinWait, BudgetFollowsTheGaps)
{
    const LearnCase cases[] = {
        {"fresh", {}, 0},
        {"short gap", {10000}, 20000},
        {"tiny gap gets the shortest spin", {100}, kMin},
        {"gap at the cap", {kCap}, kCap},
        {"long gap while quiet", {kCap + 1}, 0},
        {"long gap halves", {40000, 1000000}, 40000},
        {"short gap after long ones", {40000, 1000000, 1000000, 5000}, 10000},
        {"quiet connection stops spinning",
         {kCap, 1000000, 1000000, 1000000, 1000000, 1000000, 1000000},
         0},
        {"last halving above the shortest spin", {kCap, 1000000, 1000000, 1000000, 1000000, 1000000}, kCap / 32},
    };
    for (const LearnCase& c : cases) {
        CZQSpinWait spin;
        for (int64_t gap : c.m_Gaps)
            spin.Learn(gap);
        EXPECT_EQ(spin.GetBudgetNs(), c.m_Budget) << c.m_Name;
    }
}

TEST(SpinWait, NoBudgetSleepsAtOnceWithoutLooking)
{
    CZQSpinWait spin;
    int looks = 0;
    EXPECT_FALSE(spin.Spin([&] { return ++looks > 0; }));
    EXPECT_EQ(looks, 0);
    // A caller's time limit of nothing also means no spin.
    spin.Learn(kCap);
    EXPECT_FALSE(spin.Spin([&] { return ++looks > 0; }, 0));
    EXPECT_EQ(looks, 0);
}

TEST(SpinWait, SpinEndsWhenTheEventComesOrTheBudgetIsSpent)
{
    CZQSpinWait spin;
    // A loaded machine can take the processor away between looks; such a spin ends unseen, at
    // once (see the next test). One of a few tries sees its event.
    bool seen = false;
    for (int attempt = 0; attempt < 50 && !seen; ++attempt) {
        spin.Learn(kCap);
        int looks = 0;
        const int64_t start = CZQSpinWait::NowNs();
        seen = spin.Spin([&] { return ++looks == 3; });
        if (seen) {
            EXPECT_EQ(looks, 3);
            // An event seen during the spin is a gap within the cap: the budget stays usable.
            EXPECT_GE(spin.GetBudgetNs(), kMin);
        } else {
            EXPECT_LT(looks, 3);
            EXPECT_GE(CZQSpinWait::NowNs() - start, std::min(kCap, CZQSpinWait::TAKEN_NS));
        }
    }
    EXPECT_TRUE(seen);

    spin.Learn(kCap);
    const int64_t start = CZQSpinWait::NowNs();
    EXPECT_FALSE(spin.Spin([] { return false; }, 20000));
    EXPECT_GE(CZQSpinWait::NowNs() - start, 20000);
    // The sleep that follows ends the wait; a long one halves the budget.
    spin.Learn(1000000);
    EXPECT_EQ(spin.GetBudgetNs(), kCap / 2);
}

// On a busy machine a yield gives the processor away for a whole time slice: a pass between looks
// that took that long ends the spin, so the thread sleeps and is woken when its event comes.
TEST(SpinWait, SpinEndsOnceTheProcessorWasTakenAway)
{
    CZQSpinWait spin;
    spin.Learn(kCap);
    int looks = 0;
    EXPECT_FALSE(spin.Spin([&] {
        ++looks;
        // Another thread's turn, as a busy machine gives it between two looks.
        const int64_t until = CZQSpinWait::NowNs() + 2 * CZQSpinWait::TAKEN_NS;
        while (CZQSpinWait::NowNs() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(10));
        return false;
    }));
    EXPECT_EQ(looks, 1);
}

} // namespace
